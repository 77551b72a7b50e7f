// Lock sets of mirrored requests on a real entry lock store. The release order is read from the
// store itself: a bucket keeps its idle entries most recently released first, so keys of one
// bucket show in which order their locks were given back.
#include "mds/net/LockSets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mds/net/MirroredLocks.h"

namespace {

// n file ids (or directory ids) that share one bucket of the file-id table (the same hash
// serves the directory table).
std::vector<std::string> SameBucketIds(size_t n) {
  std::map<uint32_t, std::vector<std::string>> by_bucket;
  for (int i = 0;; ++i) {
    std::string id = "e" + std::to_string(i);
    auto& ids = by_bucket[EntryLockStore::BucketOf(id)];
    ids.push_back(id);
    if (ids.size() == n) return ids;
  }
}

// The keys of a bucket's idle entries, most recently released first.
template <class Table>
std::vector<std::string> IdleKeys(Table& table, const std::string& any_key) {
  auto& bucket = table.buckets[EntryLockStore::BucketOf(any_key)];
  std::vector<std::string> keys;
  for (auto* lock : bucket.freeLocks) keys.push_back(lock->key);
  return keys;
}

// Probes from another thread: a lock is never asked for by a thread that holds it.
template <class Probe>
bool OnOtherThread(Probe probe) {
  bool result = false;
  std::thread t([&] { result = probe(); });
  t.join();
  return result;
}

bool FileHeld(EntryLockStore& store, const std::string& id) {
  return OnOtherThread([&] {
    auto* e = store.TimedLock(id, 1);
    if (e == nullptr) return true;
    store.unlock(e);
    return false;
  });
}

TEST(LockSetsTest, TupleReleasesInDeclarationOrderAndMoveAssignReleasesTheOld) {
  EntryLockStore store;
  std::vector<std::string> ids = SameBucketIds(5);
  using Set = std::tuple<FileIDLock, FileIDLock, FileIDLock>;
  Set set{FileIDLock(&store, ids[0]), FileIDLock(), FileIDLock(&store, ids[2])};
  ReleaseLockSet(set);
  // ids[0] went first, so ids[2] is the most recent; the empty holder released nothing.
  EXPECT_EQ(IdleKeys(store.fileIDLocks, ids[0]), (std::vector<std::string>{ids[2], ids[0]}));
  EXPECT_FALSE(std::get<0>(set).IsLocked());
  ReleaseLockSet(set);  // a second release gives nothing back twice
  EXPECT_EQ(IdleKeys(store.fileIDLocks, ids[0]).size(), 2u);

  Set held{FileIDLock(&store, ids[0]), FileIDLock(&store, ids[1]), FileIDLock()};
  held = Set{FileIDLock(&store, ids[3]), FileIDLock(), FileIDLock(&store, ids[4])};
  EXPECT_FALSE(FileHeld(store, ids[0]));
  EXPECT_FALSE(FileHeld(store, ids[1]));
  EXPECT_TRUE(FileHeld(store, ids[3]));
  EXPECT_TRUE(FileHeld(store, ids[4]));
}

TEST(LockSetsTest, RenameLocksReleaseLastMemberFirst) {
  EntryLockStore store;
  std::vector<std::string> ids = SameBucketIds(4);
  {
    RenameLocks set;
    set.from_dir_lock = DirIDLock(&store, ids[0], true);
    set.to_dir_lock = DirIDLock(&store, ids[1], true);
    set.moved_dir_lock = DirIDLock(&store, ids[2], true);
    set.from_file_lock = FileIDLock(&store, ids[0]);
    set.to_file_lock = FileIDLock(&store, ids[1]);
    set.from_name_lock = ParentNameLock(&store, ids[0], "a");
  }
  EXPECT_EQ(IdleKeys(store.dirIDLocks, ids[0]), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(IdleKeys(store.fileIDLocks, ids[0]), (std::vector<std::string>{ids[0], ids[1]}));

  // A move assignment takes over the new set before it gives the old one back.
  RenameLocks a;
  a.from_file_lock = FileIDLock(&store, ids[3]);
  RenameLocks b;
  b.to_file_lock = FileIDLock(&store, ids[2]);
  a = std::move(b);
  EXPECT_FALSE(b.to_file_lock.IsLocked());
  EXPECT_TRUE(a.to_file_lock.IsLocked());
  EXPECT_FALSE(a.from_file_lock.IsLocked());
  EXPECT_FALSE(FileHeld(store, ids[3]));
  ReleaseLockSet(a);
  EXPECT_FALSE(FileHeld(store, ids[2]));
}

class FakeDentries : public mirror_locks::DentryLookup {
 public:
  bool LookupName(const std::string& parent, const std::string& name, std::string* id, DirEntryType* type) override {
    auto it = entries.find(parent + "/" + name);
    if (it == entries.end()) return false;
    *id = it->second.first;
    *type = it->second.second;
    return true;
  }
  std::map<std::string, std::pair<std::string, DirEntryType>> entries;
};

// Whether a shared (or, for at_all, an exclusive) lock of the directory is refused.
bool DirRefuses(EntryLockStore& store, const std::string& id, bool exclusive) {
  return OnOtherThread([&] {
    auto* e = store.TimedLock(id, exclusive, 1);
    if (e == nullptr) return true;
    store.unlock(e);
    return false;
  });
}
bool DirHeldExclusive(EntryLockStore& store, const std::string& id) { return DirRefuses(store, id, false); }
bool DirHeldAtAll(EntryLockStore& store, const std::string& id) { return DirRefuses(store, id, true); }

TEST(LockSetsTest, AttributeChangesLockADirectoryOrAFileNeverBoth) {
  EntryLockStore store;
  for (DirEntryType type : {DirEntryType::kDirectory, DirEntryType::kRegularFile, DirEntryType::kSymlink,
                            DirEntryType::kFifo}) {
    SCOPED_TRACE(static_cast<int>(type));
    EntryInfo ei(3, "p", "x", "n", type, 0);
    auto set = mirror_locks::EntryLocks(store, ei);
    const bool dir = type == DirEntryType::kDirectory;
    EXPECT_EQ(std::get<0>(set).IsLocked(), !dir);
    EXPECT_EQ(std::get<1>(set).IsLocked(), dir);
    if (dir) {
      EXPECT_TRUE(DirHeldExclusive(store, "x"));
    }
  }
}

TEST(LookupIntentLocksTest, IntentsChooseTheLocks) {
  EntryLockStore store;
  FakeDentries dentries;
  dentries.entries["p/file"] = {"fid", DirEntryType::kRegularFile};
  dentries.entries["p/dir"] = {"did", DirEntryType::kDirectory};
  {
    auto none = mirror_locks::LookupIntentLocks(store, false, false, "p", "file", "carried", dentries);
    EXPECT_FALSE(std::get<0>(none).IsLocked());
    EXPECT_FALSE(std::get<1>(none).IsLocked());
    EXPECT_FALSE(std::get<2>(none).IsLocked());
  }
  {
    auto open = mirror_locks::LookupIntentLocks(store, false, true, "p", "file", "carried", dentries);
    EXPECT_TRUE(std::get<0>(open).IsLocked());
    EXPECT_FALSE(DirHeldExclusive(store, "p"));  // shared: another reader gets in
    EXPECT_TRUE(DirHeldAtAll(store, "p"));
    EXPECT_TRUE(std::get<1>(open).IsLocked());
    EXPECT_TRUE(FileHeld(store, "fid"));
    EXPECT_FALSE(FileHeld(store, "carried"));
  }
  {
    // A directory under the name: the carried id is locked instead.
    auto open_dir = mirror_locks::LookupIntentLocks(store, false, true, "p", "dir", "carried", dentries);
    EXPECT_TRUE(FileHeld(store, "carried"));
    EXPECT_FALSE(FileHeld(store, "did"));
  }
  {
    auto create = mirror_locks::LookupIntentLocks(store, true, true, "p", "new", "carried", dentries);
    EXPECT_TRUE(DirHeldExclusive(store, "p"));
    EXPECT_TRUE(FileHeld(store, "carried"));
  }
  EXPECT_FALSE(DirHeldAtAll(store, "p"));
}

TEST(RmDirLocksTest, MissingNameLocksParentAndNameEqualIdsLockOnce) {
  EntryLockStore store;
  FakeDentries dentries;
  dentries.entries["b/sub"] = {"a", DirEntryType::kDirectory};
  dentries.entries["s/self"] = {"s", DirEntryType::kDirectory};
  {
    // The parent and the name still exclude a concurrent removal; no empty id is locked.
    auto missing = mirror_locks::RmDirLocks(store, "b", true, "gone", dentries);
    ASSERT_TRUE(std::get<1>(missing).IsLocked());
    EXPECT_EQ(std::get<1>(missing).entry()->key, "b");
    EXPECT_FALSE(std::get<2>(missing).IsLocked());
    EXPECT_TRUE(std::get<3>(missing).IsLocked());
    EXPECT_FALSE(DirHeldAtAll(store, ""));
    auto no_parent = mirror_locks::RmDirLocks(store, "nowhere", false, "sub", dentries);
    EXPECT_FALSE(std::get<1>(no_parent).IsLocked());
    EXPECT_FALSE(std::get<3>(no_parent).IsLocked());
  }
  {
    auto set = mirror_locks::RmDirLocks(store, "b", true, "sub", dentries);
    EXPECT_FALSE(std::get<0>(set).IsLocked());  // the hash-directory holder stays empty
    // The smaller id first: "a" before "b".
    EXPECT_EQ(std::get<1>(set).entry()->key, "a");
    EXPECT_EQ(std::get<2>(set).entry()->key, "b");
    EXPECT_TRUE(std::get<3>(set).IsLocked());
  }
  {
    auto same = mirror_locks::RmDirLocks(store, "s", true, "self", dentries);
    EXPECT_TRUE(std::get<1>(same).IsLocked());
    EXPECT_FALSE(std::get<2>(same).IsLocked());
  }
  EXPECT_FALSE(DirHeldAtAll(store, "a"));
  EXPECT_FALSE(DirHeldAtAll(store, "s"));
}

}  // namespace
