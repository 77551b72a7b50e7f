// The lock engines through a file inode's own operations: whole-file and append locks, POSIX and
// Windows byte-range locks, and many threads on one inode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/storage/LockTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace locktest;

// ---- whole-file and append locks ----

enum class Op { kEntry, kAppend, kCancelClient, kCancelAllWaiters };

// One call; the owner is (client, fd 3) and the lock id "<client><tag>".
struct Step {
  Op op;
  uint32_t client;
  int32_t flags;
  bool granted;
  std::vector<uint32_t> grants;  // clients granted by this call, in order
  const char* tag = "";
};

std::string Id(uint32_t client, const char* tag) { return "L" + std::to_string(client) + tag; }

EntryLockDetails Entry(uint32_t client, int32_t flags, const char* tag = "") {
  EntryLockDetails d;
  d.client_id = client;
  d.fd = 3;
  d.pid = 7;
  d.lock_id = Id(client, tag);
  d.flags = flags;
  return d;
}

struct EntryCase {
  const char* what;
  std::vector<Step> steps;
  // Afterwards: holders and waiters of the flock view as clients.
  uint32_t exclusive;
  std::vector<uint32_t> shared;
  std::vector<uint32_t> exclusive_waiters;
  std::vector<uint32_t> shared_waiters;
};

TEST(FileInodeFlockTest, WholeFileAndAppendLocks) {
  const EntryCase cases[] = {
      {"exclusive waiter granted by the holder's unlock",
       {{Op::kEntry, 1, kX, true, {}}, {Op::kEntry, 2, kX, false, {}}, {Op::kEntry, 1, kU, true, {2}}},
       2, {}, {}, {}},
      {"shared A and B, exclusive waiter C: A's unlock grants nothing, B's returns only C",
       {{Op::kEntry, 1, kS, true, {}},
        {Op::kEntry, 2, kS, true, {}},
        {Op::kEntry, 3, kX, false, {}},
        {Op::kEntry, 1, kU, true, {}},
        {Op::kEntry, 2, kU, true, {3}}},
       3, {}, {}, {}},
      {"a queued exclusive waiter makes a third owner's shared request wait",
       {{Op::kEntry, 1, kS, true, {}}, {Op::kEntry, 2, kX, false, {}}, {Op::kEntry, 3, kS, false, {}}},
       0, {1}, {2}, {3}},
      {"the same waiting request twice changes nothing",
       {{Op::kEntry, 1, kX, true, {}}, {Op::kEntry, 2, kX, false, {}}, {Op::kEntry, 2, kX, false, {}}},
       1, {}, {2}, {}},
      {"repeat of the held mode, then a conversion",
       {{Op::kEntry, 1, kS, true, {}}, {Op::kEntry, 1, kS, true, {}, "b"}, {Op::kEntry, 1, kX, true, {}, "c"}},
       1, {}, {}, {}},
      {"a sharer asking exclusive beside another sharer releases its lock and grants nothing",
       {{Op::kEntry, 1, kS, true, {}}, {Op::kEntry, 2, kS, true, {}}, {Op::kEntry, 1, kX, false, {}, "x"}},
       0, {2}, {1}, {}},
      {"an exclusive holder asking shared behind an exclusive waiter hands the lock on",
       {{Op::kEntry, 1, kX, true, {}}, {Op::kEntry, 2, kX, false, {}}, {Op::kEntry, 1, kS, false, {2}, "s"}},
       2, {}, {}, {1}},
      {"a non-blocking conflicting request keeps the owner's lock",
       {{Op::kEntry, 1, kS, true, {}}, {Op::kEntry, 2, kS, true, {}}, {Op::kEntry, 1, kX | kN, false, {}, "x"}},
       0, {1, 2}, {}, {}},
      {"unlock without a lock", {{Op::kEntry, 1, kU, true, {}}}, 0, {}, {}, {}},
      {"cancel drops an owner's holder and waiters",
       {{Op::kEntry, 1, kS, true, {}},
        {Op::kEntry, 2, kX, false, {}},
        {Op::kEntry, 3, kX, false, {}},
        {Op::kEntry, 2, kC, true, {}, "other id"},
        {Op::kEntry, 1, kC, true, {3}}},
       3, {}, {}, {}},
      {"cancel by client id of a stranger changes nothing",
       {{Op::kEntry, 1, kX, true, {}}, {Op::kEntry, 2, kX, false, {}}, {Op::kCancelClient, 9, 0, true, {}}},
       1, {}, {2}, {}},
      {"cancel by client id hands on",
       {{Op::kEntry, 1, kX, true, {}}, {Op::kEntry, 2, kS, false, {}}, {Op::kCancelClient, 1, 0, true, {2}}},
       0, {2}, {}, {}},
      {"cancel-all-waiters keeps holders; a formerly waiting id is new again",
       {{Op::kEntry, 1, kX, true, {}},
        {Op::kEntry, 2, kX, false, {}},
        {Op::kCancelAllWaiters, 0, 0, true, {}},
        {Op::kEntry, 2, kX, false, {}}},
       1, {}, {2}, {}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = NewInode();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      EntryLockResult r{true, {}};
      if (s.op == Op::kEntry) {
        EntryLockDetails d = Entry(s.client, s.flags, s.tag);
        r = inode->flockEntry(d);
      } else if (s.op == Op::kCancelClient) {
        r.newly_granted = inode->FlockEntryCancelByClientID(s.client);
      } else {
        inode->flockEntryCancelAllWaiters();
      }
      EXPECT_EQ(r.granted, s.granted);
      std::vector<uint32_t> grants;
      for (const EntryLockDetails& g : r.newly_granted) grants.push_back(g.client_id);
      EXPECT_EQ(grants, s.grants);
    }
    LockState& st = *inode->lock_state();
    EXPECT_EQ(st.exclusive_entry_flock_.client_id, c.exclusive);
    auto clients = [](const auto& records) {
      std::vector<uint32_t> out;
      for (const auto& r : records) out.push_back(r.client_id);
      return out;
    };
    EXPECT_EQ(clients(st.shared_entry_flocks_), c.shared);
    EXPECT_EQ(clients(st.exclusive_entry_flock_waiters_), c.exclusive_waiters);
    EXPECT_EQ(clients(st.shared_entry_flock_waiters_), c.shared_waiters);
    // Every waiter's id is recorded, and no other.
    std::set<std::string> ids;
    for (const auto& w : st.exclusive_entry_flock_waiters_) ids.insert(w.lock_id);
    for (const auto& w : st.shared_entry_flock_waiters_) ids.insert(w.lock_id);
    EXPECT_EQ(st.entry_flock_waiter_ids_, ids);
    // The append queues never move with the whole-file ones.
    EXPECT_FALSE(st.exclusive_append_flock_.IsSet());
  }
}

TEST(FileInodeFlockTest, AppendLocksHaveNoSharedSide) {
  auto inode = NewInode();
  EntryLockDetails a = Entry(1, kX), b = Entry(2, kX), shared = Entry(3, kS);
  EXPECT_TRUE(inode->flockAppend(a).granted);
  EXPECT_FALSE(inode->flockAppend(b).granted);
  // A shared append request is not granted and leaves nothing behind, not even its id.
  EXPECT_FALSE(inode->flockAppend(shared).granted);
  LockState& st = *inode->lock_state();
  EXPECT_EQ(st.append_flock_waiter_ids_, std::set<std::string>{"L2"});
  EntryLockDetails unlock = Entry(1, kU);
  EntryLockResult r = inode->flockAppend(unlock);
  ASSERT_EQ(r.newly_granted.size(), 1u);
  EXPECT_EQ(r.newly_granted[0].client_id, 2u);
  EXPECT_EQ(st.exclusive_append_flock_.client_id, 2u);
  EXPECT_FALSE(st.exclusive_entry_flock_.IsSet());
  // A shared unlock is still an unlock.
  EntryLockDetails shared_unlock = Entry(2, kU | kS);
  EXPECT_TRUE(inode->flockAppend(shared_unlock).granted);
  EXPECT_FALSE(st.exclusive_append_flock_.IsSet());
  EntryLockDetails c = Entry(4, kX);
  EXPECT_TRUE(inode->flockAppend(c).granted);
  EXPECT_EQ(inode->FlockAppendCancelByClientID(4).size(), 0u);
  EXPECT_FALSE(st.exclusive_append_flock_.IsSet());
  EntryLockDetails d = Entry(5, kX), e = Entry(6, kX);
  inode->flockAppend(d);
  inode->flockAppend(e);
  inode->flockAppendCancelAllWaiters();
  EXPECT_TRUE(st.append_flock_waiters_.empty());
  EXPECT_TRUE(st.append_flock_waiter_ids_.empty());
  EXPECT_EQ(st.exclusive_append_flock_.client_id, 5u);
}

TEST(FileInodeFlockTest, TextFormsDumpAndRecordSizes) {
  EntryLockDetails d;
  d.client_id = 1;
  d.fd = 3;
  d.pid = 7;
  d.lock_id = "L";
  d.flags = kX;
  EXPECT_EQ(d.ToStr(), "(client=1 fd=3 pid=7 id=L flags=2(xw))");
  d.flags = kU | kS | kX | kC | kN;
  EXPECT_EQ(d.ToStr(), "(client=1 fd=3 pid=7 id=L flags=31(usxc))");

  EntryLockDetails empty;
  Encoder measure(nullptr, 0);
  EntryLockDetails::Encode(static_cast<const EntryLockDetails*>(&empty), measure);
  EXPECT_EQ(measure.position(), 28u);
  RangeLockDetails range;
  Encoder measure_range(nullptr, 0);
  RangeLockDetails::Encode(static_cast<const RangeLockDetails*>(&range), measure_range);
  EXPECT_EQ(measure_range.position(), 36u);

  auto inode = NewInode();
  EntryLockDetails a = Entry(1, kS), b = Entry(2, kX);
  inode->flockEntry(a);
  inode->flockEntry(b);
  EXPECT_EQ(inode->flockEntryGetAllAsStr(),
            "Exclusive\n=========\n"
            "\nShared\n=========\n(client=1 fd=3 pid=7 id=L1 flags=4(sw))\n"
            "\nExclusive Waiters\n=========\n(client=2 fd=3 pid=7 id=L2 flags=2(xw))\n"
            "\nShared Waiters\n=========\n"
            "\nWaiters lockIDs\n=========\nL2\n\n");
  EXPECT_EQ(inode->flockAppendGetAllAsStr(),
            "Exclusive\n=========\n\nShared\n=========\n\nExclusive Waiters\n=========\n"
            "\nShared Waiters\n=========\n\nWaiters lockIDs\n=========\n\n");
}

TEST(FileInodeFlockTest, ConflictLogNamesTheHolders) {
  LogCapture log(kLogDbg);
  auto inode = NewInode();
  EntryLockDetails a = Entry(1, kX), b = Entry(2, kX | kN);
  inode->flockEntry(a);
  EXPECT_FALSE(inode->flockEntry(b).granted);
  EXPECT_TRUE(log.Contains("flockEntryUnlocked"));
  EXPECT_TRUE(log.Contains("Failed to grant lock=(client=2 fd=3 pid=7 id=L2 flags=10(x))"));
  EXPECT_TRUE(log.Contains("Holding exec lock=(client=1 fd=3 pid=7 id=L1 flags=2(xw))"));
}

// ---- byte-range locks ----

RangeLockDetails Range(uint32_t client, int32_t flags, uint64_t start, uint64_t end, std::string id = "") {
  RangeLockDetails r;
  r.client_id = client;
  r.pid = static_cast<int32_t>(client) * 10;
  r.flags = flags;
  r.start = start;
  r.end = end;
  r.lock_id = id.empty() ? "R" + std::to_string(client) + "-" + std::to_string(start) : id;
  return r;
}

template <class Set>
std::string Ranges(const Set& set) {
  std::string out;
  for (const RangeLockDetails& r : set) {
    if (!out.empty()) out += " ";
    out += std::to_string(r.client_id) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "#" + r.lock_id;
  }
  return out;
}

TEST(FileInodeRangeFlockTest, PosixMergesSplitsAndHandsOn) {
  auto inode = NewInode();
  LockState& st = *inode->lock_state();

  // Touching ranges of one owner merge, and the request's record reads the merged range.
  RangeLockDetails a = Range(1, kX, 0, 9, "a"), b = Range(1, kX, 10, 19, "b");
  EXPECT_TRUE(inode->flockRange(a).granted);
  EXPECT_TRUE(inode->flockRange(b).granted);
  EXPECT_EQ(b.start, 0u);
  EXPECT_EQ(b.end, 19u);
  EXPECT_EQ(Ranges(st.exclusive_range_flocks_), "1:0-19#b");
  // Inside the granted lock: granted at once; beyond it: a new lock, merged.
  RangeLockDetails inside = Range(1, kX, 3, 4, "in");
  EXPECT_TRUE(inode->flockRange(inside).granted);
  EXPECT_EQ(Ranges(st.exclusive_range_flocks_), "1:0-19#b");
  // A cancel naming an id that was merged away finds nothing.
  RangeLockDetails cancel_a = Range(1, kC, 0, 0, "a");
  RangeLockResult r = inode->flockRange(cancel_a);
  EXPECT_TRUE(r.granted);
  EXPECT_EQ(Ranges(st.exclusive_range_flocks_), "1:0-19#b");

  // Unlocking [5, 5] splits; both pieces keep the split lock's id.
  auto split = NewInode();
  RangeLockDetails l = Range(1, kX, 0, 9, "s");
  split->flockRange(l);
  RangeLockDetails u = Range(1, kU, 5, 5, "other");
  EXPECT_TRUE(split->flockRange(u).granted);
  EXPECT_EQ(Ranges(split->lock_state()->exclusive_range_flocks_), "1:0-4#s 1:6-9#s");

  // Unlocking [0, 100] over [0, 9], [20, 29], [90, 200] leaves [101, 200].
  auto wide = NewInode();
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{0, 9}, {20, 29}, {90, 200}}) {
    RangeLockDetails x = Range(1, kX, s, e);
    ASSERT_TRUE(wide->flockRange(x).granted);
  }
  RangeLockDetails wide_unlock = Range(1, kU, 0, 100);
  wide->flockRange(wide_unlock);
  EXPECT_EQ(Ranges(wide->lock_state()->exclusive_range_flocks_), "1:101-200#R1-90");
}

TEST(FileInodeRangeFlockTest, PosixWaitersAreGrantedInOrder) {
  auto inode = NewInode();
  LockState& st = *inode->lock_state();
  RangeLockDetails holder = Range(9, kX, 0, 199);
  ASSERT_TRUE(inode->flockRange(holder).granted);
  // Exclusive waiters A, B on one range, C on another.
  RangeLockDetails a = Range(1, kX, 0, 99), b = Range(2, kX, 0, 99), c = Range(3, kX, 150, 199);
  EXPECT_FALSE(inode->flockRange(a).granted);
  EXPECT_FALSE(inode->flockRange(b).granted);
  EXPECT_FALSE(inode->flockRange(c).granted);
  // A shared request overlapping a waiting exclusive one waits too.
  RangeLockDetails d = Range(4, kS, 50, 60);
  EXPECT_FALSE(inode->flockRange(d).granted);

  RangeLockDetails release = Range(9, kU, 0, 199);
  RangeLockResult r = inode->flockRange(release);
  std::vector<uint32_t> granted;
  for (const RangeLockDetails& g : r.newly_granted) granted.push_back(g.client_id);
  EXPECT_EQ(granted, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Ranges(st.exclusive_range_flock_waiters_), "2:0-99#R2-0");
  EXPECT_EQ(Ranges(st.shared_range_flock_waiters_), "4:50-60#R4-50");
  EXPECT_EQ(st.range_flock_waiter_ids_, (std::set<std::string>{"R2-0", "R4-50"}));

  // An owner's exclusive lock becomes shared: waiting sharers of others come along once no
  // exclusive waiter ahead conflicts.
  auto conv = NewInode();
  RangeLockDetails ex = Range(1, kX, 0, 99), sh2 = Range(2, kS, 10, 20);
  conv->flockRange(ex);
  EXPECT_FALSE(conv->flockRange(sh2).granted);
  RangeLockDetails to_shared = Range(1, kS, 0, 99, "again");
  r = conv->flockRange(to_shared);
  EXPECT_TRUE(r.granted);
  ASSERT_EQ(r.newly_granted.size(), 1u);
  EXPECT_EQ(r.newly_granted[0].client_id, 2u);
  EXPECT_TRUE(conv->lock_state()->exclusive_range_flocks_.empty());
  EXPECT_EQ(conv->lock_state()->shared_range_flocks_.size(), 2u);

  // Cancel by client id and cancel-all-waiters.
  EXPECT_TRUE(inode->FlockRangeCancelByClientID(1).size() <= 1u);
  inode->flockRangeCancelAllWaiters();
  EXPECT_TRUE(st.exclusive_range_flock_waiters_.empty());
  EXPECT_TRUE(st.shared_range_flock_waiters_.empty());
  EXPECT_TRUE(st.range_flock_waiter_ids_.empty());
}

// POSIX byte-range locks of three owners against a model of every byte: random locks of either
// mode that may not wait, unlocks and client cancels over a short span, some of them to the end
// of the file. After each step the grant must be the model's and the granted records must cover
// exactly the model's bytes per owner and mode, no two overlapping where they may not, and none
// cut at a wrong byte (each ends where a request's range or its neighbour begins).
TEST(FileInodeRangeFlockTest, PosixLocksOfThreeOwnersFollowAByteModel) {
  constexpr uint64_t kSpan = 48;    // bytes 0..47 one by one; the model's last cell is [48, end]
  constexpr uint64_t kEof = ~uint64_t{0};
  constexpr uint32_t kOwners = 3;   // clients 1..3 (pid = client * 10)
  struct Cell {
    uint32_t exclusive = 0;   // the owner, 0 when none
    uint32_t shared = 0;      // a bit per owner
  };
  const auto cell_of = [](uint64_t byte) { return static_cast<size_t>(byte < kSpan ? byte : kSpan); };
  const uint32_t seeds[] = {1, 2, 3, 4, static_cast<uint32_t>(std::random_device()())};
  for (uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    std::vector<Cell> model(kSpan + 1);
    for (int step = 0; step < 3000; ++step) {
      const uint32_t owner = 1 + rng() % kOwners;
      const uint64_t start = rng() % kSpan;
      const uint64_t end = rng() % 8 == 0 ? kEof : start + rng() % (kSpan - start);
      const uint32_t what = rng() % 16;
      std::string text = "step " + std::to_string(step) + " owner " + std::to_string(owner) + " [" +
                         std::to_string(start) + ", " + (end == kEof ? std::string("eof") : std::to_string(end)) + "] ";
      const size_t first = cell_of(start), last = cell_of(end);
      if (what == 0) {
        text += "cancel";
        (void)inode->FlockRangeCancelByClientID(owner);
        for (Cell& c : model) {
          if (c.exclusive == owner) c.exclusive = 0;
          c.shared &= ~(1u << owner);
        }
      } else if (what < 5) {
        text += "unlock";
        RangeLockDetails u = Range(owner, kU, start, end);
        EXPECT_TRUE(inode->flockRange(u).granted) << text;
        for (size_t i = first; i <= last; ++i) {
          if (model[i].exclusive == owner) model[i].exclusive = 0;
          model[i].shared &= ~(1u << owner);
        }
      } else {
        const bool exclusive = what < 11;
        text += exclusive ? "exclusive" : "shared";
        bool free = true;
        for (size_t i = first; i <= last && free; ++i) {
          const Cell& c = model[i];
          if (c.exclusive != 0 && c.exclusive != owner) free = false;
          if (exclusive && (c.shared & ~(1u << owner)) != 0) free = false;
        }
        RangeLockDetails l = Range(owner, (exclusive ? kX : kS) | kN, start, end, "L" + std::to_string(step));
        EXPECT_EQ(inode->flockRange(l).granted, free) << text;
        if (free) {
          for (size_t i = first; i <= last; ++i) {
            model[i].exclusive = exclusive ? owner : (model[i].exclusive == owner ? 0 : model[i].exclusive);
            if (exclusive) {
              model[i].shared &= ~(1u << owner);
            } else {
              model[i].shared |= 1u << owner;
            }
          }
        }
      }
      EXPECT_TRUE(st.exclusive_range_flock_waiters_.empty() && st.shared_range_flock_waiters_.empty()) << text;
      // The records, cell by cell.
      std::vector<Cell> seen(kSpan + 1);
      bool aligned = true;
      const auto cover = [&](const RangeLockDetails& r, bool exclusive) {
        // Every record starts on a cell and ends at a cell's end: within the span, or at the end.
        if (r.start > r.end || r.start > kSpan || (r.end >= kSpan && r.end != kEof) ||
            (r.start == kSpan && r.end != kEof)) {
          aligned = false;
          ADD_FAILURE() << text << ": record " << r.ToStr() << " cut at a wrong byte";
          return;
        }
        for (size_t i = cell_of(r.start); i <= cell_of(r.end); ++i) {
          if (exclusive) {
            if (seen[i].exclusive != 0 || seen[i].shared != 0) ADD_FAILURE() << text << ": " << r.ToStr() << " overlaps";
            seen[i].exclusive = r.client_id;
          } else {
            if (seen[i].exclusive != 0 || (seen[i].shared & (1u << r.client_id)) != 0) {
              ADD_FAILURE() << text << ": " << r.ToStr() << " overlaps";
            }
            seen[i].shared |= 1u << r.client_id;
          }
        }
      };
      for (const RangeLockDetails& r : st.exclusive_range_flocks_) cover(r, true);
      for (const RangeLockDetails& r : st.shared_range_flocks_) cover(r, false);
      bool same = aligned;
      for (size_t i = 0; i <= kSpan && same; ++i) {
        same = seen[i].exclusive == model[i].exclusive && seen[i].shared == model[i].shared;
      }
      if (!same) {
        ADD_FAILURE() << text << ": granted records differ from the model\n"
                      << "exclusive " << Ranges(st.exclusive_range_flocks_) << "\nshared " << Ranges(st.shared_range_flocks_);
        break;
      }
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// A lock that had to wait leaves its owner one mode per byte once granted, as one granted at once
// does, also over locks its owner took while it waited (another thread of the process): an
// unlock ends at the exclusive lock its range lies in, so a shared lock of the same owner beside
// it outlived the unlock and kept everyone else off that range until the client went away.
TEST(FileInodeRangeFlockTest, AWaiterGrantedLaterReplacesItsOwnersLocksOfTheOtherMode) {
  struct Case {
    const char* what;
    std::vector<RangeLockDetails> before;  // granted at once, in order
    RangeLockDetails waiter;               // owner 1's, waits for owner 2
    std::vector<RangeLockDetails> meanwhile;  // owner 1's, granted at once while it waits
    RangeLockDetails release;              // owner 2 lets go: the waiter is granted
    std::string exclusive, shared;         // owner 1's records then
    RangeLockDetails unlock;               // owner 1's
    RangeLockDetails other;                // owner 3's: granted once owner 1 unlocked
  };
  const Case cases[] = {
      {"a shared lock upgraded after a wait",
       {Range(1, kS, 0, 9, "s1"), Range(2, kS, 0, 9, "s2")},
       Range(1, kX, 0, 9, "x1"),
       {},
       Range(2, kU, 0, 9),
       "1:0-9#x1",
       "",
       Range(1, kU, 0, 9),
       Range(3, kX | kN, 0, 9, "x3")},
      {"a shared lock over part of its owner's exclusive one, granted after a wait",
       {Range(1, kX, 0, 4, "x1"), Range(2, kX, 5, 9, "x2")},
       Range(1, kS, 0, 9, "s1"),
       {},
       Range(2, kU, 5, 9),
       "",
       "1:0-9#s1",
       Range(1, kU, 0, 4),
       Range(3, kX | kN, 0, 4, "x3")},
      {"an upgrade to the end of the file after a wait",
       {Range(1, kS, 10, 19, "s1"), Range(2, kS, 15, 30, "s2")},
       Range(1, kX, 5, ~uint64_t{0}, "x1"),
       {},
       Range(2, kU, 0, ~uint64_t{0}),
       "1:5-18446744073709551615#x1",
       "",
       Range(1, kU, 5, ~uint64_t{0}),
       Range(3, kX | kN, 12, 14, "x3")},
      {"a shared lock its owner took beside its waiting exclusive one",
       {Range(2, kX, 24, 38, "x2")},
       Range(1, kX, 24, 39, "x1"),
       {Range(1, kS | kN, 39, 39, "s1")},
       Range(2, kU, 24, 38),
       "1:24-39#x1",
       "",
       Range(1, kU, 24, 39),
       Range(3, kX | kN, 39, 39, "x3")},
      {"an exclusive lock its owner took inside its waiting shared one",
       {Range(2, kX, 0, 4, "x2")},
       Range(1, kS, 0, 9, "s1"),
       {Range(1, kX | kN, 6, 7, "x1")},
       Range(2, kU, 0, 4),
       "",
       "1:0-9#s1",
       Range(1, kU, 0, 9),
       Range(3, kX | kN, 6, 7, "x3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    for (RangeLockDetails r : c.before) ASSERT_TRUE(inode->flockRange(r).granted) << r.ToStr();
    RangeLockDetails waiter = c.waiter;
    ASSERT_FALSE(inode->flockRange(waiter).granted);
    for (RangeLockDetails m : c.meanwhile) ASSERT_TRUE(inode->flockRange(m).granted) << m.ToStr();
    RangeLockDetails release = c.release;
    RangeLockResult r = inode->flockRange(release);
    ASSERT_EQ(r.newly_granted.size(), 1u);
    EXPECT_EQ(r.newly_granted[0].lock_id, c.waiter.lock_id);
    const auto of_owner = [](const auto& set, uint32_t client) {
      std::vector<RangeLockDetails> out;
      for (const RangeLockDetails& d : set) {
        if (d.client_id == client) out.push_back(d);
      }
      return Ranges(out);
    };
    EXPECT_EQ(of_owner(st.exclusive_range_flocks_, 1), c.exclusive);
    EXPECT_EQ(of_owner(st.shared_range_flocks_, 1), c.shared);
    RangeLockDetails unlock = c.unlock;
    EXPECT_TRUE(inode->flockRange(unlock).granted);
    RangeLockDetails other = c.other;
    EXPECT_TRUE(inode->flockRange(other).granted) << "exclusive " << Ranges(st.exclusive_range_flocks_) << " shared "
                                                  << Ranges(st.shared_range_flocks_);
  }
}

// A granted waiter whose client never answers is unlocked again with the record the grant
// reported. That record names the range the client asked for, not the lock it was merged into:
// an unlock of the merged range also took the owner's touching locks, which its client had been
// told it holds and still relied on, and let another owner lock them.
TEST(FileInodeRangeFlockTest, AnUnansweredGrantGivesBackOnlyTheWaitersRange) {
  struct Case {
    const char* what;
    std::vector<RangeLockDetails> held;  // owner 1's, granted before it waits
    RangeLockDetails waiter;             // owner 1's, waits for owner 2's exclusive 7-10
    std::string before;                  // owner 1's ranges of the waiter's mode once granted
    std::string after;                   // ... once the grant is taken back
    RangeLockDetails other;              // owner 3's: refused while owner 1 still holds it
  };
  const Case cases[] = {
      {"a shared waiter beside its owner's shared lock, split before by the unlock of a byte",
       {Range(1, kS, 11, 15, "s1"), Range(1, kU, 13, 14)},
       Range(1, kS, 8, 10, "w1"),
       "8-12 15-15",
       "11-12 15-15",
       Range(3, kX | kN, 11, 12, "x3")},
      {"an exclusive waiter between two exclusive locks of its owner",
       {Range(1, kX, 4, 6, "x1"), Range(1, kX, 11, 12, "x1b")},
       Range(1, kX, 7, 10, "w1"),
       "4-12",
       "4-6 11-12",
       Range(3, kS | kN, 4, 4, "s3")},
  };
  const auto of_owner_1 = [](const auto& set) {
    std::string out;
    for (const RangeLockDetails& d : set) {
      if (d.client_id != 1) continue;
      out += (out.empty() ? "" : " ") + std::to_string(d.start) + "-" + std::to_string(d.end);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    const auto& set_of_mode = [&]() -> std::string {
      return c.waiter.IsExclusive() ? of_owner_1(st.exclusive_range_flocks_) : of_owner_1(st.shared_range_flocks_);
    };
    RangeLockDetails blocker = Range(2, kX, 7, 10, "x2");
    ASSERT_TRUE(inode->flockRange(blocker).granted);
    for (RangeLockDetails h : c.held) ASSERT_TRUE(inode->flockRange(h).granted) << h.ToStr();
    RangeLockDetails waiter = c.waiter;
    ASSERT_FALSE(inode->flockRange(waiter).granted);
    RangeLockDetails release = Range(2, kU, 4, 10);
    RangeLockResult r = inode->flockRange(release);
    ASSERT_EQ(r.newly_granted.size(), 1u);
    EXPECT_EQ(set_of_mode(), c.before);
    // The take-back of the notification work: the reported record turned into an unlock.
    RangeLockDetails back = r.newly_granted[0];
    EXPECT_EQ(back.lock_id, c.waiter.lock_id);
    back.flags = (back.flags & ~(kX | kS | kC)) | kU;
    EXPECT_TRUE(inode->flockRange(back).granted);
    EXPECT_EQ(set_of_mode(), c.after);
    RangeLockDetails other = c.other;
    EXPECT_FALSE(inode->flockRange(other).granted) << "exclusive " << Ranges(st.exclusive_range_flocks_)
                                                   << " shared " << Ranges(st.shared_range_flocks_);
  }
}

// POSIX byte-range locks of three owners that may wait, through random locks, unlocks, cancels
// of a waiting lock and client cancels, several waiting at once for one owner too (threads of one
// process). After every step: no two owners' granted locks conflict, an owner holds one mode per
// byte, every lock granted by the step is held, and no waiter stays that nothing holds back (a
// granted lock of another owner it conflicts with, or, for an exclusive one, an exclusive waiter
// of another owner queued ahead of it; for a shared one, any such exclusive waiter).
TEST(FileInodeRangeFlockTest, WaitingPosixLocksOfThreeOwnersKeepTheirInvariants) {
  constexpr uint64_t kEof = ~uint64_t{0};
  const uint32_t seeds[] = {11, 12, 13, 14, static_cast<uint32_t>(std::random_device()())};
  for (uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto inode = NewInode();
    LockState& st = *inode->lock_state();
    const auto dump = [&] {
      return "\nexclusive " + Ranges(st.exclusive_range_flocks_) + "\nshared " + Ranges(st.shared_range_flocks_) +
             "\nexclusive waiters " + Ranges(st.exclusive_range_flock_waiters_) + "\nshared waiters " +
             Ranges(st.shared_range_flock_waiters_);
    };
    for (int step = 0; step < 2000 && !::testing::Test::HasFailure(); ++step) {
      const uint32_t owner = 1 + rng() % 3;
      const uint64_t start = rng() % 40;
      const uint64_t end = rng() % 8 == 0 ? kEof : start + rng() % (40 - start);
      const uint32_t what = rng() % 20;
      std::string text = "step " + std::to_string(step) + " owner " + std::to_string(owner) + " [" +
                         std::to_string(start) + ", " + (end == kEof ? std::string("eof") : std::to_string(end)) + "] ";
      RangeLockResult r;
      if (what == 0) {
        text += "client cancel";
        r.newly_granted = inode->FlockRangeCancelByClientID(owner);
      } else if (what < 3) {
        std::vector<RangeLockDetails> waiting(st.exclusive_range_flock_waiters_.begin(),
                                              st.exclusive_range_flock_waiters_.end());
        waiting.insert(waiting.end(), st.shared_range_flock_waiters_.begin(), st.shared_range_flock_waiters_.end());
        if (waiting.empty()) continue;
        RangeLockDetails cancel = waiting[rng() % waiting.size()];
        text += "cancel of " + cancel.ToStr();
        cancel.flags = kC;
        r = inode->flockRange(cancel);
      } else if (what < 8) {
        text += "unlock";
        RangeLockDetails u = Range(owner, kU, start, end);
        r = inode->flockRange(u);
      } else {
        const bool exclusive = what < 14;
        const bool wait = rng() % 2 == 0;
        text += std::string(exclusive ? "exclusive" : "shared") + (wait ? " waiting" : "");
        RangeLockDetails l = Range(owner, (exclusive ? kX : kS) | (wait ? 0 : kN), start, end, "L" + std::to_string(step));
        r = inode->flockRange(l);
        if (r.granted) r.newly_granted.insert(r.newly_granted.begin(), l);  // before the waiters it freed
      }
      // Granted locks: no conflict between owners, one mode per byte of an owner.
      std::vector<std::pair<RangeLockDetails, bool>> held;
      for (const RangeLockDetails& d : st.exclusive_range_flocks_) held.emplace_back(d, true);
      for (const RangeLockDetails& d : st.shared_range_flocks_) held.emplace_back(d, false);
      for (size_t i = 0; i < held.size(); ++i) {
        for (size_t j = i + 1; j < held.size(); ++j) {
          const auto& [a, ax] = held[i];
          const auto& [b, bx] = held[j];
          if (!a.Overlaps(b)) continue;
          if (a.SameOwner(b) || ax || bx) ADD_FAILURE() << text << ": " << a.ToStr() << " and " << b.ToStr() << dump();
        }
      }
      // What the step granted is held over its whole range, in its mode but where a later grant of
      // the step to the same owner took part of it in the other mode.
      for (size_t k = 0; k < r.newly_granted.size(); ++k) {
        const RangeLockDetails& g = r.newly_granted[k];
        uint64_t next = g.start;
        bool covered = false;
        for (int pass = 0; pass < 64 && !covered; ++pass) {
          bool moved = false;
          for (const auto& [d, x] : held) {
            if (covered || !d.SameOwner(g) || d.start > next || d.end < next) continue;
            if (x != g.IsExclusive()) {
              bool later = false;
              for (size_t j = k + 1; j < r.newly_granted.size(); ++j) {
                const RangeLockDetails& o = r.newly_granted[j];
                later = later || (o.SameOwner(g) && o.IsExclusive() == x && o.Overlaps(d));
              }
              if (!later) continue;
            }
            if (d.end >= g.end) {
              covered = true;
            } else {
              next = d.end + 1;
              moved = true;
            }
          }
          if (!moved) break;
        }
        if (!covered) ADD_FAILURE() << text << ": granted " << g.ToStr() << " is not held" << dump();
      }
      // No waiter that nothing holds back.
      const auto blocked_by_held = [&](const RangeLockDetails& w) {
        for (const auto& [d, x] : held) {
          if (!d.SameOwner(w) && d.Overlaps(w) && (x || w.IsExclusive())) return true;
        }
        return false;
      };
      std::vector<RangeLockDetails> ahead;
      for (const RangeLockDetails& w : st.exclusive_range_flock_waiters_) {
        bool blocked = blocked_by_held(w);
        for (const RangeLockDetails& e : ahead) blocked = blocked || (!e.SameOwner(w) && e.Overlaps(w));
        if (!blocked) ADD_FAILURE() << text << ": " << w.ToStr() << " waits for nothing" << dump();
        ahead.push_back(w);
      }
      for (const RangeLockDetails& w : st.shared_range_flock_waiters_) {
        bool blocked = blocked_by_held(w);
        for (const RangeLockDetails& e : ahead) blocked = blocked || (!e.SameOwner(w) && e.Overlaps(w));
        if (!blocked) ADD_FAILURE() << text << ": " << w.ToStr() << " waits for nothing" << dump();
      }
      std::set<std::string> ids;
      for (const RangeLockDetails& w : st.exclusive_range_flock_waiters_) ids.insert(w.lock_id);
      for (const RangeLockDetails& w : st.shared_range_flock_waiters_) ids.insert(w.lock_id);
      EXPECT_EQ(ids, st.range_flock_waiter_ids_) << text;
    }
  }
}

TEST(FileInodeRangeFlockTest, WindowsLocksStaySeparate) {
  auto inode = NewInode();
  LockState& st = *inode->lock_state();
  RangeLockDetails a = Range(1, kX, 0, 9, "a"), b = Range(1, kX, 10, 19, "b");
  EXPECT_TRUE(inode->winFlockRange(a).granted);
  EXPECT_TRUE(inode->winFlockRange(b).granted);
  EXPECT_EQ(Ranges(st.win_exclusive_range_flocks_), "1:0-9#a 1:10-19#b");
  // Only an exact range releases.
  RangeLockDetails both = Range(1, kU, 0, 19);
  EXPECT_TRUE(inode->winFlockRange(both).granted);
  EXPECT_EQ(st.win_exclusive_range_flocks_.size(), 2u);
  RangeLockDetails first = Range(1, kU, 0, 9);
  inode->winFlockRange(first);
  EXPECT_EQ(Ranges(st.win_exclusive_range_flocks_), "1:10-19#b");
  EXPECT_EQ(st.win_range_flock_granted_ids_, std::set<std::string>{"b"});

  // The owner's second exclusive lock over its own conflicts; a shared one inside is granted.
  RangeLockDetails again = Range(1, kX | kN, 12, 14, "again");
  EXPECT_FALSE(inode->winFlockRange(again).granted);
  RangeLockDetails inside = Range(1, kS, 12, 14, "inside");
  EXPECT_TRUE(inode->winFlockRange(inside).granted);

  // A repeated granted id answers true, a waiting one false.
  RangeLockDetails repeat = Range(1, kX, 10, 19, "b");
  EXPECT_TRUE(inode->winFlockRange(repeat).granted);
  RangeLockDetails waiter = Range(2, kX, 10, 11, "w");
  EXPECT_FALSE(inode->winFlockRange(waiter).granted);
  EXPECT_FALSE(inode->winFlockRange(waiter).granted);
  EXPECT_EQ(st.win_exclusive_range_flock_waiters_.size(), 1u);

  // Every granted shared lock is kept, also two of one owner at one start.
  RangeLockDetails s1 = Range(3, kS, 100, 199, "s1"), s2 = Range(3, kS, 100, 149, "s2");
  EXPECT_TRUE(inode->winFlockRange(s1).granted);
  EXPECT_TRUE(inode->winFlockRange(s2).granted);
  RangeLockDetails unlock_s2 = Range(3, kU, 100, 149);
  inode->winFlockRange(unlock_s2);
  EXPECT_EQ(Ranges(st.win_shared_range_flocks_), "1:12-14#inside 3:100-199#s1");
  EXPECT_EQ(st.win_range_flock_granted_ids_, (std::set<std::string>{"b", "inside", "s1"}));

  // Cancel-all-waiters forgets the granted ids too: the granted "b" asked again is a new request,
  // which its own exclusive lock now holds back.
  inode->winFlockRangeCancelAllWaiters();
  EXPECT_TRUE(st.win_exclusive_range_flock_waiters_.empty());
  EXPECT_TRUE(st.win_range_flock_waiter_ids_.empty());
  EXPECT_TRUE(st.win_range_flock_granted_ids_.empty());
  EXPECT_EQ(st.win_exclusive_range_flocks_.size(), 1u);
  RangeLockDetails b_again = Range(1, kX | kN, 10, 19, "b");
  EXPECT_FALSE(inode->winFlockRange(b_again).granted);

  // Cancel by handle takes everything of the owner, whatever the id; waiters of others follow.
  RangeLockDetails w2 = Range(2, kX, 10, 11, "w2");
  EXPECT_FALSE(inode->winFlockRange(w2).granted);
  RangeLockDetails cancel = Range(1, kC, 0, 0, "unrelated");
  RangeLockResult r = inode->winFlockRange(cancel);
  EXPECT_TRUE(r.granted);
  ASSERT_EQ(r.newly_granted.size(), 1u);
  EXPECT_EQ(r.newly_granted[0].lock_id, "w2");
  EXPECT_EQ(Ranges(st.win_exclusive_range_flocks_), "2:10-11#w2");
  EXPECT_EQ(st.win_range_flock_granted_ids_, std::set<std::string>{"w2"});
  EXPECT_TRUE(inode->winFlockRangeCancelByClientID(2).empty());
  EXPECT_TRUE(st.win_range_flock_granted_ids_.empty());
  EXPECT_EQ(Ranges(st.win_shared_range_flocks_), "3:100-199#s1");
  EXPECT_TRUE(st.exclusive_range_flocks_.empty()) << "the POSIX family never moves";
}

TEST(FileInodeRangeFlockTest, DumpsListBothFamilies) {
  auto inode = NewInode();
  RangeLockDetails p = Range(1, kX, 0, 9, "p"), w = Range(2, kS, 5, 5, "w");
  inode->flockRange(p);
  inode->flockRange(w);
  EXPECT_EQ(inode->flockRangeGetAllAsStr(),
            "Exclusive\n=========\n(client=1 pid=10 id=p range=0-9 flag=2(xw))\n"
            "\nShared\n=========\n"
            "\nExclusive Waiters\n=========\n"
            "\nShared Waiters\n=========\n(client=2 pid=20 id=w range=5-5 flag=4(sw))\n"
            "\nWaiters lockIDs\n=========\nw\n\n");
  RangeLockDetails x = Range(1, kX, 0, 9, "x");
  inode->winFlockRange(x);
  const std::string win = inode->winFlockRangeGetAllAsStr();
  EXPECT_EQ(win.rfind("Windows Exclusive\n=========\n(client=1 pid=10 id=x range=0-9 flag=2(xw))\n", 0), 0u) << win;
  EXPECT_NE(win.find("\nWindows Waiters lockIDs\n=========\n\n"), std::string::npos) << win;
}

// Many owners lock, unlock and cancel on one inode at once; every call runs under the inode
// lock, so the queues stay consistent and every lock is gone at the end.
TEST(FileInodeFlockConcurrencyTest, EightThreadsOnOneInode) {
  auto inode = NewInode();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t client = static_cast<uint32_t>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t start = static_cast<uint64_t>((i * 7 + t * 13) % 64);
        RangeLockDetails lock = Range(client, (i % 3 == 0 ? kS : kX) | kN, start, start + 8,
                                      "r" + std::to_string(t) + "-" + std::to_string(i));
        if (inode->flockRange(lock).granted) granted.fetch_add(1);
        RangeLockDetails win = lock;
        if (inode->winFlockRange(win).granted) granted.fetch_add(1);
        EntryLockDetails whole = Entry(client, (i % 2 ? kS : kX), std::to_string(i).c_str());
        inode->flockEntry(whole);
        EntryLockDetails append = Entry(client, kX, std::to_string(i).c_str());
        inode->flockAppend(append);
        (void)inode->flockEntryGetAllAsStr();
        RangeLockDetails unlock = lock;
        unlock.flags = kU;
        inode->flockRange(unlock);
        unlock.start = win.start;
        unlock.end = win.end;
        inode->winFlockRange(unlock);
        EntryLockDetails release = Entry(client, kU);
        inode->flockEntry(release);
        inode->flockAppend(release);
      }
      inode->FlockEntryCancelByClientID(client);
      inode->FlockAppendCancelByClientID(client);
      inode->FlockRangeCancelByClientID(client);
      inode->winFlockRangeCancelByClientID(client);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GT(granted.load(), 0);
  LockState& st = *inode->lock_state();
  EXPECT_FALSE(st.exclusive_entry_flock_.IsSet());
  EXPECT_TRUE(st.shared_entry_flocks_.empty());
  EXPECT_TRUE(st.entry_flock_waiter_ids_.empty());
  EXPECT_FALSE(st.exclusive_append_flock_.IsSet());
  EXPECT_TRUE(st.exclusive_range_flocks_.empty());
  EXPECT_TRUE(st.shared_range_flocks_.empty());
  EXPECT_TRUE(st.win_exclusive_range_flocks_.empty());
  EXPECT_TRUE(st.win_shared_range_flocks_.empty());
  EXPECT_TRUE(st.win_range_flock_granted_ids_.empty());
}

}  // namespace
