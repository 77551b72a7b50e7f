/*
 * Provides the real time source and pauses behind the virtual clock interface, with one shared
 * instance for the process.
 */
#include "mds/sync/SyncClock.h"

#include <time.h>

#include <chrono>
#include <thread>

#include "common/threading/Thread.h"
#include "common/toolkit/Time.h"

uint64_t SyncClock::NowMs() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  // Fractions of a millisecond are cut off, not rounded: 5 s and 250999999 ns give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool SyncClock::Wait(Thread& thread, uint32_t ms) { return thread.WaitForTerminate(std::chrono::milliseconds(ms)); }

void SyncClock::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

SyncClock* SyncClock::Real() {
  static SyncClock real;
  return &real;
}
