// The chunk operation request of a linked file (2187) and its reply (2188): payloads checked
// against bytes built field by field, the two header flags, hostile payloads and the texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/ReplyTestUtil.h"

using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkChunkOpRespMsg;

namespace {

// A request with every field its own value; path points at the caller's PathInfo.
void FillRequest(BucketLinkChunkOpMsg& m, const PathInfo& path) {
  m.op = 2;
  m.s3i.file.buckets = {11, 12, 3, 1};
  m.s3i.file.ons3 = 13;
  m.s3i.file.link_id = 14;
  m.s3i.file.strip = 15;
  m.s3i.file.key = "obj/key";
  m.s3i.file.etag = "etag-1";
  m.s3i.file.s3size = 1 << 20;
  m.s3i.s3off = 3 << 19;
  m.mirrored = true;
  m.idx = 1;
  m.stripe_width = 2;
  m.fsize = 5 << 19;
  m.osd = 301;
  m.eid = "1-2-3";
  m.path_info = &path;
  m.upload = "up-9";
  m.put_bid = 16;
  m.partno = 3;
  m.partno_width = 2;
  m.s3_key = "k";
  m.project_id = 0x1122334455667788ull;
  m.ec_param3 = 17;
  m.ec_param4 = 18;
}

// The request's payload after the compat word, with or without the project id.
std::string RequestBytes(bool withProject) {
  WireBuilder w;
  w.u32(2)
      .u32(11).u32(12).u8(3).u8(1).u32(13).u32(14).u32(15).str4("obj/key").str4("etag-1")
      .i64(1 << 20).i64(3 << 19)
      .u8(1).i64(1).u32(2).i64(5 << 19).u16(301).str4("1-2-3")
      .u32(7).str4("parent-eid")
      .str4("up-9").u32(16).u32(3).u16(2).str4("k");
  if (withProject) w.u64(0x1122334455667788ull);
  w.u32(17).u32(18);
  return w.bytes();
}

TEST(BucketLinkChunkOpMsgTest, PayloadUnderBothHeaderFlags) {
  const PathInfo path{7, "parent-eid"};
  struct Case {
    uint16_t features;
    uint8_t compat;
  };
  for (Case c : {Case{2, 0}, Case{2 | 4, 0}, Case{1, kCompatFlagLeadingWord}, Case{1 | 4, kCompatFlagLeadingWord | 1}}) {
    SCOPED_TRACE(testing::Message() << "features=" << c.features << " compat=" << int(c.compat));
    const bool project = (c.features & BucketLinkChunkOpMsg::kFeatureProjectId) != 0;
    const bool leading = (c.compat & kCompatFlagLeadingWord) != 0;
    BucketLinkChunkOpMsg m;
    FillRequest(m, path);
    m.set_feature_flags(c.features);
    m.header().compat_flags = c.compat;
    m.set_compat_word(0xA1B2C3D4);
    const std::string expected =
        (leading ? WireBuilder().u32(0xA1B2C3D4).bytes() : std::string()) + RequestBytes(project);
    EXPECT_EQ(PayloadOf(m), expected);

    BucketLinkChunkOpMsg back;
    ASSERT_TRUE(DecodeInto(back, expected, c.features, c.compat));
    EXPECT_EQ(back.compat_word(), leading ? 0xA1B2C3D4u : 0u);
    EXPECT_EQ(back.op, 2u);
    EXPECT_EQ(back.s3i, m.s3i);
    EXPECT_TRUE(back.mirrored);
    EXPECT_EQ(back.idx, 1);
    EXPECT_EQ(back.stripe_width, 2u);
    EXPECT_EQ(back.fsize, 5 << 19);
    EXPECT_EQ(back.osd, 301);
    EXPECT_EQ(back.eid, "1-2-3");
    ASSERT_NE(back.path_info, nullptr);
    EXPECT_EQ(*back.path_info, path);
    EXPECT_NE(back.path_info, &path) << "a decoded request holds its own PathInfo";
    EXPECT_EQ(back.upload, "up-9");
    EXPECT_EQ(back.put_bid, 16u);
    EXPECT_EQ(back.partno, 3u);
    EXPECT_EQ(back.partno_width, 2);
    EXPECT_EQ(back.s3_key, "k");
    EXPECT_EQ(back.project_id, project ? 0x1122334455667788ull : 0u);
    EXPECT_EQ(back.ec_param3, 17u);
    EXPECT_EQ(back.ec_param4, 18u);
    CheckRoundTrip(m);
  }
}

// Offsets in RequestBytes: op, the bucket and S3 words (22 bytes), then the key; the mirror
// byte follows the two padded strings (12 bytes each) and the two 64-bit values.
constexpr size_t kKeyLenAt = 4 + 22;
constexpr size_t kMirroredAt = kKeyLenAt + 12 + 12 + 16;

TEST(BucketLinkChunkOpMsgTest, HostileAndOddRequests) {
  const PathInfo path{7, "parent-eid"};
  std::string bytes = RequestBytes(false);

  // Any non-zero mirror byte reads as 1 and is written back as 1.
  std::string seven = RequestBytes(false);
  ASSERT_EQ(seven[kMirroredAt], 1);
  seven[kMirroredAt] = 7;
  BucketLinkChunkOpMsg m;
  ASSERT_TRUE(DecodeInto(m, seven, 2));
  EXPECT_TRUE(m.mirrored);
  EXPECT_EQ(PayloadOf(m), bytes);

  // Flag bit 4 set but the payload written without the project id: the end is missing.
  BucketLinkChunkOpMsg cut;
  EXPECT_FALSE(DecodeInto(cut, bytes, 2 | 4));
  // A string whose byte after its length is not NUL.
  std::string bad = bytes;
  bad[kKeyLenAt + 4 + 7] = 'x';
  BucketLinkChunkOpMsg nonul;
  EXPECT_FALSE(DecodeInto(nonul, bad, 2));
  // A key length that claims more than the payload holds.
  std::string huge = bytes;
  huge[kKeyLenAt + 3] = '\x7f';
  BucketLinkChunkOpMsg big;
  EXPECT_FALSE(DecodeInto(big, huge, 2));

  // A request being built without PathInfo writes an empty one.
  BucketLinkChunkOpMsg none;
  FillRequest(none, path);
  none.path_info = nullptr;
  none.set_feature_flags(2);
  BucketLinkChunkOpMsg back;
  ASSERT_TRUE(DecodeInto(back, PayloadOf(none), 2));
  EXPECT_EQ(*back.path_info, PathInfo());
  EXPECT_EQ(none.GetFeatureMask(), 0x17);
}

TEST(BucketLinkChunkOpMsgTest, Texts) {
  const PathInfo path{7, "parent-eid"};
  BucketLinkChunkOpMsg m;
  FillRequest(m, path);
  EXPECT_EQ(m.s3i.ToStr(),
            "s3i=(buckets=(11=up/rebuild 12) ons3=13 link=14 key=obj/key strip=15 etag=etag-1 s3size=1048576) "
            "s3off=1572864");
  EXPECT_EQ(m.ToStr(), "(op=2.1-2-3 s3i=" + m.s3i.ToStr() +
                           " fsize=2621440 idx=1 osd=301 upload=up-9 put_bid=16 partno=3.2 "
                           "project_id=1234605616436508552)");
  BucketLinkChunkOpRespMsg r;
  r.err = OrvuErr::Abort;
  r.msg = "no bucket";
  EXPECT_EQ(r.ToStr(), "(err=43 msg=no bucket)");
}

std::string ReplyBytes(uint32_t total) {
  return WireBuilder()
      .u32(1).u32(static_cast<uint32_t>(OrvuErr::Abort)).u16(301).str1("done")
      .u32(total).u32(2).u32(1).str1("e1").u32(static_cast<uint32_t>(-3)).str1("")
      .bytes();
}
constexpr uint32_t kPartsLen = 8 + 4 + 7 + 4 + 5;

TEST(BucketLinkChunkOpRespMsgTest, PayloadPartsAndTheirTotal) {
  BucketLinkChunkOpRespMsg r;
  r.result = 1;
  r.err = OrvuErr::Abort;
  r.osd = 301;
  r.msg = "done";
  r.parts = {{1, "e1"}, {-3, ""}};
  EXPECT_EQ(PayloadOf(r), ReplyBytes(kPartsLen));
  EXPECT_EQ(BucketLinkChunkOpRespMsg().GetFeatureMask(), 0);

  BucketLinkChunkOpRespMsg back;
  back.parts = {{9, "stale"}};
  ASSERT_TRUE(DecodeInto(back, ReplyBytes(kPartsLen), 0));
  EXPECT_EQ(back.result, 1u);
  EXPECT_EQ(back.err, OrvuErr::Abort);
  EXPECT_EQ(back.osd, 301);
  EXPECT_EQ(back.msg, "done");
  EXPECT_EQ(back.parts, r.parts);

  for (uint32_t total : {kPartsLen - 1, kPartsLen + 1, 0u}) {
    BucketLinkChunkOpRespMsg wrong;
    EXPECT_FALSE(DecodeInto(wrong, ReplyBytes(total), 0)) << total;
  }
  // A count no payload could hold is refused before anything is built.
  std::string forged = ReplyBytes(kPartsLen);
  forged.replace(4 + 4 + 2 + 9 + 4, 4, WireBuilder().u32(0x10000000).bytes());
  BucketLinkChunkOpRespMsg many;
  EXPECT_FALSE(DecodeInto(many, forged, 0));

  BucketLinkChunkOpRespMsg leading;
  leading.header().compat_flags = kCompatFlagLeadingWord;
  leading.set_compat_word(5);
  EXPECT_EQ(PayloadOf(leading), WireBuilder().u32(5).u32(0).u32(0).u16(0).str1("").u32(8).u32(0).bytes());
  CheckRoundTrip(r);
}

}  // namespace
