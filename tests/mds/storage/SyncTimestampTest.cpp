// The timestamp exchange of mirrored requests with real inodes: the primary copies an inode's
// four times into the request, the secondary applies them, an unmirrored request does neither.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "StoreTestUtil.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/StripePattern.h"
#include "mds/net/MirroredMessage.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "tests/support/LogCapture.h"

using storetest::StoreTest;

namespace {

constexpr int64_t kMiB = 1 << 20;

// The smallest message the handler template can be built on: Encode adds no fields, so the tests
// deal with the role and the timestamps alone.
class StampMsg : public MirroredMessageBase<StampMsg> {
 public:
  StampMsg() : MirroredMessageBase(5020) {}
  template <class This, class Ctx>
  static void Encode(This, Ctx&) {}
};

// A handler whose role is set by the test: mirrored or not, forwarded (the secondary) or not.
class StampMsgEx : public MirroredMessage<StampMsg, std::tuple<>> {
 public:
  StampMsgEx(bool mirrored, bool forwarded) : mirrored_(mirrored) {
    // This flag is what tells a secondary from a primary in these tests; without it a mirrored
    // handler copies times out of the inode instead of applying them.
    if (forwarded) AddMsgFlag(kMsgFlagForwarded);
  }
  using MirroredMessage::SyncTimestamp;

 protected:
  // The tests call SyncTimestamp directly, so the execution hooks only return fixed results.
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx&, bool) override { return nullptr; }
  bool ExecuteSlave(NetMessage::RespCtx&) override { return true; }
  OrvuErr ProcessSlaveResponse(NetMessage&) override { return OrvuErr::OK; }
  bool IsMirrored() override { return mirrored_; }

 private:
  bool mirrored_;
};

// Gives the four times different seconds and nanoseconds, so a swapped pair of fields shows up.
// Times(100) yields btime {100, 1}, ctime {101, 2}, mtime {102, 3} and atime {103, 4}.
MirroredTimestamps Times(int64_t base) {
  MirroredTimestamps ts;
  ts.btime = {base, 1};
  ts.ctime = {base + 1, 2};
  ts.mtime = {base + 2, 3};
  ts.atime = {base + 3, 4};
  return ts;
}

class SyncTimestampTest : public StoreTest {
 protected:
  // Builds one mirrored file inode and one mirrored directory and saves both, so that a secondary
  // has inode files to rewrite. The file's times run from 10 to 17, with no number used twice,
  // which lets the primary's test recognise each field.
  void SetUp() override {
    StoreTest::SetUp();
    DiskFileInode rec("E-1");
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, kMiB, 1, 1);
    p->MutableStripeOsds().assign({101});
    rec.pattern = p;
    rec.stat.mode = 0100644;
    rec.stat.btime = {10, 11};
    rec.stat.ctime = {12, 13};
    rec.stat.mtime = {14, 15};
    rec.stat.atime = {16, 17};
    rec.feature_flags |= DiskFileInode::kFlagMirrored;
    file_ = std::make_shared<FileInode>("E-1", &rec, DirEntryType::kRegularFile, 0);
    // The inode lives in a file of its own at path_, the path that the secondary's test later
    // looks for among the reports.
    file_->SetIsInlined(false);
    path_ = PersistFS::CalcInodePath("E-1", true);
    MakeParents(path_);
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ei_ = EntryInfo(3, "parent", "E-1", "f", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    ASSERT_EQ(file_->SaveToDisk(&ei_, false), OrvuErr::OK);

    std::unique_ptr<StripePattern> dp = StripePattern::Create(StripePatternType::kRaid0, kMiB, 1, 4);
    dir_ = std::make_unique<DirInode>("D-1", 040755, 1000, 100, 3, 0, 0, *dp, true, false, false, 0);
    dir_->SetParentInfo("root", 3);
    MakeParents(PersistFS::CalcDirDentriesPath("D-1", true));
    MakeParents(PersistFS::CalcInodePath("D-1", true));
    ASSERT_EQ(dir_->CreateOnDisk(), OrvuErr::OK);
    // Saving the two inodes may leave reports behind; they are dropped here so that a test sees
    // only what its own calls caused.
    TakeReports();
  }

  StatData FileStat() { return file_->GetStat(false).second; }
  StatData DirStat() {
    StatData s;
    dir_->Stat(s, nullptr, nullptr);
    return s;
  }

  LogCapture log_{kLogDbg};
  std::shared_ptr<FileInode> file_;
  std::unique_ptr<DirInode> dir_;
  EntryInfo ei_;
  std::string path_;
};

// Both roles are tried. An unchanged ts rules out the primary's copy, and unchanged inodes rule
// out the secondary's update.
TEST_F(SyncTimestampTest, UnmirroredRequestsLeaveBothAlone) {
  for (bool forwarded : {false, true}) {
    StampMsgEx msg(false, forwarded);
    MirroredTimestamps ts = Times(500);
    const StatData fileBefore = FileStat();
    const StatData dirBefore = DirStat();
    msg.SyncTimestamp(file_, ts, &ei_);
    msg.SyncTimestamp(*dir_, ts);
    EXPECT_EQ(ts, Times(500));
    EXPECT_EQ(FileStat(), fileBefore);
    EXPECT_EQ(DirStat(), dirBefore);
  }
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(SyncTimestampTest, PrimaryCopiesTheFourTimes) {
  StampMsgEx msg(true, false);
  MirroredTimestamps ts;
  msg.SyncTimestamp(file_, ts, &ei_);
  EXPECT_EQ(ts.btime, (MirroredTimestamps::Time{10, 11}));
  EXPECT_EQ(ts.ctime, (MirroredTimestamps::Time{12, 13}));
  EXPECT_EQ(ts.mtime, (MirroredTimestamps::Time{14, 15}));
  EXPECT_EQ(ts.atime, (MirroredTimestamps::Time{16, 17}));

  // An open writer makes the attributes outdated; the times still travel.
  ASSERT_TRUE(file_->MarkOpen(2));
  // A fresh object is used so that equality with ts proves a second copy was made rather than old
  // values kept.
  MirroredTimestamps again;
  msg.SyncTimestamp(file_, again, &ei_);
  EXPECT_EQ(again, ts);

  // The directory got its times when it was created, not from fixed numbers, so the expected
  // values are read from the inode.
  const StatData d = DirStat();
  MirroredTimestamps dts;
  msg.SyncTimestamp(*dir_, dts);
  EXPECT_EQ(dts.btime, (MirroredTimestamps::Time{d.btime.sec, d.btime.nsec}));
  EXPECT_EQ(dts.atime, (MirroredTimestamps::Time{d.atime.sec, d.atime.nsec}));
  EXPECT_EQ(dts.mtime, (MirroredTimestamps::Time{d.mtime.sec, d.mtime.nsec}));
  EXPECT_EQ(dts.ctime, (MirroredTimestamps::Time{d.ctime.sec, d.ctime.nsec}));
  EXPECT_TRUE(TakeReports().empty()) << "the primary changes nothing";
}

// The forwarded handler takes the times from the request: Times(100) must turn up in both inodes
// and replace those from SetUp.
TEST_F(SyncTimestampTest, SecondaryAppliesAndSaves) {
  StampMsgEx msg(true, true);
  MirroredTimestamps ts = Times(100);
  msg.SyncTimestamp(file_, ts, &ei_);
  StatData f = FileStat();
  EXPECT_EQ(f.btime, (StatTime{100, 1}));
  EXPECT_EQ(f.ctime, (StatTime{101, 2}));
  EXPECT_EQ(f.mtime, (StatTime{102, 3}));
  EXPECT_EQ(f.atime, (StatTime{103, 4}));

  msg.SyncTimestamp(*dir_, ts);
  StatData d = DirStat();
  EXPECT_EQ(d.btime, (StatTime{100, 1}));
  EXPECT_EQ(d.atime, (StatTime{103, 4}));
  // Both inode files rewritten, and recorded for the mirror's resync.
  std::set<std::string> paths;
  // A set is enough, since neither the order of the reports nor a path reported twice matters
  // here.
  for (const storetest::Report& r : TakeReports()) paths.insert(r.path);
  EXPECT_TRUE(paths.count(path_));
  EXPECT_TRUE(paths.count(PersistFS::CalcInodePath("D-1", true)));
  // This shorter text matches both the file's and the directory's failure message.
  EXPECT_EQ(log_.Count("Failed to update"), 0u);
}

TEST_F(SyncTimestampTest, SecondaryFailuresAreLoggedAndIgnored) {
  StampMsgEx msg(true, true);
  MirroredTimestamps ts = Times(100);

  {
    // While the seam is in scope, the storage calls routed through it fail with EIO, so the new
    // times cannot be saved. SyncTimestamp has to come back normally and leave one log line.
    storetest::FaultSeam seam([](storesys::Call, const std::string&) { return EIO; });
    msg.SyncTimestamp(file_, ts, &ei_);
  }
  EXPECT_EQ(log_.Count("Failed to update timestamps f=E-1 err=IoError"), 1u);

  // Outdated attributes of a file open for writing are no failure worth a line.
  ASSERT_TRUE(file_->MarkOpen(2));
  msg.SyncTimestamp(file_, ts, &ei_);
  // Still the one line from the EIO round: the call on the open file added none.
  EXPECT_EQ(log_.Count("Failed to update timestamps"), 1u);

  // D-2 was never created on disk, so its update fails, and it is logged with the directory's own
  // message.
  DirInode unloaded("D-2", true);
  msg.SyncTimestamp(unloaded, ts);
  EXPECT_EQ(log_.Count("Failed to update dir timestamps err=InternalError"), 1u);
}

}  // namespace
