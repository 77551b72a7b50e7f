// Handler of the agent's monitoring-data request: node name and NICs, root ownership, waiting
// works of the normal queues, client sessions, capacity of the metadata directory and the load
// samples of the normal work queues since a time stamp, summed over the networks asked for.
// Reads several modules one after the other (no snapshot) and changes nothing.
#pragma once

#include <list>
#include <set>
#include <string>
#include <unordered_set>

#include "common/net/message/MonitoringMsgs.h"

class StatsApp;

class RequestMdsDataMsgEx : public RequestMdsDataMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // Capacity of the file system holding the metadata directory, overrides applied: 0, or 1
  // when statfs fails (the outputs then keep their values).
  static int StatOsdPath(StatsApp* app, long* space_total, long* space_free, long* inodes_total, long* inodes_free);

  // One record per sample, in sample order: the sample's time and the sums over the entries
  // whose id is in ids (all entries when ids is empty).
  static HighResStatsList SumSamples(const std::list<HighResolutionCidrStatsMap>& samples, const std::set<int>& ids);
  // The ids of the texts (-1 for unknown networks), each once.
  static std::set<int> CidrIds(const std::unordered_set<std::string>& texts);
};
