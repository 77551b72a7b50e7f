/*
 * Exercises how a file inode takes in attributes from outside and which of them reach its inode
 * file: size and time reports per target, attribute and project id changes, pattern updates and
 * extended attributes. The fixture saves one file striped over four targets; the tests then change
 * that object and compare its members with the reports recorded for its path. Injected setxattr
 * errors show what is rolled back and what stays. TakeReports empties the list, so its place in a
 * test decides which saves are counted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"

using storetest::Report;
using storetest::StoreTest;

namespace {

constexpr int64_t kMiB = 1 << 20;

// A file whose inode lives in its own inode file, four targets of 1 MiB chunks.
class FileInodeAttrTest : public StoreTest {
 protected:
  // The inode file has to exist before SaveToDisk, since saving sets an extended attribute on it
  // and setxattr creates no file. That save leaves a report of its own, which is taken away at the
  // end so that tests start from an empty list.
  void SetUp() override {
    StoreTest::SetUp();
    DiskFileInode rec("E-1");
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, kMiB, 1, 4);
    p->MutableStripeOsds().assign({101, 102, 103, 104});
    rec.pattern = p;
    rec.stat.mode = 0100644;
    rec.stat.size = 4 * kMiB;
    rec.stat.mtime = {100, 0};
    rec.stat.atime = {100, 0};
    rec.stat.ctime = {100, 0};
    rec.feature_flags |= DiskFileInode::kFlagMirrored;
    inode_ = std::make_unique<FileInode>("E-1", &rec, DirEntryType::kRegularFile, 0);
    inode_->SetIsInlined(false);
    path_ = PersistFS::CalcInodePath("E-1", true);
    MakeParents(path_);
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ei_ = EntryInfo(3, "parent", "E-1", "f", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    ASSERT_EQ(inode_->SaveToDisk(&ei_, false), OrvuErr::OK);
    TakeReports();
  }
  std::vector<DynamicFileAttribs> Reports(uint64_t ver) {
    std::vector<DynamicFileAttribs> r(4);
    for (auto& a : r) {
      a.ver = ver;
      a.size = kMiB;
      a.blocks = 2048;
      a.mtime_s = 200;
      a.atime_s = 300;
    }
    return r;
  }
  // The counter is the second value returned, a raw 4-byte signed integer in host byte order. One
  // that is missing or has another length gives "none", which keeps it apart from a stored 0.
  std::string ProjectCounter(uint64_t id) {
    std::vector<uint64_t> ids{id};
    std::vector<std::string> keys, values;
    EXPECT_EQ(kv_->GetPartialProjectQuota(&ids, &keys, &values), OrvuErr::OK);
    if (values.size() < 2 || values[1].size() != 4) return "none";
    int32_t v = 0;
    std::memcpy(&v, values[1].data(), 4);
    return std::to_string(v);
  }
  std::unique_ptr<FileInode> inode_;
  std::string path_;
  EntryInfo ei_;
};

TEST_F(FileInodeAttrTest, ChunkReportMerge) {
  std::vector<DynamicFileAttribs> three(3);
  EXPECT_FALSE(inode_->SetDynAttribs(three, false));
  EXPECT_NE(LogLine("Chunk cnt mismatched eid=E-1 old=4 new=3"), "");
  EXPECT_TRUE(inode_->last_update_failed());

  struct Case {
    const char* what;
    uint64_t chunk_ver;  // of target 0 before the merge
    uint64_t ver;
    bool failed, in_use;
    bool result, merged;
  };
  // A report is merged if its version is newer than the chunk's, unless it failed without being in
  // use. The return value is a separate matter: a failed or in-use target makes it false even when
  // its data was taken, while an old version is ignored without counting as a failure.
  const Case cases[] = {
      {"newer", 1, 2, false, false, true, true},
      {"older ignored", 7, 5, false, false, true, false},
      {"version 0", 0, 0, false, false, true, false},
      {"failed ignored", 1, 2, true, false, false, false},
      {"failed and in use merged", 1, 2, true, true, false, true},
      {"in use merged", 1, 2, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each row, so that a merge does not leak its 1.5 MiB or its time 200 into the
    // next one. Version 1 makes the reports for targets 1 to 3 equal and thus without effect.
    inode_->chunk_infos().clear();
    inode_->InitChunkInfos();
    for (auto& ci : inode_->chunk_infos()) ci.version = 1;
    inode_->chunk_infos()[0].version = c.chunk_ver;
    auto reports = Reports(1);  // the other targets: equal versions, no change
    reports[0].ver = c.ver;
    reports[0].size = 3 * kMiB / 2;
    reports[0].failed = c.failed;
    reports[0].local_flag = c.in_use;
    EXPECT_EQ(inode_->SetDynAttribs(reports, false), c.result);
    EXPECT_EQ(inode_->last_update_failed(), !c.result);
    const ChunkFileInfo& ci = inode_->chunk_infos()[0];
    EXPECT_EQ(ci.size, c.merged ? 3 * kMiB / 2 : kMiB);
    // Whole chunks are rounded down, so 1.5 MiB and 1 MiB both give 1.
    EXPECT_EQ(ci.whole_chunks, 1u);
    EXPECT_EQ(ci.mtime.sec, c.merged ? 200 : 100);
    EXPECT_EQ(inode_->chunk_infos()[1].size, kMiB);
  }

  // Atime only: the rest is kept. A zero atime is not taken.
  inode_->chunk_infos().clear();
  inode_->InitChunkInfos();
  auto reports = Reports(3);
  // A field with all bits set counts as not reported: mtime and size stay as they were, atime
  // moves to 300, and the version still advances to 3.
  reports[0].mtime_s = reports[0].mtime_ns = reports[0].size = -1;
  reports[0].blocks = ~uint64_t{0};
  reports[1].atime_s = 0;
  EXPECT_TRUE(inode_->SetDynAttribs(reports, false));
  EXPECT_EQ(inode_->chunk_infos()[0].atime.sec, 300);
  EXPECT_EQ(inode_->chunk_infos()[0].mtime.sec, 100);
  EXPECT_EQ(inode_->chunk_infos()[0].size, kMiB);
  EXPECT_EQ(inode_->chunk_infos()[0].version, 3u);
  EXPECT_EQ(inode_->chunk_infos()[1].atime.sec, 100);
  EXPECT_EQ(inode_->chunk_infos()[1].mtime.sec, 200);
  EXPECT_NE(LogLine("Received zero time chunk=E-1.1"), "");
}

TEST_F(FileInodeAttrTest, StatFreshness) {
  // While a writer has the file open, GetStat answers AttrOutdated but still fills in the known
  // size, and logs nothing. After the close the same status needs another cause, here a failed
  // report, and that one is logged.
  ASSERT_TRUE(inode_->MarkOpen(2));
  auto [err, st] = inode_->GetStat(false);
  EXPECT_EQ(err, OrvuErr::AttrOutdated);
  EXPECT_EQ(st.size, 4 * kMiB);
  EXPECT_EQ(LogLine("File may be outdated"), "") << "a writer explains it";
  ASSERT_EQ(inode_->MarkClose(&ei_, 2), OrvuErr::OK);
  EXPECT_EQ(inode_->GetStat(false).first, OrvuErr::OK);
  auto reports = Reports(1);
  reports[2].failed = true;
  EXPECT_FALSE(inode_->SetDynAttribs(reports, false));
  EXPECT_EQ(inode_->GetStat(false).first, OrvuErr::AttrOutdated);
  EXPECT_NE(LogLine("File may be outdated eid=E-1 last_update_failed=true nr_writes=0"), "");
}

TEST_F(FileInodeAttrTest, SetAttrUndoesOnAFailedSave) {
  SettableFileAttribs attrs;
  attrs.mtime = {500, 1};
  attrs.atime = {600, 2};
  {
    // The error is injected for this block only, so the same call can succeed after it. Times are
    // set before the save, which is why a failed save has to put mtime and atime back to 100.
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
      return call == storesys::Call::kSetxattr ? EIO : 0;
    });
    EXPECT_NE(inode_->SetAttr(&ei_, 0x18, &attrs), OrvuErr::OK);
  }
  const StatData& st = inode_->disk_inode().stat;
  EXPECT_EQ(st.mtime, (StatTime{100, 0}));
  EXPECT_EQ(st.atime, (StatTime{100, 0}));
  EXPECT_GT(st.ctime.sec, 100) << "ctime keeps the new value";

  ASSERT_EQ(inode_->SetAttr(&ei_, 0x18, &attrs), OrvuErr::OK);
  EXPECT_EQ(inode_->chunk_infos()[3].mtime, (StatTime{500, 1}));
  EXPECT_EQ(inode_->chunk_infos()[3].atime, (StatTime{600, 2}));
  // One report for two calls: the save that failed left none.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path_, 0, false}}));

  // uid: the flag only for a uid other than the original one.
  attrs.uid = inode_->disk_inode().orig_parent_uid;
  ASSERT_EQ(inode_->SetAttr(&ei_, 0x2, &attrs), OrvuErr::OK);
  EXPECT_EQ(inode_->disk_inode().feature_flags & DiskFileInode::kFlagOrigUid, 0u);
  attrs.uid = 1234;
  ASSERT_EQ(inode_->SetAttr(&ei_, 0x2, &attrs), OrvuErr::OK);
  EXPECT_NE(inode_->disk_inode().feature_flags & DiskFileInode::kFlagOrigUid, 0u);
}

TEST_F(FileInodeAttrTest, ProjectIds) {
  ASSERT_EQ(inode_->SetProjectId(&ei_, 3, 0, false), OrvuErr::OK);
  EXPECT_EQ(ProjectCounter(3), "1");
  struct Case {
    unsigned long new_id, deleting;
    bool force;
    OrvuErr err;
    uint64_t after;
  };
  // The file is in project 3 at the start, and each row begins where the last one ended. Leaving a
  // project takes a matching deleting id (5 with 3) or force with deleting 0 (the move to 6); a
  // deleting id that does not match is refused even with force (5 with 4). Asking for the id
  // already set succeeds, although 9 does not match.
  const Case cases[] = {
      {5, 0, false, OrvuErr::NotEmpty, 3}, {5, 4, true, OrvuErr::NotEmpty, 3}, {3, 9, false, OrvuErr::OK, 3},
      {5, 3, false, OrvuErr::OK, 5},       {6, 0, true, OrvuErr::OK, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_id * 100 + c.deleting);
    EXPECT_EQ(inode_->SetProjectId(&ei_, c.new_id, c.deleting, c.force), c.err);
    EXPECT_EQ(inode_->disk_inode().project_id, c.after);
  }
  // Each accepted change takes the file from the old project's count and adds it to the new one, 3
  // to 5 to 6, so 6 alone ends with 1.
  EXPECT_EQ(ProjectCounter(3), "0");
  EXPECT_EQ(ProjectCounter(5), "0");
  EXPECT_EQ(ProjectCounter(6), "1");
  EXPECT_NE(LogLine("Different project id exists, not ignore. projid=5"), "");

  // Another thread owns the file: refused, nothing changed.
  ASSERT_TRUE(inode_->SetExclusiveTid(FileInode::CurrentTid()));
  OrvuErr other = OrvuErr::OK;
  // Ownership goes by thread id, so the refused call needs a real second thread. Force does not
  // override it.
  std::thread t([&] { other = inode_->SetProjectId(&ei_, 7, 0, true); });
  t.join();
  EXPECT_EQ(other, OrvuErr::DontExist);
  EXPECT_EQ(inode_->disk_inode().project_id, 6u);
}

TEST_F(FileInodeAttrTest, SizeTimesLayersAndPatterns) {
  // Ten 1 MiB chunks are dealt round the four targets: 0, 4 and 8 go to the first, 1, 5 and 9 to
  // the second, and the other two get two each, hence 3, 3, 2, 2.
  ASSERT_EQ(inode_->UpdateEtagAndSize(10 * kMiB, "etag-1", &ei_), OrvuErr::OK);
  ASSERT_EQ(inode_->chunk_infos().size(), 4u);
  std::vector<int64_t> sizes;
  for (const auto& c : inode_->chunk_infos()) sizes.push_back(c.size);
  EXPECT_EQ(sizes, (std::vector<int64_t>{3 * kMiB, 3 * kMiB, 2 * kMiB, 2 * kMiB}));
  EXPECT_EQ(inode_->disk_inode().stat.size, 10 * kMiB);
  EXPECT_EQ(inode_->disk_inode().s3_size, static_cast<uint64_t>(10 * kMiB));
  EXPECT_EQ(inode_->disk_inode().etag, "etag-1");

  inode_->disk_inode().hot_size = 9;
  inode_->disk_inode().s3link_id = 4;
  // Without a tiering id the bucket link protects hot_size; once a tiering id is present it is
  // reset to 0, although the link is still set.
  ASSERT_EQ(inode_->SetTieringLayer(&ei_, 2), OrvuErr::OK);
  EXPECT_EQ(inode_->disk_inode().hot_size, 9u) << "a bucket link keeps it";
  inode_->disk_inode().tiering_id = 8;
  ASSERT_EQ(inode_->SetTieringLayer(&ei_, 2), OrvuErr::OK);
  EXPECT_EQ(inode_->disk_inode().hot_size, 0u);

  std::shared_ptr<StripePattern> other = StripePattern::Create(StripePatternType::kRaid0, kMiB, 1, 4);
  other->MutableStripeOsds().assign({201, 202, 203, 204});
  // Two counted uses refuse the update when the third argument is true; with false it goes through
  // regardless and raises the version from 0 to 1.
  inode_->nr_counted_refs() = 2;
  EXPECT_EQ(inode_->UpdatePattern(&ei_, other.get(), true), OrvuErr::InUse);
  EXPECT_EQ(inode_->disk_inode().version, 0u);
  ASSERT_EQ(inode_->UpdatePattern(&ei_, other.get(), false), OrvuErr::OK);
  EXPECT_EQ(inode_->disk_inode().version, 1u);
  EXPECT_EQ(inode_->disk_inode().pattern->ImmutableStripeOsds()[0], 201);
  // A list of another length would leave the pattern as it was: refused, nothing saved.
  other->MutableStripeOsds().assign({301, 302, 303});
  // The caller's pattern was changed after the inode had accepted it, so finding 201 still in
  // place also shows that the two do not share one target list.
  EXPECT_EQ(inode_->UpdatePattern(&ei_, other.get(), false), OrvuErr::InvalidArgument);
  EXPECT_EQ(inode_->disk_inode().version, 1u);
  EXPECT_EQ(inode_->disk_inode().pattern->ImmutableStripeOsds()[0], 201);

  MirroredTimestamps times;
  times.btime = {1, 0};
  times.ctime = {2, 0};
  times.mtime = {3, 0};
  times.atime = {4, 0};
  TakeReports();
  ASSERT_EQ(inode_->SetMirroredTimestamps(times, nullptr), OrvuErr::OK);
  EXPECT_EQ(inode_->disk_inode().stat.btime, (StatTime{1, 0}));
  EXPECT_EQ(inode_->disk_inode().stat.atime, (StatTime{4, 0}));
  EXPECT_TRUE(TakeReports().empty()) << "nothing saved without an entry";
}

TEST_F(FileInodeAttrTest, ExtendedAttributesOnTheInodeFile) {
  ASSERT_EQ(inode_->SetXattr(&ei_, "user.a", {'v', '1'}, 0), OrvuErr::OK);
  // A successful set leaves two reports for the inode file; the one below whose setxattr fails
  // leaves one.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path_, 0, false}, {path_, 0, false}}));
  EXPECT_EQ(inode_->ListXattr().names, std::vector<std::string>{"user.a"});
  auto v = inode_->GetXattr("user.a", 16);
  EXPECT_EQ(std::string(v.value.begin(), v.value.end()), "v1");
  {
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
      return call == storesys::Call::kSetxattr ? ENOSPC : 0;
    });
    EXPECT_EQ(inode_->SetXattr(&ei_, "user.b", {'x'}, 0), OrvuErr::NoSpaceLeft);
  }
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path_, 0, false}})) << "recorded even when it failed";
  EXPECT_EQ(inode_->RemoveXattr(&ei_, "user.a"), OrvuErr::OK);
  EXPECT_EQ(inode_->RemoveXattr(&ei_, "user.a"), OrvuErr::NoDataAvailable);
  EXPECT_TRUE(inode_->ListXattr().names.empty());
}

}  // namespace
