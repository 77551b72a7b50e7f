// A reader-writer lock for what every request reads and little changes: kStripes locks of type
// M (a SharedMutex), one per reader thread, so readers on different cores write different cache
// lines instead of one lock word that every core takes in turn. A reader holds its thread's
// stripe, a writer every stripe. A shared hold is released on the thread that took it: a thread
// keeps its stripe for its whole life, and a thread that takes the lock shared again while
// holding it nests on its own stripe, as M itself would.
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock). Not copyable.
#pragma once

#include <array>
#include <cstddef>

// The calling thread's slot for per-thread striping (a lock's, or any per-thread shards): a
// thread keeps its slot for its whole life; take it modulo the number of stripes.
size_t ThreadStripeSlot();

template <class M>
class StripedLock {
 public:
  static constexpr size_t kStripes = 16;

  StripedLock() = default;
  StripedLock(const StripedLock&) = delete;
  StripedLock& operator=(const StripedLock&) = delete;

  // The calling thread's stripe, for a shared hold of its own type.
  M& ForThisThread() { return stripes_[ThreadStripeSlot() % kStripes].lock; }

  void lock_shared() { ForThisThread().lock_shared(); }
  bool try_lock_shared() { return ForThisThread().try_lock_shared(); }
  void unlock_shared() { ForThisThread().unlock_shared(); }

  // Waits for a busy stripe holding no other, then tries the rest without waiting: a writer
  // that waits holds nothing, so a reader waits only for a writer that holds the whole lock, as
  // with one lock of type M (a reader-preferring M never blocks a reader behind a waiting
  // writer, also when that reader's progress is what another reader waits for).
  void lock() {
    for (size_t busy = 0;;) {
      stripes_[busy].lock.lock();
      size_t failed = kStripes;
      for (size_t i = 0; i < kStripes; ++i) {
        if (i != busy && !stripes_[i].lock.try_lock()) {
          failed = i;
          break;
        }
      }
      if (failed == kStripes) return;
      for (size_t i = 0; i < failed; ++i) {
        if (i != busy) stripes_[i].lock.unlock();
      }
      stripes_[busy].lock.unlock();
      busy = failed;
    }
  }
  bool try_lock() {
    for (size_t i = 0; i < kStripes; ++i) {
      if (stripes_[i].lock.try_lock()) continue;
      while (i-- > 0) stripes_[i].lock.unlock();
      return false;
    }
    return true;
  }
  void unlock() {
    for (Stripe& s : stripes_) s.lock.unlock();
  }

 private:
  struct alignas(64) Stripe {
    M lock;
  };
  std::array<Stripe, kStripes> stripes_;
};
