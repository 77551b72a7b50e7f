// The time base of the two synchronisation loops: the coarse monotonic clock, the loop's wait on
// its thread's stop request and the plain pauses. The default reads and waits for real; tests
// install their own to run hours of passes in milliseconds. Any thread; an installed clock must
// outlive the loops that use it.
#pragma once

#include <cstdint>

class Thread;

class SyncClock {
 public:
  virtual ~SyncClock() = default;

  // Milliseconds on the coarse monotonic clock.
  virtual uint64_t NowMs();
  // Waits once, at most ms, unless thread is asked to stop; answers whether it is stopping.
  virtual bool Wait(Thread& thread, uint32_t ms);
  // A pause that nothing interrupts.
  virtual void Sleep(uint32_t ms);

  // The process's real clock.
  static SyncClock* Real();
  // Unsigned 32-bit milliseconds from since to now, as the loops compare them.
  uint32_t ElapsedMs(uint64_t since) { return static_cast<uint32_t>(NowMs() - since); }
};
