// A periodic task on a thread of its own, for the progress samples and the estimate refresh of a
// garbage-collection manager. The first callback runs one period after Start; a paused timer
// skips its callbacks; the callback runs only while the mastership test passes. Stop wakes the
// sleep and returns once the task has ended. Not copyable; any thread may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

namespace cleanup {

class GcTimer {
 public:
  using Check = std::function<bool()>;

  explicit GcTimer(Check isMaster) : is_master_(std::move(isMaster)) {}
  ~GcTimer();
  GcTimer(const GcTimer&) = delete;
  GcTimer& operator=(const GcTimer&) = delete;

  // Stops the previous task first.
  void Start(std::chrono::milliseconds period, std::function<void()> callback);
  void Stop();
  void Pause() { paused_.store(true); }
  void Resume() { paused_.store(false); }
  bool running() const { return running_.load(); }
  bool paused() const { return paused_.load(); }

 private:
  void RunLoop(std::chrono::milliseconds period, std::function<void()> callback);
  // False when the timer was stopped meanwhile.
  bool SleepPeriod(std::chrono::milliseconds period);

  Check is_master_;
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::future<void> task_;
};

}  // namespace cleanup
