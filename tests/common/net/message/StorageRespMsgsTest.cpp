/*
 * Checks storage replies against hand-built bytes or fixed lengths, then decodes such bytes and
 * compares the fields. Feature flags are not part of the payload, so the decoding side is told
 * them separately and must use the writer's value. Several replies embed the same attribute
 * record, whose format number decides whether nanoseconds and a hot size are included, and the
 * tests pin how each reply's flags select it. Truncated payloads and forged counts must be
 * refused.
 */
#include <gtest/gtest.h>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/StorageRespMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

TEST(DynamicFileAttribsTest, FormatsSizeAndUntouchedFields) {
  DynamicFileAttribs a{1, 2, 3, 4, 5, 6, 7, 8, true, true};
  // The encoder has no buffer and just counts, which ties WireLen() to what EncodeFmt() really
  // writes. Format 0 is five 8-byte fields, 40 bytes; format 3 adds two nanosecond fields and the
  // hot size, 64 bytes.
  for (int fmt = 0; fmt < 4; ++fmt) {
    Encoder m;
    DynamicFileAttribs::EncodeFmt(fmt, &a, m);
    EXPECT_EQ(m.position(), DynamicFileAttribs::WireLen(fmt)) << fmt;
  }
  EXPECT_EQ(DynamicFileAttribs::WireLen(0), 40u);
  EXPECT_EQ(DynamicFileAttribs::WireLen(3), 64u);

  // Format 0 into a record holding nanoseconds keeps them.
  std::string wire = WireBuilder().u64(9).i64(10).u64(11).i64(12).i64(13).bytes();
  DynamicFileAttribs b;
  b.mtime_ns = 77;
  b.atime_ns = 78;
  b.hot_size = 79;
  Decoder dec(wire.data(), wire.size());
  // The same function reads when it is given a decoder, so one field order serves both directions.
  DynamicFileAttribs::EncodeFmt(0, &b, dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(b.ver, 9u);
  EXPECT_EQ(b.atime_s, 13);
  EXPECT_EQ(b.mtime_ns, 77);
  EXPECT_EQ(b.atime_ns, 78);
  EXPECT_EQ(b.hot_size, 79);
}

TEST(StorageRespMsgsTest, GetChunkFileAttribsGoldenSizes) {
  GetChunkFileAttribsRespMsg msg;
  msg.size = 100;
  msg.blocks = 8;
  msg.mtime_s = 11;
  msg.mtime_ns = 12;
  msg.atime_s = 13;
  msg.atime_ns = 14;
  msg.ver = 5;
  msg.result = OrvuErr::DontExist;
  // Unlike the attribute record, this reply puts the version after the times. Five 8-byte fields
  // and the result make 44 bytes; DontExist travels as 8.
  EXPECT_EQ(PayloadOf(msg), WireBuilder().i64(100).u64(8).i64(11).i64(13).u64(5).u32(8).bytes());
  EXPECT_EQ(PayloadOf(msg).size(), 44u);
  msg.set_feature_flags(1);
  std::string ns = WireBuilder().i64(100).u64(8).i64(11).i64(12).i64(13).i64(14).u64(5).u32(8).bytes();
  EXPECT_EQ(PayloadOf(msg), ns);
  EXPECT_EQ(ns.size(), 60u);

  msg.header().compat_flags = kCompatFlagLeadingWord;
  msg.set_compat_word(0xABCD);
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(0xABCD).bytes() + ns);

  GetChunkFileAttribsRespMsg in;
  ASSERT_TRUE(DecodeInto(in, ns, 1));
  DynamicFileAttribs attrs = in.ToDynAttrs();
  // The reply has no hot size and neither of the two booleans, so the converted record holds 0 and
  // false there.
  EXPECT_EQ(attrs, (DynamicFileAttribs{5, 100, 8, 11, 12, 13, 14, 0, false, false}));
  EXPECT_EQ(in.result, OrvuErr::DontExist);
  GetChunkFileAttribsRespMsg shortMsg;
  // Without flags the reader needs 44 bytes, so 43 cut the result short.
  EXPECT_FALSE(DecodeInto(shortMsg, ns.substr(0, 43), 0));
}

TEST(StorageRespMsgsTest, CloseChunkHotSizePlacement) {
  struct Case {
    uint16_t flags;
    size_t len;
    bool trailing;
  };
  // Bit 2 puts the hot size after the result, bit 4 inside the attributes. With both set it is
  // sent once, inside, so 2 | 4 is 52 bytes like 4 alone. For 1 | 2 the sum is 44 + 16 nanosecond
  // bytes + 8 = 68.
  const Case cases[] = {{0, 44, false}, {2, 52, true}, {2 | 4, 52, false}, {4, 52, false}, {1 | 2, 68, true}};
  for (const Case& c : cases) {
    CloseChunkRespMsg msg;
    msg.set_feature_flags(c.flags);
    msg.attrs = DynamicFileAttribs{1, 2, 3, 4, 5, 6, 7, 42};
    msg.result = OrvuErr::OK;
    msg.hot_size = 42;
    std::string wire = PayloadOf(msg);
    EXPECT_EQ(wire.size(), c.len) << c.flags;
    CloseChunkRespMsg in;
    ASSERT_TRUE(DecodeInto(in, wire, c.flags)) << c.flags;
    // The two places fill different members: a trailing value reaches the reply's own hot_size,
    // which otherwise stays -1, while the embedded one reaches attrs, which otherwise stays 0.
    EXPECT_EQ(in.hot_size, c.trailing ? 42 : -1) << c.flags;
    EXPECT_EQ(in.attrs.hot_size, (c.flags & 4) ? 42 : 0) << c.flags;
  }
  // A peer that only knows bit 2 sends the value after the result.
  std::string old = WireBuilder().u64(1).i64(2).u64(3).i64(4).i64(6).u32(0).i64(99).bytes();
  CloseChunkRespMsg in;
  ASSERT_TRUE(DecodeInto(in, old, 2));
  EXPECT_EQ(in.hot_size, 99);
}

TEST(StorageRespMsgsTest, TruncAndSetLocalAttrFormats) {
  // The flag bits differ per reply: truncation with 3 gives the full 64-byte record plus the
  // result, while the attribute reply does not grow with bit 1 and gains 16 bytes with bit 2.
  TruncLocalFileRespMsg trunc;
  trunc.set_feature_flags(3);
  trunc.attrs.hot_size = 5;
  EXPECT_EQ(PayloadOf(trunc).size(), 68u);
  SetLocalAttrRespMsg set;
  set.set_feature_flags(1);
  EXPECT_EQ(PayloadOf(set).size(), 44u);
  set.set_feature_flags(2);
  EXPECT_EQ(PayloadOf(set).size(), 60u);
}

TEST(StorageRespMsgsTest, TieringCheckClean) {
  TieringCheckCleanRespMsg in;
  // A flag byte of 2 must read as true; without that byte the reply is refused.
  ASSERT_TRUE(DecodeInto(in, WireBuilder().u32(0).u8(2).bytes(), 0));
  EXPECT_TRUE(in.is_clean);
  TieringCheckCleanRespMsg noFlag;
  EXPECT_FALSE(DecodeInto(noFlag, WireBuilder().u32(0).bytes(), 0));
}

TEST(StorageRespMsgsTest, ListsAndStatsRoundTrip) {
  std::list<std::string> names{"a", "bc"};
  std::list<int32_t> values{-1, 7};
  ListChunkDirIncrementalRespMsg out;
  out.cursor = -3;
  out.names.PointTo(&names);
  out.values.PointTo(&values);
  std::string wire = PayloadOf(out);
  // Names take 2 + 3 bytes behind their 8-byte head; two 32-bit values give a length of 16, and -1
  // is sent as 0xFFFFFFFF.
  EXPECT_EQ(wire, WireBuilder().u32(0).i64(-3).u32(8 + 5).u32(2).raw(std::string("a\0bc\0", 5)).u32(16).u32(2)
                      .u32(0xFFFFFFFF).u32(7).bytes());
  ListChunkDirIncrementalRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 0));
  EXPECT_EQ(in.names.get(), names);
  EXPECT_EQ(in.values.get(), values);

  GetOssResyncStatsRespMsg stats;
  EXPECT_EQ(PayloadOf(stats).size(), 117u);
  GetOssECResyncStatsRespMsg ec;
  EXPECT_EQ(PayloadOf(ec).size(), 93u);
}

TEST(StorageRespMsgsTest, ECRedoStatusDetailAndRepeatedKeys) {
  GetECRedoStatusRespMsg plain;
  // The feature bit permits details, but the flag byte 0 says that none follow, so five bytes are
  // a complete reply.
  ASSERT_TRUE(DecodeInto(plain, WireBuilder().u32(0).u8(0).bytes(), 1));

  GetECRedoStatusRespMsg empty;
  empty.set_feature_flags(1);
  empty.detail_flag = true;
  // Result and flag byte take 5; the empty map's count 4, three 32-bit words 12 and four 64-bit
  // words 32 make up the 48.
  EXPECT_EQ(PayloadOf(empty).size(), 5u + 48u);

  // The key "a" occurs twice: the map keeps one entry and the later record 4, 5, 6 replaces the
  // first. The fields behind the map must still line up, which the last one, 7, shows.
  std::string wire = WireBuilder()
                         .u32(0)
                         .u8(1)
                         .u32(2)
                         .str1("a").u64(1).u64(2).u64(3)
                         .str1("a").u64(4).u64(5).u64(6)
                         .u32(1).u32(2).u32(3).u64(4).u64(5).u64(6).u64(7)
                         .bytes();
  GetECRedoStatusRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 1));
  ASSERT_EQ(in.prep_status.size(), 1u);
  EXPECT_EQ(in.prep_status["a"], (ECPrepStatusRecord{4, 5, 6}));
  EXPECT_EQ(in.tail_u64_4, 7u);

  // A forged count larger than the payload is refused before anything is read.
  GetECRedoStatusRespMsg forged;
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(0).u8(1).u32(0x10000000).bytes(), 1));
}

}  // namespace
