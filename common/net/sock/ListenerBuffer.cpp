/*
 * Keeps one process-wide count with relaxed atomics; each share adds or subtracts just its own
 * part.
 */
#include "common/net/sock/ListenerBuffer.h"

std::atomic<uint64_t> ListenerBuffer::total_{0};

bool ListenerBuffer::Reservation::GrowTo(size_t to, uint64_t limit) {
  if (to <= bytes_) return true;
  const uint64_t delta = to - bytes_;
  uint64_t now = total_.load(std::memory_order_relaxed);
  do {
    // With limit 100000 and 98000 reserved, a new share of 4096 is granted but one of 5000 is not;
    // a failed exchange reloads now, so the limit is checked again.
    if (to > kAlwaysGranted && now + delta > limit) return false;
  } while (!total_.compare_exchange_weak(now, now + delta, std::memory_order_relaxed));
  bytes_ = to;
  return true;
}

void ListenerBuffer::Reservation::Reset() {
  if (bytes_ == 0) return;
  total_.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
}
