// The monotonic milliseconds with which an import run measures how long it took (the filter
// time is lowered by that much). Tests install a clock of their own, so no test waits for real.
#pragma once

#include <cstdint>
#include <functional>

namespace s3link::importing {

using RunClock = std::function<uint64_t()>;

// Installs clock for every later run (empty: the coarse monotonic clock); returns the former one.
// Not for use while a run is in progress.
RunClock SetRunClock(RunClock clock);
uint64_t RunClockNowMs();

}  // namespace s3link::importing
