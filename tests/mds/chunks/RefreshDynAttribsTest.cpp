// The refresh of a file's dynamic attributes against the test storage server: both forms, the
// merge into the inode, and what each request carries.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/chunks/MsgHelperStat.h"
#include "tests/mds/chunks/ChunkWireFixture.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testpeers::OssChunk;

constexpr uint16_t kStat = GetChunkFileAttribsMsg::kMsgType;

OssAnswer Reported(uint64_t ver, int64_t size) {
  DynamicFileAttribs a;
  a.ver = ver;
  a.size = size;
  a.blocks = static_cast<uint64_t>(size / 512);
  a.mtime_s = 500;
  a.atime_s = 600;
  OssAnswer answer;
  answer.attrs = a;
  return answer;
}

class RefreshDynAttribsTest : public ChunkWireTest {};

TEST_F(RefreshDynAttribsTest, ParallelMergeGivesTheFileSize) {
  app_.StartWorkers(2);
  oss_.SetAnswer(kStat, 101, Reported(3, 131072));
  oss_.SetAnswer(kStat, 102, Reported(3, 65636));
  auto inode = MakeInode(StripePatternType::kRaid0, {101, 102}, 65536, {100, 200});
  EXPECT_EQ(MsgHelperStat::refreshDynAttribsParallel(inode, "E", 44), OrvuErr::OK);
  auto [err, st] = inode->GetStat(false);
  EXPECT_EQ(err, OrvuErr::OK);
  EXPECT_EQ(st.size, 196708);
  EXPECT_EQ(st.mtime.sec, 500);

  auto recs = oss_.records(kStat);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.header.feature_flags, 0x24);
    EXPECT_EQ(r.header.user_id, 44u);
    const auto* msg = r.As<GetChunkFileAttribsMsg>();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->entry_id, "E");
    EXPECT_EQ(msg->path, (PathInfo{1000, "P"}));
    EXPECT_EQ(msg->chunk_size, r.target() == 101 ? 100u : 200u);
  }
}

TEST_F(RefreshDynAttribsTest, OneTargetMirrorAskedFromHereAtTheMaster) {
  oss_.SetAnswer(kStat, 103, Reported(2, 4096));
  auto inode = MakeInode(StripePatternType::kMirror, {2});
  EXPECT_EQ(MsgHelperStat::refreshDynAttribsSequential(inode, "E", 0), OrvuErr::OK);
  auto recs = oss_.records(kStat);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target(), 103);
  EXPECT_EQ(recs[0].header.feature_flags, 0x25);
  EXPECT_EQ(inode->chunk_infos()[0].size, 4096);
  EXPECT_FALSE(log_.Contains("No comm worker runs"));
}

TEST_F(RefreshDynAttribsTest, OlderVersionKeepsTheRecordAndFailuresMarkTheInode) {
  app_.StartWorkers(2);
  auto inode = MakeInode(StripePatternType::kRaid0, {101, 102});
  oss_.SetAnswer(kStat, 101, Reported(5, 1000));
  oss_.SetAnswer(kStat, 102, Reported(5, 2000));
  ASSERT_EQ(MsgHelperStat::refreshDynAttribsParallel(inode, "E", 0), OrvuErr::OK);
  oss_.SetAnswer(kStat, 101, Reported(4, 9999));
  ASSERT_EQ(MsgHelperStat::refreshDynAttribsParallel(inode, "E", 0), OrvuErr::OK);
  EXPECT_EQ(inode->chunk_infos()[0].size, 1000);
  EXPECT_EQ(inode->chunk_infos()[0].version, 5u);

  // Two failures: the later target's error; both slots failed, the inode asks again next time.
  oss_.SetAnswer(kStat, 101, OssAnswer::Result(OrvuErr::DontExist));
  oss_.SetAnswer(kStat, 102, OssAnswer::Result(OrvuErr::IoError));
  EXPECT_EQ(MsgHelperStat::refreshDynAttribsParallel(inode, "E", 0), OrvuErr::IoError);
  EXPECT_TRUE(inode->last_update_failed());
  EXPECT_EQ(inode->GetStat(false).first, OrvuErr::AttrOutdated);
  EXPECT_TRUE(log_.Contains("Failed to refresh the file attribs. eid=E, osd_id=102, result=IoError"));
  oss_.SetAnswer(kStat, 102, OssAnswer::Result(OrvuErr::DontExist));
  oss_.SetAnswer(kStat, 101, OssAnswer::Result(OrvuErr::IoError));
  EXPECT_EQ(MsgHelperStat::refreshDynAttribsSequential(inode, "E", 0), OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Failed to refresh the chunk file attributes. eid=E, result=DontExist"));

  // Empty target list: nothing asked, the merge of no slots succeeds.
  oss_.ClearRecords();
  auto none = MakeInode(StripePatternType::kRaid0, {});
  EXPECT_EQ(MsgHelperStat::refreshDynAttribsParallel(none, "E", 0), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kStat), 0u);
}

TEST_F(RefreshDynAttribsTest, ConcurrentRefreshesAndClosesKeepTheNewestReport) {
  // Eight callers on one inode, each target answering with a rising version: whatever the order
  // of the merges, every record ends at the newest version that was reported.
  app_.StartWorkers(4);
  auto inode = MakeInode(StripePatternType::kRaid0, {101, 102, 103, 104});
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      Thread::SetCurrentApp(&app_);
      for (int i = 0; i < 10; ++i) {
        if (t % 2) {
          EXPECT_EQ(MsgHelperStat::refreshDynAttribsParallel(inode, "E", 0), OrvuErr::OK);
        } else {
          EXPECT_EQ(MsgHelperClose::closeChunkFile(7, FileS3Info::Empty(), "1#E", 3, inode, nullptr, 0, nullptr),
                    OrvuErr::OK);
        }
      }
      Thread::SetCurrentApp(nullptr);
    });
  }
  for (auto& c : callers) c.join();
  const uint64_t replies = 8u * 10u * 4u;
  EXPECT_EQ(oss_.records().size(), replies);
  // The test oss numbers its replies 1..replies; the last call of any caller asked all four
  // targets while at most seven others were in flight, so each record holds one of the last
  // replies, never an older one merged late.
  for (const ChunkFileInfo& c : inode->chunk_infos()) EXPECT_GT(c.version, replies - 4u * 8u);
  EXPECT_FALSE(inode->last_update_failed());
}

TEST_F(RefreshDynAttribsTest, UnscriptedTargetsAnswerFromTheChunkStore) {
  // The test oss finds the chunk by the entry id each request names.
  OssChunk chunk;
  chunk.attrs.ver = 9;
  chunk.attrs.size = 777;
  oss_.store().Put("E", 101, chunk);
  auto inode = MakeInode(StripePatternType::kRaid0, {101});
  EXPECT_EQ(MsgHelperStat::refreshDynAttribsSequential(inode, "E", 0), OrvuErr::OK);
  EXPECT_EQ(inode->chunk_infos()[0].size, 777);
  EXPECT_EQ(inode->chunk_infos()[0].version, 9u);
  oss_.store().Put("E", 102, chunk);
  auto two = MakeInode(StripePatternType::kRaid0, {101, 102});
  EXPECT_EQ(MsgHelperClose::closeChunkFile(7, FileS3Info::Empty(), "1A#E", 1, two, nullptr, 0, nullptr), OrvuErr::OK);
  EXPECT_EQ(two->chunk_infos()[1].size, 777);
  for (const auto& r : oss_.records()) EXPECT_EQ(r.entry_id, "E");
}

TEST_F(RefreshDynAttribsTest, TieredFileCarriesTheBucketBlock) {
  app_.known_tiering_id = 8;
  app_.known_buckets = S3BucketInfo{21, 22, S3BucketInfo::kDown, S3BucketInfo::kWarning};
  struct Case {
    uint32_t tiering_id;
    S3BucketInfo expected;
  };
  const Case cases[] = {{9, S3BucketInfo{0, 0, S3BucketInfo::kUp, S3BucketInfo::kClean}}, {8, app_.known_buckets}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiering_id);
    oss_.ClearRecords();
    auto inode = MakeInode(StripePatternType::kRaid0, {101});
    inode->disk_inode().tiering_layer = 2;
    inode->disk_inode().tiering_id = c.tiering_id;
    EXPECT_EQ(MsgHelperStat::refreshDynAttribsSequential(inode, "E", 0), OrvuErr::OK);
    auto recs = oss_.records(kStat);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header.feature_flags, 0x34);
    ASSERT_NE(recs[0].As<GetChunkFileAttribsMsg>(), nullptr);
    EXPECT_EQ(recs[0].As<GetChunkFileAttribsMsg>()->buckets, c.expected);
  }
}

}  // namespace
