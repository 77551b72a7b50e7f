// A reader-writer mutex with timed acquisition in both modes and one release for either mode,
// so that a holder need not remember how it locked. Deadlines are wall-clock times, as for the
// exclusive entry mutexes. The platform's default policy applies: a waiting writer does not hold
// back new readers.
#pragma once

#include <pthread.h>

#include <chrono>

class RwTimedMutex {
 public:
  RwTimedMutex();
  ~RwTimedMutex();
  RwTimedMutex(const RwTimedMutex&) = delete;
  RwTimedMutex& operator=(const RwTimedMutex&) = delete;

  // Throw std::system_error on a platform failure (not expected in normal operation).
  void lock();
  void lock_shared();

  // False when the deadline passed before the mutex could be taken.
  bool try_lock_until(std::chrono::system_clock::time_point deadline);
  bool try_lock_shared_until(std::chrono::system_clock::time_point deadline);

  // Releases the mutex, whichever mode it was taken in.
  void unlock();

 private:
  pthread_rwlock_t rwlock_;
};
