#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"

using storetest::StoreTest;

namespace {

class DirInodeDentriesTest : public StoreTest {
 protected:
  std::shared_ptr<DirInode> NewDir(const std::string& id, bool mirrored) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    auto d = std::make_shared<DirInode>(id, 040755, 1000, 100, 7, 0, 0, *p, mirrored, false, false, 0);
    MakeParents(PersistFS::CalcDirDentriesPath(id, mirrored));
    MakeParents(PersistFS::CalcInodePath(id, mirrored));
    EXPECT_EQ(d->CreateOnDisk(), OrvuErr::OK);
    TakeReports();
    return d;
  }
  static std::unique_ptr<Dentry> File(const std::string& name, const std::string& eid,
                                      DirEntryType type = DirEntryType::kRegularFile) {
    auto d = std::make_unique<Dentry>(type, name, eid, 7);
    d->set_feature_flags(DiskDentry::kFlagInlined);
    d->mutable_inode() = DiskFileInode(eid);
    d->mutable_inode().stat.mode = 0100644;
    d->mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    return d;
  }
  std::pair<uint32_t, uint32_t> Counts(DirInode& dir) {
    std::shared_lock lock(dir.lock());
    return {dir.disk_inode().nr_subdirs, dir.disk_inode().nr_subfiles};
  }
  void SetCounts(DirInode& dir, uint32_t subdirs, uint32_t subfiles) {
    std::unique_lock lock(dir.lock());
    dir.disk_inode().nr_subdirs = subdirs;
    dir.disk_inode().nr_subfiles = subfiles;
  }
};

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
  EXPECT_TRUE(Exists(PersistFS::CalcDentryEidPath(dp, "E-f")));

  auto again = File("f", "E-f2");
  EXPECT_EQ(dir->CreateDentry(*again, "/d/f", false), OrvuErr::AlreadyExist);
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{1, 1}));

  app_.threshold = 2;
  auto over = File("g", "E-g");
  EXPECT_EQ(dir->CreateDentry(*over, "/d/g", false), OrvuErr::NoSpaceLeft);
  EXPECT_FALSE(Exists(dp + "/g"));
  EXPECT_EQ(Counts(*dir), (std::pair<uint32_t, uint32_t>{1, 1}));
}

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
  MakeParents(PersistFS::CalcInodePath("E-f", true));
  ASSERT_EQ(dir->UnlinkBusyFile(dentry, Dentry::kUnlinkEidFile | Dentry::kUnlinkName, "/m/f"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/f"));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath("E-f", true)));
  EXPECT_EQ(Counts(*dir).second, 0u);
  std::vector<storetest::Report> removed = TakeReports();
  ASSERT_FALSE(removed.empty());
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
  EXPECT_EQ(LogLine("Failed to unlink file=g dent=E-g dir=D-m err=IoError").rfind("[ERR]", 0), 0u) << log_.Read();
  EXPECT_EQ(Counts(*dir).second, 1u);
  std::vector<storetest::Report> failed = TakeReports();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), (storetest::Report{inodeFile, 0, false}));
}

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
    const size_t before = log_.Count("large_dir_stats");
    SetCounts(*dir, 0, s.entries);
    {
      std::unique_lock lock(dir->lock());
      dir->UpdateLastLargeDirLevel(s.path, "create");
    }
    EXPECT_EQ(log_.Count("large_dir_stats"), before + (s.logged ? 1 : 0)) << s.entries;
    if (s.logged) {
      EXPECT_NE(LogLine(s.text), "") << log_.Read();
    }
  }
  EXPECT_EQ(dir->last_large_dir_level(), 81);

  // Below 100 entries of limit a per cent is no count at all: nothing, and no division.
  for (uint32_t limit : {0u, 99u}) {
    app_.threshold = limit;
    SetCounts(*dir, 0, 0);
    std::unique_lock lock(dir->lock());
    dir->UpdateLastLargeDirLevel("/a/b", "delete");
  }
  EXPECT_EQ(log_.Count("large_dir_stats"), 2u);
}

}  // namespace
