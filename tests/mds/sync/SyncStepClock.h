// A clock for the synchronisation loops that the test moves pass by pass: the loop's wait
// blocks until the test releases it, then moves the faked coarse clock (Time's clock source) by
// the requested time. Pauses are recorded, not slept. Every wait of the test is bounded.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/threading/Thread.h"
#include "common/toolkit/Time.h"
#include "mds/sync/SyncClock.h"

namespace synctest {

class StepClock : public SyncClock {
 public:
  static constexpr int kBoundMs = 20000;

  StepClock() {
    now_ms().store(5000000);
    Time::SetClockSource(&Read);
  }
  ~StepClock() override { Time::SetClockSource(nullptr); }

  static std::atomic<int64_t>& now_ms() {
    static std::atomic<int64_t> ms{0};
    return ms;
  }
  static void Read(clockid_t, struct timespec* ts) {
    const int64_t ms = now_ms().load();
    ts->tv_sec = ms / 1000;
    ts->tv_nsec = (ms % 1000) * 1000000;
  }

  bool Wait(Thread& thread, uint32_t ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    waits_.push_back(ms);
    ++entries_;
    cond_.notify_all();
    cond_.wait(lock, [&] { return releases_ > 0 || aborted_; });
    if (releases_ > 0) {
      --releases_;
      now_ms() += advance_ != 0 ? advance_ : ms;
    }
    return aborted_ || thread.IsTerminating();
  }
  void Sleep(uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ms);
  }

  // Lets the loop run one pass (its wait moving the clock by advance_ms, 0: what it asked) and
  // returns once it waits again; false when it did not come back (it ended, or the bound).
  bool Pass(uint32_t advance_ms = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return entries_ > released_; })) return false;
    advance_ = advance_ms;
    ++releases_;
    ++released_;
    cond_.notify_all();
    return cond_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return entries_ > released_; });
  }
  // Lets the loop run one pass without waiting for it to come back (a pass that ends the loop).
  bool Release(uint32_t advance_ms = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return entries_ > released_; })) return false;
    advance_ = advance_ms;
    ++releases_;
    ++released_;
    cond_.notify_all();
    return true;
  }
  // Ends every wait, now and later.
  void Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    cond_.notify_all();
  }
  // Waits until the loop waits (its first wait, or after a Pass that did not come back).
  bool WaitForLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return entries_ > released_; });
  }
  std::vector<uint32_t> waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  std::vector<uint32_t> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<uint32_t> waits_;
  std::vector<uint32_t> sleeps_;
  uint64_t entries_ = 0;
  uint64_t released_ = 0;
  int releases_ = 0;
  uint32_t advance_ = 0;
  bool aborted_ = false;
};

}  // namespace synctest
