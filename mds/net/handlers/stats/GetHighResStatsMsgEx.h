// Handler of the high-resolution statistics request: the collector's samples newer than the
// request's time, one record per sample and queue group, each summed over the client networks
// asked for (all networks when none are named). A named text that is not one of the server's
// networks makes the result InvalidArgument, and the lists are sent all the same. Runs on the
// control workers and changes nothing.
#pragma once

#include <list>
#include <set>
#include <string>
#include <unordered_set>

#include "common/net/message/MonitoringMsgs.h"

class GetHighResStatsMsgEx : public GetHighResStatsMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // One record per sample, in sample order: the sample's time and the sums over the entries
  // whose id is in ids (all entries when ids is empty). The monitoring-data request shares it.
  static HighResStatsList SumSamples(const std::list<HighResolutionCidrStatsMap>& samples, const std::set<int>& ids);
  // The ids of the texts through the application's table (-1 for texts that are no network),
  // each once.
  static std::set<int> CidrIds(const std::unordered_set<std::string>& texts);
};
