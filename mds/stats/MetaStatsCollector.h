// The server's module thread "stats": once a period it samples five queue groups, the normal
// work queues merged into one sample, then the unlink, S3-get, S3-put and comm queues, and keeps
// the newest max-samples samples of each group, newest first. The monitoring requests read
// copies of the samples newer than a time through GatherStatsSince, always five lists in that
// order.
//
// One mutex, the base's stats_mutex_, guards all five histories; every sampling call and every
// query hold it from start to end, and it is taken before a queue's mutex. The queues are
// borrowed: the map and the queues must outlive the collector (the application keeps them for
// the life of the process). A null queue (or map) still yields a stamped sample with no entries.
// Stop with TerminateSelf and join before destroying.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "common/nodes/StatsCollector.h"
#include "mds/stats/HighResStatsSource.h"

class MultiWorkQueue;

class MetaStatsCollector : public StatsCollector, public HighResStatsSource {
 public:
  using QueueMap = std::map<unsigned short, std::shared_ptr<MultiWorkQueue>>;

  struct Queues {
    const QueueMap* normal = nullptr;
    MultiWorkQueue* unlink = nullptr;
    MultiWorkQueue* s3_get = nullptr;
    MultiWorkQueue* s3_put = nullptr;
    MultiWorkQueue* comm = nullptr;
  };

  static constexpr size_t kGroups = 5;

  MetaStatsCollector(unsigned periodMs, unsigned maxSamples, Queues queues);
  ~MetaStatsCollector() override;
  MetaStatsCollector(const MetaStatsCollector&) = delete;
  MetaStatsCollector& operator=(const MetaStatsCollector&) = delete;

  // One sampling pass: normal queues, unlink, S3 get, S3 put, comm, each stamped on its own.
  void GatherStats() override;
  // Appends exactly five lists to out (normal, unlink, S3 get, S3 put, comm).
  void GatherStatsSince(unsigned long sinceMs, std::vector<std::list<HighResolutionCidrStatsMap>>& out) override;

  // One sample of one queue into one history.
  void MdsCollectStats(MultiWorkQueue* queue, std::list<HighResolutionCidrStatsMap>& history);
  // One merged sample of a map of queues: traffic counters summed, while busy_workers and
  // queued_works of an id are those of the highest-numbered queue that has it (levels of one
  // queue, not a total).
  void MdsCollectStats(const QueueMap* queues, std::list<HighResolutionCidrStatsMap>& history);

 private:
  Queues queues_;
  std::list<HighResolutionCidrStatsMap> s3_get_history_;
  std::list<HighResolutionCidrStatsMap> s3_put_history_;
  std::list<HighResolutionCidrStatsMap> unlink_history_;
  std::list<HighResolutionCidrStatsMap> comm_history_;
};
