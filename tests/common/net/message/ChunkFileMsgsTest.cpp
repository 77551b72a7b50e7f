// The truncate, unlink, set-attribute and project-id requests to the storage servers: their
// exact layouts per feature bits, the decoders' refusal of every cut payload, and the log forms.
#include <gtest/gtest.h>

#include "common/net/message/SetLocalAttrMsg.h"
#include "common/net/message/SetLocalProjectIDMsg.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// No prefix of a payload decodes.
template <class M>
void RefusesEveryCut(const M& msg) {
  const std::string wire = PayloadOf(msg);
  for (size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(DecodeLike<M>(msg, wire.substr(0, n))) << "cut at " << n;
  }
}

TEST(ChunkFileMsgsTest, TruncLayoutPerFeatureBits) {
  TruncLocalFileMsg msg;
  msg.set_feature_flags(TruncLocalFileMsg::kBaseFlags | TruncLocalFileMsg::kFlagOwner | TruncLocalFileMsg::kFlagProject);
  msg.local_pos = 1305696;
  msg.uid = 7;
  msg.gid = 8;
  msg.project_id = 0x100000005;
  msg.entry_id = "E1";
  PathInfo owned{1000, "P"};
  msg.path_ref = &owned;
  msg.s3.buckets = S3BucketInfo{11, 12, S3BucketInfo::kUp, S3BucketInfo::kClean};
  msg.s3.key = "k";
  msg.s3.etag = "never-sent";
  msg.target_id = 5;
  msg.s3_seek = true;
  msg.ec_block_size = 65536;
  msg.ec_start_index = 2;
  EXPECT_EQ(PayloadOf(msg), WireBuilder()
                                .i64(1305696)
                                .u32(7)
                                .u32(8)
                                .u64(0x100000005)
                                .str4("E1")
                                .u32(1000)
                                .str4("P")
                                .u32(11)
                                .u32(12)
                                .u32(0)
                                .u32(0)
                                .u32(0)
                                .str4("k")
                                .u16(5)
                                .u8(1)
                                .i64(65536)
                                .i64(0)
                                .u32(2)
                                .bytes());
  auto back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, owned);
  EXPECT_EQ(back->s3.etag, "");
  EXPECT_EQ(back->ToStr(), "eid=E1 peid=P osd=5 fsize=1305696 user=7 group=8 proj=4294967301");
  RefusesEveryCut(msg);

  // The short S3 block only without the long one; no owner, project, seek byte or EC block.
  msg.set_feature_flags(TruncLocalFileMsg::kFlagS3Short);
  EXPECT_EQ(PayloadOf(msg), WireBuilder().i64(1305696).str4("E1").u32(1000).str4("P").u32(11).u32(12).u8(3).u8(0).u16(5).bytes());
  CheckRoundTrip(msg);
}

TEST(ChunkFileMsgsTest, UnlinkLayoutPerFeatureBits) {
  UnlinkLocalFileMsg msg;
  msg.set_feature_flags(UnlinkLocalFileMsg::kBaseFlags | UnlinkLocalFileMsg::kFlagSize | UnlinkLocalFileMsg::kFlagEC);
  msg.entry_id = "E1";
  msg.path = PathInfo{1000, "P"};
  msg.target_id = 5;
  msg.s3_seek = true;
  msg.project_id = 5;
  msg.caller_flag = true;
  msg.size = 4096;
  EXPECT_EQ(PayloadOf(msg),
            WireBuilder().str4("E1").u32(1000).str4("P").u16(5).u8(1).u64(5).u8(1).i64(4096).bytes());
  auto back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToStr(), "eid=E1 peid=P osd=5");
  RefusesEveryCut(msg);
  msg.set_feature_flags(0);
  EXPECT_EQ(PayloadOf(msg), WireBuilder().str4("E1").u32(1000).str4("P").u16(5).bytes());
  EXPECT_EQ(UnlinkLocalFileMsg().GetFeatureMask(), 0x7F);
}

TEST(ChunkFileMsgsTest, SetAttrLayoutPerFeatureBits) {
  SetLocalAttrMsg msg;
  msg.set_feature_flags(SetLocalAttrMsg::kFlagNsec | SetLocalAttrMsg::kFlagChunkSize);
  msg.mtime_s = 100;
  msg.mtime_ns = 5;
  msg.atime_s = 200;
  msg.atime_ns = 6;
  msg.valid_attribs = 3;
  msg.mode = 0100600;
  msg.uid = 7;
  msg.gid = 8;
  msg.entry_id = "E1";
  msg.path = PathInfo{1000, "P"};
  msg.target_id = 5;
  msg.first_target = true;
  msg.chunk_size = 4096;
  EXPECT_EQ(PayloadOf(msg), WireBuilder()
                                .i64(100)
                                .i64(5)
                                .i64(200)
                                .i64(6)
                                .u32(3)
                                .u32(0100600)
                                .u32(7)
                                .u32(8)
                                .str4("E1")
                                .u32(1000)
                                .str4("P")
                                .u16(5)
                                .u8(1)
                                .i64(4096)
                                .bytes());
  auto back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToStr(), "eid=E1 peid=P osd=5 valid_attrs=3 chunk_size=4096");
  RefusesEveryCut(msg);
  // Without nanoseconds the times are seconds only.
  msg.set_feature_flags(0);
  EXPECT_EQ(PayloadOf(msg).substr(0, 16), WireBuilder().i64(100).i64(200).bytes());
}

TEST(ChunkFileMsgsTest, ProjectIdLayout) {
  SetLocalProjectIDMsg msg;
  msg.set_feature_flags(SetLocalProjectIDMsg::kFlagEC);
  msg.entry_id = "E12";
  msg.target_id = 5;
  msg.path = PathInfo{1000, "P"};
  msg.project_id = 0x100000009;
  // The entry id is not padded.
  EXPECT_EQ(PayloadOf(msg), WireBuilder().str1("E12").u16(5).u32(1000).str4("P").u64(0x100000009).bytes());
  auto back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToStr(), "eid=E12 peid=P osd=5 proj=4294967305");
  RefusesEveryCut(msg);
}

}  // namespace
