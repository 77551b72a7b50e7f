// The client's deletion from a recycle bin (1204) and its reply (1205): wire layout, the
// forwarded trailer, and payloads that must be refused before any handler runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"

namespace {

// Returns the whole serialized message, header first; the tests skip the 40 header bytes to reach
// the payload. The message must fit in 4096 bytes.
std::string Wire(const NetMessage& msg) {
  std::vector<char> buf(4096);
  bool ok = false;
  uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  EXPECT_TRUE(ok);
  return std::string(buf.data(), len);
}

TEST(RecycleDeleteFileMsg, LayoutForwardedTrailerAndHostilePayloads) {
  recycle::RecycleDeleteFileMsg msg(3, "E-1");
  EXPECT_EQ(msg.ToStr(), "(recycle_id=3, eid=E-1)");
  const std::string payload = Wire(msg).substr(40);
  // Recycle id 3, eid length 3, then "E-1" and its NUL: 4 + 4 + 3 + 1 = 12 bytes, with no padding.
  EXPECT_EQ(payload, std::string("\x03\0\0\0\x03\0\0\0E-1\0", 12));

  recycle::RecycleDeleteFileMsg back;
  ASSERT_TRUE(back.DecodePayload(payload.data(), payload.size()));
  EXPECT_EQ(back.recycle_id, 3u);
  EXPECT_EQ(back.eid, "E-1");
  EXPECT_TRUE(back.DecodePayload((payload + "zz").data(), payload.size() + 2)) << "trailing bytes are ignored";

  recycle::RecycleDeleteFileMsg fwd(3, "E-1");
  fwd.AddMsgFlag(kMsgFlagForwarded);
  fwd.SetOrigin(NodeType::kClient, 77);
  const std::string fwdPayload = Wire(fwd).substr(40);
  // The forwarded trailer adds 5 bytes: one for the node type and four for the node id.
  ASSERT_EQ(fwdPayload.size(), payload.size() + 5);
  recycle::RecycleDeleteFileMsg fwdBack;
  // The flag belongs to the header, not the payload, so it must be set before decoding or the
  // trailer would pass as ignored trailing bytes.
  fwdBack.AddMsgFlag(kMsgFlagForwarded);
  ASSERT_TRUE(fwdBack.DecodePayload(fwdPayload.data(), fwdPayload.size()));
  EXPECT_EQ(fwdBack.origin_node_id(), 77u);
  EXPECT_EQ(fwdBack.origin_node_type(), NodeType::kClient);

  std::string noNul = payload;
  noNul.back() = 'x';
  std::string lying = payload;
  // Offset 4 is the low byte of the eid length, which now claims 127 bytes where 4 remain.
  lying[4] = '\x7f';
  struct Bad {
    const char* what;
    std::string bytes;
    bool forwarded;
  };
  const Bad cases[] = {
      {"ends inside the eid", payload.substr(0, 9), false},
      {"ends before the NUL", payload.substr(0, payload.size() - 1), false},
      {"no NUL after the eid", noNul, false},
      {"length past the end", lying, false},
      {"no recycle id", payload.substr(0, 2), false},
      {"forwarded without any origin", payload, true},
      {"forwarded without origin_node_id", fwdPayload.substr(0, fwdPayload.size() - 1), true},
  };
  for (const Bad& c : cases) {
    recycle::RecycleDeleteFileMsg m;
    // The unforwarded payload is complete in itself; only this flag makes the missing origin an
    // error.
    if (c.forwarded) m.AddMsgFlag(kMsgFlagForwarded);
    EXPECT_FALSE(m.DecodePayload(c.bytes.data(), c.bytes.size())) << c.what;
  }
}

TEST(RecycleDeleteFileMsg, ReplyCarriesTheResult) {
  recycle::RecycleDeleteFileRespMsg reply(29);
  const std::string wire = Wire(reply);
  // The 40-byte header plus one result word.
  ASSERT_EQ(wire.size(), 44u);
  recycle::RecycleDeleteFileRespMsg back;
  ASSERT_TRUE(back.DecodePayload(wire.data() + 40, 4));
  EXPECT_EQ(back.result, OrvuErr::NotSupported);
  // One byte short of the result word is refused, even on a message that has already decoded once.
  EXPECT_FALSE(back.DecodePayload(wire.data() + 40, 3));
}

}  // namespace
