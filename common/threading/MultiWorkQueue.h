// The queue between producers of work and a pool of workers. Direct works are served by direct
// and normal workers, indirect works by normal workers only, which alternate between the two
// lists; each worker's personal works come first. The queue keeps per-network (CIDR id) counts of
// waiting works and busy workers, and traffic statistics that the collector reads and resets.
// Shared by its owner and its workers (std::shared_ptr / std::weak_ptr). Added works belong to
// the queue; works still queued at destruction are deleted unprocessed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/threading/HighResolutionStats.h"
#include "common/threading/PersonalWorkQueue.h"
#include "common/threading/TCPServerWorkQueue.h"

class AbstractWorkContainer;
class Work;

class MultiWorkQueue : public TCPServerWorkQueue {
 public:
  // slowFetchMs: a direct work that waited longer is logged at INFO when fetched.
  MultiWorkQueue(unsigned short id, unsigned short slowFetchMs);
  ~MultiWorkQueue() override;
  MultiWorkQueue(const MultiWorkQueue&) = delete;
  MultiWorkQueue& operator=(const MultiWorkQueue&) = delete;

  void AddDirectWork(Work* work, unsigned userId) override;
  void AddIndirectWork(Work* work, unsigned userId) override;
  // Appends a work to a worker's personal queue (not counted as pending) and wakes that worker
  // if it waits; `personal` must belong to a worker serving this queue.
  void AddPersonalWork(Work* work, PersonalWorkQueue* personal);

  // Fetch of a normal worker; blocks until it has a work. Merges the caller's statistics and
  // releases its busy slot of pre_cidr_id. Throws Exception when counts and lists disagree.
  // With adopt, a caller that holds nothing may be given instead the connections a busy
  // colleague lends (LendHeld): null then, with them in personal->held.
  Work* FetchWork(HighResolutionCidrStatsMap& stats, int pre_cidr_id, PersonalWorkQueue* personal,
                  bool adopt = false);
  // Fetch of a direct worker: direct list and personal works only.
  Work* FetchDirectWork(HighResolutionCidrStatsMap& stats, int pre_cidr_id, PersonalWorkQueue* personal);
  // A normal worker keeps the connections of the requests it served (PersonalWorkQueue::held)
  // and waits on all of them while nothing of its own and no queued work waits. Once per round:
  // FetchOrFollow files the works it kept while busy (*kept, emptied) among the held ones and,
  // with may_take, answers a personal or queued work as FetchWork would, without waiting; the
  // worker is busy with it from then on. Null: no work taken; the caller counts among the
  // followers until EndFollowUp while *follow, and then looks at what it holds: without
  // waiting when *waiting (a work waits: a worker that serves queued works in a row still looks
  // at its own connections between two of them), else until a peer sends or the queue calls.
  // *idle: colleagues idle in a fetch, to spread ready connections over (none for a worker
  // keeping no more than kSharedHolds). A work queued while no worker idles calls one follower,
  // through its own descriptor (PersonalWorkQueue::call_fd), so that one work wakes one worker;
  // EndFollowUp answers true to that follower, which fetches next, unless busy: it goes on to
  // serve what its held connections brought and the call passes to another follower. Without
  // its descriptor a worker may follow only while another one idles. EndFollowUp also files
  // among the held ones what a colleague lent the follower meanwhile. LeaveHolds ends a worker's
  // holding: busy no more, every held work let go, none counted (PublishHolds).
  Work* FetchOrFollow(HighResolutionCidrStatsMap& stats, int pre_cidr_id, PersonalWorkQueue* personal,
                      std::vector<Work*>* kept, bool may_take, bool* follow, bool* waiting, size_t* idle);
  bool EndFollowUp(PersonalWorkQueue* personal, bool busy);
  // In a busy round: takes the held work of that id out of the held ones (null: a colleague let
  // it go), then files *kept among them.
  Work* Reclaim(PersonalWorkQueue* personal, std::vector<Work*>* kept, uint64_t id);
  void LeaveHolds(PersonalWorkQueue* personal, std::vector<Work*>* kept);
  // A busy worker about to wait for a peer (Worker::LendHeldConnections) would leave the peers
  // of the other connections it holds waiting out that wait: they go to the longest idle
  // colleague waiting in FetchWork with adopt, else to a follower, called through its
  // descriptor; each then waits on them as on its own. True when some colleague took them.
  bool LendHeld(PersonalWorkQueue* personal);
  // For a thread that never parks nor blocks (the stream listeners): lets go of what workers busy
  // for kStalledHoldMs hold, whether or not any colleague idles to do it. A busy or parked worker
  // serves none of its held connections, and a request on one of them may be the very one its
  // work, or every other worker, waits for (a request for another queue, or the peer's next step
  // of a job that parked the workers). Answers within how many ms to call again, -1 while no
  // worker kept a connection for kQuietCheckMs.
  int ReleaseStalledHolds() override;
  // How long a worker may be busy with one round before an idle colleague or a listener
  // (ReleaseStalledHolds) lets its held connections go to the listener, and how often idle
  // workers and listeners look while any worker is busy with held connections.
  static constexpr uint64_t kStalledHoldMs = 50;
  static constexpr int kStalledCheckMs = 25;
  // ... and while none is, in a queue whose workers ever held any.
  static constexpr int kQuietCheckMs = 1000;
  // A worker calls it once before its first fetch (which passes -1 as pre_cidr_id).
  void IncNumWorkers();
  // Queues whose workers hand each other the connections they keep (HandToHolderLocked): an
  // application's normal queues, over which the listeners spread requests in turn, so that two
  // peers' connections may land in different queues. Only before any worker serves them; the
  // queues may be destroyed in any order.
  static void ShareHolds(const std::vector<MultiWorkQueue*>& queues);
  bool SharesHoldsWith(const MultiWorkQueue& other) const {
    return hold_group_ != nullptr && hold_group_ == other.hold_group_;
  }
  // A worker that keeps no connection gives the one it just served to a colleague keeping
  // fewer than this many (FetchOrFollow), rather than keep it alone: such a worker waits on
  // several and mostly finds the next request there, where one worker per connection went to
  // sleep after every request (and more workers were runnable than the cores could run).
  static constexpr size_t kSharedHolds = 2;
  // The most one worker keeps (Worker::kMaxHeld lets the rest go).
  static constexpr size_t kMaxHeld = 16;
  // Sharing saves a wake-up per request but makes the requests of connections kept by one worker
  // wait for each other, which idle cores would have served at once. So a worker shares (gives
  // its connection away, or keeps the ready ones of several) only while the cores the process may
  // run on are busy (CoresBusy) or when its last request was shorter than kShortServeNs, which is
  // all a request may wait for its partner's. A stat is shorter; creates and unlinks (30-80 us)
  // are not: at 50 us about half of them were shared, and at 25 us one server of 4-8 idle cores
  // with 4-8 clients made 15-58% more of them where idle vCPUs poll before they halt (stats, and
  // a machine that halts at once: unchanged).
  static constexpr uint64_t kShortServeNs = 25000;
  // The process's CPU over the last kLoadWindowMs against the cores it may run on: busy from
  // kBusyPercent of them, and no longer below kIdlePercent (in between as it was, so that the
  // cost sharing saves does not flip it back and forth).
  static constexpr unsigned kLoadWindowMs = 20;
  static constexpr unsigned kBusyPercent = 90;
  static constexpr unsigned kIdlePercent = 80;
  static bool CoresBusy();
  // CoresBusy's verdict on one window: used_ns of CPU over wall_ns on `cores`.
  static bool BusyAfter(bool was_busy, uint64_t used_ns, uint64_t wall_ns, unsigned cores);
  // For tests: CoresBusy answers `busy` from now on (-1: measured again).
  static void ForceCoresBusy(int busy);
  // On busy cores, the connections held in the process over the cores it may run on, rounded up,
  // at least kSharedHolds and at most kMaxHeld (a share past it was let go at once, went back
  // through the listeners and gathered again, over and over); 0 on idle cores. Past the busy
  // cores, every worker holding connections is one more for them to take turns on and to sleep
  // and wake up after each of its requests: one server of 8 busy cores with 32 peers, its 16
  // workers holding two each, made 9% fewer unlinks and 13% fewer stats than when it was given 8
  // workers holding four. So on busy cores workers gather what they hold on as many workers as
  // cores (GatherLocked), hand on up to this share, and keep up to it (Worker::TrimHeld).
  static size_t BusyShare();
  // More workers hold connections than the process has cores.
  static bool MoreHoldersThanCores();
  // For tests: the cores the process may run on from now on (0: its own).
  static void ForceCores(unsigned cores);
  // The connections the workers of the process hold, over the workers holding any. The listeners
  // hand a returned connection to the queues in turn, and a worker keeps what it served, so held
  // connections piled up on a few workers: under load one kept eleven of 32 while others kept one
  // or two, and with the cores shared among the workers its peers were served at an eleventh of
  // the others' rate, finished last, and left cores idle at the end. A worker publishes what it
  // holds after each round (*published is its own, 0 to begin with; 0 again when it leaves) and,
  // holding more than kSharedHolds, lets go of what it holds past FairHolds(), at most once per
  // kBalanceMs (Worker::TrimHeld); the listeners hand those on to whichever worker fetches them.
  // Workers holding nothing do not count: a few that share every connection between them (each
  // finds the next request waiting, where more would sleep after each) keep doing so.
  static void PublishHolds(size_t holds, size_t* published);
  // The connections held per holding worker, rounded up; 0 while none holds any.
  static size_t FairHolds();
  static constexpr unsigned kBalanceMs = 20;

  // False while a work of the combined id (id1, id2) waits, or more than one worker runs one.
  bool CanAddWork(int id1, int id2);
  // id1 followed by the decimal digits of id2; -1 (logged) for negative ids or overflow.
  static int CombineIDs(int id1, int id2);

  // Installs `list` (owned from now on) in place of the indirect list, deleting the old one with
  // its works. Takes no lock: only before any worker serves the queue.
  void ReplaceIndirectWorkList(AbstractWorkContainer* list);

  uint64_t indirect_work_list_size();
  uint64_t direct_work_list_size();
  // Workers blocked in a fetch, waiting for work.
  size_t waiting_workers();
  // Workers waiting on the connections they hold, callable for queued or lent work.
  size_t following_workers();
  uint64_t total_pending();
  void ConvertStatsToStr(std::string& indirectText, std::string& directText, std::string& cidrText);
  // For the statistics collector: copies the statistics and counter with each entry's queued
  // works set from the pending counts (an entry for every id that ever had a pending work, also
  // when its count is back at 0), then clears the queue's statistics and counter.
  void TakeStats(HighResolutionCidrStatsMap* out);

  unsigned short id() const { return id_; }
  unsigned short slow_fetch_ms() const { return slow_fetch_ms_; }

 private:
  // release: the worker gives up its busy slot of pre_cidr_id (it takes a new work); true when
  // it did.
  bool MergeStatsLocked(const HighResolutionCidrStatsMap& stats, int pre_cidr_id, bool release);
  Work* PopListLocked(unsigned index);
  Work* TakePersonalLocked(PersonalWorkQueue* personal);
  void MarkBusyLocked(Work* work);
  // timed: wakes after kStalledCheckMs while any worker is busy with held connections.
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::list<PersonalWorkQueue*>& waiters,
                  PersonalWorkQueue* personal, bool timed = false);
  // Lets go (outside the mutex) of what workers busy for kStalledHoldMs hold.
  void LetGoStalledHolds(std::unique_lock<std::mutex>& lock);
  // A fetch from the lists or the personal queue, shared by FetchWork and FetchOrFollow; null
  // only without wait, when nothing waits. *delay_work: a personal work to delete unlocked.
  Work* TakeLocked(std::unique_lock<std::mutex>& lock, PersonalWorkQueue* personal, bool wait,
                   Work** delay_work);
  void SetBusyLocked(PersonalWorkQueue* personal);
  void ClearBusyLocked(PersonalWorkQueue* personal);
  void FileKeptLocked(PersonalWorkQueue* personal, std::vector<Work*>* kept);
  // Hands what personal keeps to a follower keeping fewer than kSharedHolds (on busy cores
  // BusyShare), called through its descriptor, or, on busy cores, to a worker serving the one
  // connection it keeps (it waits on both from its next fetch). Keeps them when none has room,
  // and between workers that wait for peers (LendHeld) nothing is handed either way.
  void HandToHolderLocked(PersonalWorkQueue* personal);
  // On busy cores while more workers hold connections than there are cores: personal, keeping
  // fewer than the busy share, hands what it keeps to colleagues keeping as many or more, up to
  // the share each (followers first, then workers serving a held connection), and idles once
  // it keeps none.
  void GatherLocked(PersonalWorkQueue* personal);
  // At a worker's fetch: it serves no held connection any more, and what a colleague handed it
  // meanwhile is among its held ones.
  void EndServingLocked(PersonalWorkQueue* personal);
  // The search among this queue's followers, or its workers serving a held connection, for
  // colleagues keeping fewer than cap; personal may be a worker of another queue of the group.
  // whole: all of what personal keeps to one colleague with room for it (HandToHolderLocked);
  // else to colleagues keeping as many or more, each up to cap (GatherLocked). True when
  // personal keeps nothing any more. Under this queue's mutex.
  bool HandAmongLocked(PersonalWorkQueue* personal, bool serving, size_t cap, bool whole);
  // The same in the other queues of the group, each only when its mutex is free at once (two
  // queues' workers may hand to each other at the same time).
  bool HandInGroupLocked(PersonalWorkQueue* personal, bool serving, size_t cap, bool whole);
  // Whether personal's worker shares connections now (kShortServeNs).
  static bool SharesLocked(const PersonalWorkQueue* personal);
  static void WakeOneLocked(std::list<PersonalWorkQueue*>& waiters);
  // Takes the first waiter off the list for a wake-up that Deliver sends once the mutex is
  // released; null when none waits.
  static PersonalWorkQueue* TakeWaiterLocked(std::list<PersonalWorkQueue*>& waiters);
  static void Deliver(PersonalWorkQueue* p);
  // Hands a wake-up on to the next idle worker when the woken one took a personal work while
  // queued works it could serve remain (a direct fetch passes only for direct works).
  void PassWakeUpLocked(bool direct_only);
  static bool BypassDelayEnabled();
  // After a work was queued and no waiter taken for it: calls one follower not called yet.
  void CallFollowerLocked();
  // Makes personal's descriptor readable, or reads it back to unreadable.
  static void SignalLocked(PersonalWorkQueue* personal);
  static void ClearSignalLocked(PersonalWorkQueue* personal);

  unsigned short id_;
  unsigned short slow_fetch_ms_;
  AbstractWorkContainer* direct_list_;
  AbstractWorkContainer* indirect_list_;
  std::mutex mutex_;
  // Waiting workers, oldest first, each on its own condition so a wake-up reaches exactly one
  // worker and a personal work wakes only its owner.
  std::list<PersonalWorkQueue*> direct_waiters_;
  std::list<PersonalWorkQueue*> any_waiters_;
  std::map<int32_t, uint64_t> pending_;
  uint64_t total_pending_ = 0;
  uint32_t turn_ = 0;
  std::vector<AbstractWorkContainer*> containers_;
  HighResolutionCidrStatsMap stats_;
  // Workers busy with held connections left to their colleagues.
  std::vector<PersonalWorkQueue*> holders_;
  bool holds_seen_ = false;
  // Read by ReleaseStalledHolds without the mutex: holders_.size(), the last time a worker kept a
  // connection (Work::NowNs), and when the next look under the mutex is due.
  std::atomic<size_t> holders_count_{0};
  std::atomic<uint64_t> last_keep_ns_{0};
  std::atomic<uint64_t> next_stall_check_ns_{0};
  // Workers between FetchOrFollow and EndFollowUp, in the order they began.
  std::vector<PersonalWorkQueue*> following_;
  // Workers serving a request of a held connection (PersonalWorkQueue::serving_).
  std::vector<PersonalWorkQueue*> serving_;
  struct HoldGroup {
    std::mutex mutex;  // taken under a member's mutex, never the other way round
    std::vector<MultiWorkQueue*> queues;
  };
  std::shared_ptr<HoldGroup> hold_group_;  // ShareHolds
};
