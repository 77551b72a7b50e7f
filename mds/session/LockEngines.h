// The advisory-lock engines of a file: whole-file ("entry") and append locks, POSIX and Windows
// byte-range locks. They work on the lock members (LockState) of one file inode and take no lock
// of their own: the caller holds the inode's lock, exclusively for every routine that changes a
// member, shared at least for the tests and dumps. Every change returns the waiting requests it
// granted, as copies in grant order, for the caller to notify once the inode lock is released.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/LockDetails.h"
#include "mds/session/LockState.h"

// The outcome of one lock request: whether it was granted, and the waiters it granted.
template <class Details>
struct LockResult {
  bool granted = false;
  std::vector<Details> newly_granted;
};
using EntryLockResult = LockResult<EntryLockDetails>;
using RangeLockResult = LockResult<RangeLockDetails>;

// A view of one whole-file lock kind. The append kind has no lasting shared side: its view points
// the shared members at scratch storage that lives only as long as the view (AppendLockView).
struct EntryLockQueuesContainer {
  EntryLockDetails& exclusive_flock;
  std::set<EntryLockDetails, EntryLockDetails::Cmp>& shared_flocks;
  std::list<EntryLockDetails>& exclusive_flock_waiters;
  std::list<EntryLockDetails>& shared_flock_waiters;
  std::set<std::string>& flock_waiter_ids;
};

EntryLockQueuesContainer EntryFlockView(LockState& s);

class AppendLockView {
 public:
  explicit AppendLockView(LockState& s);
  AppendLockView(const AppendLockView&) = delete;
  AppendLockView& operator=(const AppendLockView&) = delete;
  EntryLockQueuesContainer* queues() { return &queues_; }

 private:
  std::set<EntryLockDetails, EntryLockDetails::Cmp> shared_;
  std::list<EntryLockDetails> shared_waiters_;
  EntryLockQueuesContainer queues_;
};

namespace lockengine {

// ---- whole-file and append locks, on one view ----

// Applies a lock, unlock or cancel request.
EntryLockResult flockEntryUnlocked(EntryLockDetails& request, EntryLockQueuesContainer* queues);
// True on a conflict; the conflicting record is copied into conflictor when given.
bool FlockEntryCheckConflicts(const EntryLockDetails& request, EntryLockQueuesContainer* queues,
                              EntryLockDetails* conflictor);
// The owner holds the requested mode already.
bool flockEntryIsGranted(const EntryLockDetails& request, EntryLockQueuesContainer* queues);
// Releases the owner's granted lock; true when one was removed.
bool flockEntryUnlock(const EntryLockDetails& request, EntryLockQueuesContainer* queues);
void FlockEntryExclusive(const EntryLockDetails& request, EntryLockQueuesContainer* queues);
void FlockEntryShared(const EntryLockDetails& request, EntryLockQueuesContainer* queues);
std::vector<EntryLockDetails> FlockEntryTryNextWaiters(EntryLockQueuesContainer* queues);
// Drops the owner's granted lock and all its waiting requests; true when anything went.
bool flockEntryCancelByHandle(const EntryLockDetails& request, EntryLockQueuesContainer* queues);
// Drops everything of the client, then hands on to waiters.
std::vector<EntryLockDetails> FlockEntryCancelByClientID(uint32_t client_id, EntryLockQueuesContainer* queues);
void FlockEntryCancelAllWaiters(EntryLockQueuesContainer* queues);
std::string FlockEntryGetAllAsStr(EntryLockQueuesContainer* queues);

// ---- POSIX byte-range locks ----

RangeLockResult flockRangeUnlocked(LockState& s, RangeLockDetails& request);
// count: how many exclusive waiters from the head of the queue take part; -1 all of them.
bool FlockRangeCheckConflictsEx(LockState& s, const RangeLockDetails& request, int count,
                                RangeLockDetails* conflictor);
bool flockRangeIsGranted(LockState& s, const RangeLockDetails& request);
// Releases the request's range for its owner, trimming and splitting; true when anything changed.
bool flockRangeUnlock(LockState& s, const RangeLockDetails& request);
// Grants with merging: request's range becomes the merged range.
void FlockRangeExclusive(LockState& s, RangeLockDetails& request);
void FlockRangeShared(LockState& s, RangeLockDetails& request);
std::vector<RangeLockDetails> FlockRangeTryNextWaiters(LockState& s);
bool flockRangeCancelByHandle(LockState& s, const RangeLockDetails& request);
std::vector<RangeLockDetails> FlockRangeCancelByClientID(LockState& s, uint32_t client_id);
void FlockRangeCancelAllWaiters(LockState& s);
std::string FlockRangeGetAllAsStr(LockState& s);

// ---- Windows byte-range locks ----

RangeLockResult winFlockRangeUnlocked(LockState& s, RangeLockDetails& request);
bool winFlockRangeCheckConflictsEx(LockState& s, const RangeLockDetails& request, int count,
                                   RangeLockDetails* conflictor);
// Removes the one lock of the owner with exactly the request's range; true when one went.
bool winFlockRangeUnlock(LockState& s, const RangeLockDetails& request);
void winFlockRangeExclusive(LockState& s, const RangeLockDetails& request);
void winFlockRangeShared(LockState& s, const RangeLockDetails& request);
std::vector<RangeLockDetails> winFlockRangeTryNextWaiters(LockState& s);
bool winFlockRangeCancelByHandle(LockState& s, const RangeLockDetails& request);
std::vector<RangeLockDetails> winFlockRangeCancelByClientID(LockState& s, uint32_t client_id);
// Also forgets the ids of the granted locks (the locks stay).
void winFlockRangeCancelAllWaiters(LockState& s);
std::string winFlockRangeGetAllAsStr(LockState& s);

}  // namespace lockengine
