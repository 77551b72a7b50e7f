/*
 * Builds the mutex on a pthread rwlock. The untimed calls retry transient results and throw on
 * other failures, while the timed ones convert the deadline to an absolute timespec once and
 * report a failure as false.
 */
#include "mds/session/RwTimedMutex.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace {

timespec ToTimespec(std::chrono::system_clock::time_point deadline) {
  auto since = deadline.time_since_epoch();
  // A deadline before the epoch becomes time 0, which has long passed; a negative remainder would
  // not be a legal tv_nsec.
  if (since.count() < 0) since = std::chrono::system_clock::duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left after the whole seconds: 2.5 s gives tv_sec 2 and tv_nsec 500000000.
  auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(nsecs.count());
  return ts;
}

void ThrowIfFailed(int rc, const char* what) {
  // The pthread calls return the error code instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

RwTimedMutex::RwTimedMutex() { ThrowIfFailed(pthread_rwlock_init(&rwlock_, nullptr), "rwlock init"); }

RwTimedMutex::~RwTimedMutex() { pthread_rwlock_destroy(&rwlock_); }

void RwTimedMutex::lock() {
  int rc;
  while ((rc = pthread_rwlock_wrlock(&rwlock_)) == EINTR) {
  }
  ThrowIfFailed(rc, "rwlock wrlock");
}

void RwTimedMutex::lock_shared() {
  int rc;
  // EAGAIN: too many readers at this moment; wait for some of them to leave.
  while ((rc = pthread_rwlock_rdlock(&rwlock_)) == EINTR || rc == EAGAIN) {
  }
  ThrowIfFailed(rc, "rwlock rdlock");
}

bool RwTimedMutex::try_lock_until(std::chrono::system_clock::time_point deadline) {
  timespec ts = ToTimespec(deadline);
  int rc;
  while ((rc = pthread_rwlock_timedwrlock(&rwlock_, &ts)) == EINTR) {
  }
  // An error other than a timeout reads as false too.
  return rc == 0;
}

bool RwTimedMutex::try_lock_shared_until(std::chrono::system_clock::time_point deadline) {
  timespec ts = ToTimespec(deadline);
  int rc;
  while ((rc = pthread_rwlock_timedrdlock(&rwlock_, &ts)) == EINTR || rc == EAGAIN) {
  }
  return rc == 0;
}

void RwTimedMutex::unlock() { ThrowIfFailed(pthread_rwlock_unlock(&rwlock_), "rwlock unlock"); }
