#include "common/toolkit/Time.h"

#include <atomic>

namespace {
std::atomic<Time::ClockSource> g_clock_source{nullptr};
}  // namespace

void Time::SetClockSource(ClockSource source) {
  g_clock_source.store(source, std::memory_order_release);
}

void Time::ReadClock(clockid_t id, struct timespec* ts) {
  ClockSource source = g_clock_source.load(std::memory_order_acquire);
  if (source) {
    source(id, ts);
  } else {
    clock_gettime(id, ts);
  }
}

uint32_t Time::ElapsedMSOn(clockid_t id) const {
  struct timespec now;
  ReadClock(id, &now);
  int64_t ms =
      (static_cast<int64_t>(now.tv_sec) - now_.tv_sec) * 1000 + (now.tv_nsec - now_.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

uint32_t Time::ElapsedMicroOn(clockid_t id) const {
  struct timespec now;
  ReadClock(id, &now);
  int64_t us =
      (static_cast<int64_t>(now.tv_sec) - now_.tv_sec) * 1000000 + (now.tv_nsec - now_.tv_nsec) / 1000;
  return static_cast<uint32_t>(us);
}

uint32_t Time::ElapsedMS() const {
  return ElapsedMSOn(CLOCK_MONOTONIC_COARSE);
}

uint32_t Time::ElapsedMicro() const {
  return ElapsedMicroOn(CLOCK_MONOTONIC_COARSE);
}

std::string Time::Print(unsigned micros) {
  if (micros < 1000) return std::to_string(micros) + "us";
  if (micros < 1000000) return std::to_string(micros / 1000) + "ms";
  return std::to_string(micros / 1000000) + "." + std::to_string((micros / 100000) % 10) + "s";
}
