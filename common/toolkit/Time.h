// Monotonic time points for measuring durations. Time reads the coarse clock (cheap, a few ms of
// resolution); TimeFine reads the precise one. Elapsed values are unsigned 32-bit and wrap after
// about 49 days (ms) or 71 minutes (µs), which is fine for the short intervals they measure.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

class Time {
 public:
  // Reads clock `id` into `ts`. Tests install their own to control elapsed times; the function
  // must be thread-safe. nullptr restores clock_gettime.
  using ClockSource = void (*)(clockid_t id, struct timespec* ts);
  static void SetClockSource(ClockSource source);
  static void ReadClock(clockid_t id, struct timespec* ts);

  Time() { Time::SetToNow(); }
  virtual ~Time() = default;
  Time(const Time&) = default;
  Time& operator=(const Time&) = default;

  virtual void SetToNow() { ReadClock(CLOCK_MONOTONIC_COARSE, &now_); }
  virtual uint32_t ElapsedMS() const;
  virtual uint32_t ElapsedMicro() const;

  // "999us", "1ms" ... "999ms", "12.3s".
  static std::string Print(unsigned micros);

  const struct timespec& raw() const { return now_; }

 protected:
  explicit Time(clockid_t id) { ReadClock(id, &now_); }
  uint32_t ElapsedMSOn(clockid_t id) const;
  uint32_t ElapsedMicroOn(clockid_t id) const;

  struct timespec now_ {};
};

class TimeFine : public Time {
 public:
  TimeFine() : Time(CLOCK_MONOTONIC) {}

  void SetToNow() override { ReadClock(CLOCK_MONOTONIC, &now_); }
  uint32_t ElapsedMS() const override { return ElapsedMSOn(CLOCK_MONOTONIC); }
  uint32_t ElapsedMicro() const override { return ElapsedMicroOn(CLOCK_MONOTONIC); }
};
