// The two chunk requests the metadata server sends: their exact layouts per feature bits, the
// decoders' refusals, and the log forms.
#include <gtest/gtest.h>

#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

CloseChunkMsg SampleClose(uint16_t flags) {
  CloseChunkMsg msg;
  msg.set_feature_flags(flags);
  msg.client_id = 7;
  msg.chunk_size = 65536;
  msg.file_handle_id = "1A#E";
  msg.path = PathInfo{1000, "P"};
  msg.target_id = 5;
  return msg;
}

TEST(CloseChunkMsgTest, LayoutPerS3Block) {
  // An empty key, as the server sends for a file that is not on S3: 66 bytes.
  CloseChunkMsg msg = SampleClose(CloseChunkMsg::kBaseFlags);
  std::string tail = WireBuilder().str4("1A#E").u32(1000).str4("P").u16(5).bytes();
  std::string wire = WireBuilder().u32(7).u32(0).u32(0).u32(0).u32(0).u32(0).str4("").u64(65536).bytes() + tail;
  EXPECT_EQ(PayloadOf(msg), wire);
  EXPECT_EQ(wire.size(), 66u);
  CheckRoundTrip(msg);

  // With S3 values and a path copy owned by the sender.
  PathInfo owned{2000, "Q"};
  msg.path_ref = &owned;
  msg.s3.buckets = S3BucketInfo{11, 12, S3BucketInfo::kUp, S3BucketInfo::kClean};
  msg.s3.ons3 = 1;
  msg.s3.link_id = 3;
  msg.s3.strip = 4;
  msg.s3.key = "k/1";
  msg.s3.etag = "never-sent";
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(7).u32(11).u32(12).u32(1).u32(3).u32(4).str4("k/1").u64(65536).bytes() +
                                WireBuilder().str4("1A#E").u32(2000).str4("Q").u16(5).bytes());
  std::unique_ptr<CloseChunkMsg> back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, owned);
  EXPECT_EQ(back->s3.key, "k/1");
  EXPECT_EQ(back->s3.etag, "");

  // The older block: bucket state and consistency as bytes, no link, strip or key, unaligned.
  msg.set_feature_flags(CloseChunkMsg::kFlagS3Old);
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(7).u32(11).u32(12).u8(3).u8(0).u32(1).u64(65536).bytes() +
                                WireBuilder().str4("1A#E").u32(2000).str4("Q").u16(5).bytes());
  back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->s3.buckets.state, S3BucketInfo::kUp);
  EXPECT_EQ(back->chunk_size, 65536u);

  // No S3 block at all.
  msg.set_feature_flags(0);
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(7).bytes() + WireBuilder().str4("1A#E").u32(2000).str4("Q").u16(5).bytes());
  CheckRoundTrip(msg);
}

TEST(CloseChunkMsgTest, RefusesDamageAndLogs) {
  CloseChunkMsg msg = SampleClose(CloseChunkMsg::kBaseFlags);
  std::string wire = PayloadOf(msg);
  // A handle length past the payload, and a handle without its NUL.
  std::string lying = wire;
  lying[40] = '\xff';
  lying[41] = '\xff';
  EXPECT_FALSE(DecodeLike<CloseChunkMsg>(msg, lying));
  std::string no_nul = wire;
  no_nul[48] = 'x';
  EXPECT_FALSE(DecodeLike<CloseChunkMsg>(msg, no_nul));

  // The message layer refuses bits outside the mask (0x2 is not a close bit).
  EXPECT_EQ(CloseChunkMsg().GetFeatureMask(), 0x3FD);
  EXPECT_EQ(CloseChunkMsg::kBaseFlags, 0x1D0);

  std::unique_ptr<CloseChunkMsg> back = DecodeLike<CloseChunkMsg>(msg, wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToStr(), "(fh=1A#E peid=P osd=5 sfid=7 s3=" + back->s3.ToStr() + " size=65536 flags=464)");
}

TEST(GetChunkFileAttribsMsgTest, LayoutPerFeatureBits) {
  GetChunkFileAttribsMsg msg;
  PathInfo path{1000, "P"};
  msg.entry_id = "E-1";
  msg.path_ref = &path;
  msg.target_id = 9;
  msg.chunk_size = 131072;
  struct Case {
    uint16_t flags;
    std::string tail;
  };
  const Case cases[] = {
      {0x24, WireBuilder().u64(131072).bytes()},
      {0x35, WireBuilder().u32(0).u32(0).u8(3).u8(0).u64(131072).bytes()},
      {0x04, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    msg.set_feature_flags(c.flags);
    EXPECT_EQ(PayloadOf(msg), WireBuilder().str4("E-1").u32(1000).str4("P").u16(9).bytes() + c.tail);
    std::unique_ptr<GetChunkFileAttribsMsg> back = CheckRoundTrip(msg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, path);
    EXPECT_EQ(back->ToStr(), "eid=E-1 peid=P osd=9");
  }
  EXPECT_EQ(msg.ToStr(), "eid=E-1 peid= osd=9");
  EXPECT_EQ(msg.GetFeatureMask(), 127);
}

}  // namespace
