// A count that parallel works raise once each when they end, whatever their outcome, and on
// which the thread that started them waits until all have ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SynchronizedCounter {
 public:
  SynchronizedCounter() = default;
  SynchronizedCounter(const SynchronizedCounter&) = delete;
  SynchronizedCounter& operator=(const SynchronizedCounter&) = delete;

  void IncCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cond_.notify_all();
  }
  // Waits without time-out until the count has reached n (a count already past n returns at once).
  void WaitForCount(uint32_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return count_ >= n; });
  }
  // Waits at most timeout on the monotonic clock; true when the count has reached n by then.
  // For callers that must look at something else between two waits.
  bool TimedWaitForCount(uint32_t n, std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  uint32_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  uint32_t count_ = 0;
};
