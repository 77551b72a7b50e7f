#include "common/threading/StripedLock.h"

#include <atomic>

// Consecutive slots in the order threads first ask: the first kStripes readers (a pool's
// workers) get a stripe each.
size_t StripedLockThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}
