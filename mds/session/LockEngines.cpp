/*
 * Decides lock requests against the lock state of one file, in three families: whole-file and
 * append locks, POSIX byte ranges and Windows byte ranges. The entry point of each family
 * (flockEntryUnlocked, flockRangeUnlocked, winFlockRangeUnlocked) handles cancel and unlock first,
 * then recognises a repeated request, then checks for conflicts and grants, queues or refuses.
 * When a lock or waiter was given up on the way, a round over the queues follows, and its grants
 * go back to the caller. Nothing here locks the state, so the caller must hold the inode lock
 * throughout.
 */
#include "mds/session/LockEngines.h"

#include <algorithm>

#include "common/toolkit/Log.h"
#include "mds/session/ClientLockWaiters.h"
#include "mds/session/LockWaiterLimit.h"

// Presents the whole-file lock fields in the container that the FlockEntry functions work on, so
// that the same code serves these and the append locks.
EntryLockQueuesContainer EntryFlockView(LockState& s) {
  return EntryLockQueuesContainer{s.exclusive_entry_flock_, s.shared_entry_flocks_, s.exclusive_entry_flock_waiters_,
                                  s.shared_entry_flock_waiters_, s.entry_flock_waiter_ids_};
}

// The lock state has no shared part for append locks: shared_ and shared_waiters_ belong to the
// view and only fill the container's places. Anything put there is not kept in the state, so
// append requests have to be exclusive ones.
AppendLockView::AppendLockView(LockState& s)
    : queues_{s.exclusive_append_flock_, shared_, s.append_flock_waiters_, shared_waiters_,
              s.append_flock_waiter_ids_} {}

namespace lockengine {

namespace {

// Both are set for the running thread by ScopedWaiterLimit, which spares the lock calls a
// parameter. A limit of 0 means no cap, and no place is reserved then.
thread_local unsigned t_waiter_limit = 0;
thread_local bool t_waiter_refused = false;

// Whether the client of a request may queue one more waiter: beside those in lists, and beside
// all it has waiting on any file (a place taken for it then).
template <class Details, class... Lists>
bool MayWait(const Details& request, const Lists&... lists) {
  if (t_waiter_limit == 0) return true;
  uint32_t waiting = 0;
  auto count = [&](const auto& list) {
    for (const Details& d : list) waiting += d.client_id == request.client_id ? 1 : 0;
  };
  (count(lists), ...);
  // TryReserve compares the larger of the two counts with the limit: with a limit of 4, 2 waiters
  // in these lists and 3 over all files, 3 is below 4 and the place is taken. Call this only when
  // the request is about to be queued, since success already raises the client's count.
  if (ClientLockWaiters::TryReserve(request.client_id, t_waiter_limit, waiting)) return true;
  t_waiter_refused = true;
  return false;
}

// The owner is the client's open descriptor, not the single request: lock_id is left out, so two
// threads that share a descriptor never conflict with each other.
bool SameOwner(const EntryLockDetails& a, const EntryLockDetails& b) {
  return a.client_id == b.client_id && a.fd == b.fd;
}

// The result is true on purpose, so that a conflict check can report the other lock and return in
// one statement. A null conflictor means the caller wants only the answer.
template <class Details>
bool Hit(const Details& other, Details* conflictor) {
  if (conflictor != nullptr) *conflictor = other;
  return true;
}

// Removes the waiters that match, with their ids; true when any went.
template <class Details, class Match>
bool DropWaiters(std::list<Details>& waiters, std::set<std::string>& ids, Match match) {
  bool removed = false;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (match(*it)) {
      // The id has to go with its waiter. One left behind would make a later request with the same
      // id look as if it were still queued, and it would be neither granted nor queued.
      ids.erase(it->lock_id);
      it = waiters.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// Removes the granted locks that match, forgetting their ids in granted_ids when given.
template <class Set, class Match>
bool DropGranted(Set& set, std::set<std::string>* granted_ids, Match match) {
  bool removed = false;
  for (auto it = set.begin(); it != set.end();) {
    if (match(*it)) {
      // Only the Windows family keeps ids of granted locks; the others pass null. The id is read
      // before the erase below ends the element's life.
      if (granted_ids != nullptr) granted_ids->erase(it->lock_id);
      it = set.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

template <class Range>
void AppendLines(std::string& out, const Range& records) {
  for (const auto& r : records) out += r.ToStr() + "\n";
}

void AppendSection(std::string& out, const char* title, bool first) {
  if (!first) out += "\n";
  out += title;
  out += "\n=========\n";
}

}  // namespace

// ---- whole-file and append locks ----

bool FlockEntryCheckConflicts(const EntryLockDetails& request, EntryLockQueuesContainer* q,
                              EntryLockDetails* conflictor) {
  // The owner's own exclusive lock is no conflict, which is what lets a request for the other mode
  // become a conversion.
  if (q->exclusive_flock.IsSet() && !SameOwner(q->exclusive_flock, request)) return Hit(q->exclusive_flock, conflictor);
  // Queued waiters do not hold back an exclusive request. If A is the only shared holder and B
  // waits for the exclusive lock, A's own exclusive request passes here and B goes on waiting.
  if (request.flags & kFlockExclusive) {
    for (const EntryLockDetails& shared : q->shared_flocks) {
      if (!SameOwner(shared, request)) return Hit(shared, conflictor);
    }
    return false;
  }
  // A shared request waits behind any queued exclusive one, so exclusive waiters cannot starve.
  if (!q->exclusive_flock_waiters.empty()) return Hit(q->exclusive_flock_waiters.front(), conflictor);
  return false;
}

// Only the mode asked for counts as granted. An owner with the exclusive lock who asks for a
// shared one gets false here, so that the request goes on and converts the lock.
bool flockEntryIsGranted(const EntryLockDetails& request, EntryLockQueuesContainer* q) {
  if (request.flags & kFlockExclusive) return q->exclusive_flock.IsSet() && SameOwner(q->exclusive_flock, request);
  if (request.flags & kFlockShared) return q->shared_flocks.count(request) != 0;
  return false;
}

// Releases by owner, in whichever mode it holds; since an owner never holds both, the first find
// ends the search. Waiters of the owner stay queued. The result tells the caller whether anything
// was freed and a round over the waiters is worthwhile.
bool flockEntryUnlock(const EntryLockDetails& request, EntryLockQueuesContainer* q) {
  if (q->exclusive_flock.IsSet() && SameOwner(q->exclusive_flock, request)) {
    q->exclusive_flock = EntryLockDetails();
    return true;
  }
  return q->shared_flocks.erase(request) != 0;
}

void FlockEntryExclusive(const EntryLockDetails& request, EntryLockQueuesContainer* q) { q->exclusive_flock = request; }

void FlockEntryShared(const EntryLockDetails& request, EntryLockQueuesContainer* q) { q->shared_flocks.insert(request); }

std::vector<EntryLockDetails> FlockEntryTryNextWaiters(EntryLockQueuesContainer* q) {
  std::vector<EntryLockDetails> granted;
  // Waiters are decided as new requests are, but in their order: the first exclusive waiter once
  // no other owner holds anything, the shared ones once no exclusive waiter is queued and no other
  // owner holds the exclusive lock. A waiter of the owner just granted (another thread sharing its
  // descriptor) is so granted along with it, not left until that owner unlocks; a shared one
  // converts its owner's exclusive lock, which may free others: the round runs until it grants
  // nothing.
  for (bool again = true; again;) {
    again = false;
    if (!q->exclusive_flock_waiters.empty()) {
      // Copied, not referenced, because the front element is popped below while its data is still
      // needed.
      const EntryLockDetails next = q->exclusive_flock_waiters.front();
      bool blocked = q->exclusive_flock.IsSet() && !SameOwner(q->exclusive_flock, next);
      for (const EntryLockDetails& shared : q->shared_flocks) blocked = blocked || !SameOwner(shared, next);
      if (!blocked) {
        // An owner never holds both modes.
        q->shared_flocks.erase(next);
        q->exclusive_flock = next;
        granted.push_back(next);
        q->flock_waiter_ids.erase(next.lock_id);
        q->exclusive_flock_waiters.pop_front();
        again = true;
      }
      // Shared waiters are not looked at while an exclusive one is queued. After a grant the loop
      // comes back for the next exclusive waiter, or for the shared ones once that queue is empty;
      // a blocked front waiter leaves again false and ends the round.
      continue;
    }
    for (auto it = q->shared_flock_waiters.begin(); it != q->shared_flock_waiters.end();) {
      if (q->exclusive_flock.IsSet() && !SameOwner(q->exclusive_flock, *it)) {
        ++it;
        continue;
      }
      // At this point the exclusive lock can only belong to this waiter's owner. With A holding it
      // and B and A queued for shared locks, the first pass skips B and converts A; the second
      // pass then grants B.
      if (q->exclusive_flock.IsSet()) {
        q->exclusive_flock = EntryLockDetails();
        again = true;
      }
      q->shared_flocks.insert(*it);
      granted.push_back(*it);
      q->flock_waiter_ids.erase(it->lock_id);
      it = q->shared_flock_waiters.erase(it);
    }
  }
  return granted;
}

// Takes away everything the owner has on the file, granted or waiting, whatever the lock_id, where
// flockEntryUnlock leaves its waiters queued. A waiter that goes counts as removed too: an
// exclusive one may have been all that held the shared waiters back.
bool flockEntryCancelByHandle(const EntryLockDetails& request, EntryLockQueuesContainer* q) {
  bool removed = false;
  if (q->exclusive_flock.IsSet() && SameOwner(q->exclusive_flock, request)) {
    q->exclusive_flock = EntryLockDetails();
    removed = true;
  }
  auto owner = [&](const EntryLockDetails& d) { return SameOwner(d, request); };
  removed |= DropGranted(q->shared_flocks, nullptr, owner);
  removed |= DropWaiters(q->exclusive_flock_waiters, q->flock_waiter_ids, owner);
  removed |= DropWaiters(q->shared_flock_waiters, q->flock_waiter_ids, owner);
  return removed;
}

// Cancel and unlock report granted even when there was nothing to release. A request that must
// wait, is refused by the cap or may not wait comes back with granted false; one that was queued
// turns up later in the newly_granted of some call that frees the lock.
EntryLockResult flockEntryUnlocked(EntryLockDetails& request, EntryLockQueuesContainer* q) {
  EntryLockResult result;
  if (request.flags & kFlockCancel) {
    result.granted = true;
    if (flockEntryCancelByHandle(request, q)) result.newly_granted = FlockEntryTryNextWaiters(q);
    return result;
  }
  if (request.flags & kFlockUnlock) {
    result.granted = true;
    if (flockEntryUnlock(request, q)) result.newly_granted = FlockEntryTryNextWaiters(q);
    return result;
  }
  // A request sent again while it waits is answered as before; without this check it would be
  // queued twice.
  if (q->flock_waiter_ids.count(request.lock_id) != 0) return result;
  if (flockEntryIsGranted(request, q)) {
    result.granted = true;
    return result;
  }
  // From here on the order is fixed: release the old mode, record the new lock, then run the
  // round. If A upgrades its shared lock while B waits for the exclusive one, a round run before
  // A's lock is recorded would grant the file to B as well.
  if (!FlockEntryCheckConflicts(request, q, nullptr)) {
    // A conversion releases the owner's lock of the other mode first.
    const bool released = flockEntryUnlock(request, q);
    if (request.flags & kFlockShared) {
      FlockEntryShared(request, q);
    } else {
      FlockEntryExclusive(request, q);
    }
    result.granted = true;
    if (released) result.newly_granted = FlockEntryTryNextWaiters(q);
    return result;
  }
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to grant lock={}", request.ToStr());
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Holding exec lock={}", q->exclusive_flock.ToStr());
    for (const EntryLockDetails& shared : q->shared_flocks) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Holding shared lock={}", shared.ToStr());
    }
  }
  // Comes before MayWait, so that a request that will not queue takes no place from the client's
  // limit.
  if (request.flags & kFlockNoWait) return result;
  // A request refused by the cap leaves here before anything is released, so its owner keeps the
  // lock it has.
  if (!MayWait(request, q->shared_flock_waiters, q->exclusive_flock_waiters)) {
    return result;
  }
  // A queued conversion gives up the lock held so far. Suppose A and B both hold shared locks and
  // both want the exclusive one: A releases and queues, B is then alone and is granted, and A
  // follows when B unlocks. If each kept its shared lock while waiting, they would block each
  // other for good.
  const bool released = flockEntryUnlock(request, q);
  if (request.flags & kFlockShared) {
    q->shared_flock_waiters.push_back(request);
  } else {
    q->exclusive_flock_waiters.push_back(request);
  }
  q->flock_waiter_ids.insert(request.lock_id);
  // The request is queued before this round, so that the waiters are judged with it in place. When
  // A gives up an exclusive lock to queue for a shared one behind B's exclusive waiter, this round
  // grants B.
  if (released) result.newly_granted = FlockEntryTryNextWaiters(q);
  return result;
}

// Clears one client out of the file over all its descriptors, and returns the waiters of others
// that can now be granted. The round is skipped when the client had nothing here.
std::vector<EntryLockDetails> FlockEntryCancelByClientID(uint32_t client_id, EntryLockQueuesContainer* q) {
  bool removed = false;
  if (q->exclusive_flock.IsSet() && q->exclusive_flock.client_id == client_id) {
    q->exclusive_flock = EntryLockDetails();
    removed = true;
  }
  auto of_client = [&](const EntryLockDetails& d) { return d.client_id == client_id; };
  removed |= DropGranted(q->shared_flocks, nullptr, of_client);
  removed |= DropWaiters(q->exclusive_flock_waiters, q->flock_waiter_ids, of_client);
  removed |= DropWaiters(q->shared_flock_waiters, q->flock_waiter_ids, of_client);
  return removed ? FlockEntryTryNextWaiters(q) : std::vector<EntryLockDetails>{};
}

// Drops the queues without granting anybody; locks already granted stay. The ids are cleared along
// with the lists, as a left-over id would block its request from queuing again.
void FlockEntryCancelAllWaiters(EntryLockQueuesContainer* q) {
  q->flock_waiter_ids.clear();
  q->exclusive_flock_waiters.clear();
  q->shared_flock_waiters.clear();
}

std::string FlockEntryGetAllAsStr(EntryLockQueuesContainer* q) {
  std::string out;
  AppendSection(out, "Exclusive", true);
  if (q->exclusive_flock.IsSet()) out += q->exclusive_flock.ToStr() + "\n";
  AppendSection(out, "Shared", false);
  AppendLines(out, q->shared_flocks);
  AppendSection(out, "Exclusive Waiters", false);
  AppendLines(out, q->exclusive_flock_waiters);
  AppendSection(out, "Shared Waiters", false);
  AppendLines(out, q->shared_flock_waiters);
  AppendSection(out, "Waiters lockIDs", false);
  for (const std::string& id : q->flock_waiter_ids) out += id + "\n";
  out += "\n";
  return out;
}

// ---- byte-range locks: the one conflict scan of both families ----

namespace {

// windows: an owner's own exclusive locks conflict with its exclusive requests, and its own
// shared locks and waiters count like anybody's.
template <class ShSet>
bool RangeConflict(const LockState::ExclusiveRangeSet& exclusive, const ShSet& shared,
                   const LockState::RangeWaiters& waiters, const RangeLockDetails& request, int count,
                   RangeLockDetails* conflictor, bool windows) {
  for (const RangeLockDetails& other : exclusive) {
    // Ranges include both ends and this set is ordered by start, so nothing after the first lock
    // that begins past request.end can overlap.
    if (other.start > request.end) break;
    if (!other.Overlaps(request)) continue;
    // For POSIX locks the owner's own lock never stands in the way. For Windows locks a shared
    // request may lie over the owner's own exclusive lock, but a second exclusive request on those
    // bytes conflicts.
    if (!other.SameOwner(request) || (windows && request.IsExclusive())) return Hit(other, conflictor);
  }
  if (request.IsExclusive()) {
    // The shared locks matter to an exclusive request only. They are scanned in full, without the
    // early stop used for the exclusive set.
    for (const RangeLockDetails& other : shared) {
      if (other.Overlaps(request) && (windows || !other.SameOwner(request))) return Hit(other, conflictor);
    }
  }
  // A negative count looks at all exclusive waiters, which keeps a new request from overtaking
  // them; a count of n looks at the first n only, so that a queued request is held back just by
  // those ahead of it. Shared requests are tested against these waiters as well.
  int seen = 0;
  for (const RangeLockDetails& other : waiters) {
    if (count >= 0 && seen >= count) break;
    ++seen;
    if (other.Overlaps(request) && (windows || !other.SameOwner(request))) return Hit(other, conflictor);
  }
  return false;
}

// The POSIX release of [r.start, r.end] for r's owner within one set; bounded: the set is
// ordered by start and the scan stops past r.end. Returns true when the release is complete
// (a lock equal to or covering the range was found); changed tells whether anything changed.
template <class Set>
bool ReleaseRangeIn(Set& set, const RangeLockDetails& r, bool bounded, bool& changed) {
  std::vector<RangeLockDetails> pieces;
  bool complete = false;
  for (auto it = set.begin(); it != set.end();) {
    if (bounded && it->start > r.end) break;
    if (!it->SameOwner(r) || !it->Overlaps(r)) {
      ++it;
      continue;
    }
    // The lock is copied out and erased because its start is part of the set's order and cannot be
    // changed in place.
    RangeLockDetails lock = *it;
    it = set.erase(it);
    changed = true;
    if (lock.start == r.start && lock.end == r.end) {
      complete = true;
      break;
    }
    // Lies wholly inside the released range and is dropped without a piece; the range may reach
    // further, so the scan goes on.
    if (lock.start >= r.start && lock.end <= r.end) continue;
    // The lock covers the range. Releasing [20, 39] from [0, 99] leaves [0, 19] and [40, 99];
    // releasing [0, 39] leaves only [40, 99]. The owner's ranges in one set do not overlap, so no
    // other lock of the owner can be affected and the release is complete.
    if (lock.start <= r.start && lock.end >= r.end) {
      if (lock.start == r.start) {
        lock.start = r.end + 1;
        pieces.push_back(lock);
      } else if (lock.end == r.end) {
        lock.end = r.start - 1;
        pieces.push_back(lock);
      } else {
        RangeLockDetails right = lock;
        lock.end = r.start - 1;
        right.start = r.end + 1;
        pieces.push_back(lock);
        pieces.push_back(right);
      }
      complete = true;
      break;
    }
    // The lock sticks out on one side: releasing [10, 29] cuts [20, 49] to [30, 49] and [0, 14] to
    // [0, 9]. Neither sum can wrap, here or above: r.end + 1 is used only when the lock ends
    // later, r.start - 1 only when it begins earlier.
    if (lock.end > r.end) {
      lock.start = r.end + 1;
    } else {
      lock.end = r.start - 1;
    }
    pieces.push_back(lock);
  }
  // Pieces lie outside the range, so the scan above never needed to see them again.
  for (RangeLockDetails& piece : pieces) set.insert(std::move(piece));
  return complete;
}

}  // namespace

// ---- POSIX byte-range locks ----

bool FlockRangeCheckConflictsEx(LockState& s, const RangeLockDetails& request, int count,
                                RangeLockDetails* conflictor) {
  return RangeConflict(s.exclusive_range_flocks_, s.shared_range_flocks_, s.exclusive_range_flock_waiters_, request,
                       count, conflictor, false);
}

// The first own lock that overlaps the request decides. With [0, 9] and [20, 29] held, a request
// for [5, 25] meets [0, 9], which does not cover it, so the answer is false. That costs nothing:
// the request goes on to the conflict check and is granted anew if nobody is in the way.
bool flockRangeIsGranted(LockState& s, const RangeLockDetails& request) {
  auto decides = [&](const RangeLockDetails& lock) { return lock.start <= request.start && lock.end >= request.end; };
  if (request.flags & kFlockExclusive) {
    for (const RangeLockDetails& lock : s.exclusive_range_flocks_) {
      if (lock.start > request.end) break;
      if (lock.SameOwner(request) && lock.Overlaps(request)) return decides(lock);
    }
  } else if (request.flags & kFlockShared) {
    for (const RangeLockDetails& lock : s.shared_range_flocks_) {
      if (lock.SameOwner(request) && lock.Overlaps(request)) return decides(lock);
    }
  }
  return false;
}

// An exclusive lock that covers the whole range settles the release, as its owner holds no shared
// lock on the same bytes. Otherwise both sets are trimmed, since the range may span exclusive and
// shared stretches. The result is true when any lock changed, which tells the caller to look at
// the waiters.
bool flockRangeUnlock(LockState& s, const RangeLockDetails& request) {
  bool changed = false;
  if (ReleaseRangeIn(s.exclusive_range_flocks_, request, true, changed)) return true;
  ReleaseRangeIn(s.shared_range_flocks_, request, false, changed);
  return changed;
}

// Inserts the lock joined with the owner's exclusive locks that overlap or touch it: [0, 9] held
// and [10, 19] asked for become one lock [0, 19]. The request itself is widened, so a caller that
// still needs the range as asked must copy it first. Conflicts have to be checked and the owner's
// old locks on the range released before the call.
void FlockRangeExclusive(LockState& s, RangeLockDetails& request) {
  auto& set = s.exclusive_range_flocks_;
  // The sums wrap as unsigned 64-bit values: a range ending at the largest offset touches only
  // ranges that begin at 0.
  for (auto it = set.begin(); it != set.end();) {
    if (it->start > request.end + 1) break;
    if (it->SameOwner(request) && request.start <= it->end + 1) {
      request.start = std::min(request.start, it->start);
      request.end = std::max(request.end, it->end);
      it = set.erase(it);
    } else {
      ++it;
    }
  }
  set.insert(request);
}

void FlockRangeShared(LockState& s, RangeLockDetails& request) {
  auto& set = s.shared_range_flocks_;
  for (auto it = set.begin(); it != set.end();) {
    // Same joining as for exclusive locks, but without an early stop: both ends are tested for
    // each lock, because the scan does not rely on the set's order.
    if (it->SameOwner(request) && request.start <= it->end + 1 && it->start <= request.end + 1) {
      request.start = std::min(request.start, it->start);
      request.end = std::max(request.end, it->end);
      it = set.erase(it);
    } else {
      ++it;
    }
  }
  set.insert(request);
}

std::vector<RangeLockDetails> FlockRangeTryNextWaiters(LockState& s) {
  std::vector<RangeLockDetails> granted;
  // A granted waiter replaces its owner's locks of either mode on its range, as a lock granted at
  // once does: its owner may have taken some while it waited (another thread of the process), and
  // an owner must hold one mode per byte, or its unlock, which ends at the exclusive lock its
  // range lies in, leaves the shared one behind. A shared waiter that so turns its owner's
  // exclusive lock shared may free a shared waiter passed over before it: the round runs again.
  // A granted waiter is reported with the range it asked for, not the lock it merged into: a
  // client that does not answer the grant is unlocked with that record, which must not take the
  // owner's touching locks granted before.
  for (bool again = true; again;) {
    again = false;
    // Waiters that stay keep their place at the head, so the first `ahead` waiters are exactly
    // those still queued before the one being tested.
    int ahead = 0;
    for (auto it = s.exclusive_range_flock_waiters_.begin(); it != s.exclusive_range_flock_waiters_.end();) {
      // Take exclusive waiters [0, 9], [5, 14] and [20, 29] with the first still blocked: the
      // second overlaps it and stays, which makes ahead 2, while the third overlaps neither and is
      // granted out of turn if no held lock is in its way.
      if (FlockRangeCheckConflictsEx(s, *it, ahead, nullptr)) {
        ++ahead;
        ++it;
        continue;
      }
      RangeLockDetails waiter = std::move(*it);
      it = s.exclusive_range_flock_waiters_.erase(it);
      s.range_flock_waiter_ids_.erase(waiter.lock_id);
      // Recorded before the merge below, which widens waiter: one that asked for [10, 19] beside
      // its owner's [0, 9] is held as [0, 19] but reported as [10, 19].
      granted.push_back(waiter);
      (void)flockRangeUnlock(s, waiter);
      FlockRangeExclusive(s, waiter);
    }
    for (auto it = s.shared_range_flock_waiters_.begin(); it != s.shared_range_flock_waiters_.end();) {
      // With -1, a shared waiter is held back by each overlapping exclusive waiter of another
      // owner that the loop above left in the queue.
      if (FlockRangeCheckConflictsEx(s, *it, -1, nullptr)) {
        ++it;
        continue;
      }
      RangeLockDetails waiter = std::move(*it);
      it = s.shared_range_flock_waiters_.erase(it);
      s.range_flock_waiter_ids_.erase(waiter.lock_id);
      // The exclusive set is released on its own first, to learn whether an exclusive lock gave
      // way. If A holds [0, 9] exclusively and B and then A wait to share it, B is passed over,
      // A's lock turns shared, and only another pass grants B. Replacing a shared lock by a shared
      // one frees nobody, so it asks for no new pass.
      bool exclusive_gone = false;
      (void)ReleaseRangeIn(s.exclusive_range_flocks_, waiter, true, exclusive_gone);
      (void)flockRangeUnlock(s, waiter);
      if (exclusive_gone) again = true;
      granted.push_back(waiter);
      FlockRangeShared(s, waiter);
    }
  }
  return granted;
}

// Narrower than the whole-file form: owner and lock_id must both match. A merged lock carries the
// id of the request granted last, so only that id finds it, and the pieces of a split lock share
// one id and go together.
bool flockRangeCancelByHandle(LockState& s, const RangeLockDetails& request) {
  auto handle = [&](const RangeLockDetails& d) { return d.SameOwner(request) && d.lock_id == request.lock_id; };
  bool removed = DropGranted(s.exclusive_range_flocks_, nullptr, handle);
  removed |= DropGranted(s.shared_range_flocks_, nullptr, handle);
  removed |= DropWaiters(s.exclusive_range_flock_waiters_, s.range_flock_waiter_ids_, handle);
  removed |= DropWaiters(s.shared_range_flock_waiters_, s.range_flock_waiter_ids_, handle);
  return removed;
}

// Follows the steps of flockEntryUnlocked on byte ranges. The request may come back changed, since
// a grant widens it to the merged lock. An unlock needs no exact match: it may cut, split or
// remove several locks of the owner, and it reports granted even when it met none.
RangeLockResult flockRangeUnlocked(LockState& s, RangeLockDetails& request) {
  RangeLockResult result;
  if (request.flags & kFlockCancel) {
    result.granted = true;
    if (flockRangeCancelByHandle(s, request)) result.newly_granted = FlockRangeTryNextWaiters(s);
    return result;
  }
  if (request.flags & kFlockUnlock) {
    result.granted = true;
    if (flockRangeUnlock(s, request)) result.newly_granted = FlockRangeTryNextWaiters(s);
    return result;
  }
  // Tested before the range itself, so that a repeated request keeps its place in the queue and is
  // not entered again.
  if (s.range_flock_waiter_ids_.count(request.lock_id) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Lock already in waiting list lock={}", request.ToStr());
    return result;
  }
  if (flockRangeIsGranted(s, request)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Lock already granted lock={}", request.ToStr());
    result.granted = true;
    return result;
  }
  if (!FlockRangeCheckConflictsEx(s, request, -1, nullptr)) {
    // The new lock replaces the owner's locks of either mode on its range.
    const bool changed = flockRangeUnlock(s, request);
    if (request.flags & kFlockShared) {
      FlockRangeShared(s, request);
    } else {
      FlockRangeExclusive(s, request);
    }
    result.granted = true;
    // A replaced lock can free others: an exclusive lock turned shared lets shared waiters in. The
    // new lock is already recorded here, so the round cannot hand its bytes to a conflicting
    // waiter.
    if (changed) result.newly_granted = FlockRangeTryNextWaiters(s);
    return result;
  }
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to grant lock={}", request.ToStr());
    for (const RangeLockDetails& lock : s.exclusive_range_flocks_) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Holding exec lock={}", lock.ToStr());
    }
    for (const RangeLockDetails& lock : s.shared_range_flocks_) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Holding shared lock={}", lock.ToStr());
    }
  }
  if (request.flags & kFlockNoWait) return result;
  if (!MayWait(request, s.shared_range_flock_waiters_, s.exclusive_range_flock_waiters_)) {
    return result;
  }
  // While it waits, the owner gives up just the bytes it asked for. If A shares [0, 99] and wants
  // [40, 59] exclusively while B shares byte 50, A keeps [0, 39] and [60, 99] and queues for the
  // middle. Two owners who both want to upgrade so do not block each other for good.
  const bool changed = flockRangeUnlock(s, request);
  if (request.flags & kFlockShared) {
    s.shared_range_flock_waiters_.push_back(request);
  } else {
    s.exclusive_range_flock_waiters_.push_back(request);
  }
  s.range_flock_waiter_ids_.insert(request.lock_id);
  if (changed) result.newly_granted = FlockRangeTryNextWaiters(s);
  return result;
}

// Removes the client's ranges and waiters whatever the descriptor or lock_id. The round runs for a
// removed waiter too, because an exclusive waiter holds back those behind it.
std::vector<RangeLockDetails> FlockRangeCancelByClientID(LockState& s, uint32_t client_id) {
  auto of_client = [&](const RangeLockDetails& d) { return d.client_id == client_id; };
  bool removed = DropGranted(s.exclusive_range_flocks_, nullptr, of_client);
  removed |= DropGranted(s.shared_range_flocks_, nullptr, of_client);
  removed |= DropWaiters(s.exclusive_range_flock_waiters_, s.range_flock_waiter_ids_, of_client);
  removed |= DropWaiters(s.shared_range_flock_waiters_, s.range_flock_waiter_ids_, of_client);
  return removed ? FlockRangeTryNextWaiters(s) : std::vector<RangeLockDetails>{};
}

// Empties both queues and their ids together and grants nothing; ranges already held are not
// touched.
void FlockRangeCancelAllWaiters(LockState& s) {
  s.range_flock_waiter_ids_.clear();
  s.exclusive_range_flock_waiters_.clear();
  s.shared_range_flock_waiters_.clear();
}

std::string FlockRangeGetAllAsStr(LockState& s) {
  std::string out;
  AppendSection(out, "Exclusive", true);
  AppendLines(out, s.exclusive_range_flocks_);
  AppendSection(out, "Shared", false);
  AppendLines(out, s.shared_range_flocks_);
  AppendSection(out, "Exclusive Waiters", false);
  AppendLines(out, s.exclusive_range_flock_waiters_);
  AppendSection(out, "Shared Waiters", false);
  AppendLines(out, s.shared_range_flock_waiters_);
  AppendSection(out, "Waiters lockIDs", false);
  for (const std::string& id : s.range_flock_waiter_ids_) out += id + "\n";
  out += "\n";
  return out;
}

// ---- Windows byte-range locks ----

bool winFlockRangeCheckConflictsEx(LockState& s, const RangeLockDetails& request, int count,
                                   RangeLockDetails* conflictor) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg,
           "win_exclusive_range_flocks_.size={}, win_shared_range_flocks_.size={}, "
           "win_exclusive_range_flock_waiters_.size={}",
           s.win_exclusive_range_flocks_.size(), s.win_shared_range_flocks_.size(),
           s.win_exclusive_range_flock_waiters_.size());
  return RangeConflict(s.win_exclusive_range_flocks_, s.win_shared_range_flocks_, s.win_exclusive_range_flock_waiters_,
                       request, count, conflictor, true);
}

// Windows locks are released only as they were taken: with [0, 99] held, an unlock of [0, 49]
// finds nothing and returns false. One call releases one lock, looking at the exclusive ones
// first.
bool winFlockRangeUnlock(LockState& s, const RangeLockDetails& request) {
  auto exact = [&](const RangeLockDetails& d) {
    return d.SameOwner(request) && d.start == request.start && d.end == request.end;
  };
  for (auto it = s.win_exclusive_range_flocks_.begin(); it != s.win_exclusive_range_flocks_.end(); ++it) {
    // An exact match needs the same start, so the ordered scan can stop as soon as a lock begins
    // later.
    if (it->start > request.start) break;
    if (exact(*it)) {
      s.win_range_flock_granted_ids_.erase(it->lock_id);
      s.win_exclusive_range_flocks_.erase(it);
      return true;
    }
  }
  for (auto it = s.win_shared_range_flocks_.begin(); it != s.win_shared_range_flocks_.end(); ++it) {
    if (exact(*it)) {
      s.win_range_flock_granted_ids_.erase(it->lock_id);
      s.win_shared_range_flocks_.erase(it);
      return true;
    }
  }
  return false;
}

// Stored just as asked, with no merging, because the unlock has to find the exact range again. The
// id is recorded beside it, as that is how a repeated request is recognised.
void winFlockRangeExclusive(LockState& s, const RangeLockDetails& request) {
  s.win_exclusive_range_flocks_.insert(request);
  s.win_range_flock_granted_ids_.insert(request.lock_id);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "win exclusive lock granted. lockType={}, start={}, end={}", request.flags,
           request.start, request.end);
}

void winFlockRangeShared(LockState& s, const RangeLockDetails& request) {
  s.win_shared_range_flocks_.insert(request);
  s.win_range_flock_granted_ids_.insert(request.lock_id);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "win shared lock granted. lockType={}, start={}, end={}", request.flags,
           request.start, request.end);
}

// One pass is enough here, unlike in the POSIX round: a Windows grant replaces no lock of its
// owner, so it cannot free a waiter that was passed over before.
std::vector<RangeLockDetails> winFlockRangeTryNextWaiters(LockState& s) {
  std::vector<RangeLockDetails> granted;
  int ahead = 0;
  for (auto it = s.win_exclusive_range_flock_waiters_.begin(); it != s.win_exclusive_range_flock_waiters_.end();) {
    // The count must stop just short of the waiter being tested. Windows checks do not spare the
    // owner's own waiters, so a waiter that saw itself in the queue would conflict with itself and
    // never be granted.
    if (winFlockRangeCheckConflictsEx(s, *it, ahead, nullptr)) {
      ++ahead;
      ++it;
      continue;
    }
    RangeLockDetails waiter = std::move(*it);
    it = s.win_exclusive_range_flock_waiters_.erase(it);
    s.win_range_flock_waiter_ids_.erase(waiter.lock_id);
    winFlockRangeExclusive(s, waiter);
    granted.push_back(std::move(waiter));
  }
  for (auto it = s.win_shared_range_flock_waiters_.begin(); it != s.win_shared_range_flock_waiters_.end();) {
    if (winFlockRangeCheckConflictsEx(s, *it, -1, nullptr)) {
      ++it;
      continue;
    }
    RangeLockDetails waiter = std::move(*it);
    it = s.win_shared_range_flock_waiters_.erase(it);
    s.win_range_flock_waiter_ids_.erase(waiter.lock_id);
    winFlockRangeShared(s, waiter);
    granted.push_back(std::move(waiter));
  }
  return granted;
}

// Matches by owner alone, so all locks and waiters of the handle go, whatever their lock_id. The
// ids of the granted ones are forgotten too, or a new request that reused one would be taken for
// already granted.
bool winFlockRangeCancelByHandle(LockState& s, const RangeLockDetails& request) {
  auto owner = [&](const RangeLockDetails& d) { return d.SameOwner(request); };
  bool removed = DropGranted(s.win_exclusive_range_flocks_, &s.win_range_flock_granted_ids_, owner);
  removed |= DropGranted(s.win_shared_range_flocks_, &s.win_range_flock_granted_ids_, owner);
  removed |= DropWaiters(s.win_exclusive_range_flock_waiters_, s.win_range_flock_waiter_ids_, owner);
  removed |= DropWaiters(s.win_shared_range_flock_waiters_, s.win_range_flock_waiter_ids_, owner);
  return removed;
}

RangeLockResult winFlockRangeUnlocked(LockState& s, RangeLockDetails& request) {
  RangeLockResult result;
  if (request.flags & kFlockCancel) {
    result.granted = true;
    if (winFlockRangeCancelByHandle(s, request)) result.newly_granted = winFlockRangeTryNextWaiters(s);
    return result;
  }
  if (request.flags & kFlockUnlock) {
    result.granted = true;
    if (winFlockRangeUnlock(s, request)) result.newly_granted = winFlockRangeTryNextWaiters(s);
    return result;
  }
  if (s.win_range_flock_waiter_ids_.count(request.lock_id) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Duplicate requests lock={}", request.ToStr());
    return result;
  }
  // Repeats are found by id and not by range. An exclusive request conflicts with its owner's own
  // exclusive lock here, so a repeat of a granted one would otherwise be queued behind itself.
  if (s.win_range_flock_granted_ids_.count(request.lock_id) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Lock already granted lock={}", request.ToStr());
    result.granted = true;
    return result;
  }
  // Nothing is released before the grant, as Windows locks are not converted; newly_granted
  // therefore stays empty on this path.
  if (!winFlockRangeCheckConflictsEx(s, request, -1, nullptr)) {
    if (request.flags & kFlockShared) {
      winFlockRangeShared(s, request);
    } else {
      winFlockRangeExclusive(s, request);
    }
    result.granted = true;
    return result;
  }
  // The no-wait flag is tested first, so that such a request neither takes a place from the
  // client's limit nor is marked as refused by it.
  if (!(request.flags & kFlockNoWait) &&
      !MayWait(request, s.win_shared_range_flock_waiters_, s.win_exclusive_range_flock_waiters_)) {
    return result;
  }
  if (!(request.flags & kFlockNoWait)) {
    if (request.flags & kFlockShared) {
      s.win_shared_range_flock_waiters_.push_back(request);
    } else {
      s.win_exclusive_range_flock_waiters_.push_back(request);
    }
    s.win_range_flock_waiter_ids_.insert(request.lock_id);
  }
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to grant lock={}", request.ToStr());
    for (const std::string& id : s.win_range_flock_granted_ids_) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Holding lock ack={}", id);
    }
  }
  return result;
}

// Clears the client's locks and waiters of this family, granted ids included, and returns the
// waiters that can be granted in their place.
std::vector<RangeLockDetails> winFlockRangeCancelByClientID(LockState& s, uint32_t client_id) {
  auto of_client = [&](const RangeLockDetails& d) { return d.client_id == client_id; };
  bool removed = DropGranted(s.win_exclusive_range_flocks_, &s.win_range_flock_granted_ids_, of_client);
  removed |= DropGranted(s.win_shared_range_flocks_, &s.win_range_flock_granted_ids_, of_client);
  removed |= DropWaiters(s.win_exclusive_range_flock_waiters_, s.win_range_flock_waiter_ids_, of_client);
  removed |= DropWaiters(s.win_shared_range_flock_waiters_, s.win_range_flock_waiter_ids_, of_client);
  return removed ? winFlockRangeTryNextWaiters(s) : std::vector<RangeLockDetails>{};
}

void winFlockRangeCancelAllWaiters(LockState& s) {
  s.win_range_flock_waiter_ids_.clear();
  s.win_range_flock_granted_ids_.clear();
  s.win_exclusive_range_flock_waiters_.clear();
  s.win_shared_range_flock_waiters_.clear();
}

std::string winFlockRangeGetAllAsStr(LockState& s) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo,
           "win_exclusive_range_flocks_.size={} win_shared_range_flocks_.size={} "
           "win_exclusive_range_flock_waiters_.size={} win_shared_range_flock_waiters_.size={} "
           "win_range_flock_waiter_ids_.size={}",
           s.win_exclusive_range_flocks_.size(), s.win_shared_range_flocks_.size(),
           s.win_exclusive_range_flock_waiters_.size(), s.win_shared_range_flock_waiters_.size(),
           s.win_range_flock_waiter_ids_.size());
  std::string out;
  AppendSection(out, "Windows Exclusive", true);
  AppendLines(out, s.win_exclusive_range_flocks_);
  AppendSection(out, "Windows Shared", false);
  AppendLines(out, s.win_shared_range_flocks_);
  AppendSection(out, "Windows Exclusive Waiters", false);
  AppendLines(out, s.win_exclusive_range_flock_waiters_);
  AppendSection(out, "Windows Shared Waiters", false);
  AppendLines(out, s.win_shared_range_flock_waiters_);
  AppendSection(out, "Windows Waiters lockIDs", false);
  for (const std::string& id : s.win_range_flock_waiter_ids_) out += id + "\n";
  out += "\n";
  return out;
}

// Sets the cap for the lock calls this thread makes while the object lives. The former values are
// saved, so scopes can be nested: an inner scope starts with no refusal, and its own refusals are
// not seen by the outer one. Scopes must end on the thread that made them, in reverse order.
ScopedWaiterLimit::ScopedWaiterLimit(unsigned limit)
    : previous_limit_(t_waiter_limit), previous_refused_(t_waiter_refused) {
  t_waiter_limit = limit;
  t_waiter_refused = false;
}

ScopedWaiterLimit::~ScopedWaiterLimit() {
  t_waiter_limit = previous_limit_;
  t_waiter_refused = previous_refused_;
}

// Tells a request turned down by the cap from one that merely waits or may not wait, since granted
// is false in all these cases. It has to be read before the scope ends, as the destructor puts the
// former value back.
bool ScopedWaiterLimit::refused() const { return t_waiter_refused; }

}  // namespace lockengine
