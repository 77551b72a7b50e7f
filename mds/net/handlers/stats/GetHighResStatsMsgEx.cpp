/*
 * Turns the collector's samples into summed records and sends them in one reply with a list per
 * queue group. Process checks the requested texts, gathers the samples, maps the texts to ids with
 * CidrIds and runs each group through SumSamples. A failed check changes only the result code:
 * gathering and summing go on with the full set of texts.
 */
#include "mds/net/handlers/stats/GetHighResStatsMsgEx.h"

#include <vector>

#include "common/net/sock/NetApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/stats/HighResStatsSource.h"
#include "mds/stats/StatsApp.h"

std::set<int> GetHighResStatsMsgEx::CidrIds(const std::unordered_set<std::string>& texts) {
  std::set<int> ids;
  NetApp* net = NetApp::OfCurrentThread();
  // A text without an id, or a thread without a NetApp, adds -1. That keeps the set non-empty, so
  // the filter in SumSamples stays on instead of widening to all networks.
  for (const std::string& text : texts) ids.insert(net != nullptr ? net->CidrToId(text) : -1);
  return ids;
}

HighResStatsList GetHighResStatsMsgEx::SumSamples(const std::list<HighResolutionCidrStatsMap>& samples,
                                                  const std::set<int>& ids) {
  HighResStatsList out;
  for (const HighResolutionCidrStatsMap& sample : samples) {
    // A sample without a matching entry still gives a record with its time. If ids 1 and 3 hold 2
    // and 5 busy workers, ids {3} gives 5 and an empty set gives 7.
    HighResStatsRecord rec;
    rec.stats_time_ms = sample.stats_time_ms;
    for (const auto& [id, s] : sample.stats) {
      if (!ids.empty() && ids.count(id) == 0) continue;
      rec.stats.busy_workers += s.busy_workers;
      rec.stats.queued_works += s.queued_works;
      rec.stats.AddTraffic(s);
    }
    out.push_back(rec);
  }
  return out;
}

bool GetHighResStatsMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogDbg)) {
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Received a GetHighResStatsMsg. from={}", ctx.peer_name());
  }
  StatsApp* app = StatsApp::OfCurrentThread();
  const bool with_list = IsFeatureFlagSet(kHighResStatsCidrList);
  int32_t result = static_cast<int32_t>(OrvuErr::OK);
  std::unordered_set<std::string> texts;
  if (with_list) {
    texts = GetcidrStrSet();
    for (const std::string& text : texts) {
      if (app != nullptr && app->CheckCidr(text)) continue;
      result = static_cast<int32_t>(OrvuErr::InvalidArgument);
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Cidr={} is invalid", text);
      break;
    }
  }

  std::vector<std::list<HighResolutionCidrStatsMap>> samples;
  if (HighResStatsSource* collector = app != nullptr ? app->stats_collector() : nullptr) {
    collector->GatherStatsSince(last_stats_time_ms(), samples);
  }
  GetHighResStatsRespMsg::Lists lists;
  // Without an application or collector samples is still empty and ends here too; the indexing of
  // samples[i] below relies on this test.
  if (samples.size() != GetHighResStatsRespMsg::kGroups) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpect stats size expect={} actual={}", GetHighResStatsRespMsg::kGroups,
             samples.size());
    for (HighResStatsList& list : lists) list.emplace_back();
  } else {
    const std::set<int> ids = CidrIds(texts);
    for (size_t i = 0; i < lists.size(); ++i) lists[i] = SumSamples(samples[i], ids);
  }

  GetHighResStatsRespMsg reply(&lists, with_list, result);
  ctx.SendResponse(reply);
  return true;
}
