// The queue between producers of work and a pool of workers. Direct works are served by direct
// and normal workers, indirect works by normal workers only, which alternate between the two
// lists; each worker's personal works come first. The queue keeps per-network (CIDR id) counts of
// waiting works and busy workers, and traffic statistics that the collector reads and resets.
// Shared by its owner and its workers (std::shared_ptr / std::weak_ptr). Added works belong to
// the queue; works still queued at destruction are deleted unprocessed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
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
  Work* FetchWork(HighResolutionCidrStatsMap& stats, int pre_cidr_id, PersonalWorkQueue* personal);
  // Fetch of a direct worker: direct list and personal works only.
  Work* FetchDirectWork(HighResolutionCidrStatsMap& stats, int pre_cidr_id, PersonalWorkQueue* personal);
  // A normal worker may stay with its last work's connection for the peer's next request while
  // nothing of its own and no queued work waits: BeginFollowUp answers whether it may, and then
  // counts it among the followers until EndFollowUp. A work queued while no worker idles turns
  // follow_up_fd() readable, and FollowUpWanted() answers true to one follower, which lets go of
  // its connection and fetches. Without that descriptor (it could not be made) a worker may
  // stay only while another one idles.
  bool BeginFollowUp(PersonalWorkQueue* personal);
  bool FollowUpWanted();
  void EndFollowUp();
  int follow_up_fd() const { return follow_up_fd_; }
  // A worker calls it once before its first fetch (which passes -1 as pre_cidr_id).
  void IncNumWorkers();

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
  uint64_t total_pending();
  void ConvertStatsToStr(std::string& indirectText, std::string& directText, std::string& cidrText);
  // For the statistics collector: copies the statistics and counter with each entry's queued
  // works set from the pending counts (an entry for every id that ever had a pending work, also
  // when its count is back at 0), then clears the queue's statistics and counter.
  void TakeStats(HighResolutionCidrStatsMap* out);

  unsigned short id() const { return id_; }
  unsigned short slow_fetch_ms() const { return slow_fetch_ms_; }

 private:
  void MergeStatsLocked(const HighResolutionCidrStatsMap& stats, int pre_cidr_id);
  Work* PopListLocked(unsigned index);
  Work* TakePersonalLocked(PersonalWorkQueue* personal);
  void MarkBusyLocked(Work* work);
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::list<PersonalWorkQueue*>& waiters,
                  PersonalWorkQueue* personal);
  static void WakeOneLocked(std::list<PersonalWorkQueue*>& waiters);
  // Takes the first waiter off the list for a wake-up that Deliver sends once the mutex is
  // released; null when none waits.
  static PersonalWorkQueue* TakeWaiterLocked(std::list<PersonalWorkQueue*>& waiters);
  static void Deliver(PersonalWorkQueue* p);
  // Hands a wake-up on to the next idle worker when the woken one took a personal work while
  // queued works it could serve remain (a direct fetch passes only for direct works).
  void PassWakeUpLocked(bool direct_only);
  static bool BypassDelayEnabled();
  // After a work was queued and no waiter taken for it: calls one follower, if any.
  void CallFollowerLocked();
  void ClearFollowUpCallLocked();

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
  int follow_up_fd_ = -1;  // an eventfd, readable while follow_up_called_
  unsigned followers_ = 0;
  bool follow_up_called_ = false;
};
