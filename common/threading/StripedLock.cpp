#include "common/threading/StripedLock.h"

#include <atomic>

// Consecutive slots in the order threads first ask: the first N threads to ask (a pool's
// workers) get a stripe each of anything split N ways by thread.
size_t ThreadStripeSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}
