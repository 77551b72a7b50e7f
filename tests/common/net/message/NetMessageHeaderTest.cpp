/*
 * Pins the 40-byte message header to fixed offsets in little-endian order, then parses the same
 * bytes back and compares them field by field. The other tests cover the values a newly built
 * header starts with and what parsing yields when the given length ends inside the header.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/Encoder.h"
#include "common/net/message/NetMessageHeader.h"

namespace {

TEST(NetMessageHeader, WireOffsets) {
  NetMessageHeader h;
  h.msg_len = 0x11223344;
  h.feature_flags = 0x5566;
  h.compat_flags = 0x77;
  h.msg_flags = 0x05;
  h.msg_type = 0x0FA9;
  h.target_id = 0xABCD;
  h.user_id = 0x01020304;
  h.seqno = 0x1112131415161718ull;
  h.seqdone = 0x2122232425262728ull;
  char buf[kMsgHeaderLen];
  Encoder enc(buf, sizeof(buf));
  h.Encode(enc);
  ASSERT_TRUE(enc.Ok());
  ASSERT_EQ(enc.position(), 40u);
  auto at = [&](size_t off, size_t n) { return std::string(buf + off, n); };
  EXPECT_EQ(at(0, 4), std::string("\x44\x33\x22\x11", 4));
  EXPECT_EQ(at(4, 2), std::string("\x66\x55", 2));
  EXPECT_EQ(at(6, 1), "\x77");
  EXPECT_EQ(at(7, 1), "\x05");
  // The explicit length keeps the closing NUL of this eight-byte field; building the string from
  // the literal alone would stop before it.
  EXPECT_EQ(at(8, 8), std::string("orvu404\0", 8));
  EXPECT_EQ(at(16, 2), std::string("\xA9\x0F", 2));
  EXPECT_EQ(at(18, 2), std::string("\xCD\xAB", 2));
  EXPECT_EQ(at(20, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(at(24, 8), std::string("\x18\x17\x16\x15\x14\x13\x12\x11", 8));
  EXPECT_EQ(at(32, 8), std::string("\x28\x27\x26\x25\x24\x23\x22\x21", 8));

  NetMessageHeader back = NetMessageHeader::Parse(buf, sizeof(buf));
  EXPECT_EQ(back.msg_len, h.msg_len);
  EXPECT_EQ(back.feature_flags, h.feature_flags);
  EXPECT_EQ(back.compat_flags, h.compat_flags);
  EXPECT_EQ(back.msg_flags, h.msg_flags);
  EXPECT_EQ(back.msg_type, h.msg_type);
  EXPECT_EQ(back.target_id, h.target_id);
  EXPECT_EQ(back.user_id, h.user_id);
  EXPECT_EQ(back.seqno, h.seqno);
  EXPECT_EQ(back.seqdone, h.seqdone);
}

TEST(NetMessageHeader, NewHeaderDefaults) {
  NetMessageHeader h;
  EXPECT_EQ(h.compat_flags, 1);
  EXPECT_EQ(h.user_id, 0xFFFFFFFFu);
  EXPECT_EQ(h.msg_len, 0u);
  EXPECT_EQ(h.msg_flags, 0);
}

TEST(NetMessageHeader, ShortBufferReadsMissingFieldsAsZero) {
  char buf[40];
  std::memset(buf, 0xFF, sizeof(buf));
  // Length 20 ends right after target_id (18 + 2), so the later fields read as zero although the
  // buffer holds 0xFF there.
  NetMessageHeader h = NetMessageHeader::Parse(buf, 20);
  EXPECT_EQ(h.msg_type, 0xFFFF);
  EXPECT_EQ(h.target_id, 0xFFFF);
  EXPECT_EQ(h.user_id, 0u);
  EXPECT_EQ(h.seqno, 0u);
  EXPECT_EQ(h.seqdone, 0u);
  // 17 bytes cut msg_type in half. A partly present field reads as 0, not as 0x00FF, while
  // msg_flags at offset 7 is still complete.
  NetMessageHeader tiny = NetMessageHeader::Parse(buf, 17);
  EXPECT_EQ(tiny.msg_type, 0);
  EXPECT_EQ(tiny.msg_flags, 0xFF);
}

}  // namespace
