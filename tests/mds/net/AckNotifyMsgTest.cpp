// The acknowledge notification's payload and its row in the server's factory.
#include "mds/net/AckNotifyMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mds/net/AckNotifyMsgEx.h"
#include "mds/net/NetMessageFactory.h"

namespace {

std::string Payload(const NetMessage& msg) {
  char buf[256];
  bool ok = false;
  uint32_t len = msg.Serialize(buf, sizeof(buf), &ok);
  EXPECT_TRUE(ok);
  // The explicit length keeps zero bytes, which a plain C string would end at.
  return std::string(buf + kMsgHeaderLen, len - kMsgHeaderLen);
}

TEST(AckNotifyMsgTest, ForwardedPayloadIsNineBytesWithTheOriginUnpadded) {
  AckNotifyMsg m;
  m.set_client_id(7);
  m.AddMsgFlag(kMsgFlagForwarded);
  m.SetOrigin(NodeType::kMds, 12);
  // Four bytes of client id, one of node type and four of node id, little-endian; aligned fields
  // would take twelve.
  EXPECT_EQ(Payload(m), std::string("\x07\x00\x00\x00\x01\x0c\x00\x00\x00", 9));
  m.ClearMsgFlag(kMsgFlagForwarded);
  EXPECT_EQ(Payload(m), std::string("\x07\x00\x00\x00", 4));
  m.AddMsgFlag(kMsgFlagForwarded);
  m.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  m.set_compat_word(0x01020304);
  // The leading compat word adds four bytes to the nine.
  EXPECT_EQ(Payload(m).size(), 13u);
}

TEST(AckNotifyMsgTest, ShortForwardedPayloadsFail) {
  const std::string full("\x07\x00\x00\x00\x01\x0c\x00\x00\x00", 9);
  // Fields read before the data runs out keep their values: with 8 bytes the client id and origin
  // type are set but the origin id stays 0, and with 2 bytes nothing is set.
  struct Case {
    size_t len;
    bool ok;
    uint32_t client;
    uint32_t origin_type;
    uint32_t origin_id;
  } cases[] = {
      {9, true, 7, 1, 12}, {8, false, 7, 1, 0}, {5, false, 7, 1, 0}, {4, false, 7, 0, 0}, {2, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    AckNotifyMsg m;
    m.AddMsgFlag(kMsgFlagForwarded);
    EXPECT_EQ(m.DecodePayload(full.data(), c.len), c.ok);
    EXPECT_EQ(m.client_id(), c.client);
    EXPECT_EQ(static_cast<uint32_t>(m.origin_node_type()), c.origin_type);
    EXPECT_EQ(m.origin_node_id(), c.origin_id);
  }
  // Unforwarded, four bytes are the whole payload; bytes after it are ignored.
  AckNotifyMsg plain;
  // Without the forwarded flag the origin bytes are not needed.
  EXPECT_TRUE(plain.DecodePayload(full.data(), 9));
  EXPECT_EQ(plain.client_id(), 7u);
}

TEST(AckNotifyMsgTest, FactoryReadsItIntoItsHandler) {
  NetMessageFactory factory;
  AckNotifyMsg m;
  m.AddMsgFlag(kMsgFlagForwarded | kMsgFlagSeqNo);
  m.set_seqno(9);
  m.SetOrigin(NodeType::kClient, 77);
  char buf[256];
  bool ok = false;
  uint32_t len = m.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  std::unique_ptr<NetMessage> parsed = factory.CreateMessage(static_cast<const char*>(buf), size_t{len});
  // The cast succeeds only if the factory built the handler class, not the plain message.
  auto* handler = dynamic_cast<AckNotifyMsgEx*>(parsed.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->origin_node_id(), 77u);
  EXPECT_EQ(handler->seqno(), 9u);

  // Eight bytes on a forwarded notification: refused as a message of type 0.
  std::string cut(buf, len - 1);
  // The header's length must match the shortened buffer, so that the refusal comes from the
  // missing payload byte and not from a length mismatch.
  const uint32_t cut_len = static_cast<uint32_t>(cut.size());  // msg_len leads the header
  std::memcpy(cut.data(), &cut_len, sizeof(cut_len));
  // A refusal still yields a message object, so the type is what tells it apart.
  EXPECT_EQ(factory.CreateMessage(cut.data(), cut.size())->msg_type(), 0);
}

}  // namespace
