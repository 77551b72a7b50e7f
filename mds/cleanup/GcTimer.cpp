/*
 * Runs a callback periodically on a std::async task, sleeping on a condition variable so that Stop
 * can cut a period short.
 */
#include "mds/cleanup/GcTimer.h"

namespace cleanup {

GcTimer::~GcTimer() { Stop(); }

void GcTimer::Start(std::chrono::milliseconds period, std::function<void()> callback) {
  Stop();
  running_.store(true);
  paused_.store(false);
  task_ = std::async(std::launch::async, [this, period, cb = std::move(callback)] { RunLoop(period, cb); });
}

void GcTimer::Stop() {
  {
    // The flag changes under the mutex so that it cannot slip between the sleeper's predicate test
    // and its wait, which would lose the wakeup and hold Stop for a whole period.
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
  }
  cond_.notify_all();
  if (task_.valid()) task_.wait();
  task_ = {};
}

bool GcTimer::SleepPeriod(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (period.count() > 0) cond_.wait_for(lock, period, [this] { return !running_.load(); });
  return running_.load();
}

void GcTimer::RunLoop(std::chrono::milliseconds period, std::function<void()> callback) {
  while (running_.load()) {
    if (paused_.load()) {
      if (!SleepPeriod(period)) return;
      continue;
    }
    if (!SleepPeriod(period)) return;
    // A pause that came during the sleep holds this callback back too.
    if (paused_.load()) continue;
    // An empty mastership test counts as passed.
    if (!is_master_ || is_master_()) callback();
  }
}

}  // namespace cleanup
