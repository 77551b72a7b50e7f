// Truncating chunk files against the test storage server: the local length each target gets,
// which requests go out and what they carry, the folding of the answers, the trailing-value sum
// and when the inode is saved.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "common/net/message/PoolRecord.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "tests/mds/chunks/ChunkWireFixture.h"
#include "tests/support/FileSeeder.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testsupport::FileSeeder;

// Exercises truncation at three levels: the arithmetic that splits a file length over the targets,
// the fan-out over an inode held in memory, and truncFile over a store on disk. The shared fixture
// gives each erasure-coding group a single master, so a request's target id tells which group it
// was for. Where the default answer will not do, a test scripts one per master, runs the call, and
// then compares the recorded requests, the attribute slots and the inode. The last test also
// reopens the store, since only that shows what was written to disk.
constexpr uint16_t kTrunc = TruncLocalFileMsg::kMsgType;
constexpr uint32_t kMiB = 1 << 20;

// Attributes and flags are filled in for a failing result too, so only the result code sets such
// an answer apart from a target that reports 0.
OssAnswer Trailing(int64_t value, OrvuErr result = OrvuErr::OK) {
  DynamicFileAttribs a;
  a.ver = 9;
  a.size = 1;
  a.hot_size = value;
  OssAnswer answer = OssAnswer::Result(result);
  answer.attrs = a;
  answer.reply_flags = TruncLocalFileRespMsg::kFlagNsec | TruncLocalFileRespMsg::kFlagHotSize;
  return answer;
}

class MsgHelperTruncTest : public ChunkWireTest {
 protected:
  MsgHelperTruncTest() {
    // EC groups 1..4, each with its master 105..108 on the test oss.
    std::list<ECGroup> groups;
    for (uint16_t m = 105; m <= 108; ++m) groups.push_back(ECGroup{2, 1, m, {m}});
    // The two lists pair by position: group 1 gets master 105, group 4 gets master 108. The
    // workers start only after this, so the map is filled before any of them runs.
    maps_.ec_groups.SyncECGroupMapFromLists({1, 2, 3, 4}, groups);
    app_.StartWorkers(4);
  }

  // The local length each master was sent, by master id.
  std::map<uint16_t, int64_t> Sent() {
    std::map<uint16_t, int64_t> out;
    for (const auto& r : oss_.records(kTrunc)) {
      const auto* m = r.As<TruncLocalFileMsg>();
      EXPECT_NE(m, nullptr);
      if (m) out[r.target()] = m->local_pos;
    }
    return out;
  }

  // The project id needs more than 32 bits, so a cut to the low half would show. It is passed on
  // each call, also when the flags do not ask for it, which lets a test see that an unrequested id
  // stays out of the request.
  OrvuErr Trunc(std::shared_ptr<FileInode>& inode, long length, std::vector<DynamicFileAttribs>& attrs,
                bool owner = false, bool project = false) {
    return MsgHelperTrunc::truncChunkFile(inode, nullptr, length, owner, project, 0x100000007, 55,
                                          FileS3Info::Empty(), attrs);
  }
};

TEST(MsgHelperTruncPosTest, LocalLengthsSumToTheNewLength) {
  // Whole stripe sets count for each target and the rest is dealt out in order. In the first row a
  // set is 4 x 1048576 = 4194304, leaving 1305696: target 0 takes another full chunk, 2097152 in
  // all, target 1 takes the last 257120, 1305696 in all, and targets 2 and 3 stay at 1048576.
  struct Case {
    uint32_t chunk;
    unsigned n;
    long length;
    std::vector<long> local;
  } cases[] = {
      {kMiB, 4, 5500000, {2097152, 1305696, 1048576, 1048576}},
      {4 * kMiB, 3, 10485860, {4194304, 4194304, 2097252}},
      {kMiB, 2, 3145828, {2097152, 1048676}},
      {kMiB, 4, 0, {0, 0, 0, 0}},
      {kMiB, 4, 1048576, {1048576, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto p = StripePattern::Create(StripePatternType::kEC, c.chunk, 1, c.n);
    p->MutableStripeOsds().assign(c.n, 1);
    long sum = 0;
    for (unsigned i = 0; i < c.n; ++i) {
      EXPECT_EQ(MsgHelperTrunc::getNodeLocalTruncPos(c.length, *p, i), c.local[i]) << c.length << " " << i;
      sum += c.local[i];
    }
    EXPECT_EQ(sum, c.length);
  }
  EXPECT_EQ(MsgHelperTrunc::getNodeLocalOffset(5500000, 1048576, 4, 1), 1305696);
}

TEST_F(MsgHelperTruncTest, EachGroupGetsItsLocalLength) {
  struct Case {
    std::vector<uint16_t> groups;
    long length;
    std::map<uint16_t, int64_t> sent;
  } cases[] = {
      {{1, 2, 3, 4}, 5500000, {{105, 2097152}, {106, 1305696}, {107, 1048576}, {108, 1048576}}},
      {{1, 2}, 3145828, {{105, 2097152}, {106, 1048676}}},
      {{1, 2, 3, 4}, 0, {{105, 0}, {106, 0}, {107, 0}, {108, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    oss_.ClearRecords();
    auto inode = MakeInode(StripePatternType::kEC, c.groups, kMiB);
    std::vector<DynamicFileAttribs> attrs;
    EXPECT_EQ(Trunc(inode, c.length, attrs), OrvuErr::OK);
    EXPECT_EQ(Sent(), c.sent);
    ASSERT_EQ(attrs.size(), c.groups.size());
    for (const auto& r : oss_.records(kTrunc)) {
      EXPECT_EQ(r.header.feature_flags, TruncLocalFileMsg::kBaseFlags);
      EXPECT_EQ(r.header.user_id, 55u);
      const auto* m = r.As<TruncLocalFileMsg>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->entry_id, "E");
      EXPECT_EQ(m->path, (PathInfo{1000, "P"}));
      EXPECT_EQ(m->ec_block_size, ECPattern::kDefaultBlockSize);
      // The test oss cut its chunk to the length and reported it back.
      auto chunk = oss_.store().Get("E", r.target());
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(chunk->attrs.size, m->local_pos);
    }
    // Slot order follows the group order in the pattern, so slot i belongs to master 105 + i,
    // whichever worker finishes first.
    for (size_t i = 0; i < attrs.size(); ++i) EXPECT_EQ(attrs[i].size, c.sent.at(static_cast<uint16_t>(105 + i)));
  }
}

TEST_F(MsgHelperTruncTest, OwnerAndProjectOnlyWhenAsked) {
  for (bool ask : {false, true}) {
    oss_.ClearRecords();
    auto inode = MakeInode(StripePatternType::kEC, {1}, kMiB);
    {
      std::unique_lock lock(inode->inode_lock());
      inode->disk_inode().stat.uid = 1234;
      inode->disk_inode().stat.gid = 5678;
    }
    std::vector<DynamicFileAttribs> attrs;
    EXPECT_EQ(Trunc(inode, 10, attrs, ask, ask), OrvuErr::OK);
    auto recs = oss_.records(kTrunc);
    ASSERT_EQ(recs.size(), 1u);
    const auto* m = recs[0].As<TruncLocalFileMsg>();
    ASSERT_NE(m, nullptr);
    // The two values differ by two bits, 0x40 and 0x02. Without them the ids in the message stay
    // 0, although the inode holds an owner and a project id was passed in.
    EXPECT_EQ(recs[0].header.feature_flags, ask ? 0xBC2 : 0xB80);
    EXPECT_EQ(m->uid, ask ? 1234u : 0u);
    EXPECT_EQ(m->gid, ask ? 5678u : 0u);
    EXPECT_EQ(m->project_id, ask ? 0x100000007u : 0u);
  }
}

TEST_F(MsgHelperTruncTest, OnlyErasureCodedFilesAndNoNegativeLength) {
  auto raid = MakeInode(StripePatternType::kRaid0, {101, 102}, kMiB);
  std::vector<DynamicFileAttribs> attrs;
  EXPECT_EQ(Trunc(raid, 100, attrs), OrvuErr::NotSupported);
  // A refused layout still sizes the slots, one per target, and marks each as failed, so a caller
  // that looks only at the slots does not take them for fresh attributes.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_TRUE(attrs[0].failed && attrs[1].failed);
  auto ec = MakeInode(StripePatternType::kEC, {1, 2}, kMiB);
  EXPECT_EQ(Trunc(ec, -1, attrs), OrvuErr::InvalidArgument);
  EXPECT_EQ(oss_.Count(kTrunc), 0u);
}

TEST_F(MsgHelperTruncTest, FailuresFoldAndTheSumKeepsWhatSucceeded) {
  struct Case {
    OssAnswer first, second;
    OrvuErr result;
    uint64_t sum;
    bool warned;  // the per-target line of a storage-side failure
  } cases[] = {
      {Trailing(300), Trailing(0, OrvuErr::ArgumentTooLarge), OrvuErr::ArgumentTooLarge, 300, false},
      {Trailing(300), Trailing(0, OrvuErr::IoError), OrvuErr::RemoteFilesystemError, 300, true},
      {Trailing(300), Trailing(400), OrvuErr::OK, 700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    oss_.ClearAnswers();
    oss_.SetAnswer(kTrunc, 105, c.first);
    oss_.SetAnswer(kTrunc, 106, c.second);
    // The log grows over all the cases, so each one searches only what was added after this point;
    // otherwise the warning of the second row would show up in the third.
    const size_t before = log_.Read().size();
    auto inode = MakeInode(StripePatternType::kEC, {1, 2}, kMiB);
    std::vector<DynamicFileAttribs> attrs;
    // ArgumentTooLarge reaches the caller as it is, while a target's IoError comes back as
    // RemoteFilesystemError.
    EXPECT_EQ(Trunc(inode, 3145828, attrs), c.result);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_FALSE(attrs[0].failed);
    EXPECT_EQ(attrs[1].failed, c.result != OrvuErr::OK);
    EXPECT_EQ(inode->disk_inode().hot_size, c.sum);
    const std::string log = log_.Read().substr(before);
    EXPECT_EQ(log.find("Failed to truncate chunk file on osd") != std::string::npos, c.warned) << log;
  }
}

TEST_F(MsgHelperTruncTest, RequiredUnlessCurrentAndOfThatSize) {
  auto inode = MakeInode(StripePatternType::kEC, {1, 2}, kMiB, {1048576, 100});
  auto [err, st] = inode->GetStat(false);
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_FALSE(MsgHelperTrunc::IsTruncChunkRequired(inode, nullptr, st.size));
  EXPECT_TRUE(MsgHelperTrunc::IsTruncChunkRequired(inode, nullptr, st.size + 1));
  ASSERT_TRUE(inode->MarkOpen(2));
  EXPECT_TRUE(MsgHelperTrunc::IsTruncChunkRequired(inode, nullptr, st.size));
  EXPECT_EQ(oss_.Count(kTrunc), 0u);
}

// truncFile through the metadata store: saved after full success only.
class MsgHelperTruncFileTest : public MsgHelperTruncTest {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "chunktrunc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = FileSeeder::Open(dir_, 1, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "plain"}), OrvuErr::OK);
    auto [err, entry] = seeder_->MakeFile({"D1", false, "a", StripePatternType::kRaid0, kMiB, {101, 102}});
    ASSERT_EQ(err, OrvuErr::OK);
    file_ = entry;
    {
      // Made as Raid0 and turned into an EC file of groups 1 and 2, as a migration would.
      FileRefOut ref = seeder_->RefFile(file_);
      ASSERT_NE(ref.file, nullptr);
      auto ec = std::make_shared<ECPattern>(kMiB, 1, 2);
      ec->data_blocks = 1;
      ec->MutableStripeOsds() = {1, 2};
      {
        std::unique_lock lock(ref.file->inode_lock());
        ref.file->disk_inode().pattern = ec;
      }
      ASSERT_EQ(ref.file->SaveToDisk(&file_, false), OrvuErr::OK);
    }
    Reopen();
  }
  // A fresh store over the same directory: only what was saved is read back.
  void Reopen() {
    if (app_.store) {
      // The old store is closed before a new one opens the same directory. app_.store points into
      // the seeder, so it is stale from here until it is set again below.
      seeder_.reset();
      std::string error;
      seeder_ = FileSeeder::Open(dir_, 1, 1, &error);
      ASSERT_NE(seeder_, nullptr) << error;
    }
    // Read through the thread's current app, so this has to come before SetCurrentApp makes app_
    // the current one.
    app_.kv = StoreApp::OfCurrentThread()->meta_kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }
  void TearDown() override {
    // The workers stop first, as they run with app_ and its store. The error_code form of
    // remove_all reports instead of throwing, also when SetUp failed early and dir_ is still
    // empty.
    app_.StopWorkers();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint64_t StoredHotSize() {
    FileRefOut ref = seeder_->RefFile(file_);
    EXPECT_NE(ref.file, nullptr);
    return ref.file ? ref.file->disk_inode().hot_size : 0;
  }

  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  EntryInfo file_;
};

TEST_F(MsgHelperTruncFileTest, SavesOnlyAfterFullSuccess) {
  oss_.SetAnswer(kTrunc, 105, Trailing(300));
  oss_.SetAnswer(kTrunc, 106, Trailing(0, OrvuErr::NoSpaceLeft));
  std::vector<DynamicFileAttribs> attrs;
  EntryInfo entry = file_;
  EXPECT_EQ(MsgHelperTrunc::truncFile(&entry, 3145828, false, false, 0, 0, FileS3Info::Empty(), attrs),
            OrvuErr::NoSpaceLeft);
  Reopen();
  // Target 105 reported 300, yet the stored value is still 0: the partial sum was not saved.
  EXPECT_EQ(StoredHotSize(), 0u);

  // The answer of 105 is still scripted from above, so this run saves 300 + 400 = 700.
  oss_.SetAnswer(kTrunc, 106, Trailing(400));
  entry = file_;
  EXPECT_EQ(MsgHelperTrunc::truncFile(&entry, 3145828, false, false, 0, 0, FileS3Info::Empty(), attrs), OrvuErr::OK);
  Reopen();
  EXPECT_EQ(StoredHotSize(), 700u);
}

}  // namespace
