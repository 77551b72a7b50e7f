// The rename's lock step over a real metadata store and entry lock store, through a recording
// environment derived from the server's own: which entries are locked, in which order, and what
// happens when the moved entry is replaced between its lookup and its directory locks.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mds/net/handlers/rename/RenameLockTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

class RecordingEnv : public rename_locks::StoreLockEnv {
 public:
  using StoreLockEnv::StoreLockEnv;
  DirIDLock LockDir(const std::string& id) override {
    taken.push_back("dir:" + id);
    return StoreLockEnv::LockDir(id);
  }
  ParentNameLock LockName(const std::string& parent_id, const std::string& name) override {
    taken.push_back("name:" + parent_id + "/" + name);
    return StoreLockEnv::LockName(parent_id, name);
  }
  FileIDLock LockFile(const std::string& id) override {
    taken.push_back("file:" + id);
    return StoreLockEnv::LockFile(id);
  }
  void AfterLookup() override {
    ++lookups;
    if (between) between();
  }

  std::vector<std::string> taken;
  int lookups = 0;
  std::function<void()> between;
};

class RenameLocksTest : public storetest::MetaStoreTest {
 protected:
  EntryLockStore store_locks_;
};

// Kinds in order (directories, names, files), each ascending, nothing twice; an empty set
// afterwards holds nothing.
TEST_F(RenameLocksTest, OrderedByKindThenIdAndNothingTwice) {
  std::shared_ptr<DirInode> dir = NewDir("D-5");
  EntryInfo a = NewFile(dir, "a");
  EntryInfo b = NewFile(dir, "b");
  const std::string lo = std::min(a.entry_id, b.entry_id);
  const std::string hi = std::max(a.entry_id, b.entry_id);
  struct Case {
    std::string old_name, new_name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Over another file: both file locks, the lower id first.
      {"a", "b", {"dir:D-5", "name:D-5/a", "name:D-5/b", "file:" + lo, "file:" + hi}},
      // The names in reverse: the lower name first all the same.
      {"b", "a", {"dir:D-5", "name:D-5/a", "name:D-5/b", "file:" + lo, "file:" + hi}},
      // Onto its own name: one name lock, one file lock.
      {"a", "a", {"dir:D-5", "name:D-5/a", "file:" + a.entry_id}},
      // A missing source: no file lock.
      {"gone", "c", {"dir:D-5", "name:D-5/c", "name:D-5/gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_name + "->" + c.new_name);
    RecordingEnv env(store_locks_, dir, dir);
    RenameLocks set;
    ASSERT_TRUE(rename_locks::Take({"D-5", "D-5", c.old_name, c.new_name}, env, &set));
    EXPECT_EQ(env.taken, c.want);
    EXPECT_TRUE(set.from_dir_lock.IsLocked());
    EXPECT_FALSE(set.to_dir_lock.IsLocked());
  }

  // A directory moved into another one: three directory locks, ascending.
  std::shared_ptr<DirInode> other = NewDir("A-1");
  std::shared_ptr<DirInode> sub = NewDir("Z-9");
  Dentry d(DirEntryType::kDirectory, "sub", "Z-9", app_.node_id);
  ASSERT_EQ(dir->CreateDentry(d, "", false), OrvuErr::OK);
  RecordingEnv env(store_locks_, dir, other);
  RenameLocks set;
  ASSERT_TRUE(rename_locks::Take({"D-5", "A-1", "sub", "sub"}, env, &set));
  EXPECT_EQ(env.taken, (std::vector<std::string>{"dir:A-1", "dir:D-5", "dir:Z-9", "name:A-1/sub", "name:D-5/sub"}));
  EXPECT_TRUE(set.moved_dir_lock.IsLocked());
  // Into itself: the destination's lock covers the moved directory.
  RecordingEnv self(store_locks_, dir, sub);
  RenameLocks into;
  ReleaseLockSet(set);
  ASSERT_TRUE(rename_locks::Take({"D-5", "Z-9", "sub", "x"}, self, &into));
  EXPECT_EQ(self.taken, (std::vector<std::string>{"dir:D-5", "dir:Z-9", "name:D-5/sub", "name:Z-9/x"}));
  EXPECT_FALSE(into.moved_dir_lock.IsLocked());
}

// A renamed-open name renamed over loses a link of its inode: its file id is locked as an inlined
// target's is, whichever kind of file is moved onto it (a name whose inode moved into the rof
// area, as a hard link across directories leaves it, is not inlined). A moved renamed-open name
// takes no lock of its own: its count does not change.
TEST_F(RenameLocksTest, RenamedOpenTargetIsLockedByItsFileId) {
  std::shared_ptr<DirInode> dir = NewDir("D-7");
  EntryInfo a = NewFile(dir, "a");
  std::map<std::string, std::string> rof;
  for (const char* name : {"rof", "rof2"}) {
    EntryInfo e = NewFile(dir, name);
    MakeParents(PersistFS::CalcRofInodePath(e.entry_id));
    FileRefOut ref = store_->RefFile(dir, &e, true, false);
    ASSERT_NE(ref.file, nullptr);
    ASSERT_EQ(store_->TransferToRofFiles(dir, ref.file, e), OrvuErr::OK);
    rof[name] = e.entry_id;
  }
  const std::string lo = std::min(a.entry_id, rof["rof"]);
  const std::string hi = std::max(a.entry_id, rof["rof"]);
  struct Case {
    std::string old_name, new_name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a", "rof", {"dir:D-7", "name:D-7/a", "name:D-7/rof", "file:" + lo, "file:" + hi}},
      {"rof2", "rof", {"dir:D-7", "name:D-7/rof", "name:D-7/rof2", "file:" + rof["rof"]}},
      {"rof2", "a", {"dir:D-7", "name:D-7/a", "name:D-7/rof2", "file:" + a.entry_id}},
      {"rof2", "free", {"dir:D-7", "name:D-7/free", "name:D-7/rof2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_name + "->" + c.new_name);
    RecordingEnv env(store_locks_, dir, dir);
    RenameLocks set;
    ASSERT_TRUE(rename_locks::Take({"D-7", "D-7", c.old_name, c.new_name}, env, &set));
    EXPECT_EQ(env.taken, c.want);
  }
}

// The entry behind old_name is replaced between the lookup and the locks: the step starts over
// and locks the new entry's id; an entry that never holds still gives up, holding nothing.
TEST_F(RenameLocksTest, ReplacedEntryRestartsTheStep) {
  std::shared_ptr<DirInode> dir = NewDir("D-6");
  EntryInfo first = NewFile(dir, "x");
  RecordingEnv env(store_locks_, dir, dir);
  std::string replaced_by;
  env.between = [&] {
    if (env.lookups != 1) return;
    auto [err, dentry] = dir->GetDentry("x");
    ASSERT_EQ(err, OrvuErr::OK);
    ASSERT_EQ(dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName | MetaStore::kUnlinkEidFile, ""), OrvuErr::OK);
    replaced_by = NewFile(dir, "x").entry_id;
  };
  RenameLocks set;
  ASSERT_TRUE(rename_locks::Take({"D-6", "D-6", "x", "y"}, env, &set));
  EXPECT_EQ(env.lookups, 2);
  ASSERT_NE(replaced_by, first.entry_id);
  EXPECT_EQ(env.taken, (std::vector<std::string>{"dir:D-6", "dir:D-6", "name:D-6/x", "name:D-6/y",
                                                 "file:" + replaced_by}));
  ReleaseLockSet(set);

  // Every pass finds another entry.
  RecordingEnv restless(store_locks_, dir, dir);
  restless.between = [&] {
    auto [err, dentry] = dir->GetDentry("x");
    if (err == OrvuErr::OK) (void)dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName | MetaStore::kUnlinkEidFile, "");
    NewFile(dir, "x");
  };
  RenameLocks none;
  EXPECT_FALSE(rename_locks::Take({"D-6", "D-6", "x", "y"}, restless, &none));
  EXPECT_EQ(restless.lookups, static_cast<int>(rename_locks::kMaxRestarts) + 1);
  EXPECT_FALSE(none.from_dir_lock.IsLocked());
  EXPECT_FALSE(none.from_name_lock.IsLocked());
  // Nothing is left held: the directory locks again at once.
  RecordingEnv after(store_locks_, dir, dir);
  RenameLocks again;
  EXPECT_TRUE(rename_locks::Take({"D-6", "D-6", "y", "z"}, after, &again));
}

}  // namespace
