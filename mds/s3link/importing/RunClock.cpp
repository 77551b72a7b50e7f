/*
 * Keeps one process-wide clock function, which SetRunClock swaps without a lock and RunClockNowMs
 * consults on each call.
 */
#include "mds/s3link/importing/RunClock.h"

#include <time.h>

#include <utility>

#include "common/toolkit/Time.h"

namespace s3link::importing {

namespace {
RunClock& Installed() {
  static RunClock clock;
  return clock;
}
}  // namespace

RunClock SetRunClock(RunClock clock) { return std::exchange(Installed(), std::move(clock)); }

uint64_t RunClockNowMs() {
  if (const RunClock& clock = Installed()) return clock();
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  // 5 s and 250000000 ns give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace s3link::importing
