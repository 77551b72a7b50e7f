/*
 * Exercises the lock store that guards file ids, directory ids, (parent, name) pairs and hash
 * directories, each kind in a table of its own split into buckets by a key hash. The tests take
 * locks either as raw entries, which need a matching unlock, or through holders that release when
 * they are destroyed. Calls that have to wait for a held lock without a limit run on a second
 * thread, because a thread waiting for its own lock would not return. Results are read from the
 * holders, from reference counts of entries and from per-bucket counts of active and free entries.
 */
#include "mds/session/EntryLockStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous bound for "this thread gets through"; a hang fails the test instead of blocking it.
constexpr auto kLiveness = 20s;

// Tries k0, k1, k2 and so on, so the result is the same in each run. The loop ends only for a
// bucket that BucketOf can return.
std::vector<std::string> KeysOfBucket(uint32_t bucket, size_t count) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < count; ++i) {
    std::string key = "k" + std::to_string(i);
    if (EntryLockStore::BucketOf(key) == bucket) keys.push_back(key);
  }
  return keys;
}

class EntryLockStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<EntryLockStore> store_ = std::make_unique<EntryLockStore>();
};

TEST(EntryLockBucketTest, BucketsMatchThePeersHash) {
  struct StringCase {
    std::string key;
    uint32_t bucket;
  };
  // The last key is two bytes above 0x7F, whose hash can depend on char being read as signed or
  // unsigned.
  const StringCase strings[] = {{"abc", 859}, {"root", 941}, {"", 0}, {"\xC3\xA9", 174}};
  for (const auto& c : strings) EXPECT_EQ(EntryLockStore::BucketOf(c.key), c.bucket) << c.key;

  EXPECT_EQ(EntryLockStore::BucketOf(EntryLockStore::ParentNameKey("root", "abc")), 246u);
  // An empty name adds nothing to the hash: the bucket is 941, as for "root" alone.
  EXPECT_EQ(EntryLockStore::BucketOf(EntryLockStore::ParentNameKey("root", "")), 941u);
  EXPECT_EQ(EntryLockStore::BucketOf(EntryLockStore::HashDirKey(5, 7)), 263u);
  EXPECT_EQ(EntryLockStore::BucketOf(EntryLockStore::HashDirKey(127, 127)), 895u);
}

TEST_F(EntryLockStoreTest, DifferentKeysOfOneBucketDoNotWaitForEachOther) {
  auto keys = KeysOfBucket(17, 2);
  FileIDLock held(store_.get(), keys[0]);

  auto other = std::async(std::launch::async, [&] {
    FileIDLock lock(store_.get(), keys[1]);
    return lock.IsLocked();
  });
  ASSERT_EQ(other.wait_for(kLiveness), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(store_->fileIDLocks.Stats(17).active, 1u);
}

TEST_F(EntryLockStoreTest, TablesAreIndependent) {
  FileIDLock file(store_.get(), "x");
  DirIDLock dir(store_.get(), "x", true);
  ParentNameLock name(store_.get(), "x", "n");
  HashDirLock hash(store_.get(), {1, 2});
  // Reaching here means none blocked: each table has its own "x".
  EXPECT_TRUE(file.IsLocked() && dir.IsLocked() && name.IsLocked() && hash.IsLocked());
}

TEST_F(EntryLockStoreTest, SharedDirectoryHoldersRunTogetherAndExcludeWriters) {
  auto* first = store_->lock("dir", false);
  auto* second = store_->lock("dir", false);  // returns at once beside the first reader

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_->TimedLock("dir", true, 50), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  // Both readers share one entry, and the writer that timed out has taken its count back; a
  // leftover would make this 3.
  EXPECT_EQ(store_->dirIDLocks.RefCount(first), 2);

  std::atomic<bool> writerIn{false};
  auto writer = std::async(std::launch::async, [&] {
    auto* entry = store_->lock("dir", true);
    writerIn = true;
    store_->unlock(entry);
  });
  // A writer that is slow to start also leaves the flag false, so these sleeps may miss a wrong
  // early entry but cannot fail a correct store.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn);
  store_->unlock(first);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn);
  store_->unlock(second);
  ASSERT_EQ(writer.wait_for(kLiveness), std::future_status::ready);
  EXPECT_TRUE(writerIn);
  EXPECT_EQ(store_->dirIDLocks.Stats(EntryLockStore::BucketOf("dir")).active, 0u);
}

TEST_F(EntryLockStoreTest, TimedLockGivesUpAndHoldsNothing) {
  struct Case {
    const char* table;
    std::function<bool()> tryTimed;
  };
  FileIDLock file(store_.get(), "f");
  ParentNameLock name(store_.get(), "p", "n");
  HashDirLock hash(store_.get(), {3, 4});
  DirIDLock dir(store_.get(), "d", true);

  const Case cases[] = {
      {"file", [&] { return FileIDTimedLock(store_.get(), "f", 20).IsLocked(); }},
      {"name", [&] { return ParentNameTimedLock(store_.get(), "p", "n", 20).IsLocked(); }},
      {"hash", [&] { return HashDirTimedLock(store_.get(), {3, 4}, 20).IsLocked(); }},
      {"dir shared", [&] { return DirIDTimedLock(store_.get(), "d", false, 20).IsLocked(); }},
      {"dir exclusive", [&] { return DirIDTimedLock(store_.get(), "d", true, 20).IsLocked(); }},
  };
  for (const auto& c : cases) {
    auto tryThread = std::async(std::launch::async, c.tryTimed);
    ASSERT_EQ(tryThread.wait_for(kLiveness), std::future_status::ready) << c.table;
    EXPECT_FALSE(tryThread.get()) << c.table;
  }
  // A count of 1 is the holder in this test; an attempt that gave up without withdrawing would
  // leave 2 or more.
  EXPECT_EQ(store_->fileIDLocks.RefCount(file.entry()), 1);
  EXPECT_EQ(store_->parentNameLocks.RefCount(name.entry()), 1);
  EXPECT_EQ(store_->hashDirLocks.RefCount(hash.entry()), 1);
  EXPECT_EQ(store_->dirIDLocks.RefCount(dir.entry()), 1);
}

TEST_F(EntryLockStoreTest, TimedLockWithZeroTimeOutWaitsForRelease) {
  auto* held = store_->lock("f");
  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    // A timeout of 0 means no limit, not an immediate return.
    auto* entry = store_->TimedLock("f", 0);
    got = entry != nullptr;
    if (entry) store_->unlock(entry);
  });
  // Once the waiter is counted in, and past any plausible timed wait, it must still be blocked.
  auto until = std::chrono::steady_clock::now() + kLiveness;
  // The count of 2 is the holder plus the waiter, and shows that the waiter has reached the entry.
  // Checking for blocking earlier could pass merely because the thread had not started.
  while (store_->fileIDLocks.RefCount(held) != 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store_->fileIDLocks.RefCount(held), 2);
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  store_->unlock(held);
  ASSERT_EQ(waiter.wait_for(kLiveness), std::future_status::ready);
  EXPECT_TRUE(got);
}

TEST_F(EntryLockStoreTest, IdleEntriesAreKeptUpToTheLimitAndReusedForOtherKeys) {
  auto keys = KeysOfBucket(300, 41);
  std::vector<EntryLockStore::FileIDLockEntry*> held;
  for (size_t i = 0; i < 40; ++i) held.push_back(store_->lock(keys[i]));
  EXPECT_EQ(store_->fileIDLocks.Stats(300).active, 40u);

  // Released in the order taken, so entries 0 to 31 fill the free list and 32 to 39 do not fit.
  for (auto* entry : held) store_->unlock(entry);
  auto stats = store_->fileIDLocks.Stats(300);
  EXPECT_EQ(stats.active, 0u);
  EXPECT_EQ(stats.free, 32u);

  // The last 8 releases found the free list full; the last entry kept is reused first.
  auto* reused = store_->lock(keys[40]);
  EXPECT_EQ(reused, held[31]);
  EXPECT_EQ(reused->key, keys[40]);
  EXPECT_EQ(store_->fileIDLocks.Stats(300).free, 31u);

  // Its old key is a different lock now: taking it must not meet the held entry.
  auto old = std::async(std::launch::async, [&] {
    auto* entry = store_->lock(keys[31]);
    bool distinct = entry != reused;
    store_->unlock(entry);
    return distinct;
  });
  ASSERT_EQ(old.wait_for(kLiveness), std::future_status::ready);
  EXPECT_TRUE(old.get());
  store_->unlock(reused);
}

TEST_F(EntryLockStoreTest, HoldersReleaseOnceAndHandOverOnMove) {
  const uint32_t bucket = EntryLockStore::BucketOf("a");
  {
    FileIDLock a(store_.get(), "a");
    FileIDLock moved(std::move(a));
    EXPECT_FALSE(a.IsLocked());
    EXPECT_TRUE(moved.IsLocked());

    FileIDLock b(store_.get(), "b");
    auto* bEntry = b.entry();
    moved = std::move(b);  // releases "a", now holds "b"
    EXPECT_EQ(moved.entry(), bEntry);
    // Taken on the thread that had "a" before, so this can only succeed if the assignment let "a"
    // go; otherwise it would give up after 10 ms.
    FileIDTimedLock aAgain(store_.get(), "a", 10);
    EXPECT_TRUE(aAgain.IsLocked());
  }
  EXPECT_EQ(store_->fileIDLocks.Stats(bucket).active, 0u);
  EXPECT_EQ(store_->fileIDLocks.Stats(EntryLockStore::BucketOf("b")).active, 0u);
}

// Many threads take overlapping lock tuples in one fixed order (hash directory, directories by
// id, file, then (parent, name)); any deadlock hangs the run, any broken exclusion is counted.
TEST_F(EntryLockStoreTest, StressOverlappingTuplesInLockOrder) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  constexpr int kDirs = 4;
  constexpr int kFiles = 6;

  // Counts who believes to be inside a lock, apart from the store's own counters, so that the
  // check does not depend on the code under test.
  struct Occupancy {
    std::atomic<int> exclusive{0};
    std::atomic<int> shared{0};
  };
  std::vector<Occupancy> dirs(kDirs), files(kFiles), names(kFiles), hashes(2);
  std::atomic<int> violations{0};
  std::atomic<int> timeouts{0};

  // Both kinds of entry announce themselves before they look at the other counter. With
  // sequentially consistent atomics, at least one of two overlapping threads sees the other, so a
  // reader meeting a writer is counted whichever comes first.
  auto enterExclusive = [&](Occupancy& o) {
    if (o.exclusive.fetch_add(1) != 0 || o.shared.load() != 0) violations++;
  };
  auto leaveExclusive = [&](Occupancy& o) { o.exclusive.fetch_sub(1); };
  auto enterShared = [&](Occupancy& o) {
    o.shared.fetch_add(1);
    if (o.exclusive.load() != 0) violations++;
  };
  auto leaveShared = [&](Occupancy& o) { o.shared.fetch_sub(1); };

  auto worker = [&](int seed) {
    std::mt19937 rng(seed);
    for (int round = 0; round < kRounds; ++round) {
      const bool timed = rng() % 4 == 0;
      // About one round in four uses a limit of 1 to 3 ms; the others pass 0 and wait as long as
      // it takes.
      const uint64_t timeout = timed ? 1 + rng() % 3 : 0;
      uint32_t hash = rng() % 2;
      int dirA = rng() % kDirs;
      int dirB = rng() % kDirs;
      // Taking one directory twice in a round could make the thread wait for itself. For 3 and 3
      // the second becomes 0, and the swap below then gives 0 before 3.
      if (dirA == dirB) dirB = (dirA + 1) % kDirs;
      if (dirA > dirB) std::swap(dirA, dirB);
      const bool exclA = rng() % 2;
      const bool exclB = rng() % 2;
      int file = rng() % kFiles;

      HashDirTimedLock h(store_.get(), {hash, 7}, timeout);
      if (!h) {
        timeouts++;
        continue;
      }
      enterExclusive(hashes[hash]);
      DirIDTimedLock a(store_.get(), "dir" + std::to_string(dirA), exclA, timeout);
      // Declared empty out here and filled by move assignment, so the locks last to the end of the
      // round and are released in reverse order: name, file, both directories, hash directory. The
      // leave calls come before that, since leaving after the unlock would let the next holder see
      // this one as a violation.
      DirIDTimedLock b;
      FileIDTimedLock f;
      ParentNameTimedLock n;
      if (a) {
        exclA ? enterExclusive(dirs[dirA]) : enterShared(dirs[dirA]);
        b = DirIDTimedLock(store_.get(), "dir" + std::to_string(dirB), exclB, timeout);
        if (b) {
          exclB ? enterExclusive(dirs[dirB]) : enterShared(dirs[dirB]);
          f = FileIDTimedLock(store_.get(), "file" + std::to_string(file), timeout);
          if (f) {
            enterExclusive(files[file]);
            // names is indexed by file alone while the key also holds dirA; the file lock already
            // held keeps two threads from using one index at once.
            n = ParentNameTimedLock(store_.get(), "dir" + std::to_string(dirA), "n" + std::to_string(file), timeout);
            if (n) {
              enterExclusive(names[file]);
              std::this_thread::yield();
              leaveExclusive(names[file]);
            }
            leaveExclusive(files[file]);
          }
          exclB ? leaveExclusive(dirs[dirB]) : leaveShared(dirs[dirB]);
        }
        exclA ? leaveExclusive(dirs[dirA]) : leaveShared(dirs[dirA]);
      }
      if (!a || !b || !f || !n) timeouts++;
      leaveExclusive(hashes[hash]);
    }
  };

  std::vector<std::future<void>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(std::async(std::launch::async, worker, 1000 + i));
  for (auto& t : threads) ASSERT_EQ(t.wait_for(std::chrono::seconds(240)), std::future_status::ready);

  EXPECT_EQ(violations.load(), 0);
  // With the workers done, a count above 0 in a bucket would mean a hold that was not given back.
  for (uint32_t b = 0; b < EntryLockStore::kBuckets; ++b) {
    ASSERT_EQ(store_->dirIDLocks.Stats(b).active, 0u);
    ASSERT_EQ(store_->fileIDLocks.Stats(b).active, 0u);
    ASSERT_EQ(store_->parentNameLocks.Stats(b).active, 0u);
    ASSERT_EQ(store_->hashDirLocks.Stats(b).active, 0u);
  }
}

}  // namespace
