// A cap on the waiting lock requests of one client. While a ScopedWaiterLimit lives on a thread,
// a lock request of that thread that would wait is neither granted nor queued when its client
// already has limit requests waiting, on any file and lock kind (ClientLockWaiters); the holder
// then reports refused(). The file inode's lock calls keep the count. Without a holder (or with limit 0) waiters are unlimited, as on a mirror secondary,
// which queues what its master queued.
#pragma once

namespace lockengine {

class ScopedWaiterLimit {
 public:
  explicit ScopedWaiterLimit(unsigned limit);
  ~ScopedWaiterLimit();
  ScopedWaiterLimit(const ScopedWaiterLimit&) = delete;
  ScopedWaiterLimit& operator=(const ScopedWaiterLimit&) = delete;

  // A request under this holder was refused for the limit.
  bool refused() const;

 private:
  unsigned previous_limit_;
  bool previous_refused_;
};

}  // namespace lockengine
