// The module thread "stats": once a period it takes the per-network counters of a work queue
// (MultiWorkQueue::TakeStats, which also resets them), stamps the sample with the wall clock and
// keeps the last history_len samples, newest first, for the monitoring requests that ask for the
// samples since a time. A subclass that samples several queue groups overrides GatherStats and
// GatherStatsSince and keeps one history per group with AddStatsUnlock and GetStatsUnlock under
// stats_mutex.
//
// The collector thread writes the histories and request workers read them, both under
// stats_mutex; lock order: stats_mutex before the queue's mutex. The queue is borrowed and must
// outlive the collector. Stop with TerminateSelf and join before destroying.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "common/threading/HighResolutionStats.h"
#include "common/threading/Thread.h"

class MultiWorkQueue;

class StatsCollector : public Thread {
 public:
  // Wall-clock milliseconds since the epoch.
  using WallClockMs = uint64_t (*)();

  // queue may be null for a subclass that samples queues of its own.
  StatsCollector(unsigned periodMs, unsigned historyLen, MultiWorkQueue* queue);
  ~StatsCollector() override;

  void Run() override;
  // One GatherStats per period until the thread is asked to stop; a stop ends the wait at once.
  void GatherLoop();
  // One sample of the queue into the history.
  virtual void GatherStats();
  // Appends one list per history holding its samples newer than sinceMs, newest first.
  virtual void GatherStatsSince(unsigned long sinceMs, std::vector<std::list<HighResolutionCidrStatsMap>>& out);

  // Adds a copy of sample at the front of hist, dropping the oldest at history_len. A history
  // length of 0 keeps nothing. The caller holds stats_mutex.
  void AddStatsUnlock(const HighResolutionCidrStatsMap& sample, std::list<HighResolutionCidrStatsMap>& hist);
  // Appends copies of hist's samples from the front while they are newer than sinceMs: after the
  // wall clock was set back it stops at the first one that is not. The caller holds stats_mutex.
  void GetStatsUnlock(unsigned long sinceMs, std::list<HighResolutionCidrStatsMap>& out,
                      const std::list<HighResolutionCidrStatsMap>& hist);

  // Read through Time::ReadClock, so a test's clock source stamps the samples.
  static uint64_t SystemWallClockMs();
  void set_wall_clock(WallClockMs clock) { wall_clock_ = clock ? clock : &SystemWallClockMs; }

  unsigned period_ms() const { return period_ms_; }
  unsigned history_len() const { return history_len_; }

 protected:
  std::mutex stats_mutex_;
  std::list<HighResolutionCidrStatsMap> history_;
  WallClockMs wall_clock_ = &SystemWallClockMs;

 private:
  const unsigned period_ms_;
  const unsigned history_len_;
  MultiWorkQueue* const queue_;
};
