// Codecs of the configuration get, its answer and the refresh datagram.
#include <gtest/gtest.h>

#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/SimpleMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

TEST(ConfigMsgsTest, ConfigMsgLayoutAndRoundTrip) {
  ConfigMsg msg;
  msg.op = 0;
  msg.key = "log_level";
  msg.node_type = NodeType::kMds;
  msg.node_id = 7;
  // Strings here are padded to a multiple of 4: "log_level" takes 4 + 9 + 1 = 14 bytes and grows
  // to 16, while the unset string after it takes 8.
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(0).str4("log_level").str4("").u32(1).u32(7).bytes());
  auto back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, "log_level");
  EXPECT_EQ(back->node_type, NodeType::kMds);
  EXPECT_EQ(back->node_id, 7U);
}

TEST(ConfigMsgsTest, ConfigRespMsgMapsFollowTheFeatureFlags) {
  ConfigRespMsg msg;
  msg.result = OrvuErr::OK;
  msg.item_info = {{ConfigRespMsg::kConfigInfoValue, "3"}, {ConfigRespMsg::kConfigInfoState, ""}};
  msg.key_values = {{"a", "1"}, {"b", ""}};
  // Both maps stay filled throughout, so the flags alone decide what is written. Bit 1 adds the
  // numbered items, bit 2 the string pairs, and with neither the payload is just the result word.
  for (uint16_t flags : {0, 1, 2, 3}) {
    msg.set_feature_flags(flags);
    WireBuilder want;
    want.u32(0);
    if (flags & 1) want.u32(2).u32(2).str1("3").u32(4).str1("");
    if (flags & 2) want.u32(2).str1("a").str1("1").str1("b").str1("");
    EXPECT_EQ(PayloadOf(msg), want.bytes()) << flags;
    auto back = CheckRoundTrip(msg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->item_info.size(), (flags & 1) ? 2U : 0U);
    EXPECT_EQ(back->key_values.size(), (flags & 2) ? 2U : 0U);
  }
}

TEST(ConfigMsgsTest, ConfigRespMsgHostileMaps) {
  // This message serves as the model for decoding: its flags tell the decoder that both maps are
  // present.
  ConfigRespMsg like;
  like.set_feature_flags(3);
  // A key that occurs twice keeps the later value.
  std::string dup = WireBuilder().u32(0).u32(0).u32(2).str1("k").str1("first").str1("k").str1("second").bytes();
  auto back = DecodeLike<ConfigRespMsg>(like, dup);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key_values.at("k"), "second");

  // A forged count, a string without its NUL, a lying string length.
  const std::string bad[] = {
      WireBuilder().u32(0).u32(0x40000000).bytes(),
      WireBuilder().u32(0).u32(1).u32(2).u32(1).raw("3x").u32(0).bytes(),
      WireBuilder().u32(0).u32(1).u32(2).u32(0xFFFFFFFF).raw("3").bytes(),
      WireBuilder().u32(0).u32(0).u32(0xFFFFFFF).str1("k").bytes(),
  };
  // The third entry's string length is 0xFFFFFFFF, where adding one for the NUL wraps to zero in
  // 32 bits. A length check must not rely on that sum.
  for (const std::string& bytes : bad) EXPECT_FALSE(DecodeLike<ConfigRespMsg>(like, bytes));
}

TEST(ConfigMsgsTest, RefreshConfigAckIdIsUnpadded) {
  RefreshConfigMsg msg;
  msg.SetAckId("abc");
  // The explicit size is needed because the literal contains NUL bytes, at which a plain C string
  // would end.
  EXPECT_EQ(PayloadOf(msg), std::string("\x03\0\0\0abc\0", 8));
  RefreshConfigMsg back;
  // The decoder accepts bytes after the ack id's NUL and ignores them.
  ASSERT_TRUE(back.DecodePayload("\x03\0\0\0abc\0tail", 12));
  EXPECT_EQ(back.ack_id(), "abc");
  // Decoding into the same object again must replace "abc", not keep it.
  ASSERT_TRUE(back.DecodePayload("\0\0\0\0\0", 5));
  EXPECT_EQ(back.ack_id(), "");

  EXPECT_FALSE(back.DecodePayload("\x03\0\0\0abc", 7));        // the NUL missing
  EXPECT_FALSE(back.DecodePayload("\x03\0\0\0abcd", 8));       // not a NUL at 4 + L
  // The literal is split because 'a' and 'b' are hex digits and would otherwise be read as part of
  // the last escape.
  EXPECT_FALSE(back.DecodePayload("\xff\xff\xff\xff" "ab", 6));  // length beyond the payload
  EXPECT_FALSE(back.DecodePayload("\x03\0", 2));
}

// The base class leaves request creation to subclasses. This stub supplies it so that the test can
// reach the response table in the base class.
class RepliesOnly : public AbstractNetMessageFactory {
 public:
  std::unique_ptr<NetMessage> CreateMessage(unsigned short) override { return std::make_unique<SimpleMsg>(0); }
};

TEST(ConfigMsgsTest, ResponseTableCreatesConfigResp) {
  RepliesOnly factory;
  // The temporary owner lives until the end of the full expression, so the raw pointer is valid
  // during the cast.
  EXPECT_NE(dynamic_cast<ConfigRespMsg*>(factory.CreateResponseMessage(1089).get()), nullptr);
}

}  // namespace
