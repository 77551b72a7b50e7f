// A worker's own list of works (wake-ups, barriers, notifications, throttling delays), served
// before any queued work, and the works it keeps between requests (their connections). Owned by
// the worker; read and written only under the mutex of the MultiWorkQueue the worker serves,
// which also uses the wait slot and the call descriptor to wake exactly this worker, but for
// `held` (see there).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

class Work;

class PersonalWorkQueue {
 public:
  PersonalWorkQueue() = default;
  // Deletes works never run and those still kept (closing what they keep); waits out a wake-up
  // still being delivered.
  ~PersonalWorkQueue();
  PersonalWorkQueue(const PersonalWorkQueue&) = delete;
  PersonalWorkQueue& operator=(const PersonalWorkQueue&) = delete;

  std::list<Work*> works;

  // Works the worker keeps between requests (Work::held_fd), oldest first, with when each was
  // kept (Work::NowNs). Only the worker touches them while it is not busy. While it is busy
  // (MultiWorkQueue::FetchOrFollow, EndFollowUp) they are left under the queue's mutex, where an
  // idle colleague lets them go once the worker has been busy for kStalledHoldMs, so that a slow
  // request does not hold up the peers of the other connections its worker keeps.
  struct Held {
    Work* work;
    uint64_t since_ns;
    uint64_t id;  // unique within this queue
  };
  std::vector<Held> held;
  uint64_t next_held_id = 0;
  // How long the worker's last request ran (Worker::RunOne), written and read by the worker only.
  uint64_t last_serve_ns = 0;
  // What the worker last published of its holds (MultiWorkQueue::PublishHolds), by the worker
  // only: in its own rounds, and in its FetchOrFollow once it has handed on what it gives away.
  size_t published_holds = 0;

  // A descriptor of its own through which the queue calls this worker while it waits on what it
  // holds (MultiWorkQueue::FetchOrFollow): readable from a call until EndFollowUp. False when it
  // cannot be made; the worker then follows only while a colleague idles.
  bool EnableCalls();
  int call_fd() const { return call_fd_; }

 private:
  friend class MultiWorkQueue;
  std::condition_variable cond_;
  std::list<PersonalWorkQueue*>* waiter_list_ = nullptr;  // set while the worker waits
  std::list<PersonalWorkQueue*>::iterator waiter_pos_;
  // Wake-ups taken under the mutex and delivered after it was released (see
  // MultiWorkQueue::TakeWaiterLocked); the object must not go while one is on its way.
  std::atomic<int> wakers_{0};
  // Since when the worker is busy with `held` left to its colleagues (0: not busy).
  uint64_t busy_since_ns_ = 0;
  int call_fd_ = -1;  // an eventfd (EnableCalls)
  // Among the queue's followers, from FetchOrFollow to EndFollowUp.
  bool following_ = false;
  // How many connections it kept when it began to follow.
  size_t follow_holds_ = 0;
  // Its last request waited for a peer (MultiWorkQueue::LendHeld), as a mirror member's
  // forward to its buddy does: connections are neither handed to it nor handed on by it.
  bool waits_for_peers_ = false;
  // The request it serves now has waited for a peer; becomes waits_for_peers_ when it ends
  // (a worker in a request is no follower, so nothing reads the flag before then).
  bool waited_in_request_ = false;
  // Called for a queued work (MultiWorkQueue::CallFollowerLocked), not yet answered.
  bool called_ = false;
  // call_fd_ is readable: called, lent connections or given a work of its own since it began
  // to follow.
  bool signalled_ = false;
  // Connections a busy colleague lent it while it followed (MultiWorkQueue::LendHeld), filed
  // among its held ones at EndFollowUp; or, while it serves a held connection, one a colleague
  // handed it (MultiWorkQueue::HandToHolderLocked), filed at its next fetch.
  std::vector<Work*> lent_in_;
  // Among the queue's workers serving a request of a held connection (from EndFollowUp to the
  // next fetch), which a colleague keeping one connection may hand it to.
  bool serving_ = false;
  // Waits in FetchWork with adopt: a busy colleague may hand it what it holds instead of a work.
  bool adopts_ = false;
};
