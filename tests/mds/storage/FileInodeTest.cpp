/*
 * Checks how a file inode is built from its stored record and saved back to the right place.
 * CreateFromEi starts at the dentry or the separate inode file, depending on the entry info, and
 * can fall back to the other, while a rof load reads one place only. The constructor derives a
 * report per target from size, stripe pattern and block list, and SaveToDisk turns the reports
 * back into a file size. Several tests use distinct sizes or a uid as markers to show which stored
 * copy was read.
 */
#include "mds/storage/FileInode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/Dentry.h"

using storetest::Report;
using storetest::StoreTest;

namespace {

constexpr int64_t kMiB = 1 << 20;

// Zero targets is allowed and gives an empty list, which one test needs. IDs count up from 101 in
// stripe order.
std::shared_ptr<StripePattern> Raid0(size_t targets, uint32_t chunk = kMiB) {
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, chunk, 1, targets);
  for (size_t i = 0; i < targets; ++i) p->MutableStripeOsds().push_back(static_cast<uint16_t>(101 + i));
  return p;
}

DiskFileInode FileRecord(const std::string& eid, int64_t size, bool mirrored) {
  DiskFileInode in(eid);
  in.pattern = Raid0(4);
  in.stat.mode = 0100644;
  in.stat.size = size;
  in.stat.nlink = 1;
  // mtime and atime differ in both fields, so a mix-up between them shows in the chunk reports.
  in.stat.mtime = {1000, 5};
  in.stat.atime = {1001, 6};
  if (mirrored) in.feature_flags |= DiskFileInode::kFlagMirrored;
  return in;
}

class FileInodeTest : public StoreTest {
 protected:
  // A file dentry below "parent" whose inode is inlined (or, with inlined false, a dentry that
  // carries no inode).
  EntryInfo MakeFile(const std::string& eid, int64_t size, bool mirrored, bool inlined = true) {
    std::string dp = MakeDentriesDir("parent", mirrored);
    Dentry d(DirEntryType::kRegularFile, "f-" + eid, eid, 3);
    d.set_feature_flags((inlined ? DiskDentry::kFlagInlined : 0) | (mirrored ? DiskDentry::kFlagMirrored : 0));
    // The record is filled in even with inlined false; the cleared flag is what keeps it out of
    // the stored dentry.
    d.mutable_inode() = FileRecord(eid, size, mirrored);
    EXPECT_EQ(d.CreateSelf(dp, false), OrvuErr::OK);
    TakeReports();
    return EntryInfo(3, "parent", eid, "f-" + eid, DirEntryType::kRegularFile,
                     (inlined ? EntryInfo::kFlagInlined : 0) | (mirrored ? EntryInfo::kFlagMirrored : 0));
  }
  // The record lives in an extended attribute, so an empty file is enough to hold it. ASSERT needs
  // a void return type here, and a failure ends only this helper, not the calling test.
  static void Touch(const std::string& path) {
    MakeParents(path);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
  static int64_t DentrySize(const EntryInfo& ei) {
    Dentry d;
    std::string dp = PersistFS::CalcDirDentriesPath(ei.parent_entry_id, ei.IsMirrored());
    // -1 stands for a failed load, since 0 is the size of a valid empty file.
    if (d.LoadFromDentryEid(dp, ei.entry_id, nullptr, nullptr) != OrvuErr::OK) return -1;
    return d.inode().stat.size;
  }
};

TEST_F(FileInodeTest, ChunkReportsFromTheRecord) {
  struct Case {
    const char* what;
    int64_t size;
    uint32_t flags;
    // Used for sparse files, whose block counts do not follow from the size: 4 MiB over four
    // targets would otherwise give 2048 blocks apiece.
    std::vector<uint64_t> target_blocks;
    // Chunks of 1 MiB go round four targets. 10 MiB is ten chunks: two rounds give 2 MiB apiece,
    // then chunks 8 and 9 land on targets 0 and 1, hence 3, 3, 2, 2. At 9.5 MiB chunk 9 is half
    // full, so target 1 has 2.5 MiB.
    std::vector<int64_t> sizes;
    // In units of 512 bytes: 3 MiB is 6144 and 2.5 MiB is 5120.
    std::vector<uint64_t> blocks;
    // True where the block list is shorter than the target list: {7} for four targets gives 7, 0,
    // 0, 0 and a logged line.
    bool bug_line;
  };
  const Case cases[] = {
      {"10 MiB", 10 * kMiB, 0, {}, {3 * kMiB, 3 * kMiB, 2 * kMiB, 2 * kMiB}, {6144, 6144, 4096, 4096}, false},
      {"9.5 MiB", 19 * kMiB / 2, 0, {}, {3 * kMiB, 5 * kMiB / 2, 2 * kMiB, 2 * kMiB}, {6144, 5120, 4096, 4096}, false},
      {"empty", 0, 0, {}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"sparse", 4 * kMiB, StatData::kFlagSparse, {7, 8, 9, 10}, {kMiB, kMiB, kMiB, kMiB}, {7, 8, 9, 10}, false},
      {"short sparse list", 4 * kMiB, StatData::kFlagSparse, {7}, {kMiB, kMiB, kMiB, kMiB}, {7, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to exist before the inode does, because the constructor writes the line looked for
    // below.
    LogCapture log(kLogDbg);
    DiskFileInode rec = FileRecord("E-1", c.size, false);
    rec.stat.flags = c.flags;
    rec.stat.target_blocks = c.target_blocks;
    FileInode inode("E-1", &rec, DirEntryType::kRegularFile, DiskDentry::kFlagInlined);
    ASSERT_EQ(inode.chunk_infos().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const ChunkFileInfo& info = inode.chunk_infos()[i];
      EXPECT_EQ(info.size, c.sizes[i]) << i;
      EXPECT_EQ(info.blocks, c.blocks[i]) << i;
      EXPECT_EQ(info.version, 0u);
      EXPECT_EQ(info.chunk_size, kMiB);
      EXPECT_EQ(info.chunk_size_log2, 20u);
      // Rounded down: 2.5 MiB counts as 2 whole chunks, leaving out the half-filled one.
      EXPECT_EQ(info.whole_chunks, static_cast<uint64_t>(c.sizes[i]) >> 20);
      EXPECT_EQ(info.mtime, (StatTime{1000, 5}));
      EXPECT_EQ(info.atime, (StatTime{1001, 6}));
    }
    std::string text = log.Read();
    EXPECT_EQ(text.find("Bug: osd number larger than stripes") != std::string::npos, c.bug_line);
    if (c.bug_line) {
      EXPECT_NE(text.find("num_blocks"), std::string::npos);
      EXPECT_TRUE(text.find("Backtrace:") != std::string::npos ||
                  text.find("Note: No symbols for backtrace available") != std::string::npos);
    }
  }
  // No targets: no reports and nothing divided by zero.
  DiskFileInode rec = FileRecord("E-2", 10 * kMiB, false);
  rec.pattern = Raid0(0);
  FileInode none("E-2", &rec, DirEntryType::kRegularFile, 0);
  EXPECT_TRUE(none.chunk_infos().empty());
}

TEST_F(FileInodeTest, InlinedInodeLoadsAndSavesThroughItsDentry) {
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "plain");
    std::string eid = mirrored ? "E-m" : "E-p";
    EntryInfo ei = MakeFile(eid, 10 * kMiB, mirrored);
    auto [err, raw] = FileInode::CreateFromEi(&ei, false, false);
    ASSERT_EQ(err, OrvuErr::OK);
    std::unique_ptr<FileInode> inode(raw);
    ASSERT_NE(inode, nullptr);
    EXPECT_TRUE(inode->is_inlined());
    EXPECT_EQ(inode->entry_flags() & FileInode::kEntryFlagInlined, FileInode::kEntryFlagInlined);
    EXPECT_EQ(inode->disk_inode().orig_peid, "parent") << "a dentry without the parent id gets the entry's";
    ASSERT_EQ(inode->chunk_infos().size(), 4u);

    // A grown chunk report reaches the dentry record at the next save.
    inode->chunk_infos()[2].size = 3 * kMiB;
    inode->chunk_infos()[2].version = 1;
    inode->chunk_infos()[2].whole_chunks = 3;
    ASSERT_EQ(inode->SaveToDisk(&ei, false), OrvuErr::OK);
    EXPECT_EQ(DentrySize(ei), 11 * kMiB);
    std::string eid_path = PersistFS::CalcDentryEidPath(PersistFS::CalcDirDentriesPath("parent", mirrored), eid);
    // Saving a plain file makes no report. For a mirrored one the report gives the dentry's ID
    // path, not its name.
    if (mirrored) {
      EXPECT_EQ(TakeReports(), (std::vector<Report>{{eid_path, 0, false}}));
    } else {
      EXPECT_TRUE(TakeReports().empty());
    }
    EXPECT_FALSE(Exists(PersistFS::CalcInodePath(eid, mirrored)));
  }
}

TEST_F(FileInodeTest, SeparateAndRofRecords) {
  EntryInfo ei = MakeFile("E-1", kMiB, true);
  auto [err, raw] = FileInode::CreateFromEi(&ei, false, false);
  ASSERT_EQ(err, OrvuErr::OK);
  std::unique_ptr<FileInode> inode(raw);

  // Moved out of its dentry: the inode file, which carries the parent id from now on.
  std::string inode_path = PersistFS::CalcInodePath("E-1", true);
  Touch(inode_path);
  inode->SetIsInlined(false);
  EXPECT_NE(inode->disk_inode().feature_flags & DiskFileInode::kFlagOrigPeid, 0u);
  EXPECT_EQ(inode->entry_flags() & FileInode::kEntryFlagInlined, 0u);
  // The entry info was made with the inlined flag; the inode's own state decides where the save
  // goes.
  ASSERT_EQ(inode->SaveToDisk(&ei, false), OrvuErr::OK);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{inode_path, 0, false}}));
  inode->SetIsInlined(true);
  EXPECT_NE(inode->disk_inode().feature_flags & DiskFileInode::kFlagOrigPeid, 0u) << "the bit stays";
  inode->SetIsInlined(false);

  EntryInfo separate = ei;
  separate.flags &= ~EntryInfo::kFlagInlined;
  auto [lerr, lraw] = FileInode::CreateFromEi(&separate, true, false);
  ASSERT_EQ(lerr, OrvuErr::OK);
  std::unique_ptr<FileInode> loaded(lraw);
  EXPECT_FALSE(loaded->is_inlined());
  EXPECT_EQ(loaded->disk_inode().orig_peid, "parent");
  EXPECT_EQ(loaded->chunk_infos().size(), 4u);

  // An inlined inode that is rof goes to the rof file, not into its dentry.
  std::string rof_path = PersistFS::CalcRofInodePath("E-1");
  Touch(rof_path);
  inode->SetIsInlined(true);
  inode->set_is_rof(true);
  // A marker that the dentry's copy does not have: reading 77 back shows that the record came from
  // the rof file.
  inode->disk_inode().stat.uid = 77;
  inode->chunk_infos().clear();  // keep the stored size as it is
  inode->InitChunkInfos();
  ASSERT_EQ(inode->SaveToDisk(&ei, false), OrvuErr::OK);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{rof_path, 0, false}}));
  EXPECT_EQ(DentrySize(ei), kMiB);
  auto [rerr, rraw] = FileInode::CreateFromEi(&ei, false, true);
  ASSERT_EQ(rerr, OrvuErr::OK);
  std::unique_ptr<FileInode> rof(rraw);
  EXPECT_TRUE(rof->is_rof());
  EXPECT_EQ(rof->disk_inode().stat.uid, 77u);

  // fromRof reads the rof area only.
  ASSERT_EQ(unlink(rof_path.c_str()), 0);
  // The dentry and the inode file still exist, so DontExist shows that a rof load has no fallback.
  auto [gone, graw] = FileInode::CreateFromEi(&ei, false, true);
  EXPECT_EQ(gone, OrvuErr::DontExist);
  EXPECT_EQ(graw, nullptr);
}

TEST_F(FileInodeTest, LoadingFallsBackToTheOtherPlace) {
  // The dentry says inlined but carries no inode; the separate record holds it.
  EntryInfo ei = MakeFile("E-1", kMiB, false, false);
  ei.flags |= EntryInfo::kFlagInlined;
  {
    DiskFileInode rec = FileRecord("E-1", 2 * kMiB, false);
    FileInode sep("E-1", &rec, DirEntryType::kRegularFile, 0);
    sep.SetIsInlined(false);
    Touch(PersistFS::CalcInodePath("E-1", false));
    ASSERT_EQ(sep.SaveToDisk(&ei, false), OrvuErr::OK);
  }
  auto [err, raw] = FileInode::CreateFromEi(&ei, false, false);
  std::unique_ptr<FileInode> inode(raw);
  ASSERT_EQ(err, OrvuErr::OK);
  ASSERT_NE(inode, nullptr);
  EXPECT_EQ(inode->disk_inode().stat.size, 2 * kMiB);
  // is_inlined follows the place where the record was found, not the inlined flag set in the entry
  // info above.
  EXPECT_FALSE(inode->is_inlined());

  // With the second argument true the inode file is not tried. The result is OK with a null
  // pointer, so a caller has to test the pointer as well as the error.
  auto [nerr, nraw] = FileInode::CreateFromEi(&ei, true, false);
  EXPECT_EQ(nerr, OrvuErr::OK) << "the dentry's own outcome";
  EXPECT_EQ(nraw, nullptr);

  // Not inlined and the inode file is missing: the dentry is read.
  EntryInfo in2 = MakeFile("E-2", 3 * kMiB, false);
  in2.flags &= ~EntryInfo::kFlagInlined;
  auto [err2, raw2] = FileInode::CreateFromEi(&in2, false, false);
  std::unique_ptr<FileInode> second(raw2);
  ASSERT_EQ(err2, OrvuErr::OK);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->disk_inode().stat.size, 3 * kMiB);
  EXPECT_TRUE(second->is_inlined());

  // Neither place: the dentry's error.
  EntryInfo none(3, "parent", "E-3", "f-E-3", DirEntryType::kRegularFile, 0);
  auto [err3, raw3] = FileInode::CreateFromEi(&none, false, false);
  EXPECT_EQ(err3, OrvuErr::DontExist);
  EXPECT_EQ(raw3, nullptr);
}

TEST_F(FileInodeTest, DamagedRecordsAndBadIds) {
  const std::string garbage = "\x03\x0a\xff\xff junk";
  for (bool rof : {true, false}) {
    SCOPED_TRACE(rof ? "rof" : "inode file");
    std::string path = rof ? PersistFS::CalcRofInodePath("E-1") : PersistFS::CalcInodePath("E-1", false);
    Touch(path);
    ASSERT_EQ(lsetxattr(path.c_str(), PersistFS::kRecordXattr, garbage.data(), garbage.size(), 0), 0);
  }
  // With the directory in place, the dentry itself is what the fallback fails to find.
  MakeDentriesDir("parent", false);
  EntryInfo ei(3, "parent", "E-1", "f", DirEntryType::kRegularFile, 0);
  auto [rerr, rraw] = FileInode::CreateFromEi(&ei, false, true);
  // A rof load tells damage from absence: InternalError here, DontExist when the file is gone.
  EXPECT_EQ(rerr, OrvuErr::InternalError);
  EXPECT_EQ(rraw, nullptr);
  // The separate record does not decode, so the dentry is tried: there is none.
  auto [err, raw] = FileInode::CreateFromEi(&ei, false, false);
  EXPECT_EQ(err, OrvuErr::DontExist);
  EXPECT_EQ(raw, nullptr);

  int calls = 0;
  // Installed after the setup, so the system calls that created the files above are not counted.
  storetest::FaultSeam seam([&](storesys::Call, const std::string&) {
    ++calls;
    return 0;
  });
  // As a path part, ".." would lead out of the parent's own directory. Loading and saving both
  // refuse it, and SaveToDisk does so although the inode's own ID is fine.
  EntryInfo bad(3, "..", "E-1", "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  auto [berr, braw] = FileInode::CreateFromEi(&bad, true, false);
  EXPECT_EQ(berr, OrvuErr::InvalidArgument);
  EXPECT_EQ(braw, nullptr);
  DiskFileInode rec = FileRecord("E-1", 0, false);
  FileInode inode("E-1", &rec, DirEntryType::kRegularFile, DiskDentry::kFlagInlined);
  EXPECT_EQ(inode.SaveToDisk(&bad, false), OrvuErr::InvalidArgument);
  EXPECT_EQ(calls, 0) << "refused before any system call";
}

}  // namespace
