// The secondary's disposal request (1206) and its reply (1207): wire layout and hostile payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/message/DisposalSlaveRecycleMsg.h"

namespace {

// Returns the serialized header and payload, cut to the length Serialize reports. Tests skip the
// first 40 bytes, the header, to reach the payload.
std::string Wire(const NetMessage& msg) {
  std::vector<char> buf(4096);
  bool ok = false;
  uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  EXPECT_TRUE(ok);
  return std::string(buf.data(), len);
}

TEST(DisposalSlaveRecycleMsg, LayoutAndHostilePayloads) {
  recycle::DisposalSlaveRecycleMsg msg(5, "A1-B2");
  EXPECT_EQ(msg.ToStr(), "(recycle_id=5, eid=A1-B2)");
  const std::string payload = Wire(msg).substr(40);
  // Four bytes of id, a length word of 5, the text and its NUL: 4 + 4 + 5 + 1 = 14.
  EXPECT_EQ(payload, std::string("\x05\0\0\0\x05\0\0\0A1-B2\0", 14));

  recycle::DisposalSlaveRecycleMsg back;
  ASSERT_TRUE(back.DecodePayload(payload.data(), payload.size()));
  EXPECT_EQ(back.recycle_id, 5u);
  EXPECT_EQ(back.eid, "A1-B2");
  // Bytes after the last field are tolerated; only missing or contradictory ones are refused.
  EXPECT_TRUE(back.DecodePayload((payload + "xx").data(), payload.size() + 2));

  std::string noNul = payload;
  noNul.back() = 'x';
  std::string lying = payload;
  // Byte 4 is the low byte of the text length, so the message now claims 64 characters where 6
  // bytes remain.
  lying[4] = '\x40';
  for (const std::string& bad : {payload.substr(0, payload.size() - 1), payload.substr(0, 3), noNul, lying}) {
    recycle::DisposalSlaveRecycleMsg m;
    EXPECT_FALSE(m.DecodePayload(bad.data(), bad.size()));
  }
  // Forwarded: the origin trailer must follow.
  recycle::DisposalSlaveRecycleMsg fwd;
  // The flag has to be set before decoding, because the same payload was accepted above without
  // it.
  fwd.AddMsgFlag(kMsgFlagForwarded);
  EXPECT_FALSE(fwd.DecodePayload(payload.data(), payload.size()));
}

TEST(DisposalSlaveRecycleMsg, ReplyIsFortyFourBytes) {
  recycle::DisposalSlaveRecycleRespMsg reply(29);
  const std::string wire = Wire(reply);
  ASSERT_EQ(wire.size(), 44u);
  // 29 is 0x1D, and the result word is all that follows the header.
  EXPECT_EQ(wire.substr(40), std::string("\x1D\0\0\0", 4));
  recycle::DisposalSlaveRecycleRespMsg back;
  ASSERT_TRUE(back.DecodePayload(wire.data() + 40, 4));
  EXPECT_EQ(back.result, 29u);
  EXPECT_FALSE(back.DecodePayload(wire.data() + 40, 3));
}

}  // namespace
