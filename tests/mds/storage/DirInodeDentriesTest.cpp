/*
 * Tests how a DirInode changes its names on disk and keeps its subdirectory and file counters in
 * step, for plain and mirrored directories. Each case makes a directory through the fixture, acts
 * on it with create, link, rename, unlink or delete, then compares four things: the files on disk,
 * the two counters in memory, the log lines, and the change reports a mirrored directory hands
 * out. Reports pile up until TakeReports drains them, so a case drains before a step whose reports
 * it wants to see alone. Failures are provoked with a FaultSeam that lives for one block, and
 * fullness by lowering app_.threshold or by writing the counters directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "StoreTestUtil.h"
#include "common/toolkit/Time.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"

using storetest::StoreTest;

namespace {

// Fixture with the helpers the cases share. The counter helpers take the directory's lock
// themselves, so a test calls them before it locks the directory, never while it holds that lock.
class DirInodeDentriesTest : public StoreTest {
 protected:
  // Makes the parent paths of both the dentries directory and the inode file before CreateOnDisk,
  // and drains the reports of the creation, so a test starts with an empty report list. A failed
  // creation is recorded with EXPECT_EQ, since a function that returns a value cannot use the
  // ASSERT macros.
  std::shared_ptr<DirInode> NewDir(const std::string& id, bool mirrored) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    auto d = std::make_shared<DirInode>(id, 040755, 1000, 100, 7, 0, 0, *p, mirrored, false, false, 0);
    MakeParents(PersistFS::CalcDirDentriesPath(id, mirrored));
    MakeParents(PersistFS::CalcInodePath(id, mirrored));
    EXPECT_EQ(d->CreateOnDisk(), OrvuErr::OK);
    TakeReports();
    return d;
  }
  // Builds a file's dentry in memory with its inode inlined; nothing reaches the disk until it is
  // passed to CreateDentry. The same entry id goes to the dentry and to the inode. Tests of a
  // mirrored directory set the feature flags again with kFlagInlined included, so that the file
  // stays inlined.
  static std::unique_ptr<Dentry> File(const std::string& name, const std::string& eid,
                                      DirEntryType type = DirEntryType::kRegularFile) {
    auto d = std::make_unique<Dentry>(type, name, eid, 7);
    d->set_feature_flags(DiskDentry::kFlagInlined);
    d->mutable_inode() = DiskFileInode(eid);
    d->mutable_inode().stat.mode = 0100644;
    d->mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    return d;
  }
  // Returns subdirectories first, files second; one shared lock covers both reads, so the pair is
  // a single snapshot even if another thread changes the directory.
  std::pair<uint32_t, uint32_t> Counts(DirInode& dir) {
    std::shared_lock lock(dir.lock());
    return {dir.disk_inode().nr_subdirs, dir.disk_inode().nr_subfiles};
  }
  // Overwrites the counters in memory without adding or removing a name and without calling a
  // save. Tests use it to reach states that would need millions of entries, or counters that
  // disagree with the names on disk.
  void SetCounts(DirInode& dir, uint32_t subdirs, uint32_t subfiles) {
    std::unique_lock lock(dir.lock());
    dir.disk_inode().nr_subdirs = subdirs;
    dir.disk_inode().nr_subfiles = subfiles;
  }
};

// Walks through one successful file and one successful subdirectory, then the refusals: a type
// that is out of range, a taken name and a full directory. After the last two the counters must
// still read one and one.
TEST_F(DirInodeDentriesTest, CreateCountsAndRefusals) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", false);
  const std::string dp = dir->dentry_cache().dentries_path();
  for (uint32_t bad : {0u, 8u}) {
    auto d = File("bad", "E-bad", static_cast<DirEntryType>(bad));
    EXPECT_EQ(dir->CreateDentry(*d, "/d/bad", false), OrvuErr::InternalError) << bad;
  }
  EXPECT_FALSE(Exists(dp + "/bad"));

  auto f = File("f", "E-f");
  ASSERT_EQ(dir->CreateDentry(*f, "/d/f", false), OrvuErr::OK);
  Dentry sub(DirEntryType::kDirectory, "sub", "E-sub", 7);
  ASSERT_EQ(dir->CreateDentry(sub, "/d/sub", false), OrvuErr::OK);
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{1, 1}));
  EXPECT_TRUE(Exists(dp + "/f"));
  // An inlined file is reachable twice, by its name and by its entry-id file, so both paths must
  // exist after a create.
  EXPECT_TRUE(Exists(PersistFS::CalcDentryEidPath(dp, "E-f")));

  // A different entry id under the same name, which shows that the name alone decides the refusal.
  auto again = File("f", "E-f2");
  EXPECT_EQ(dir->CreateDentry(*again, "/d/f", false), OrvuErr::AlreadyExist);
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{1, 1}));

  // Files and subdirectories count together against the threshold: 1 + 1 = 2 already reaches it,
  // so the next create is refused.
  app_.threshold = 2;
  auto over = File("g", "E-g");
  EXPECT_EQ(dir->CreateDentry(*over, "/d/g", false), OrvuErr::NoSpaceLeft);
  EXPECT_FALSE(Exists(dp + "/g"));
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{1, 1}));
}

// UnlinkSubFile removes what its flags ask for, and the file counter follows the name, not the
// entry-id file. The dentry is read once and reused, so the last call acts on a name that is
// already gone and must answer DontExist.
TEST_F(DirInodeDentriesTest, UnlinkFlagsAndCounters) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", false);
  const std::string dp = dir->dentry_cache().dentries_path();
  auto f = File("f", "E-f");
  ASSERT_EQ(dir->CreateDentry(*f, "/d/f", false), OrvuErr::OK);
  auto [err, dentry] = dir->GetDentry("f");
  ASSERT_EQ(err, OrvuErr::OK);

  // The entry-id file alone: no counter changes.
  ASSERT_EQ(dir->UnlinkSubFile(dentry, Dentry::kUnlinkEidFile, "/d/f"), OrvuErr::OK);
  EXPECT_FALSE(Exists(PersistFS::CalcDentryEidPath(dp, "E-f")));
  EXPECT_TRUE(Exists(dp + "/f"));
  EXPECT_EQ(Counts(*dir).second, 1u);

  // The name at a counter already 0 leaves it at 0.
  SetCounts(*dir, 0, 0);
  ASSERT_EQ(dir->UnlinkSubFile(dentry, Dentry::kUnlinkName, "/d/f"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/f"));
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(dir->UnlinkSubFile(dentry, Dentry::kUnlinkName, "/d/f"), OrvuErr::DontExist);
}

// The name of a file whose name alone went comes back on its entry-id file; a link that fails
// keeps that file, which holds the inode.
TEST_F(DirInodeDentriesTest, RelinkKeepsTheEntryIdFileWhenItFails) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", false);
  const std::string dp = dir->dentry_cache().dentries_path();
  const std::string eidFile = PersistFS::CalcDentryEidPath(dp, "E-f");
  auto f = File("f", "E-f");
  ASSERT_EQ(dir->CreateDentry(*f, "/d/f", false), OrvuErr::OK);
  auto [err, dentry] = dir->GetDentry("f");
  ASSERT_EQ(err, OrvuErr::OK);
  ASSERT_EQ(dir->UnlinkSubFile(dentry, Dentry::kUnlinkName, "/d/f"), OrvuErr::OK);
  {
    // The callback returns the errno to inject, or 0 to let the call through. Here each link call
    // fails with EIO, which the store answers as IoError; the fault ends with the block, so the
    // same relink succeeds afterwards.
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kLink ? EIO : 0; });
    EXPECT_EQ(dir->RelinkSubFile(*dentry, "/d/f"), OrvuErr::IoError);
  }
  EXPECT_TRUE(Exists(eidFile));
  EXPECT_FALSE(Exists(dp + "/f"));
  EXPECT_EQ(Counts(*dir).second, 0u);
  ASSERT_EQ(dir->RelinkSubFile(*dentry, "/d/f"), OrvuErr::OK);
  // Two links: the entry-id file and the restored name are the same file on disk. The counter
  // rises from 0 to 1 only with this successful relink.
  EXPECT_EQ(Nlink(eidFile), 2u);
  EXPECT_EQ(Counts(*dir).second, 1u);
  EXPECT_EQ(dir->RelinkSubFile(*dentry, "/d/f"), OrvuErr::AlreadyExist);
  EXPECT_EQ(Counts(*dir).second, 1u);
}

// Removing a file in use must drop its names but keep its inode, which moves from the dentry to an
// inode file of its own. The second half repeats the removal with a failing unlink.
TEST_F(DirInodeDentriesTest, BusyUnlinkOfAMirroredDirectory) {
  std::shared_ptr<DirInode> dir = NewDir("D-m", true);
  const std::string dp = dir->dentry_cache().dentries_path();
  auto f = File("f", "E-f");
  f->set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  ASSERT_EQ(dir->CreateDentry(*f, "/m/f", false), OrvuErr::OK);
  const std::string inodeFile = PersistFS::CalcInodePath("D-m", true);
  std::vector<storetest::Report> created = TakeReports();
  EXPECT_NE(std::find(created.begin(), created.end(), storetest::Report{inodeFile, 0, false}), created.end());

  auto [err, dentry] = dir->GetDentry("f");
  ASSERT_EQ(err, OrvuErr::OK);
  // The parent directories of the file's own inode path have to exist before the unlink, because
  // that is where the inlined inode is written.
  MakeParents(PersistFS::CalcInodePath("E-f", true));
  ASSERT_EQ(dir->UnlinkBusyFile(dentry, Dentry::kUnlinkEidFile | Dentry::kUnlinkName, "/m/f"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/f"));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath("E-f", true)));
  EXPECT_EQ(Counts(*dir).second, 0u);
  std::vector<storetest::Report> removed = TakeReports();
  ASSERT_FALSE(removed.empty());
  // The directory's inode file must be the last report, after those of the removed file.
  EXPECT_EQ(removed.back(), (storetest::Report{inodeFile, 0, false}));

  // A failed removal is logged, counted nowhere and still reported.
  auto g = File("g", "E-g");
  g->set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  ASSERT_EQ(dir->CreateDentry(*g, "/m/g", false), OrvuErr::OK);
  TakeReports();
  auto [gerr, gd] = dir->GetDentry("g");
  ASSERT_EQ(gerr, OrvuErr::OK);
  {
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
      return call == storesys::Call::kUnlink ? EIO : 0;
    });
    EXPECT_EQ(dir->UnlinkBusyFile(gd, Dentry::kUnlinkName, "/m/g"), OrvuErr::IoError);
  }
  // rfind with position 0 matches only at the start, so this asks that the line be logged at error
  // level.
  EXPECT_EQ(LogLine("Failed to unlink file=g dent=E-g dir=D-m err=IoError").rfind("[ERR]", 0), 0u) << log_.Read();
  // The first file went and took its count with it; the second is still counted because its
  // removal failed.
  EXPECT_EQ(Counts(*dir).second, 1u);
  std::vector<storetest::Report> failed = TakeReports();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), (storetest::Report{inodeFile, 0, false}));
}

// Each change of a mirrored directory reports the directory's inode file; a rename also the
// moved entry's id file and both names.
TEST_F(DirInodeDentriesTest, LinkRenameAndRemovalsOfAMirroredDirectory) {
  std::shared_ptr<DirInode> dir = NewDir("D-m", true);
  const std::string dp = dir->dentry_cache().dentries_path();
  const storetest::Report inodeFile{PersistFS::CalcInodePath("D-m", true), 0, false};
  // Drains the reports and walks them once with a moving iterator. Other reports may stand in
  // between: wanted A, B is found in A, X, B but not in B, A.
  auto reported = [&](const std::vector<storetest::Report>& want) {
    // want must appear in this order among what was reported since the last call.
    std::vector<storetest::Report> got = TakeReports();
    auto it = got.begin();
    for (const storetest::Report& w : want) {
      it = std::find(it, got.end(), w);
      if (it == got.end()) return ::testing::AssertionFailure() << "missing " << w << " in " << ::testing::PrintToString(got);
      ++it;
    }
    return ::testing::AssertionSuccess();
  };
  auto f = File("f", "E-f");
  f->set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  ASSERT_EQ(dir->CreateDentry(*f, "/m/f", false), OrvuErr::OK);
  EXPECT_TRUE(reported({inodeFile}));

  ASSERT_EQ(dir->LinkFiles("f", "g", "/m/g"), OrvuErr::OK);
  EXPECT_EQ(Nlink(dp + "/f"), 3u);  // name, second name, entry-id file
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{0, 2}));
  EXPECT_TRUE(reported({{dp + "/g", 1, false}, inodeFile}));
  EXPECT_EQ(dir->LinkFiles("nope", "h", "/m/h"), OrvuErr::DontExist);
  EXPECT_EQ(Counts(*dir).second, 2u);
  TakeReports();

  // A rename to a free name swaps one name for another, so the file counter stays at 2.
  ASSERT_EQ(dir->RenameDentry("g", "h", false, false, "/m/h"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/g"));
  EXPECT_TRUE(Exists(dp + "/h"));
  EXPECT_EQ(Counts(*dir).second, 2u);
  EXPECT_TRUE(reported({{PersistFS::CalcDentryEidPath(dp, "E-f"), 0, false},
                        {dp + "/h", 1, false},
                        {dp + "/g", 1, true},
                        inodeFile}));
  EXPECT_EQ(dir->RenameDentry("gone", "x", false, false, "/m/x"), OrvuErr::DontExist);
  EXPECT_TRUE(TakeReports().empty());

  // Over an existing name: one entry less; at 0 the counter stays and the condition is logged.
  auto x = File("x", "E-x");
  x->set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  ASSERT_EQ(dir->CreateDentry(*x, "/m/x", false), OrvuErr::OK);
  // The directory holds three names here, f, h and x; h replaces x, which leaves f and x and a
  // counter of 2.
  ASSERT_EQ(dir->RenameDentry("h", "x", true, false, "/m/x"), OrvuErr::OK);
  EXPECT_EQ(Counts(*dir).second, 2u);
  SetCounts(*dir, 0, 0);
  ASSERT_EQ(dir->LinkFiles("f", "y", "/m/y"), OrvuErr::OK);
  // The link has just raised the counter, so it is set to 0 once more to make the next rename meet
  // an empty counter while three names exist on disk.
  SetCounts(*dir, 0, 0);
  // No such line may exist before the rename, so the single one found afterwards belongs to it.
  EXPECT_EQ(log_.Count("Unexpected condition D-m"), 0u);
  ASSERT_EQ(dir->RenameDentry("y", "x", true, false, "/m/x"), OrvuErr::OK);
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(log_.Count("Unexpected condition D-m"), 1u) << log_.Read();
  // Puts the counters back in line with the disk, which holds f and x, before the checks that
  // follow count from them.
  SetCounts(*dir, 0, 2);

  // A subdirectory's name: its descriptor comes back; other types are not subdirectories.
  Dentry sub(DirEntryType::kDirectory, "sub", "E-sub", 7);
  ASSERT_EQ(dir->CreateDentry(sub, "/m/sub", false), OrvuErr::OK);
  TakeReports();
  // The name exists but belongs to a regular file, and the answer is the same DontExist as for a
  // name that is absent.
  EXPECT_EQ(dir->UnlinkSubDir("f", "/m/f").first, OrvuErr::DontExist);
  EXPECT_EQ(dir->UnlinkSubDir("none", "/m/none").first, OrvuErr::DontExist);
  auto [uerr, ei] = dir->UnlinkSubDir("sub", "/m/sub");
  ASSERT_EQ(uerr, OrvuErr::OK);
  EXPECT_EQ(ei.entry_id, "E-sub");
  EXPECT_EQ(ei.parent_entry_id, "D-m");
  EXPECT_EQ(ei.entry_type, DirEntryType::kDirectory);
  EXPECT_FALSE(Exists(dp + "/sub"));
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{0, 2}));
  EXPECT_TRUE(reported({inodeFile}));

  // DeleteDentry records the inode file as changed, never as removed.
  auto [derr, xd] = dir->GetDentry("x");
  ASSERT_EQ(derr, OrvuErr::OK);
  ASSERT_EQ(dir->DeleteDentry(*xd), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/x"));
  EXPECT_EQ(Counts(*dir).second, 1u);
  std::vector<storetest::Report> del = TakeReports();
  EXPECT_NE(std::find(del.begin(), del.end(), inodeFile), del.end()) << ::testing::PrintToString(del);
  EXPECT_EQ(std::count_if(del.begin(), del.end(), [&](const auto& r) { return r.path == inodeFile.path && r.removed; }), 0);
  // The name and entry id are those of a real file, so only the invalid type can cause the
  // refusal, and the file must survive it.
  Dentry invalid(DirEntryType::kInvalid, "f", "E-f", 7);
  EXPECT_EQ(dir->DeleteDentry(invalid), OrvuErr::InternalError);
  EXPECT_TRUE(Exists(dp + "/f"));
}

// Two removals of one subdirectory name race: one removes it, the other finds it gone, and the
// counter goes down once.
TEST_F(DirInodeDentriesTest, RacingRemovalsOfOneSubdirectory) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", false);
  for (int round = 0; round < 20; ++round) {
    const std::string name = "sub" + std::to_string(round);
    Dentry sub(DirEntryType::kDirectory, name, "E-" + name, 7);
    ASSERT_EQ(dir->CreateDentry(sub, "/d/" + name, false), OrvuErr::OK);
    // Starts well above zero because the counter does not go below 0: from 1, a double decrement
    // would end at 0 just like a single one, while from 5 it shows as 3 instead of 4.
    SetCounts(*dir, 5, 0);
    OrvuErr results[2];
    // Each thread writes its own slot, and the slots are read only after both joins, so the
    // results need no lock.
    std::thread a([&] { results[0] = dir->UnlinkSubDir(name, "/d/" + name).first; });
    std::thread b([&] { results[1] = dir->UnlinkSubDir(name, "/d/" + name).first; });
    a.join();
    b.join();
    EXPECT_EQ((results[0] == OrvuErr::OK) + (results[1] == OrvuErr::OK), 1) << round;
    EXPECT_EQ(Counts(*dir).first, 4u) << round;
  }
}

// At the threshold nothing is linked, renamed or created: NoSpaceLeft (14) before any write.
TEST_F(DirInodeDentriesTest, ThresholdRefusesEveryNewName) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", false);
  const std::string dp = dir->dentry_cache().dentries_path();
  auto f = File("f", "E-f");
  ASSERT_EQ(dir->CreateDentry(*f, "/d/f", false), OrvuErr::OK);
  app_.threshold = 10;
  SetCounts(*dir, 3, 7);
  // Taken after the counters were set in memory, so the later comparison shows that none of the
  // three refusals wrote the inode to disk.
  const std::string record = Record(PersistFS::CalcInodePath("D-1", false));
  auto g = File("g", "E-g");
  EXPECT_EQ(static_cast<int>(dir->CreateDentry(*g, "/d/g", false)), 14);
  EXPECT_EQ(dir->LinkFiles("f", "h", "/d/h"), OrvuErr::NoSpaceLeft);
  // This rename would not add to the number of names, yet it is refused at the threshold as well.
  EXPECT_EQ(dir->RenameDentry("f", "i", false, false, "/d/i"), OrvuErr::NoSpaceLeft);
  // Only the entry-id directory and the first file remain; none of the refused names left a trace.
  EXPECT_EQ(List(dp), (std::vector<std::string>{"#fSiDs#", "f"}));
  EXPECT_EQ(Record(PersistFS::CalcInodePath("D-1", false)), record);
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{3, 7}));
}

// The level is the entry count in whole per cent of the limit. With a limit of 10000000 one per
// cent is 100000 entries: 7999999 gives 79 and logs nothing, 8000000 gives 80 and logs, 8000001 is
// still 80 and stays silent, 8100000 gives 81 and logs again. The logged path is the parent of the
// one passed in, with repeated slashes folded, so it is empty for an entry directly under the
// root.
TEST_F(DirInodeDentriesTest, LargeDirectoryLevels) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", false);
  app_.threshold = 10000000;
  struct Step {
    uint32_t entries;
    const char* path;
    bool logged;
    const char* text;
  } steps[] = {
      {7999999, "/a/b/c", false, ""},
      {8000000, "//a//b///c/", true, "large_dir_stats path=/a/b op=create filecount=8000000 limit=10000000"},
      {8000000, "/a/b/c", false, ""},  // the same level within 10 s
      {8000001, "/a/b/c", false, ""},
      {8100000, "/c", true, "large_dir_stats path= op=create filecount=8100000 limit=10000000"},
  };
  for (const Step& s : steps) {
    // Counted before each step, so a step is judged by the lines it adds and not by those of
    // earlier steps.
    const size_t before = log_.Count("large_dir_stats");
    SetCounts(*dir, 0, s.entries);
    {
      // The update runs under the directory's exclusive lock, which is taken only after SetCounts
      // has released it.
      std::unique_lock lock(dir->lock());
      dir->UpdateLastLargeDirLevel(s.path, "create");
    }
    EXPECT_EQ(log_.Count("large_dir_stats"), before + (s.logged ? 1 : 0)) << s.entries;
    if (s.logged) {
      EXPECT_NE(LogLine(s.text), "") << log_.Read();
    }
  }
  EXPECT_EQ(dir->last_large_dir_level(), 81);

  // The same level again once 10 seconds have passed.
  static int64_t shift = 0;
  // Eleven seconds is just past the ten-second pause. The variable is static, so the clock lambda
  // can use it without a capture; only the realtime clock is moved.
  shift = 11;
  Time::SetClockSource([](clockid_t id, struct timespec* ts) {
    clock_gettime(id, ts);
    if (id == CLOCK_REALTIME) ts->tv_sec += shift;
  });
  const size_t before = log_.Count("large_dir_stats");
  {
    SetCounts(*dir, 0, 8100000);
    std::unique_lock lock(dir->lock());
    dir->UpdateLastLargeDirLevel("/a/b/c", "delete");
  }
  Time::SetClockSource(nullptr);
  EXPECT_EQ(log_.Count("large_dir_stats"), before + 1);
  EXPECT_NE(LogLine("large_dir_stats path=/a/b op=delete filecount=8100000"), "");

  // Below 100 entries of limit a per cent is no count at all: nothing, and no division.
  for (uint32_t limit : {0u, 99u}) {
    app_.threshold = limit;
    SetCounts(*dir, 0, 0);
    std::unique_lock lock(dir->lock());
    dir->UpdateLastLargeDirLevel("/a/b", "delete");
  }
  // Three lines in all: at 80, at 81, and at 81 again after the clock moved. The two tiny limits
  // added none.
  EXPECT_EQ(log_.Count("large_dir_stats"), 3u);
}

}  // namespace

// The save of a mirrored directory's inode reports its file; the change that saved it adds no
// second report of the same file (each one costs the operation log an entry, and during a resync
// a database write). A change whose save failed still reports it.
TEST_F(DirInodeDentriesTest, EachChangeOfAMirroredDirectoryReportsItsInodeFileOnce) {
  std::shared_ptr<DirInode> dir = NewDir("D-m", true);
  const storetest::Report inodeFile{PersistFS::CalcInodePath("D-m", true), 0, false};
  // Draining on each call makes the count cover one step alone. Only reports equal in all fields
  // count, so one that marks the file as removed would not.
  auto inodeReports = [&] {
    std::vector<storetest::Report> got = TakeReports();
    return std::count(got.begin(), got.end(), inodeFile);
  };
  auto mirroredFile = [&](const std::string& name, const std::string& eid) {
    auto f = File(name, eid);
    f->set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
    return f;
  };
  struct Step {
    const char* what;
    std::function<OrvuErr()> run;
  };
  // The steps capture these dentries by reference, so they are declared before the list and
  // outlive it.
  auto f = mirroredFile("f", "E-f");
  Dentry sub(DirEntryType::kDirectory, "sub", "E-sub", 7);
  // The order matters: the link needs the file made first, the delete needs the linked name, and
  // the last step needs the subdirectory made before it. For that reason a failing step ends the
  // test.
  const std::vector<Step> steps = {
      {"create", [&] { return dir->CreateDentry(*f, "/m/f", false); }},
      {"link", [&] { return dir->LinkFiles("f", "g", "/m/g"); }},
      {"delete", [&] {
         auto [err, g] = dir->GetDentry("g");
         return err != OrvuErr::OK ? err : dir->DeleteDentry(*g);
       }},
      {"create subdir", [&] { return dir->CreateDentry(sub, "/m/sub", false); }},
      {"unlink subdir", [&] { return dir->UnlinkSubDir("sub", "/m/sub").first; }},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.run(), OrvuErr::OK) << step.what;
    EXPECT_EQ(inodeReports(), 1) << step.what;
  }

  // The inode's save fails: the create is undone, and the file is reported all the same.
  auto h = mirroredFile("h", "E-h");
  {
    // Fails only the attribute write on the directory's own inode file. The new file's writes go
    // through, so the create gets as far as saving the directory and then has something to undo.
    storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
      return call == storesys::Call::kSetxattr && path == inodeFile.path ? EIO : 0;
    });
    EXPECT_EQ(dir->CreateDentry(*h, "/m/h", false), OrvuErr::IoError);
  }
  EXPECT_FALSE(Exists(dir->dentry_cache().dentries_path() + "/h"));
  EXPECT_EQ(inodeReports(), 1);
}
