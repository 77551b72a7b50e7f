/*
 * Wraps a pthread read-write lock whose preference is fixed at construction. The blocking calls
 * throw on errors they do not retry, while the try calls return false for every error, not just a
 * busy lock.
 */
#include "mds/kv/RwLock.h"

#include <cerrno>
#include <system_error>

namespace kv {

RwLock::RwLock(Prefer prefer) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc honours writer preference just for the NONRECURSIVE kind. Under it, a thread that takes
  // the lock shared twice can deadlock behind a writer queued in between.
  pthread_rwlockattr_setkind_np(&attr, prefer == Prefer::kWriter ? PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
                                                                 : PTHREAD_RWLOCK_PREFER_READER_NP);
  int err = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "Failed to pthread_rwlock_init");
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

void RwLock::lock_shared() {
  for (;;) {
    int err = pthread_rwlock_rdlock(&lock_);
    if (err == 0) return;
    // Retries at once, without sleeping, until another reader leaves.
    if (err == EAGAIN) continue;
    throw std::system_error(err, std::generic_category(), "Failed to pthread_rwlock_rdlock");
  }
}

bool RwLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void RwLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

void RwLock::lock() {
  int err = pthread_rwlock_wrlock(&lock_);
  if (err != 0) throw std::system_error(err, std::generic_category(), "Failed to pthread_rwlock_wrlock");
}

bool RwLock::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void RwLock::unlock() { pthread_rwlock_unlock(&lock_); }

}  // namespace kv
