// Per-network counters that workers and work queues keep for the statistics collector, which
// reads and resets a queue's map together with its counter.
#pragma once

#include <cstdint>
#include <map>

struct HighResolutionStats {
  uint32_t busy_workers = 0;
  uint32_t queued_works = 0;  // filled by the collector from the queue's pending counts
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
  uint64_t net_bytes_sent = 0;
  uint64_t net_bytes_received = 0;
  uint32_t work_requests = 0;

  // Adds the traffic counters (not busy/queued, which are states, not sums).
  void AddTraffic(const HighResolutionStats& o) {
    bytes_written += o.bytes_written;
    bytes_read += o.bytes_read;
    net_bytes_sent += o.net_bytes_sent;
    net_bytes_received += o.net_bytes_received;
    work_requests += o.work_requests;
  }
};

struct HighResolutionCidrStatsMap {
  std::map<int32_t, HighResolutionStats> stats;  // by CIDR id, -1 for works without one
  uint64_t counter = 0;
  uint64_t stats_time_ms = 0;  // wall-clock time of a collector sample; 0 in queues and workers

  void Clear() {
    stats.clear();
    counter = 0;
    stats_time_ms = 0;
  }
};
