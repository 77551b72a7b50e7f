/*
 * Samples a work queue periodically into a bounded history and hands out the samples newer than a
 * given time. Sampling and reading both lock stats_mutex_ and then call the Unlock helpers, which
 * take no lock themselves. New samples enter at the front, and the reading side relies on that
 * order.
 */
#include "common/nodes/StatsCollector.h"

#include <time.h>

#include <chrono>
#include <exception>

#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Time.h"

StatsCollector::StatsCollector(unsigned periodMs, unsigned historyLen, MultiWorkQueue* queue)
    : Thread("stats"), period_ms_(periodMs), history_len_(historyLen), queue_(queue) {}

StatsCollector::~StatsCollector() = default;

uint64_t StatsCollector::SystemWallClockMs() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_REALTIME, &ts);
  // Whole milliseconds, rounded down: 5 s and 250,900,000 ns give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void StatsCollector::Run() {
  try {
    Thread::RegSignalHandler();
    GatherLoop();
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped.");
  } catch (std::exception& e) {
    if (app()) app()->HandleModuleException(e);
  }
}

void StatsCollector::GatherLoop() {
  // The period is the pause between two samples; the time a sample takes adds to it.
  while (!WaitForTerminate(std::chrono::milliseconds(period_ms_))) GatherStats();
}

void StatsCollector::GatherStats() {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  HighResolutionCidrStatsMap sample;
  // Without a queue the sample stays empty but is still stamped and stored.
  if (queue_) queue_->TakeStats(&sample);
  sample.stats_time_ms = wall_clock_();
  AddStatsUnlock(sample, history_);
}

void StatsCollector::GatherStatsSince(unsigned long sinceMs, std::vector<std::list<HighResolutionCidrStatsMap>>& out) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  std::list<HighResolutionCidrStatsMap> list;
  GetStatsUnlock(sinceMs, list, history_);
  // One list is appended even when no sample is new enough, so positions in out still match the
  // histories.
  out.push_back(std::move(list));
}

void StatsCollector::AddStatsUnlock(const HighResolutionCidrStatsMap& sample,
                                    std::list<HighResolutionCidrStatsMap>& hist) {
  // Needed before the loop: with length 0 its condition would hold even for an empty list, and
  // pop_back would then be undefined.
  if (history_len_ == 0) return;
  while (hist.size() >= history_len_) hist.pop_back();
  hist.push_front(sample);
}

void StatsCollector::GetStatsUnlock(unsigned long sinceMs, std::list<HighResolutionCidrStatsMap>& out,
                                    const std::list<HighResolutionCidrStatsMap>& hist) {
  for (const HighResolutionCidrStatsMap& s : hist) {
    // A sample stamped exactly sinceMs is left out, so a caller passing its last seen stamp does
    // not get that sample again.
    if (s.stats_time_ms <= sinceMs) break;
    out.push_back(s);
  }
}
