// Reader-writer lock of the database wrapper and of the op-log gate. Reader-preferring on
// purpose: record walks hold it shared and take it shared again on the same thread for their
// writes, which must not block behind a writer that queued in between.
// Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work on it.
// Stores whose readers never nest may ask for writer preference, so that a steady stream of
// short readers cannot starve a writer.
#pragma once

#include <pthread.h>

namespace kv {

class RwLock {
 public:
  enum class Prefer { kReader, kWriter };
  explicit RwLock(Prefer prefer = Prefer::kReader);
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // A reader count overflow (EAGAIN) is retried; a deadlock report throws std::system_error.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace kv
