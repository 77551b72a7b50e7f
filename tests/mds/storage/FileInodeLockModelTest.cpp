// Random steps of three owners on the whole-file and the Windows byte-range locks of one inode.
// After every step the grant must be what the conflict rules decide, and the state must be one a
// lock manager may be in: no conflicting holders, every reported grant held, no waiter left
// waiting with nothing in its way, the id sets matching the lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/storage/LockTestUtil.h"

namespace lockmodel {

using namespace locktest;

// The last steps of a run, printed with a failure so that it can be replayed by hand.
class History {
 public:
  void Add(std::string step) {
    steps_.push_back(std::move(step));
    if (steps_.size() > 12) steps_.pop_front();
  }
  std::string Str() const {
    std::string out = "\nlast steps:";
    for (const std::string& s : steps_) out += "\n  " + s;
    return out;
  }

 private:
  std::deque<std::string> steps_;
};

// ---- whole-file locks ----

struct EntryOwner {
  uint32_t client;
  int64_t fd;
};
// Two descriptors of client 1 and one of client 2: a client cancel takes two owners at once.
constexpr EntryOwner kEntryOwners[] = {{1, 3}, {2, 3}, {1, 4}};

EntryLockDetails EntryOf(const EntryOwner& o, int32_t flags, std::string id) {
  EntryLockDetails d;
  d.client_id = o.client;
  d.fd = o.fd;
  d.pid = 7;
  d.lock_id = std::move(id);
  d.flags = flags;
  return d;
}

bool SameEntryOwner(const EntryLockDetails& a, const EntryLockDetails& b) {
  return a.client_id == b.client_id && a.fd == b.fd;
}

std::string EntryName(const EntryLockDetails& d) {
  return std::to_string(d.client_id) + "/" + std::to_string(d.fd) + "#" + d.lock_id;
}

template <class Records>
std::string EntryNames(const Records& records) {
  std::string out;
  for (const EntryLockDetails& d : records) out += " " + EntryName(d);
  return out;
}

std::string EntryDump(const LockState& st) {
  return "\nexclusive " + (st.exclusive_entry_flock_.IsSet() ? EntryName(st.exclusive_entry_flock_) : "-") +
         "\nshared" + EntryNames(st.shared_entry_flocks_) + "\nexclusive waiters" +
         EntryNames(st.exclusive_entry_flock_waiters_) + "\nshared waiters" + EntryNames(st.shared_entry_flock_waiters_);
}

// The mode an owner holds: kX, kS or 0.
int32_t EntryHeld(const LockState& st, const EntryLockDetails& owner) {
  if (st.exclusive_entry_flock_.IsSet() && SameEntryOwner(st.exclusive_entry_flock_, owner)) return kX;
  for (const EntryLockDetails& d : st.shared_entry_flocks_) {
    if (SameEntryOwner(d, owner)) return kS;
  }
  return 0;
}

bool EntryWaits(const LockState& st, const std::string& id) {
  return Waits(id, st.exclusive_entry_flock_waiters_, st.shared_entry_flock_waiters_);
}

// A new request of a mode the owner does not hold yet: an exclusive one needs the file free of
// other owners, a shared one no other owner's exclusive lock and no exclusive request queued
// (which it would otherwise overtake).
bool EntryModelGrants(const LockState& st, const EntryLockDetails& req) {
  const int32_t mode = (req.flags & kX) ? kX : kS;
  if (EntryHeld(st, req) == mode) return true;
  if (st.exclusive_entry_flock_.IsSet() && !SameEntryOwner(st.exclusive_entry_flock_, req)) return false;
  if (mode == kX) {
    for (const EntryLockDetails& d : st.shared_entry_flocks_) {
      if (!SameEntryOwner(d, req)) return false;
    }
    return true;
  }
  return st.exclusive_entry_flock_waiters_.empty();
}

// The invariants of any state; granted: what the step reported granted, in grant order.
void CheckEntryState(const LockState& st, const std::vector<EntryLockDetails>& granted, const std::string& where) {
  const EntryLockDetails& x = st.exclusive_entry_flock_;
  if (x.IsSet()) {
    for (const EntryLockDetails& s : st.shared_entry_flocks_) {
      ADD_FAILURE() << where << ": exclusive " << EntryName(x) << " beside shared " << EntryName(s)
                    << (SameEntryOwner(s, x) ? " of the same owner" : "") << EntryDump(st);
    }
  }
  for (size_t k = 0; k < granted.size(); ++k) {
    const EntryLockDetails& g = granted[k];
    const int32_t mode = (g.flags & kX) ? kX : kS;
    if (EntryHeld(st, g) == mode) continue;
    bool replaced = false;
    for (size_t j = k + 1; j < granted.size(); ++j) replaced = replaced || SameEntryOwner(granted[j], g);
    if (!replaced) ADD_FAILURE() << where << ": granted " << EntryName(g) << " is not held" << EntryDump(st);
  }
  // What may hold a waiter back: a holder of another owner it conflicts with, and an exclusive
  // request queued before it (for a shared one: any queued exclusive request).
  const auto other_holds = [&](const EntryLockDetails& w, bool exclusive) {
    if (x.IsSet() && !SameEntryOwner(x, w)) return true;
    if (!exclusive) return false;
    for (const EntryLockDetails& s : st.shared_entry_flocks_) {
      if (!SameEntryOwner(s, w)) return true;
    }
    return false;
  };
  std::vector<EntryLockDetails> ahead;
  for (const EntryLockDetails& w : st.exclusive_entry_flock_waiters_) {
    bool blocked = other_holds(w, true);
    for (const EntryLockDetails& a : ahead) blocked = blocked || !SameEntryOwner(a, w);
    if (!blocked) ADD_FAILURE() << where << ": exclusive " << EntryName(w) << " waits for nothing" << EntryDump(st);
    ahead.push_back(w);
  }
  for (const EntryLockDetails& w : st.shared_entry_flock_waiters_) {
    const bool blocked = other_holds(w, false) || !st.exclusive_entry_flock_waiters_.empty();
    if (!blocked) ADD_FAILURE() << where << ": shared " << EntryName(w) << " waits for nothing" << EntryDump(st);
  }
  std::multiset<std::string> ids;
  for (const EntryLockDetails& w : st.exclusive_entry_flock_waiters_) ids.insert(w.lock_id);
  for (const EntryLockDetails& w : st.shared_entry_flock_waiters_) ids.insert(w.lock_id);
  EXPECT_EQ(ids, std::multiset<std::string>(st.entry_flock_waiter_ids_.begin(), st.entry_flock_waiter_ids_.end()))
      << where << EntryDump(st);
}

// several_per_owner: an owner may send a request while one of its own waits (threads sharing a
// descriptor); otherwise an owner with a waiting request only cancels it.
void RunEntrySteps(bool several_per_owner) {
  const uint32_t seeds[] = {21, 22, 23, 24, static_cast<uint32_t>(std::random_device()())};
  for (uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    History history;
    for (int step = 0; step < 2000 && !::testing::Test::HasFailure(); ++step) {
      const EntryOwner& owner = kEntryOwners[rng() % 3];
      const uint32_t what = rng() % 20;
      const LockState before = st;
      std::vector<EntryLockDetails> waiting(before.exclusive_entry_flock_waiters_.begin(),
                                            before.exclusive_entry_flock_waiters_.end());
      waiting.insert(waiting.end(), before.shared_entry_flock_waiters_.begin(),
                     before.shared_entry_flock_waiters_.end());
      bool owner_waits = false;
      for (const EntryLockDetails& w : waiting) owner_waits = owner_waits || SameEntryOwner(w, EntryOf(owner, 0, ""));
      std::string text = "step " + std::to_string(step) + " " + std::to_string(owner.client) + "/" +
                         std::to_string(owner.fd) + " ";
      std::vector<EntryLockDetails> granted;
      if (what == 0) {
        text += "client cancel";
        history.Add(text);
        granted = inode->FlockEntryCancelByClientID(owner.client);
        for (const auto* list : {&st.exclusive_entry_flock_waiters_, &st.shared_entry_flock_waiters_}) {
          for (const EntryLockDetails& w : *list) {
            if (w.client_id == owner.client) ADD_FAILURE() << text << ": " << EntryName(w) << " still waits";
          }
        }
        if (st.exclusive_entry_flock_.client_id == owner.client) ADD_FAILURE() << text << ": exclusive stays";
        for (const EntryLockDetails& s : st.shared_entry_flocks_) {
          if (s.client_id == owner.client) ADD_FAILURE() << text << ": shared " << EntryName(s) << " stays";
        }
      } else if (what < 4) {
        if (waiting.empty()) continue;
        EntryLockDetails w = waiting[rng() % waiting.size()];
        if (what == 3) {
          text += "again " + EntryName(w);
          history.Add(text);
          EXPECT_FALSE(inode->flockEntry(w).granted) << text;
          EXPECT_TRUE(st == before) << text << ": a repeated waiting request changed the state" << EntryDump(st);
        } else {
          text += "cancel of " + EntryName(w);
          history.Add(text);
          w.flags = kC;
          EntryLockResult r = inode->flockEntry(w);
          EXPECT_TRUE(r.granted) << text;
          EXPECT_FALSE(EntryWaits(st, w.lock_id)) << text << ": the cancelled request still waits" << EntryDump(st);
          granted = std::move(r.newly_granted);
        }
      } else if (owner_waits && !several_per_owner) {
        continue;
      } else if (what < 8) {
        text += "unlock";
        history.Add(text);
        EntryLockDetails u = EntryOf(owner, kU, "U" + std::to_string(step));
        EntryLockResult r = inode->flockEntry(u);
        EXPECT_TRUE(r.granted) << text;
        bool regained = false;
        for (const EntryLockDetails& g : r.newly_granted) regained = regained || SameEntryOwner(g, u);
        if (!regained) {
          EXPECT_EQ(EntryHeld(st, u), 0) << text << ": unlock left a lock" << EntryDump(st);
        }
        granted = std::move(r.newly_granted);
      } else {
        const bool exclusive = what < 14;
        const bool wait = rng() % 2 == 0;
        text += std::string(exclusive ? "exclusive" : "shared") + (wait ? " waiting" : "") + " L" + std::to_string(step);
        history.Add(text);
        EntryLockDetails l = EntryOf(owner, (exclusive ? kX : kS) | (wait ? 0 : kN), "L" + std::to_string(step));
        EntryLockResult r = inode->flockEntry(l);
        EXPECT_EQ(r.granted, EntryModelGrants(before, l)) << text << EntryDump(before) << history.Str();
        if (r.granted) {
          granted.push_back(l);
        } else if (!wait) {
          EXPECT_TRUE(st == before) << text << ": a refused request changed the state" << EntryDump(st);
        } else {
          // Queued, or granted in the same step once its queueing released the owner's other lock.
          bool granted_now = false;
          for (const EntryLockDetails& g : r.newly_granted) granted_now = granted_now || g.lock_id == l.lock_id;
          EXPECT_TRUE(granted_now || EntryWaits(st, l.lock_id)) << text << ": the refused request does not wait"
                                                                << EntryDump(st);
        }
        granted.insert(granted.end(), r.newly_granted.begin(), r.newly_granted.end());
      }
      CheckEntryState(st, granted, text);
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "state before the step" << EntryDump(before) << history.Str();
    }
  }
}

// Each owner has at most one request outstanding, as a blocking call gives.
TEST(FileInodeLockModelTest, WholeFileLocksOfThreeOwnersFollowTheirModel) { RunEntrySteps(false); }

// Threads that share a descriptor send requests of one owner while another of its requests waits.
TEST(FileInodeLockModelTest, WholeFileLocksWithSeveralRequestsPerOwnerKeepTheirInvariants) { RunEntrySteps(true); }

// Two threads of one owner wait, one for an exclusive lock and one behind it; when the first is
// granted, nothing is in the second's way any more (the same request sent afresh is granted at
// once), so the grant must take it along.
TEST(FileInodeLockModelTest, AWaiterOfTheOwnerJustGrantedExclusiveIsGrantedWithIt) {
  const EntryOwner a = kEntryOwners[0], b = kEntryOwners[1];
  struct Case {
    const char* what;
    int32_t second;  // the mode of the owner's second request
    int32_t held;    // what the owner holds afterwards
  };
  const Case cases[] = {{"a second exclusive request", kX, kX}, {"a shared request", kS, kS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    EntryLockDetails shared = EntryOf(b, kS, "b"), first = EntryOf(a, kX, "a1"), second = EntryOf(a, c.second, "a2");
    ASSERT_TRUE(inode->flockEntry(shared).granted);
    ASSERT_FALSE(inode->flockEntry(first).granted);
    ASSERT_FALSE(inode->flockEntry(second).granted);
    EntryLockDetails unlock = EntryOf(b, kU, "u");
    EntryLockResult r = inode->flockEntry(unlock);
    std::vector<std::string> grants;
    for (const EntryLockDetails& g : r.newly_granted) grants.push_back(g.lock_id);
    EXPECT_EQ(grants, (std::vector<std::string>{"a1", "a2"})) << EntryDump(st);
    EXPECT_EQ(EntryHeld(st, first), c.held) << EntryDump(st);
    EXPECT_TRUE(st.exclusive_entry_flock_waiters_.empty() && st.shared_entry_flock_waiters_.empty()) << EntryDump(st);
    EXPECT_TRUE(st.entry_flock_waiter_ids_.empty());
  }
}

// ---- Windows byte-range locks ----

struct WinOwner {
  uint32_t client;
  int32_t pid;
};
// Two processes of client 1 and one of client 2.
constexpr WinOwner kWinOwners[] = {{1, 10}, {2, 20}, {1, 11}};

RangeLockDetails WinOf(const WinOwner& o, int32_t flags, uint64_t start, uint64_t end, std::string id) {
  RangeLockDetails r;
  r.client_id = o.client;
  r.pid = o.pid;
  r.flags = flags;
  r.start = start;
  r.end = end;
  r.lock_id = std::move(id);
  return r;
}

std::string WinName(const RangeLockDetails& r) {
  return std::to_string(r.client_id) + "/" + std::to_string(r.pid) + ":" + std::to_string(r.start) + "-" +
         (r.end == ~uint64_t{0} ? std::string("eof") : std::to_string(r.end)) + "#" + r.lock_id;
}

template <class Records>
std::string WinNames(const Records& records) {
  std::string out;
  for (const RangeLockDetails& d : records) out += " " + WinName(d);
  return out;
}

std::string WinDump(const LockState& st) {
  return "\nexclusive" + WinNames(st.win_exclusive_range_flocks_) + "\nshared" + WinNames(st.win_shared_range_flocks_) +
         "\nexclusive waiters" + WinNames(st.win_exclusive_range_flock_waiters_) + "\nshared waiters" +
         WinNames(st.win_shared_range_flock_waiters_);
}

// Locks are separate objects: an exclusive lock conflicts with every overlapping lock, its
// owner's too, but for a shared lock its owner takes inside it afterwards.
bool WinHeldConflict(const RangeLockDetails& a, bool ax, const RangeLockDetails& b, bool bx) {
  if (!a.Overlaps(b)) return false;
  if (ax && bx) return true;
  return (ax || bx) && !a.SameOwner(b);
}

// Whether a new request would conflict with the granted locks or a queued exclusive request.
bool WinModelConflicts(const LockState& st, const RangeLockDetails& req) {
  for (const RangeLockDetails& x : st.win_exclusive_range_flocks_) {
    if (x.Overlaps(req) && (req.IsExclusive() || !x.SameOwner(req))) return true;
  }
  if (req.IsExclusive()) {
    for (const RangeLockDetails& s : st.win_shared_range_flocks_) {
      if (s.Overlaps(req)) return true;
    }
  }
  for (const RangeLockDetails& w : st.win_exclusive_range_flock_waiters_) {
    if (w.Overlaps(req)) return true;
  }
  return false;
}

bool SameWinLock(const RangeLockDetails& a, const RangeLockDetails& b) {
  return a.SameOwner(b) && a.start == b.start && a.end == b.end && a.lock_id == b.lock_id;
}

bool WinHolds(const LockState& st, const RangeLockDetails& g) {
  if (g.IsExclusive()) {
    for (const RangeLockDetails& d : st.win_exclusive_range_flocks_) {
      if (SameWinLock(d, g)) return true;
    }
    return false;
  }
  for (const RangeLockDetails& d : st.win_shared_range_flocks_) {
    if (SameWinLock(d, g)) return true;
  }
  return false;
}

bool WinWaits(const LockState& st, const std::string& id) {
  return Waits(id, st.win_exclusive_range_flock_waiters_, st.win_shared_range_flock_waiters_);
}

// The owner's granted locks with exactly this range.
size_t WinExactCount(const LockState& st, const RangeLockDetails& r) {
  size_t n = 0;
  for (const RangeLockDetails& d : st.win_exclusive_range_flocks_) n += d.SameOwner(r) && d.start == r.start && d.end == r.end;
  for (const RangeLockDetails& d : st.win_shared_range_flocks_) n += d.SameOwner(r) && d.start == r.start && d.end == r.end;
  return n;
}

void CheckWinState(const LockState& st, const std::vector<RangeLockDetails>& granted, const std::string& where) {
  std::vector<std::pair<RangeLockDetails, bool>> held;
  for (const RangeLockDetails& d : st.win_exclusive_range_flocks_) held.emplace_back(d, true);
  for (const RangeLockDetails& d : st.win_shared_range_flocks_) held.emplace_back(d, false);
  for (size_t i = 0; i < held.size(); ++i) {
    for (size_t j = i + 1; j < held.size(); ++j) {
      if (WinHeldConflict(held[i].first, held[i].second, held[j].first, held[j].second)) {
        ADD_FAILURE() << where << ": " << WinName(held[i].first) << " and " << WinName(held[j].first) << " conflict"
                      << WinDump(st);
      }
    }
  }
  for (const RangeLockDetails& g : granted) {
    if (!WinHolds(st, g)) ADD_FAILURE() << where << ": granted " << WinName(g) << " is not held" << WinDump(st);
  }
  // What may hold a waiter back: an overlapping granted lock (for a shared one: another owner's
  // exclusive lock), and an overlapping exclusive request queued before it (for a shared one:
  // anywhere in the queue).
  const auto held_back = [&](const RangeLockDetails& w) {
    for (const auto& [d, x] : held) {
      if (d.Overlaps(w) && (w.IsExclusive() || (x && !d.SameOwner(w)))) return true;
    }
    return false;
  };
  std::vector<RangeLockDetails> ahead;
  for (const RangeLockDetails& w : st.win_exclusive_range_flock_waiters_) {
    bool blocked = held_back(w);
    for (const RangeLockDetails& a : ahead) blocked = blocked || a.Overlaps(w);
    if (!blocked) ADD_FAILURE() << where << ": exclusive " << WinName(w) << " waits for nothing" << WinDump(st);
    ahead.push_back(w);
  }
  for (const RangeLockDetails& w : st.win_shared_range_flock_waiters_) {
    bool blocked = held_back(w);
    for (const RangeLockDetails& a : ahead) blocked = blocked || a.Overlaps(w);
    if (!blocked) ADD_FAILURE() << where << ": shared " << WinName(w) << " waits for nothing" << WinDump(st);
  }
  std::multiset<std::string> waiter_ids, granted_ids;
  for (const RangeLockDetails& w : st.win_exclusive_range_flock_waiters_) waiter_ids.insert(w.lock_id);
  for (const RangeLockDetails& w : st.win_shared_range_flock_waiters_) waiter_ids.insert(w.lock_id);
  for (const auto& [d, x] : held) granted_ids.insert(d.lock_id);
  EXPECT_EQ(waiter_ids,
            std::multiset<std::string>(st.win_range_flock_waiter_ids_.begin(), st.win_range_flock_waiter_ids_.end()))
      << where << WinDump(st);
  EXPECT_EQ(granted_ids,
            std::multiset<std::string>(st.win_range_flock_granted_ids_.begin(), st.win_range_flock_granted_ids_.end()))
      << where << WinDump(st);
}

// Random locks of either mode, waiting or not, over a short span and some to the end of the file;
// unlocks mostly of a lock the owner holds; cancels of a waiting lock (which take everything of
// its owner); client cancels; repeats of a waiting or a granted request.
TEST(FileInodeLockModelTest, WindowsRangeLocksOfThreeOwnersKeepTheirInvariants) {
  constexpr uint64_t kEof = ~uint64_t{0};
  constexpr uint64_t kSpan = 32;
  const uint32_t seeds[] = {31, 32, 33, 34, static_cast<uint32_t>(std::random_device()())};
  for (uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    History history;
    for (int step = 0; step < 2000 && !::testing::Test::HasFailure(); ++step) {
      const WinOwner& owner = kWinOwners[rng() % 3];
      const uint64_t start = rng() % kSpan;
      const uint64_t end = rng() % 8 == 0 ? kEof : start + rng() % (kSpan - start);
      const uint32_t what = rng() % 20;
      const LockState before = st;
      std::vector<RangeLockDetails> waiting(before.win_exclusive_range_flock_waiters_.begin(),
                                            before.win_exclusive_range_flock_waiters_.end());
      waiting.insert(waiting.end(), before.win_shared_range_flock_waiters_.begin(),
                     before.win_shared_range_flock_waiters_.end());
      std::vector<RangeLockDetails> held(before.win_exclusive_range_flocks_.begin(),
                                         before.win_exclusive_range_flocks_.end());
      held.insert(held.end(), before.win_shared_range_flocks_.begin(), before.win_shared_range_flocks_.end());
      std::string text = "step " + std::to_string(step) + " " + std::to_string(owner.client) + "/" +
                         std::to_string(owner.pid) + " ";
      std::vector<RangeLockDetails> granted;
      if (what == 0) {
        text += "client cancel";
        history.Add(text);
        granted = inode->winFlockRangeCancelByClientID(owner.client);
        for (const auto* list : {&st.win_exclusive_range_flock_waiters_, &st.win_shared_range_flock_waiters_}) {
          for (const RangeLockDetails& w : *list) {
            if (w.client_id == owner.client) ADD_FAILURE() << text << ": " << WinName(w) << " still waits";
          }
        }
        for (const RangeLockDetails& d : st.win_exclusive_range_flocks_) {
          if (d.client_id == owner.client) ADD_FAILURE() << text << ": " << WinName(d) << " stays";
        }
        for (const RangeLockDetails& d : st.win_shared_range_flocks_) {
          if (d.client_id == owner.client) ADD_FAILURE() << text << ": " << WinName(d) << " stays";
        }
      } else if (what < 3) {
        if (waiting.empty()) continue;
        RangeLockDetails w = waiting[rng() % waiting.size()];
        text += "cancel of " + WinName(w);
        history.Add(text);
        w.flags = kC;
        RangeLockResult r = inode->winFlockRange(w);
        EXPECT_TRUE(r.granted) << text;
        EXPECT_FALSE(WinWaits(st, w.lock_id)) << text << ": the cancelled request still waits" << WinDump(st);
        granted = std::move(r.newly_granted);
      } else if (what == 3) {
        std::vector<RangeLockDetails> known = waiting;
        known.insert(known.end(), held.begin(), held.end());
        if (known.empty()) continue;
        const size_t pick = rng() % known.size();
        RangeLockDetails again = known[pick];
        const bool was_granted = pick >= waiting.size();
        text += "again " + WinName(again);
        history.Add(text);
        EXPECT_EQ(inode->winFlockRange(again).granted, was_granted) << text;
        EXPECT_TRUE(st == before) << text << ": a repeated request changed the state" << WinDump(st);
      } else if (what < 8) {
        std::vector<RangeLockDetails> own;
        for (const RangeLockDetails& d : held) {
          if (d.client_id == owner.client && d.pid == owner.pid) own.push_back(d);
        }
        RangeLockDetails u = WinOf(owner, kU, start, end, "U" + std::to_string(step));
        if (!own.empty() && rng() % 4 != 0) {
          const RangeLockDetails& pick = own[rng() % own.size()];
          u.start = pick.start;
          u.end = pick.end;
        }
        text += "unlock " + WinName(u);
        history.Add(text);
        const size_t had = WinExactCount(before, u);
        RangeLockResult r = inode->winFlockRange(u);
        EXPECT_TRUE(r.granted) << text;
        size_t regained = 0;
        for (const RangeLockDetails& g : r.newly_granted) regained += g.SameOwner(u) && g.start == u.start && g.end == u.end;
        EXPECT_EQ(WinExactCount(st, u), had - (had > 0 ? 1 : 0) + regained)
            << text << ": an unlock frees exactly one lock of its range" << WinDump(st);
        granted = std::move(r.newly_granted);
      } else {
        const bool exclusive = what < 14;
        const bool wait = rng() % 2 == 0;
        RangeLockDetails l = WinOf(owner, (exclusive ? kX : kS) | (wait ? 0 : kN), start, end, "L" + std::to_string(step));
        text += std::string(exclusive ? "exclusive " : "shared ") + (wait ? "waiting " : "") + WinName(l);
        history.Add(text);
        RangeLockResult r = inode->winFlockRange(l);
        EXPECT_EQ(r.granted, !WinModelConflicts(before, l)) << text << WinDump(before) << history.Str();
        if (r.granted) {
          granted.push_back(l);
        } else if (!wait) {
          EXPECT_TRUE(st == before) << text << ": a refused request changed the state" << WinDump(st);
        } else {
          const auto& queue = exclusive ? st.win_exclusive_range_flock_waiters_ : st.win_shared_range_flock_waiters_;
          EXPECT_TRUE(!queue.empty() && queue.back() == l) << text << ": not queued last" << WinDump(st);
        }
        granted.insert(granted.end(), r.newly_granted.begin(), r.newly_granted.end());
      }
      CheckWinState(st, granted, text);
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "state before the step" << WinDump(before) << history.Str();
    }
  }
}

}  // namespace lockmodel
