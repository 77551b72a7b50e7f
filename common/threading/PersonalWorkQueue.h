// A worker's own list of works (wake-ups, barriers, notifications, throttling delays), served
// before any queued work. Owned by the worker; read and written only under the mutex of the
// MultiWorkQueue the worker serves, which also uses the wait slot to wake exactly this worker.
#pragma once

#include <condition_variable>
#include <list>

class Work;

class PersonalWorkQueue {
 public:
  PersonalWorkQueue() = default;
  ~PersonalWorkQueue();  // deletes works never run
  PersonalWorkQueue(const PersonalWorkQueue&) = delete;
  PersonalWorkQueue& operator=(const PersonalWorkQueue&) = delete;

  std::list<Work*> works;

 private:
  friend class MultiWorkQueue;
  std::condition_variable cond_;
  std::list<PersonalWorkQueue*>* waiter_list_ = nullptr;  // set while the worker waits
  std::list<PersonalWorkQueue*>::iterator waiter_pos_;
};
