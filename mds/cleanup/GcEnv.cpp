/*
 * Default clock and sleep bodies over std::chrono: the steady count never runs backwards, so it
 * suits measuring intervals, while the system count jumps when the wall clock is set.
 */
#include "mds/cleanup/GcEnv.h"

#include <chrono>
#include <thread>

namespace cleanup {

uint64_t GcEnv::gc_steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

int64_t GcEnv::gc_system_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void GcEnv::gc_sleep_ns(uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

}  // namespace cleanup
