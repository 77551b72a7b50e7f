// A worker's own list of works (wake-ups, barriers, notifications, throttling delays), served
// before any queued work. Owned by the worker; read and written only under the mutex of the
// MultiWorkQueue the worker serves, which also uses the wait slot to wake exactly this worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>

class Work;

class PersonalWorkQueue {
 public:
  PersonalWorkQueue() = default;
  ~PersonalWorkQueue();  // deletes works never run; waits out a wake-up still being delivered
  PersonalWorkQueue(const PersonalWorkQueue&) = delete;
  PersonalWorkQueue& operator=(const PersonalWorkQueue&) = delete;

  std::list<Work*> works;

 private:
  friend class MultiWorkQueue;
  std::condition_variable cond_;
  std::list<PersonalWorkQueue*>* waiter_list_ = nullptr;  // set while the worker waits
  std::list<PersonalWorkQueue*>::iterator waiter_pos_;
  // Wake-ups taken under the mutex and delivered after it was released (see
  // MultiWorkQueue::TakeWaiterLocked); the object must not go while one is on its way.
  std::atomic<int> wakers_{0};
};
