// The consistency-state request's payload as this server writes it, and hostile payloads.
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/Encoder.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"

namespace {

// Encodes twice: the first pass runs on an encoder without a buffer just to learn the length, the
// second writes into a buffer of exactly that length. Both passes must produce the same number of
// bytes, so the message must not change between them.
std::string Payload(const NetMessage& msg) {
  Encoder measure;
  msg.EncodePayload(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  msg.EncodePayload(enc);
  EXPECT_TRUE(enc.Ok());
  return buf;
}

// Little-endian, lowest byte first: U32(10) gives 0A 00 00 00.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(SetOsdConsistencyStatesMsg, OwnFormAndRoundTrip) {
  SetOsdConsistencyStatesMsg msg(NodeType::kMds, {7}, {3});
  std::string p = Payload(msg);
  // type, ids (8 + 2), states (8 + 1), empty ack id padded to 8, two flags.
  std::string want = U32(1) + U32(10) + U32(1) + std::string("\x07\x00", 2) + U32(9) + U32(1) + std::string("\x03", 1) +
                     U32(0) + std::string(4, '\0') + std::string(2, '\0');
  EXPECT_EQ(p, want);

  SetOsdConsistencyStatesMsg got;
  ASSERT_TRUE(got.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(got.node_type, NodeType::kMds);
  EXPECT_EQ(got.osd_ids, std::vector<uint16_t>{7});
  EXPECT_EQ(got.states, std::vector<uint8_t>{3});

  SetOsdConsistencyStatesMsg withTail(NodeType::kOss, {1, 2}, {0, 1});
  withTail.SetAckId("abc");
  withTail.set_feature_flags(SetOsdConsistencyStatesMsg::kFlagTrailingWord);
  withTail.trailing = 0x1234;
  std::string t = Payload(withTail);
  SetOsdConsistencyStatesMsg got2;
  // The payload does not say that a trailing word follows, so the reader must be given the same
  // feature flag before it decodes.
  got2.set_feature_flags(SetOsdConsistencyStatesMsg::kFlagTrailingWord);
  ASSERT_TRUE(got2.DecodePayload(t.data(), t.size()));
  EXPECT_EQ(got2.ack_id(), "abc");
  EXPECT_EQ(got2.trailing, 0x1234);
  EXPECT_EQ(got2.states, (std::vector<uint8_t>{0, 1}));
}

TEST(SetOsdConsistencyStatesMsg, LyingLengthsAndShortPayloadsFail) {
  std::string good = Payload(SetOsdConsistencyStatesMsg(NodeType::kMds, {7}, {3}));
  std::string badLen = good;
  badLen[4] = 12;  // id list length word no longer matches its count
  // The count claims 0x7FFFFFFF ids while the length word still says 10, which has room for one
  // two-byte id after the eight-byte list head.
  std::string hugeCount = U32(1) + U32(10) + U32(0x7FFFFFFF) + std::string(8, '\0');
  // The third payload is 32 of the 33 good bytes, so the last flag byte is missing; the fourth is
  // empty.
  for (const std::string& p : {badLen, hugeCount, good.substr(0, good.size() - 1), std::string()}) {
    SetOsdConsistencyStatesMsg got;
    EXPECT_FALSE(got.DecodePayload(p.data(), p.size()));
  }
}

}  // namespace
