/*
 * Checks how an in-memory file inode decides who may open it and who may lock a byte range. The
 * share-mode tests register openers through UpdateAccess and then ask CheckAccess, which judges a
 * request against the counts added so far. The thread test lets several callers give back one
 * handle's counts at once, with the handle's sac flag recording that this has been done. The range
 * test fills the granted sets and waiter queues directly, since POSIX and Windows rules have
 * separate containers and checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "mds/session/SessionFile.h"
#include "mds/storage/FileInode.h"
#include "tests/support/LogCapture.h"

namespace {

std::unique_ptr<FileInode> NewInode() {
  DiskFileInode rec("E-1");
  rec.pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  rec.pattern->MutableStripeOsds().push_back(101);
  return std::make_unique<FileInode>("E-1", &rec, DirEntryType::kRegularFile, 0);
}

TEST(FileInodeShareTest, ShareModes) {
  struct Opener {
    unsigned access, share;
  };
  struct Case {
    const char* what;
    std::vector<Opener> holders;
    Opener asking;
    bool allowed;
  };
  // Conflicts are looked for in both directions: a holder has to share the newcomer's access, and
  // the newcomer has to share what is already granted. In the no-check row the holder shares
  // nothing, yet share 1 is admitted.
  const Case cases[] = {
      {"reader sharing read blocks a writer", {{1, 2}}, {2, 6}, false},
      {"reader sharing read admits a sharing reader", {{1, 2}}, {1, 2}, true},
      {"reader refused when it does not share the granted read", {{1, 2}}, {1, 0}, false},
      {"delete alone is blocked by share 6", {{1, 6}}, {0x80, 0xe}, false},
      {"delete alone passes share 0xe", {{1, 0xe}}, {0x80, 0xe}, true},
      {"no-check opener", {{4, 0}}, {4, 1}, true},
      {"unexpected access flags", {}, {3, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = NewInode();
    for (const Opener& h : c.holders) {
      ASSERT_TRUE(inode->CheckAccess(h.access, h.share));
      inode->UpdateAccess(h.access, h.share, true);
    }
    EXPECT_EQ(inode->CheckAccess(c.asking.access, c.asking.share), c.allowed);
  }

  LogCapture log(kLogDbg);
  auto inode = NewInode();
  EXPECT_FALSE(inode->CheckAccess(3, 6));
  // A refused access value leaves no entry at all, not even one at 0.
  inode->UpdateAccess(3, 6, true);
  EXPECT_TRUE(inode->granted_flags_map().empty());
  EXPECT_TRUE(log.Contains("Unexpected access_flags=3 eid=E-1"));

  // In and out again: entries stay at 0 and never conflict; a removal at 0 stays at 0.
  inode->UpdateAccess(2, 0, true);
  EXPECT_FALSE(inode->CheckAccess(1, 6));
  inode->UpdateAccess(2, 0, false);
  // Access 2 is counted under key 4, not under 2, and share 0 gets an entry of its own.
  EXPECT_EQ(inode->granted_flags_map(), (FileInode::FlagsMap{{4, 0}}));
  EXPECT_EQ(inode->shared_flags_map(), (FileInode::FlagsMap{{0, 0}}));
  EXPECT_TRUE(inode->CheckAccess(1, 6));
  inode->UpdateAccess(2, 0, false);
  EXPECT_EQ(inode->granted_flags_map(), (FileInode::FlagsMap{{4, 0}}));
  EXPECT_TRUE(log.Contains("[WARN]"));
  EXPECT_TRUE(log.Contains("SharedAccess dump granted_flags_map=@[W=0]"));
  inode->UpdateAccess(2, 1, true);
  EXPECT_EQ(inode->granted_flags_map(), (FileInode::FlagsMap{{4, 0}})) << "NC openers are not counted";
}

// The cleanup request and the purge may race on one handle: its counts come back once.
TEST(FileInodeShareTest, WithdrawOnceAcrossThreads) {
  std::shared_ptr<FileInode> inode = NewInode();
  inode->UpdateAccess(1, 2, true);
  inode->UpdateAccess(1, 2, true);  // a second handle of the same mode stays counted
  EntryInfo ei;
  ei.entry_id = "E-1";
  SessionFile handle(ei, nullptr, inode, 1, 2, true);
  // The baseline has to be above 0. Removal stops at 0, so with nothing else held a double
  // withdrawal would leave the same map as a single one. Here the count goes 2, 3, 2, and a second
  // withdrawal would make it 1.
  const FileInode::FlagsMap two_held = inode->granted_flags_map();
  for (int round = 0; round < 50; ++round) {
    // Rearms the handle. With sac still true from the previous round no racer would withdraw, and
    // the count added next would stay.
    handle.sac = false;
    inode->UpdateAccess(1, 2, true);
    std::atomic<int> withdrawn{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t)
      racers.emplace_back([&] { withdrawn += WithdrawShareAccessOnce(handle) ? 1 : 0; });
    for (auto& r : racers) r.join();
    ASSERT_EQ(withdrawn.load(), 1);
    ASSERT_TRUE(handle.sac);
    ASSERT_EQ(inode->granted_flags_map(), two_held);
  }
  SessionFile renamed_away(ei, nullptr, nullptr, 1, 2, true);
  // Without an inode there are no counts to give back, so sac stays false as well.
  EXPECT_FALSE(WithdrawShareAccessOnce(renamed_away));
  EXPECT_FALSE(renamed_away.sac);
}

// Both ends are inclusive, so start equal to end covers one byte. The ID uses client and start
// only: client 1 at 500 gives "1-500".
RangeLockDetails Lock(uint32_t client, int32_t pid, int32_t flags, uint64_t start, uint64_t end) {
  RangeLockDetails l;
  l.client_id = client;
  l.pid = pid;
  l.flags = flags;
  l.start = start;
  l.end = end;
  l.lock_id = std::to_string(client) + "-" + std::to_string(start);
  return l;
}

constexpr int32_t kEx = kFlockExclusive;
constexpr int32_t kSh = kFlockShared;

TEST(FileInodeRangeLockTest, PosixAndWindowsConflicts) {
  struct Case {
    const char* what;
    // Under POSIX rules an owner's own locks do not block it. Under Windows rules they do, except
    // for a shared request inside the owner's granted exclusive lock. Waiters get no such
    // exception: (1,7) asking shared 550-560 is stopped by its own queued 500-600.
    bool windows;
    RangeLockDetails request;
    // Counts waiters from the front of the queue: 0 skips them, -1 takes them all, and 9 exceeds
    // the two queued here. Range 550-560 meets only the second waiter, so 1 misses it.
    int max_waiters;
    bool conflict;
  };
  // Granted: owner (1,7) exclusive 0-99, owner (2,8) shared 150-160; waiting: (3,9) exclusive
  // 300-400, then (1,7) exclusive 500-600.
  const Case cases[] = {
      {"own shared inside own exclusive", false, Lock(1, 7, kSh, 50, 60), 9, false},
      {"other shared touching the inclusive end", false, Lock(2, 8, kSh, 99, 200), 9, true},
      {"other shared just after", false, Lock(2, 8, kSh, 100, 140), 9, false},
      {"shared request ignores granted shared", false, Lock(4, 1, kSh, 150, 155), 9, false},
      {"exclusive request hits another's shared", false, Lock(4, 1, kEx, 160, 170), 9, true},
      {"own shared lock never conflicts", false, Lock(2, 8, kEx, 155, 170), 9, false},
      {"waiters ignored with 0", false, Lock(4, 1, kSh, 350, 360), 0, false},
      {"first waiter with 1", false, Lock(4, 1, kSh, 350, 360), 1, true},
      {"second waiter outside 1", false, Lock(4, 1, kSh, 550, 560), 1, false},
      {"every waiter with -1", false, Lock(4, 1, kSh, 550, 560), -1, true},
      {"own waiter, posix", false, Lock(1, 7, kSh, 550, 560), 2, false},
      {"windows: own shared inside own exclusive", true, Lock(1, 7, kSh, 10, 20), 9, false},
      {"windows: own exclusive overlap", true, Lock(1, 7, kEx, 10, 20), 9, true},
      {"windows: own shared lock blocks own exclusive", true, Lock(2, 8, kEx, 155, 170), 9, true},
      {"windows: own waiter conflicts", true, Lock(1, 7, kSh, 550, 560), 2, true},
      {"windows: waiters ignored with 0", true, Lock(1, 7, kSh, 550, 560), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = NewInode();
    auto& ex = c.windows ? inode->win_exclusive_range_flocks() : inode->exclusive_range_flocks();
    auto& wait = c.windows ? inode->win_exclusive_range_flock_waiters() : inode->exclusive_range_flock_waiters();
    ex.insert(Lock(1, 7, kEx, 0, 99));
    if (c.windows) {
      inode->win_shared_range_flocks().insert(Lock(2, 8, kSh, 150, 160));
    } else {
      inode->shared_range_flocks().insert(Lock(2, 8, kSh, 150, 160));
    }
    wait.push_back(Lock(3, 9, kEx, 300, 400));
    wait.push_back(Lock(1, 7, kEx, 500, 600));
    RangeLockDetails request = c.request;
    RangeLockDetails conflictor;
    bool got = c.windows ? inode->winFlockRangeCheckConflictsEx(request, c.max_waiters, &conflictor)
                         : inode->FlockRangeCheckConflictsEx(request, c.max_waiters, &conflictor);
    EXPECT_EQ(got, c.conflict);
    if (got) {
      EXPECT_TRUE(conflictor.Overlaps(request));
    }
  }

  // Exclusive locks are unique by start, whoever owns them.
  auto inode = NewInode();
  EXPECT_TRUE(inode->exclusive_range_flocks().insert(Lock(1, 7, kEx, 0, 9)).second);
  // Owner and end differ, but start 0 is taken, so nothing is stored for (2,8). The returned flag
  // is the only sign of that.
  EXPECT_FALSE(inode->exclusive_range_flocks().insert(Lock(2, 8, kEx, 0, 50)).second);
  RangeLockDetails r = Lock(2, 8, kSh, 5, 5);
  EXPECT_TRUE(inode->flockRangeGetConflictor(r, nullptr));
}

}  // namespace
