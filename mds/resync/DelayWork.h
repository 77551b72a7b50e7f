// The throttle of a resync's operation-log replay: one sleep queued to a metadata worker's
// personal queue when the log does not shrink fast enough. It sleeps only while the resync is
// still running (the calling thread's ResyncApp says so), so a delay that runs after the job
// ended costs nothing. A worker may run a request that may skip the delay in its place.
#pragma once

#include <functional>

#include "common/threading/Work.h"

class DelayWork : public Work {
 public:
  using SleepFn = std::function<void(unsigned ms)>;

  // `sleep` replaces the sleep (tests); empty: the thread sleeps.
  explicit DelayWork(unsigned delayMs, SleepFn sleep = {}) : delay_ms_(delayMs), sleep_(std::move(sleep)) {}

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  bool IsDelayFromResyncOplog() override { return true; }

  unsigned delay_ms() const { return delay_ms_; }

 private:
  const unsigned delay_ms_;
  SleepFn sleep_;
};
