// The refresh of a file's dynamic attributes against the test storage server: both forms, the
// merge into the inode, and what each request carries.
#include <gtest/gtest.h>

#include "common/net/message/GetChunkFileAttribsMsg.h"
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
