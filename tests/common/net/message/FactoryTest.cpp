/*
 * Feeds raw wire buffers to the message factory and checks which ones become messages and which
 * are refused. A test factory supplies the type-to-class step, first from the shared reply table
 * and then from a short list of requests, while the base class reads the header and decodes the
 * payload. A refusal does not return null: it yields a message of type 0 and writes one log line.
 * The last test walks the reply table itself.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "tests/common/net/message/LogCapture.h"

namespace {

// A mirrored request with a single 4-byte field, which makes it easy to see whether an origin
// trailer follows.
class TestMirroredMsg : public MirroredMessageBase<TestMirroredMsg> {
 public:
  static constexpr uint16_t kMsgType = 2039;
  TestMirroredMsg() : MirroredMessageBase(kMsgType) {}
  uint32_t v = 0;
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->v;
  }
};

class MaskedReply : public SimpleIntMsg {
 public:
  MaskedReply() : SimpleIntMsg(2046) {}
  uint16_t GetFeatureMask() const override { return 3; }
};

// Stands in for the server's request table: a few request classes, then type 0 for the rest.
class TestFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  // The factory's second step, from type to empty object. Overriding it hides the overload that
  // takes a buffer, hence the using declaration above. The reply table is asked first, so a type
  // found there does not reach the switch.
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (auto reply = CreateResponseMessage(type)) return reply;
    switch (type) {
      case TestMirroredMsg::kMsgType: return std::make_unique<TestMirroredMsg>();
      case 2046: return std::make_unique<MaskedReply>();
      case 2001: return std::make_unique<SimpleIntMsg>(2001);
      default: return std::make_unique<SimpleMsg>(0);
    }
  }
};

// Builds a complete message by hand, so tests can combine flags and payloads no encoder would
// produce. The header's length covers both parts, 40 bytes plus the payload.
std::string Wire(uint16_t type, uint16_t features, uint8_t msgFlags, const std::string& payload) {
  NetMessageHeader h;
  h.msg_type = type;
  h.feature_flags = features;
  h.msg_flags = msgFlags;
  h.msg_len = static_cast<uint32_t>(40 + payload.size());
  h.user_id = 77;
  h.seqno = 5;
  std::string out(40, '\0');
  Encoder enc(out.data(), 40);
  h.Encode(enc);
  return out + payload;
}

const std::string kU32Payload("\x2A\0\0\0", 4);

TEST(Factory, AcceptedMessageCarriesTheWholeHeader) {
  TestFactory f;
  std::string w = Wire(2024, 1, 0, kU32Payload);
  auto msg = f.CreateMessage(w.data(), w.size());
  ASSERT_EQ(msg->msg_type(), 2024);
  // The concrete reply class must be built, not just some message with the right number; the
  // payload's 0x2A is the 42 below.
  EXPECT_NE(dynamic_cast<RenameRespMsg*>(msg.get()), nullptr);
  EXPECT_EQ(static_cast<RenameRespMsg&>(*msg).value(), 42u);
  EXPECT_EQ(msg->user_id(), 77u);
  EXPECT_EQ(msg->seqno(), 5u);
  EXPECT_EQ(msg->feature_flags(), 1);
}

// Checks run in a fixed order: type, feature flags, message flags, then payload. Type 2046 with an
// empty payload is therefore reported as incompatible and not as a decoding failure, and when
// feature and message flags are both bad only the feature is named.
TEST(Factory, RefusalsInOrderWithTheirLogLines) {
  struct Case {
    const char* what;
    std::string wire;
    const char* line;
    const char* level;
  } cases[] = {
      {"unknown type", Wire(2061, 0, 0, ""), "Received an invalid msg=2061", "[WARN]"},
      {"feature outside mask, payload not looked at", Wire(2046, 1, 0, ""),
       "Received a incompatible msg=GetEntryInfoResp flags=0x1", "[WARN]"},
      {"feature on a plain reply", Wire(2004, 1, 0, kU32Payload), "Received a incompatible msg=RmDirResp flags=0x1",
       "[WARN]"},
      {"mirror flags on a plain class", Wire(2001, 0, 1, kU32Payload), "Received a invalid msg=MkDir flags=0x1",
       "[WARN]"},
      {"unknown mirror flag", Wire(2039, 0, 8, kU32Payload), "Received a invalid msg=RmLocalDir flags=0x8", "[WARN]"},
      {"short payload", Wire(4009, 0, 0, std::string(3, '\0')), "Failed to decode msg=SpecialResp payload=3",
       "[INFO]"},
      {"forwarded without its origin trailer", Wire(2039, 0, 1, kU32Payload),
       "Failed to decode msg=RmLocalDir payload=4", "[INFO]"},
      {"feature and flag both bad: feature first", Wire(2004, 2, 2, ""),
       "Received a incompatible msg=RmDirResp flags=0x2", "[WARN]"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that the newline count below covers this refusal only.
    LogCapture log;
    TestFactory f;
    auto msg = f.CreateMessage(c.wire.data(), c.wire.size());
    EXPECT_EQ(msg->msg_type(), 0) << c.what;
    std::string text = log.Read();
    size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << text;
    // Steps back to the start of the matching line, because the level is compared as the line's
    // prefix; without an earlier newline the line starts at 0.
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_EQ(text.compare(lineStart, std::strlen(c.level), c.level), 0) << c.what << "\n" << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what;
  }
}

TEST(Factory, AcceptedFlagsAndMasks) {
  TestFactory f;
  // Forwarded: the origin trailer follows the fields.
  std::string mirrored = Wire(2039, 0, 5, kU32Payload + std::string("\x01\x09\0\0\0", 5));
  // Flags 5 are the forwarded bit 1 plus bit 4. The five extra bytes are the origin, one byte of
  // node type and a 4-byte id of 9; without them the forwarded message above was refused.
  EXPECT_EQ(f.CreateMessage(mirrored.data(), mirrored.size())->msg_type(), 2039);
  GetEntryInfoRespMsg info;
  info.pattern = std::make_shared<Raid0Pattern>(1, 1, 4);
  info.set_feature_flags(2);
  // Encodes twice: first without a buffer for the size, then into a string of exactly that size.
  Encoder measure;
  info.EncodePayload(measure);
  std::string payload(measure.position(), '\0');
  Encoder enc(payload.data(), static_cast<uint32_t>(payload.size()));
  info.EncodePayload(enc);
  std::string masked = Wire(2046, 2, 0, payload);
  // Feature 2 passes for the type that refused feature 1, so the mask is checked bit by bit and
  // not as a yes or no for the whole message.
  EXPECT_EQ(f.CreateMessage(masked.data(), masked.size())->msg_type(), 2046);
  std::string zeroMagic = Wire(2004, 0, 0, kU32Payload);
  // Clears the eight header bytes at offset 8; a message with zeros there is still accepted.
  std::memset(zeroMagic.data() + 8, 0, 8);
  EXPECT_EQ(f.CreateMessage(zeroMagic.data(), zeroMagic.size())->msg_type(), 2004);
}

TEST(Factory, ShortBuffers) {
  TestFactory f;
  std::string w = Wire(1105, 0, 0, "");
  // 17 bytes do not reach far enough into the header, and the result is the type 0 message rather
  // than a read past the buffer.
  auto tiny = f.CreateMessage(w.data(), 17);
  EXPECT_EQ(tiny->msg_type(), 0);
  // 20 bytes: type known, user id and sequence numbers missing, payload empty.
  std::string v = Wire(1106, 0, 0, "");
  auto part = f.CreateMessage(v.data(), 20);
  EXPECT_EQ(part->msg_type(), 0);  // SimpleIntMsg needs its u32
  // Accepts any type with an empty payload, so that the handling of the cut header shows by
  // itself, without a payload failure hiding it.
  class EmptyOk : public TestFactory {
   public:
    using TestFactory::CreateMessage;
    std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
      return std::make_unique<SimpleMsg>(type);
    }
  } g;
  auto ok = g.CreateMessage(v.data(), 20);
  ASSERT_EQ(ok->msg_type(), 1106);
  // Header fields beyond the buffer read as 0, not as the 0xFFFFFFFF that a newly built reply
  // carries as its user id.
  EXPECT_EQ(ok->user_id(), 0u);
  EXPECT_EQ(ok->seqno(), 0u);
  EXPECT_EQ(ok->seqdone(), 0u);
}

// Walks all types from 1 to 9999; null means the type is not in the reply table. A row registered
// under the wrong number fails here, since the object reports its own type.
TEST(ResponseFactory, EveryRowBuildsItsTypeWithNewHeader) {
  TestFactory f;
  int rows = 0;
  for (int type = 1; type < 10000; ++type) {
    auto msg = f.CreateResponseMessage(static_cast<unsigned short>(type));
    if (msg == nullptr) continue;
    ++rows;
    EXPECT_EQ(msg->msg_type(), type);
    EXPECT_EQ(msg->compat_flags(), 1);
    EXPECT_EQ(msg->user_id(), 0xFFFFFFFFu);
    // A reply answers the request one below it, which is never itself a reply; the mirror ping
    // (1105) is the one request that stands in the reply table, answered by 1106.
    if (type != 1106) {
      // Guards the numbering: for a reply such as 2004, type 2003 must not be in the table.
      EXPECT_EQ(f.CreateResponseMessage(static_cast<unsigned short>(type - 1)), nullptr) << type;
    }
  }
  // An empty table would pass the loop without checking anything.
  EXPECT_GT(rows, 0);
  // Requests give null, which is how the test factory knows to go on to its own switch.
  EXPECT_EQ(f.CreateResponseMessage(2001), nullptr);
  EXPECT_EQ(f.CreateResponseMessage(6003), nullptr);
  // The type number alone would not show that these replies get their own classes, so the dynamic
  // type is checked.
  EXPECT_NE(dynamic_cast<SpecialRespMsg*>(f.CreateResponseMessage(4009).get()), nullptr);
  EXPECT_NE(dynamic_cast<WriteChunkRespMsg*>(f.CreateResponseMessage(3010).get()), nullptr);
  EXPECT_NE(dynamic_cast<RegisterOsdRespMsg*>(f.CreateResponseMessage(1042).get()), nullptr);
  EXPECT_NE(dynamic_cast<DebugRespMsg*>(f.CreateResponseMessage(1030).get()), nullptr);
}

}  // namespace
