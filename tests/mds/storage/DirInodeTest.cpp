/*
 * Tests the life of a directory inode: creation, loading, changes, extended attributes and
 * removal. NewDir builds an object in memory and CreatedDir also puts it on disk; the tests then
 * call its methods and compare the object in memory, the record decoded straight from disk and the
 * operation reports. Mirrored directories produce such reports and plain ones do not, and
 * TakeReports empties the list, so it is called before a step whose reports are to be counted.
 * Fault hooks make a record write fail to show what is rolled back and what stays.
 */
#include "mds/storage/DirInode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/IoctlTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PosixACL.h"
#include "mds/storage/SettableFileAttribs.h"

using storetest::FaultSeam;
using storetest::Report;
using storetest::StoreTest;

namespace {

constexpr uint32_t kMiB = 1 << 20;
constexpr uint32_t kKind0 = 0;  // entry-id or inode file
constexpr uint32_t kKindDir = 2;

// Target ids count up from 101: four targets give {101, 102, 103, 104}, two give {101, 102}. The
// stripe pattern test relies on these numbers.
std::unique_ptr<StripePattern> Raid0(uint32_t targets = 4) {
  auto p = StripePattern::Create(StripePatternType::kRaid0, kMiB, 1, targets);
  for (uint32_t i = 0; i < targets; ++i) p->MutableStripeOsds().push_back(static_cast<uint16_t>(101 + i));
  return p;
}

class DirInodeTest : public StoreTest {
 protected:
  // A new directory (uid 1000) whose hash directories exist, not yet on disk.
  std::unique_ptr<DirInode> NewDir(const std::string& id, bool mirrored, uint64_t projectId = 0) {
    auto d = std::make_unique<DirInode>(id, 040755, 1000, 100, 3, 0, 0, *Raid0(), mirrored, false, false, projectId);
    d->SetParentInfo("root", 3);
    MakeParents(PersistFS::CalcDirDentriesPath(id, mirrored));
    MakeParents(PersistFS::CalcInodePath(id, mirrored));
    return d;
  }
  std::unique_ptr<DirInode> CreatedDir(const std::string& id, bool mirrored, uint64_t projectId = 0) {
    auto d = NewDir(id, mirrored, projectId);
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    // The test therefore goes on after a failed creation.
    EXPECT_EQ(d->CreateOnDisk(), OrvuErr::OK);
    // Drops the reports of the creation, so a test that starts from here sees those of its own
    // calls.
    TakeReports();
    return d;
  }
  // The record stored for the directory, decoded.
  static DiskDirInode Stored(const std::string& id, bool mirrored) {
    // Goes around DirInode and decodes the stored bytes, so a value that was changed in memory but
    // never saved is noticed.
    std::string rec = Record(PersistFS::CalcInodePath(id, mirrored));
    DiskDirInode d;
    EXPECT_EQ(d.DecodeToSelf(rec.data(), static_cast<unsigned>(rec.size()), "t", false), OrvuErr::OK);
    return d;
  }
  static std::string Attr(const std::string& path, const std::string& name) {
    char buf[256];
    ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  static Report InodeReport(const std::string& id) { return {PersistFS::CalcInodePath(id, true), kKind0, false}; }
  // Fails the record writes of a directory's inode file.
  static storesys::FaultHook InodeSaveFault(const std::string& id, bool mirrored) {
    // The path is captured by value because the hook runs after this function has returned. The
    // comparison is exact, so attribute writes to the dentries directory or to a child still
    // succeed.
    std::string path = PersistFS::CalcInodePath(id, mirrored);
    return [path](storesys::Call c, const std::string& p) {
      return c == storesys::Call::kSetxattr && p == path ? EIO : 0;
    };
  }
  static void Touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
};

TEST_F(DirInodeTest, CreateOnDiskMakesTheDirectoriesAndTheRecord) {
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "plain");
    const std::string id = mirrored ? "D-m" : "D-p";
    auto d = NewDir(id, mirrored);
    ASSERT_EQ(d->CreateOnDisk(), OrvuErr::OK);
    const std::string dentries = PersistFS::CalcDirDentriesPath(id, mirrored);
    EXPECT_EQ(Mode(dentries), 0755u);
    EXPECT_EQ(Mode(dentries + "/#fSiDs#"), 0755u);
    const std::string inode = PersistFS::CalcInodePath(id, mirrored);
    const std::string rec = Record(inode);
    // Guards the reads below: two single bytes and the two flag bytes at offset 2.
    ASSERT_GE(rec.size(), 4u);
    EXPECT_EQ(rec[0], 4);
    EXPECT_EQ(rec[1], 5);
    uint16_t flags = 0;
    // Copied because the flags lie in a byte string; a cast pointer could break alignment and
    // aliasing rules.
    std::memcpy(&flags, rec.data() + 2, 2);
    EXPECT_EQ(flags & 0x6a, 0x6a);
    // Bit 0x10 must follow the mirrored argument, while the bits in 0x6a are set in both rounds.
    EXPECT_EQ((flags & 0x10) != 0, mirrored);
    DiskDirInode stored = Stored(id, mirrored);
    EXPECT_EQ(stored.eid, id);
    EXPECT_EQ(stored.peid, "root");
    EXPECT_EQ(stored.stat.mode, 040755u);
    EXPECT_EQ(stored.owner_mds, 3u);
    if (mirrored) {
      // The order matters: both directories are reported before the inode file, and the entry-id
      // directory carries a trailing slash.
      EXPECT_EQ(TakeReports(), (std::vector<Report>{{dentries, kKindDir, false},
                                                    {dentries + "/#fSiDs#/", kKindDir, false},
                                                    {inode, kKind0, false}}));
    } else {
      EXPECT_TRUE(TakeReports().empty());
    }

    // Creating it again succeeds and keeps what is stored.
    auto again = std::make_unique<DirInode>(id, 040700, 0, 0, 9, 0, 0, *Raid0(2), mirrored, true, false, 0);
    EXPECT_EQ(again->CreateOnDisk(), OrvuErr::OK);
    EXPECT_EQ(Record(inode), rec);
  }
}

TEST_F(DirInodeTest, FailedInodeCreateTakesAwayOnlyTheDirectoriesItMade) {
  auto d = NewDir("D-f", true);
  const std::string inode = PersistFS::CalcInodePath("D-f", true);
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-f", true);
  // The inode file is made under its temporary name first.
  const std::string made = PersistFS::CalcInodeTempPath(inode);
  {
    // By this point the dentries directories have been made. When the inode file cannot be opened
    // they must go again, or a directory without an inode would remain.
    FaultSeam seam([&](storesys::Call c, const std::string& p) { return c == storesys::Call::kOpen && p == made ? EIO : 0; });
    EXPECT_EQ(d->CreateOnDisk(), OrvuErr::IoError);
  }
  EXPECT_FALSE(Exists(dentries));
  EXPECT_FALSE(Exists(inode));
  TakeReports();

  // Dentries directories that existed before (with an entry) stay when the inode cannot be made.
  MakeDentriesDir("D-f", true);
  Touch(dentries + "/name");
  Touch(dentries + "/#fSiDs#/E-9");
  {
    // Same failure, but now the directories were there beforehand and hold entries, so the cleanup
    // must leave them alone. ENOSPC also has to arrive as NoSpaceLeft.
    FaultSeam seam([&](storesys::Call c, const std::string& p) { return c == storesys::Call::kOpen && p == made ? ENOSPC : 0; });
    EXPECT_EQ(d->CreateOnDisk(), OrvuErr::NoSpaceLeft);
  }
  EXPECT_TRUE(Exists(dentries + "/name"));
  EXPECT_TRUE(Exists(dentries + "/#fSiDs#/E-9"));
}

TEST_F(DirInodeTest, CreateOnDiskStoresTheDefaultThenTheAccessAcl) {
  PosixACL acl;
  acl.entries() = {{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kGroupObj, 5, 0}, {ACLEntry::kOther, 5, 0}};
  std::vector<char> def, acc;
  acl.encodeXAttr(def);
  // The default ACL grants 7, 5, 5 and the access ACL 7, 5, 0. They differ so that swapped values
  // would be noticed.
  acl.entries()[2].perm = 0;
  acl.encodeXAttr(acc);

  auto d = NewDir("D-acl", true);
  ASSERT_EQ(d->CreateOnDisk(def, acc), OrvuErr::OK);
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-acl", true);
  // Attributes set by users are stored under a prefix, on the dentries directory and not on the
  // inode file.
  EXPECT_EQ(Attr(dentries, "user.zoXA.system.posix_acl_default"), std::string(def.begin(), def.end()));
  EXPECT_EQ(Attr(dentries, "user.zoXA.system.posix_acl_access"), std::string(acc.begin(), acc.end()));

  // The first failure ends it: a refused default ACL leaves no access ACL either.
  auto e = NewDir("D-acl2", false);
  const std::string dentries2 = PersistFS::CalcDirDentriesPath("D-acl2", false);
  {
    // The first attribute written to this directory is the default ACL, so that is the one
    // refused.
    FaultSeam seam([&](storesys::Call c, const std::string& p) {
      return c == storesys::Call::kSetxattr && p == dentries2 ? ENOSPC : 0;
    });
    EXPECT_EQ(e->CreateOnDisk(def, acc), OrvuErr::NoSpaceLeft);
  }
  EXPECT_EQ(Attr(dentries2, "user.zoXA.system.posix_acl_access"), "<none>");

  // Empty values store nothing.
  auto f = NewDir("D-acl3", false);
  ASSERT_EQ(f->CreateOnDisk({}, {}), OrvuErr::OK);
  EXPECT_TRUE(xattr::ListUserXattrs(PersistFS::CalcDirDentriesPath("D-acl3", false)).names.empty());
}

TEST_F(DirInodeTest, LoadingFollowsTheMirroredTreeAndRefusesRemovedDirectories) {
  CreatedDir("D-l", true);  // on disk in the mirrored tree only

  DirInode d("D-l", true);
  EXPECT_FALSE(d.is_loaded());
  // The first argument picks the mirrored tree. The false after it is noted in the log as
  // unexpected and does not stop the load.
  ASSERT_EQ(d.LoadFromDisk(true, false), OrvuErr::OK);
  EXPECT_NE(LogLine("Refuse ref dir=D-l with unexpected mirrored=false"), "");
  EXPECT_TRUE(d.is_loaded());
  EXPECT_TRUE(d.IsMirrored());
  EXPECT_EQ(d.dentry_cache().dentries_path(), PersistFS::CalcDirDentriesPath("D-l", true));
  EXPECT_EQ(d.disk_inode().peid, "root");
  EXPECT_NE(LogLine("Loaded dir from disk eid=D-l mirrored=true"), "");

  DirInode plain("D-l", true);
  // Built as mirrored, but loaded from the plain tree: the object switches to that tree and stays
  // there although the load fails.
  EXPECT_EQ(plain.LoadFromDisk(false, false), OrvuErr::DontExist) << "the plain tree has no such directory";
  EXPECT_FALSE(plain.IsMirrored());
  EXPECT_EQ(plain.dentry_cache().dentries_path(), PersistFS::CalcDirDentriesPath("D-l", false));
  EXPECT_FALSE(plain.is_loaded());

  // The files are still on disk. The mark alone makes all three ways of loading fail.
  d.set_is_removed(true);
  EXPECT_EQ(d.LoadFromDisk(), OrvuErr::DontExist);
  EXPECT_EQ(d.LoadFromDisk(true, true), OrvuErr::DontExist);
  EXPECT_EQ(d.LoadFromDiskUnlocked(), OrvuErr::DontExist);
}

TEST_F(DirInodeTest, UnloadedAndDamagedDirectoriesWriteNothing) {
  CreatedDir("D-u", false);
  const std::string inode = PersistFS::CalcInodePath("D-u", false);
  const std::string good = Record(inode);

  DirInode unloaded("D-u", false);
  int writes = 0;
  {
    FaultSeam seam([&](storesys::Call c, const std::string&) {
      if (c == storesys::Call::kSetxattr) ++writes;
      return 0;
    });
    // An object that was never loaded holds no real values; saving it would replace a good record
    // with an empty one. The hook counts the writes to show that none was tried.
    EXPECT_EQ(unloaded.SaveUpdatedUnlocked(), OrvuErr::InternalError);
    OrvuErr err = OrvuErr::OK;
    EXPECT_FALSE(unloaded.SetAttr(0, nullptr, err));
    EXPECT_EQ(err, OrvuErr::InternalError);
  }
  EXPECT_EQ(writes, 0);
  EXPECT_NE(LogLine("Dir=D-u not loaded"), "");
  EXPECT_EQ(Record(inode), good);

  struct Case {
    const char* what;
    std::string record;
  };
  // One record keeps only its first half; the other has a different second byte and is otherwise
  // whole. Both must fail to load.
  const Case cases[] = {{"cut short", good.substr(0, good.size() / 2)},
                        {"unknown format", std::string(1, '\x04') + '\x09' + good.substr(2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lsetxattr(inode.c_str(), "user.orvu", c.record.data(), c.record.size(), 0), 0);
    DirInode d("D-u", false);
    EXPECT_NE(d.LoadFromDisk(), OrvuErr::OK);
    EXPECT_FALSE(d.is_loaded());
    // A failed load leaves the object as it was before: its own id, no pattern and not loaded,
    // with nothing half decoded.
    EXPECT_EQ(d.disk_inode().eid, "D-u");
    EXPECT_FALSE(d.disk_inode().pattern);
  }

  // A record naming another directory would send every save to that directory's file.
  CreatedDir("D-x", false);
  const std::string x_rec = Record(PersistFS::CalcInodePath("D-x", false));
  ASSERT_EQ(lsetxattr(inode.c_str(), "user.orvu", x_rec.data(), x_rec.size(), 0), 0);
  DirInode d("D-u", false);
  EXPECT_EQ(d.LoadFromDisk(), OrvuErr::InternalError);
  EXPECT_FALSE(d.is_loaded());
  EXPECT_NE(LogLine("failed=eid size="), "");
  EXPECT_NE(LogLine("(holds eid=D-x)"), "");
}

TEST_F(DirInodeTest, RacingLoadsReadTheRecordOnce) {
  CreatedDir("D-r", true);
  const std::string inode = PersistFS::CalcInodePath("D-r", true);
  // Atomic because the hook can run in any of the eight threads.
  std::atomic<int> reads{0};
  FaultSeam seam([&](storesys::Call c, const std::string& p) {
    if (c == storesys::Call::kGetxattr && p == inode) reads.fetch_add(1);
    return 0;
  });
  DirInode d("D-r", true);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (d.LoadFromDisk(true, true) == OrvuErr::OK) ok.fetch_add(1);
    });
  }
  // All threads are joined before the counters are read. Eight successes with one read mean the
  // other threads found the directory loaded.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(DirInodeTest, StatDerivesSizeAndLinkCount) {
  auto d = NewDir("D-s", false);
  StatData st;
  uint32_t parent_mds = 0;
  std::string peid;
  d->Stat(st, &parent_mds, &peid);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.nlink, 2u);
  EXPECT_EQ(st.mode, 040755u);
  EXPECT_EQ(st.uid, 1000u);
  EXPECT_EQ(parent_mds, 3u);
  EXPECT_EQ(peid, "root");
  EXPECT_EQ(st.btime, st.mtime);
  EXPECT_EQ(st.ctime, st.atime);
  // Size is the sum of both counters, 3 + 4 = 7. The link count is 2 plus the subdirectories, 2 +
  // 3 = 5; files do not add to it. An empty directory gives 0 and 2.
  d->disk_inode().nr_subdirs = 3;
  d->disk_inode().nr_subfiles = 4;
  // Both parent outputs may be null when the caller does not need them.
  d->Stat(st, nullptr, nullptr);
  EXPECT_EQ(st.size, 7);
  EXPECT_EQ(st.nlink, 5u);
}

TEST_F(DirInodeTest, SetAttrChangesTheMaskedFieldsAndCtimeAndRestoresOnFailure) {
  auto d = CreatedDir("D-a", true);
  // A reference to the live values, so each later check sees what SetAttr did, whereas before is a
  // copy.
  StatData& st = d->disk_inode().stat;
  // Times far in the past make a renewed ctime certain to be greater.
  st.ctime = st.mtime = st.atime = {100, 1};
  const StatData before = st;

  // Preset to an error, so the check for OK proves that a successful call writes the code.
  OrvuErr err = OrvuErr::InternalError;
  ASSERT_TRUE(d->SetAttr(0, nullptr, err));
  EXPECT_EQ(err, OrvuErr::OK);
  EXPECT_GT(st.ctime, before.ctime);
  StatData expect = before;
  expect.ctime = st.ctime;
  EXPECT_EQ(st, expect) << "mask 0 changes ctime alone";
  EXPECT_EQ(Stored("D-a", true).stat.ctime, st.ctime) << "and saves";
  // Two reports for one call: the first for saving the record, the second for the attribute
  // change.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{InodeReport("D-a"), InodeReport("D-a")}));

  SettableFileAttribs a;
  a.mode = 040700;
  a.uid = 5;
  a.gid = 6;
  a.mtime = {200, 2};
  a.atime = {300, 3};
  const int all = SettableFileAttribs::kMode | SettableFileAttribs::kUid | SettableFileAttribs::kGid |
                  SettableFileAttribs::kMtime | SettableFileAttribs::kAtime;
  {
    FaultSeam seam(InodeSaveFault("D-a", true));
    const StatTime old_ctime = st.ctime;
    EXPECT_FALSE(d->SetAttr(all, &a, err));
    EXPECT_EQ(err, OrvuErr::IoError);
    // Not strictly greater, since two changes may fall on the same clock reading. The ctime is the
    // one field that is not put back.
    EXPECT_GE(st.ctime, old_ctime);
    expect.ctime = st.ctime;
    EXPECT_EQ(st, expect) << "all but ctime restored";
  }
  EXPECT_EQ(TakeReports(), (std::vector<Report>{InodeReport("D-a")})) << "a failed change is logged too";

  // All five values are filled in but the mask names two, so mode, gid and atime must stay as they
  // were.
  ASSERT_TRUE(d->SetAttr(SettableFileAttribs::kUid | SettableFileAttribs::kMtime, &a, err));
  EXPECT_EQ(st.uid, 5u);
  EXPECT_EQ(st.mtime, a.mtime);
  EXPECT_EQ(st.mode, before.mode);
  EXPECT_EQ(st.atime, before.atime);
  const StatData saved = Stored("D-a", true).stat;
  EXPECT_EQ(saved.uid, 5u);
  EXPECT_EQ(saved.mtime, a.mtime);
  EXPECT_EQ(saved.ctime, st.ctime);
  EXPECT_EQ(saved.mode, before.mode);
}

TEST_F(DirInodeTest, OwnerParentTimesAndS3Ids) {
  auto d = CreatedDir("D-o", true);
  // Owner: loaded and saved; a failed save keeps the old owner.
  EXPECT_TRUE(d->SetOwnerMds(8));
  EXPECT_EQ(d->GetOwnerMds(), 8u);
  EXPECT_EQ(Stored("D-o", true).owner_mds, 8u);
  {
    FaultSeam seam(InodeSaveFault("D-o", true));
    EXPECT_FALSE(d->SetOwnerMds(9));
    // The owner is put back after a failed save, unlike the parent below, which keeps its new
    // value in memory.
    EXPECT_EQ(d->GetOwnerMds(), 8u);
    // Parent: kept in memory although the save failed.
    EntryInfo parent(3, "P-2", "D-o", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    EXPECT_EQ(d->SetParentMdsAndUpdateTime(&parent, 4), OrvuErr::IoError);
    std::string peid;
    uint32_t mds = 0;
    d->GetParentInfo(&peid, &mds);
    EXPECT_EQ(peid, "P-2");
    EXPECT_EQ(mds, 4u);
  }
  TakeReports();
  EntryInfo parent(3, "P-3", "D-o", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  EXPECT_EQ(d->SetParentMdsAndUpdateTime(&parent, 5), OrvuErr::OK);
  EXPECT_EQ(Stored("D-o", true).peid, "P-3");
  EXPECT_EQ(TakeReports().size(), 3u) << "the save, the attribute change and the parent change";

  MirroredTimestamps t;
  // Eight different numbers, so exchanged fields would show. The ctime is taken as given here and
  // not renewed.
  t.btime = {1, 2};
  t.ctime = {3, 4};
  t.mtime = {5, 6};
  t.atime = {7, 8};
  EXPECT_EQ(d->SetTimestamps(t), OrvuErr::OK);
  DiskDirInode s = Stored("D-o", true);
  EXPECT_EQ(s.stat.btime, (StatTime{1, 2}));
  EXPECT_EQ(s.stat.ctime, (StatTime{3, 4}));
  EXPECT_EQ(s.stat.mtime, (StatTime{5, 6}));
  EXPECT_EQ(s.stat.atime, (StatTime{7, 8}));

  // S3 ids: every call sets s3seek; clear drops both ids; a failure puts all back.
  EXPECT_FALSE(d->IsSupportS3Seek());
  // Zero means "leave this id alone": the call with 7 and 0 and the one with 0 and 9 together
  // store 7 and 9. Two zeros still switch the seek flag on.
  EXPECT_EQ(d->SetS3Info(0, 0, false), OrvuErr::OK);
  EXPECT_TRUE(d->IsSupportS3Seek());
  EXPECT_EQ(d->SetS3Info(7, 0, false), OrvuErr::OK);
  EXPECT_EQ(d->SetS3Info(0, 9, false), OrvuErr::OK);
  EXPECT_EQ(Stored("D-o", true).tiering_id, 7u);
  EXPECT_EQ(Stored("D-o", true).s3link_id, 9u);
  // Clearing while also passing ids is logged as unexpected, and both ids are dropped all the
  // same.
  EXPECT_EQ(d->SetS3Info(7, 9, true), OrvuErr::OK);
  EXPECT_NE(LogLine("Unexpected condition D-o"), "");
  EXPECT_EQ(Stored("D-o", true).tiering_id, 0u);
  EXPECT_EQ(Stored("D-o", true).s3link_id, 0u);
  // Switched off in memory so that the failing call has a flag to restore. The cast is there
  // because the complement widens to int.
  d->disk_inode().feature_flags &= static_cast<uint16_t>(~DiskDirInode::kFlagS3Seek);
  {
    FaultSeam seam(InodeSaveFault("D-o", true));
    EXPECT_EQ(d->SetS3Info(4, 0, false), OrvuErr::IoError);
  }
  EXPECT_EQ(d->disk_inode().tiering_id, 0u);
  EXPECT_FALSE(d->IsSupportS3Seek());
}

TEST_F(DirInodeTest, SetStripePatternByWho) {
  auto d = CreatedDir("D-sp", false);
  // Differs from the directory's pattern in type, chunk size, pool, target count and targets, so
  // each field shows whether it was taken over.
  auto wanted = StripePattern::Create(StripePatternType::kMirror, 4 * kMiB, 2, 8);
  wanted->MutableStripeOsds() = {7, 8};

  struct Case {
    const char* what;
    uint32_t uid;
    bool fail_save;
    OrvuErr result;
    StripePatternType type;
    uint32_t chunk, count;
    uint16_t pool;
    std::vector<uint16_t> osds;
  };
  // The cases run in order on one directory, each from the state the one before left. The owner,
  // uid 1000, may change chunk size and target count; type, pool and targets stay. Root replaces
  // the whole pattern. Anyone else is refused.
  const Case cases[] = {
      {"other user", 1001, false, OrvuErr::PermissionDenied, StripePatternType::kRaid0, kMiB, 4, 1, {101, 102, 103, 104}},
      {"owner, failed save", 1000, true, OrvuErr::IoError, StripePatternType::kRaid0, kMiB, 4, 1, {101, 102, 103, 104}},
      {"owner", 1000, false, OrvuErr::OK, StripePatternType::kRaid0, 4 * kMiB, 8, 1, {101, 102, 103, 104}},
      {"root", 0, false, OrvuErr::OK, StripePatternType::kMirror, 4 * kMiB, 8, 2, {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Record(PersistFS::CalcInodePath("D-sp", false));
    {
      // An empty hook injects no fault, which lets one line serve both kinds of case.
      FaultSeam seam(c.fail_save ? InodeSaveFault("D-sp", false) : storesys::FaultHook{});
      EXPECT_EQ(d->SetStripePattern(*wanted, c.uid), c.result);
    }
    auto p = d->GetStripePatternClone();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type(), c.type);
    EXPECT_EQ(p->chunk_size(), c.chunk);
    EXPECT_EQ(p->default_nr_osds(), c.count);
    EXPECT_EQ(p->pool_id(), c.pool);
    EXPECT_EQ(p->ImmutableStripeOsds(), c.osds);
    if (c.result != OrvuErr::OK) {
      EXPECT_EQ(Record(PersistFS::CalcInodePath("D-sp", false)), before) << "nothing saved";
    } else {
      EXPECT_TRUE(Stored("D-sp", false).pattern->IsStripeEntryEquals(*p));
    }
  }
}

TEST_F(DirInodeTest, SetProjectIDMovesTheDirectoryCounter) {
  // Reads the stored counter of one project. A missing value, or one that is not 4 bytes long,
  // counts as 0. The value is signed because a move can take it below zero.
  auto counter = [&](uint64_t id) {
    std::vector<uint64_t> ids{id};
    std::vector<std::string> keys, values;
    EXPECT_EQ(kv_->GetPartialProjectQuota(&ids, &keys, &values), OrvuErr::OK);
    if (values.empty() || values[0].size() != 4) return 0;
    int32_t v = 0;
    std::memcpy(&v, values[0].data(), 4);
    return static_cast<int>(v);
  };
  auto d = CreatedDir("D-q", true, 5);
  // A directory in project 5 goes through these in order. The same id does nothing and logs
  // nothing. A change needs the current id as the expected one, or force. Replacing 5 by 9 takes
  // one from 5 and adds one to 9, giving -1 and 1; forcing it back returns both to 0.
  struct Case {
    const char* what;
    uint64_t id, expected;
    bool force;
    OrvuErr result;
    uint64_t stored;
    int c5, c9;
    size_t logged;  // op-log records: the save's and the change's
  };
  // The counters start at 0: the test follows the moves alone.
  const Case cases[] = {
      {"same id", 5, 0, false, OrvuErr::OK, 5, 0, 0, 0},
      {"other expected", 9, 7, false, OrvuErr::NotEmpty, 5, 0, 0, 0},
      {"no expected, no force", 9, 0, false, OrvuErr::NotEmpty, 5, 0, 0, 0},
      {"replace 5 by 9", 9, 5, false, OrvuErr::OK, 9, -1, 1, 2},
      {"forced back to 5", 5, 0, true, OrvuErr::OK, 5, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TakeReports();
    EXPECT_EQ(d->SetProjectID(c.id, c.expected, c.force), c.result);
    EXPECT_EQ(d->disk_inode().project_id, c.stored);
    EXPECT_EQ(Stored("D-q", true).project_id, c.stored);
    EXPECT_EQ(counter(5), c.c5);
    EXPECT_EQ(counter(9), c.c9);
    EXPECT_EQ(TakeReports().size(), c.logged);
  }
  EXPECT_NE(LogLine("Exist different project id new=9 curr=5 delete=7"), "");
  // A search that may match at position 0 alone: it checks that the line starts with the warning
  // tag.
  EXPECT_EQ(LogLine("Exist different project id new=9 curr=5 delete=0").rfind("[WARN]", 0), 0u);

  // A failed save keeps the id and the counters.
  {
    FaultSeam seam(InodeSaveFault("D-q", true));
    EXPECT_EQ(d->SetProjectID(11, 5, false), OrvuErr::IoError);
  }
  // The save comes before the counters, so when it fails neither project's count has moved.
  EXPECT_EQ(d->disk_inode().project_id, 5u);
  EXPECT_EQ(counter(11), 0);
  EXPECT_EQ(counter(5), 0);
}

TEST_F(DirInodeTest, SetCaseFold) {
  auto d = CreatedDir("D-c", false);
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-c", false);
  // No file exists on disk; the counter alone makes the directory count as not empty.
  d->disk_inode().nr_subfiles = 1;
  const uint16_t flags = d->disk_inode().feature_flags;
  OrvuErr err = OrvuErr::OK;
  EXPECT_FALSE(d->SetCaseFold(true, err));
  EXPECT_EQ(err, OrvuErr::NotEmpty);
  EXPECT_EQ(static_cast<int>(err), 13);
  EXPECT_EQ(d->disk_inode().feature_flags, flags);
  EXPECT_TRUE(Exists(dentries + "/#fSiDs#"));
  EXPECT_NE(LogLine("Failed to set casefold dir=D-c subdirs=0 subfiles=1"), "");
  d->disk_inode().nr_subfiles = 0;

  // Whether case-folding works depends on the file system, so a scratch directory is tried first.
  // The answer decides which of the two outcomes below is checked.
  mkdir("cfprobe", 0755);
  bool supported = false;
  {
    IoctlTk tk("cfprobe");
    supported = tk.SetDirCasefold(true);
  }
  rmdir("cfprobe");
  if (!supported) {
    EXPECT_FALSE(d->SetCaseFold(true, err));
    EXPECT_NE(err, OrvuErr::OK);
    EXPECT_EQ(d->disk_inode().feature_flags, flags);
    // A refusal by the file system must leave the entry-id directory in place; without it the
    // directory could not take files any more.
    EXPECT_TRUE(Exists(dentries + "/#fSiDs#"));
    GTEST_SKIP() << "the test directory's file system has no case-folding; only the refusals were checked";
  }
  ASSERT_TRUE(d->SetCaseFold(true, err));
  EXPECT_NE(Stored("D-c", false).feature_flags & DiskDirInode::kFlagCasefold, 0);
}

TEST_F(DirInodeTest, ReachDirThreshold) {
  auto d = NewDir("D-t", false);
  struct Case {
    bool full;
    uint32_t threshold, entries;
    bool reached;
  };
  // A threshold of 0 means no limit, and the limit counts as reached when the entries equal it: 9
  // of 10 is below, 10 of 10 is not. A full server counts as reached whatever the other two
  // numbers are.
  const Case cases[] = {
      {false, 0, 100000000, false}, {false, 10, 9, false}, {false, 10, 10, true},
      {false, 10, 11, true},        {true, 0, 0, true},     {true, 10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "full=" << c.full << " threshold=" << c.threshold << " entries=" << c.entries);
    app_.full = c.full;
    app_.threshold = c.threshold;
    d->disk_inode().nr_subdirs = c.entries / 2;
    // The rest after halving, so odd numbers add up again: 11 becomes 5 subdirectories and 6
    // files.
    d->disk_inode().nr_subfiles = c.entries - c.entries / 2;
    EXPECT_EQ(d->ReachDirThreshold(false), c.reached);
    // True tells the method that the caller already holds the lock. Passing false here would make
    // this thread lock it a second time.
    std::unique_lock lock(d->lock());
    EXPECT_EQ(d->ReachDirThreshold(true), c.reached);
  }
  EXPECT_NE(LogLine("MDS is full space_ratio=0.91 inode_ratio=0.92"), "");
  EXPECT_NE(LogLine("Reached dir threshold entries=10 threshold=10"), "");
}

TEST_F(DirInodeTest, ExtendedAttributesOfTheDirectoryAndOfAChild) {
  auto d = CreatedDir("D-x", true);
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-x", true);
  // A child file whose inode is inlined in its dentry.
  Dentry child(DirEntryType::kRegularFile, "f", "E-1", 3);
  child.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  child.mutable_inode() = DiskFileInode("E-1");
  child.mutable_inode().pattern = std::shared_ptr<StripePattern>(Raid0().release());
  child.mutable_inode().feature_flags |= DiskFileInode::kFlagMirrored;
  // An old ctime, so the renewal by SetXattr can be seen.
  child.mutable_inode().stat.ctime = {100, 0};
  ASSERT_EQ(child.CreateSelf(dentries, false), OrvuErr::OK);
  EntryInfo ei(3, "D-x", "E-1", "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored);
  const std::string eid_path = PersistFS::CalcDentryEidPath(dentries, "E-1");
  TakeReports();

  // The child's attribute: its entry-id file, its ctime renewed.
  const std::vector<char> v{'v', '1'};
  // With an entry the call works on that child; with a null pointer, as further down, it works on
  // the directory itself.
  ASSERT_EQ(d->SetXattr(&ei, "user.k", v, 0, true), OrvuErr::OK);
  EXPECT_EQ(Attr(eid_path, "user.zoXA.user.k"), "v1");
  EXPECT_EQ(Attr(dentries, "user.zoXA.user.k"), "<none>");
  EXPECT_EQ(app_.ctime_renewals, 1);
  Dentry back;
  ASSERT_EQ(back.LoadFromDentryEid(dentries, "E-1", nullptr, nullptr), OrvuErr::OK);
  EXPECT_GT(back.inode().stat.ctime, (StatTime{100, 0}));
  std::vector<Report> reports = TakeReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Report{eid_path, kKind0, false}));
  EXPECT_EQ(d->GetXattr(&ei, "user.k", 16).value, v);
  EXPECT_EQ(d->ListXattr(&ei).names, (std::vector<std::string>{"user.k"}));

  // The directory's own: its dentries directory, ctime and mtime renewed.
  d->disk_inode().stat.ctime = d->disk_inode().stat.mtime = {100, 0};
  ASSERT_EQ(d->SetXattr(nullptr, "user.d", v, 0, true), OrvuErr::OK);
  EXPECT_EQ(Attr(dentries, "user.zoXA.user.d"), "v1");
  EXPECT_GT(Stored("D-x", true).stat.mtime, (StatTime{100, 0}));
  // The renewed times are saved to the inode file first, and the attribute's own report on the
  // dentries directory comes last.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{InodeReport("D-x"), {dentries, kKindDir, false}}));

  // Without a time update nothing but the attribute changes; failures are logged as well.
  ASSERT_EQ(d->SetXattr(nullptr, "user.d", v, 0, false), OrvuErr::OK);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dentries, kKindDir, false}}));
  // The attribute exists, so the create flag makes this fail. Although a time update was asked
  // for, no inode save is reported below, because times are renewed only after a successful
  // change.
  EXPECT_EQ(d->SetXattr(nullptr, "user.d", v, XATTR_CREATE, true), OrvuErr::AlreadyExist);
  EXPECT_EQ(d->RemoveXattr(&ei, "user.none"), OrvuErr::NoDataAvailable);
  EXPECT_EQ(app_.ctime_renewals, 1);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dentries, kKindDir, false}, {eid_path, kKind0, false}}));

  ASSERT_EQ(d->RemoveXattr(&ei, "user.k"), OrvuErr::OK);
  EXPECT_EQ(app_.ctime_renewals, 2);
  EXPECT_EQ(Attr(eid_path, "user.zoXA.user.k"), "<none>");
  ASSERT_EQ(d->RemoveXattr(nullptr, "user.d"), OrvuErr::OK);
  EXPECT_TRUE(d->ListXattr(nullptr).names.empty());

  // Ids reach no path unchecked.
  for (const char* bad : {"", "..", "a/b"}) {
    EntryInfo b(3, "D-x", bad, "f", DirEntryType::kRegularFile, 0);
    EXPECT_EQ(d->SetXattr(&b, "user.k", v, 0, true), OrvuErr::InvalidArgument) << bad;
    EXPECT_EQ(d->GetXattr(&b, "user.k", 16).err, OrvuErr::InvalidArgument) << bad;
  }
  TakeReports();
  DirInode bad_dir("../D-x", true);
  EXPECT_EQ(bad_dir.ListXattr(nullptr).err, OrvuErr::InvalidArgument);
  EXPECT_EQ(bad_dir.RemoveXattr(nullptr, "user.d"), OrvuErr::InvalidArgument);
  // A refused id leaves no report, unlike the failed calls above, since there is no valid path to
  // report.
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(DirInodeTest, UnlinkSelfRemovesDirectoriesThenTheInodeFile) {
  auto d = CreatedDir("D-rm", true);
  {
    // The mark is set under the inode's lock, and the lock is released before the removal starts.
    std::unique_lock lock(d->lock());
    d->set_is_removed(true);
  }
  EXPECT_EQ(d->UnlinkSelf("D-rm", true), OrvuErr::OK);
  EXPECT_FALSE(Exists(PersistFS::CalcDirDentriesPath("D-rm", true)));
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("D-rm", true)));
  // The object outlives its files. The mark, and now the missing record too, keep it from being
  // loaded again.
  EXPECT_EQ(d->LoadFromDisk(), OrvuErr::DontExist);

  // Not marked: noted, and done all the same.
  auto e = CreatedDir("D-rm2", false);
  EXPECT_EQ(e->UnlinkSelf("D-rm2", false), OrvuErr::OK);
  EXPECT_NE(LogLine("Unexpected condition D-rm2"), "");
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("D-rm2", false)));
}

}  // namespace
