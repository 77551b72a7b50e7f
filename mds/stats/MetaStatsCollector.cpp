/*
 * Samples the server's queue groups into one history per group and hands out copies of the recent
 * samples. GatherStats runs the groups one after another; each call builds a sample, stamps it and
 * adds it to its history under the statistics mutex.
 */
#include "mds/stats/MetaStatsCollector.h"

#include <mutex>

#include "common/threading/MultiWorkQueue.h"

MetaStatsCollector::MetaStatsCollector(unsigned periodMs, unsigned maxSamples, Queues queues)
    : StatsCollector(periodMs, maxSamples, nullptr), queues_(queues) {}

MetaStatsCollector::~MetaStatsCollector() = default;

// The mutex is released between the calls, so a query can meet a new normal sample beside the
// previous unlink sample.
void MetaStatsCollector::GatherStats() {
  MdsCollectStats(queues_.normal, history_);
  MdsCollectStats(queues_.unlink, unlink_history_);
  MdsCollectStats(queues_.s3_get, s3_get_history_);
  MdsCollectStats(queues_.s3_put, s3_put_history_);
  MdsCollectStats(queues_.comm, comm_history_);
}

void MetaStatsCollector::MdsCollectStats(MultiWorkQueue* queue, std::list<HighResolutionCidrStatsMap>& history) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  HighResolutionCidrStatsMap sample;
  if (queue != nullptr) queue->TakeStats(&sample);
  sample.stats_time_ms = wall_clock_();
  AddStatsUnlock(sample, history);
}

void MetaStatsCollector::MdsCollectStats(const QueueMap* queues, std::list<HighResolutionCidrStatsMap>& history) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  HighResolutionCidrStatsMap merged;
  if (queues != nullptr) {
    for (const auto& [number, queue] : *queues) {
      if (!queue) continue;
      HighResolutionCidrStatsMap copy;
      queue->TakeStats(&copy);
      for (const auto& [cidr, entry] : copy.stats) {
        HighResolutionStats& into = merged.stats[cidr];
        // Assigned, not added: the map runs in ascending number, so if queues 1 and 2 report 3 and
        // 5 busy workers for one id, the sample says 5.
        into.busy_workers = entry.busy_workers;
        into.queued_works = entry.queued_works;
        into.AddTraffic(entry);
      }
    }
  }
  merged.stats_time_ms = wall_clock_();
  AddStatsUnlock(merged, history);
}

void MetaStatsCollector::GatherStatsSince(unsigned long sinceMs,
                                          std::vector<std::list<HighResolutionCidrStatsMap>>& out) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  // One lock spans all five copies, and this order fixes each group's position in out.
  for (const std::list<HighResolutionCidrStatsMap>* hist :
       {&history_, &unlink_history_, &s3_get_history_, &s3_put_history_, &comm_history_}) {
    std::list<HighResolutionCidrStatsMap> list;
    GetStatsUnlock(sinceMs, list, *hist);
    out.push_back(std::move(list));
  }
}
