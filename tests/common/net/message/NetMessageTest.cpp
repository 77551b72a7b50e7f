/*
 * Exercises messages from encoding to sending: the optional word ahead of the payload, round trips
 * of the simple message families, and replies sent through NetMessage::RespCtx. Two small message
 * classes supply payloads whose sizes can be counted by hand. The reply tests send into a
 * recording sink, so they can inspect the bytes and the address length of each send. Time comes
 * from a stepping clock in two globals, which the fixture resets before each of its tests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/MsgSink.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/toolkit/OrvuErr.h"
#include "tests/common/net/message/LogCapture.h"

namespace {

// Records every send instead of touching the network.
class RecordingSink : public MsgSink {
 public:
  // One recorded send. The address length is kept even when there is no peer, because the tests
  // check it in that case too.
  struct Sent {
    std::string bytes;
    bool hasPeer;
    socklen_t addrLen;
  };
  // Copies the bytes, since the caller's buffer is reused between sends, and reports the full
  // length as sent.
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr* to, socklen_t toLen) override {
    sent.push_back({std::string(static_cast<const char*>(buf), len), to != nullptr, toLen});
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "mds.7.peer.12"; }
  std::vector<Sent> sent;
};

uint64_t g_now = 0;
uint64_t g_step = 0;
// Returns the current value and only then advances it, so two successive readings differ by
// exactly g_step.
uint64_t SteppingClock() {
  uint64_t t = g_now;
  g_now += g_step;
  return t;
}

class PairMsg : public NetMessageEncDec<PairMsg> {
 public:
  static constexpr uint16_t kMsgType = 2001;
  PairMsg() : NetMessageEncDec(kMsgType) {}
  uint32_t a = 0;
  std::string name;

  // One template serves both directions: This and Ctx decide whether the fields are written or
  // read, so the two orders cannot drift apart.
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    // The second argument of Str is the alignment: "x" takes 4 bytes of length, the character, its
    // NUL and 2 bytes of padding, 8 in all.
    ctx % obj->a % encdec::Str(obj->name, 4);
  }
};

class AckedMsg : public AcknowledgeableMsgEncDec<AckedMsg> {
 public:
  AckedMsg() : AcknowledgeableMsgEncDec(1070) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

// Reads a little-endian word by starting at the highest byte. The cast to unsigned char prevents
// sign extension of bytes from 0x80 up. The caller must make sure that off + 4 lies within the
// string.
uint32_t U32At(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}

TEST(NetMessage, NewMessageDefaults) {
  SimpleMsg m(1105);
  EXPECT_EQ(m.msg_type(), 1105);
  EXPECT_EQ(m.msg_len(), 0u);
  EXPECT_EQ(m.feature_flags(), 0);
  EXPECT_EQ(m.compat_flags(), 1);
  EXPECT_EQ(m.msg_flags(), 0);
  EXPECT_EQ(m.target_id(), 0);
  EXPECT_EQ(m.user_id(), 0xFFFFFFFFu);
  EXPECT_EQ(m.seqno(), 0u);
  EXPECT_EQ(m.compat_word(), 0u);
  EXPECT_TRUE(m.release_sock());
  EXPECT_EQ(m.ToStr(), "NoMsgDetails");
  EXPECT_EQ(m.GetFeatureMask(), 0);
  EXPECT_FALSE(m.IsSupportMirroring());
}

TEST(NetMessage, LeadingCompatWord) {
  PairMsg m;
  m.a = 0x0A0B0C0D;
  m.name = "x";
  // The word is set while compat_flags still has its default of 1, so the first Serialize must
  // leave it out.
  m.set_compat_word(0xCAFEBABE);
  char buf[64];
  bool ok = false;
  uint32_t plain = m.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(plain, 40u + 4 + 8);
  EXPECT_EQ(U32At(std::string(buf, plain), 40), 0x0A0B0C0Du);

  // Going from 1 to 3 adds bit 0x2, which puts the word between the header and the first field and
  // makes the message 4 bytes longer.
  m.header().compat_flags = 3;
  uint32_t withWord = m.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(withWord, plain + 4);
  std::string wire(buf, withWord);
  // The length at offset 0 counts the header and the extra word as well as the fields.
  EXPECT_EQ(U32At(wire, 0), withWord);
  EXPECT_EQ(U32At(wire, 40), 0xCAFEBABEu);

  PairMsg back;
  // DecodePayload gets no header bytes, so the flags that shape the payload must be set on the
  // receiver first. Without them the word would be read as the field a.
  back.header().compat_flags = 3;
  ASSERT_TRUE(back.DecodePayload(buf + 40, withWord - 40));
  EXPECT_EQ(back.compat_word(), 0xCAFEBABEu);
  EXPECT_EQ(back.a, 0x0A0B0C0Du);
  EXPECT_EQ(back.name, "x");

  PairMsg shortWord;
  shortWord.header().compat_flags = 3;
  EXPECT_FALSE(shortWord.DecodePayload(buf + 40, 3));
}

TEST(NetMessage, AcknowledgeableHasNoLeadingWord) {
  AckedMsg m;
  m.SetAckId("5F3A1B2C-1C-dgramLis-3");
  m.header().compat_flags = 3;
  char buf[128];
  bool ok = false;
  uint32_t len = m.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  // 4 bytes of length, 22 characters and the NUL, without padding at alignment 1. The flag value 3
  // adds no word to this kind of message.
  EXPECT_EQ(len, 40u + 4 + 22 + 1);
  AckedMsg back;
  back.header().compat_flags = 3;
  ASSERT_TRUE(back.DecodePayload(buf + 40, len - 40));
  EXPECT_EQ(back.ack_id(), "5F3A1B2C-1C-dgramLis-3");
}

TEST(SimpleFamilies, RoundTrip) {
  char buf[128];
  bool ok = false;
  SimpleIntStringMsg m(4009, 7, "Get lock timeout");
  uint32_t len = m.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(len, 40u + 4 + 4 + 16 + 1);
  SimpleIntStringMsg back(4009);
  ASSERT_TRUE(back.DecodePayload(buf + 40, len - 40));
  EXPECT_EQ(back.int_value(), 7u);
  EXPECT_EQ(back.str_value(), "Get lock timeout");
  // The text starts after the 4-byte integer and its own 4-byte length. Because it is a view, back
  // must not be read once buf is overwritten below.
  EXPECT_EQ(back.str_value().data(), buf + 40 + 8);  // a view, no copy

  SimpleInt64Msg i64(3010, 0x0102030405060708ull);
  len = i64.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(len, 48u);
  SimpleInt64Msg i64back(3010);
  ASSERT_TRUE(i64back.DecodePayload(buf + 40, 8));
  EXPECT_EQ(i64back.value(), 0x0102030405060708ull);
  // One byte short of the 8-byte value must fail.
  EXPECT_FALSE(i64back.DecodePayload(buf + 40, 7));

  // A copy owns its own text; it must not point into the original.
  auto original = std::make_unique<SimpleStringMsg>(1030, std::string(40, 'd'));
  SimpleStringMsg copy(*original);
  // The original goes away before the comparison, so a copy still pointing into it would be
  // reading freed memory.
  original.reset();
  EXPECT_EQ(copy.value(), std::string(40, 'd'));

  SimpleMsg empty(1105);
  // A message without fields accepts a null pointer as long as the length is 0.
  EXPECT_TRUE(empty.DecodePayload(nullptr, 0));
}

class SendResponseTest : public ::testing::Test {
 protected:
  // A step of 0 makes the time between two readings zero until a test sets g_step itself.
  void SetUp() override {
    g_now = 5000;
    g_step = 0;
  }
  RecordingSink sink;
};

TEST_F(SendResponseTest, EmptyReplyIsExactlyTheHeader) {
  char buf[256];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  ctx.SendResponse(SimpleMsg(1106));
  ASSERT_EQ(sink.sent.size(), 1u);
  const std::string& s = sink.sent[0].bytes;
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(U32At(s, 0), 40u);
  EXPECT_EQ(s.substr(8, 8), std::string("orvu404\0", 8));
  EXPECT_FALSE(sink.sent[0].hasPeer);
  // Without a peer address the length passed is still 16, the size of sockaddr_in.
  EXPECT_EQ(sink.sent[0].addrLen, 16u);
}

TEST_F(SendResponseTest, BufferSizeDecidesWhetherItIsSent) {
  LogCapture log;
  SpecialRespMsg reply(1, "x");  // 40 + 4 + 4 + 1 + 1 = 50 bytes
  char buf[64];
  // 50 is an exact fit and 49 misses by one byte; 39 and 3 cannot even hold the header, and 0
  // comes with a null buffer. Nothing is sent in place of this failed SpecialResp, whereas the
  // oversized SimpleStringMsg in the next test is replaced by an error reply.
  struct Case {
    uint32_t len;
    bool sent;
  } cases[] = {{50, true}, {49, false}, {39, false}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    sink.sent.clear();
    NetMessage::RespCtx ctx(&sink, nullptr, c.len ? buf : nullptr, c.len);
    ctx.SendResponse(reply);
    EXPECT_EQ(sink.sent.size(), c.sent ? 1u : 0u) << c.len;
  }
  EXPECT_NE(log.Read().find("Failed to encode msg=SpecialResp"), std::string::npos);
  EXPECT_EQ(reply.msg_len(), 0u);  // the reply object is not changed
}

// A reply beyond the buffer is never silence: the requester gets the control reply with
// ArgumentTooLarge, and one line names what did not fit.
TEST_F(SendResponseTest, OversizedReplyIsAnsweredWithAnErrorCode) {
  LogCapture log;
  char buf[128];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  // The 200 characters alone exceed the 128-byte buffer, whatever the header and length add.
  ctx.SendResponse(SimpleStringMsg(1030, std::string(200, 'n')));
  ASSERT_EQ(sink.sent.size(), 1u);
  const std::string& s = sink.sent[0].bytes;
  // The header, the 4-byte code and the 4-byte text length must be there before the payload is
  // picked apart.
  ASSERT_GE(s.size(), 48u);
  EXPECT_EQ(NetMessageHeader::Parse(s.data(), s.size()).msg_type, SpecialRespMsg::kMsgType);
  SpecialRespMsg back;
  ASSERT_TRUE(back.DecodePayload(s.data() + 40, s.size() - 40));
  EXPECT_EQ(back.int_value(), static_cast<uint32_t>(OrvuErr::ArgumentTooLarge));
  const std::string text = log.Read();
  EXPECT_NE(text.find("Failed to encode msg="), std::string::npos) << text;
  EXPECT_NE(text.find("buflen=128"), std::string::npos) << text;
}

TEST_F(SendResponseTest, DatagramPeerAddressLength) {
  char buf[64];
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // The address length follows the family of the peer: 28 bytes for sockaddr_in6 and 16 for
  // sockaddr_in.
  NetMessage::RespCtx ctx6(&sink, reinterpret_cast<sockaddr*>(&v6), buf, sizeof(buf));
  ctx6.SendResponse(SimpleMsg(1106));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(7001);
  inet_pton(AF_INET, "10.250.0.2", &v4.sin_addr);
  NetMessage::RespCtx ctx4(&sink, reinterpret_cast<sockaddr*>(&v4), buf, sizeof(buf));
  ctx4.SendResponse(SimpleMsg(1106));
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].addrLen, 28u);
  EXPECT_EQ(sink.sent[1].addrLen, 16u);
  EXPECT_TRUE(sink.sent[1].hasPeer);
  EXPECT_NE(ctx4.peer_name().find("10.250.0.2"), std::string::npos);
  NetMessage::RespCtx stream(&sink, nullptr, buf, sizeof(buf));
  EXPECT_EQ(stream.peer_name(), "mds.7.peer.12");
  // With neither a peer address nor a sink to ask, the name is empty.
  NetMessage::RespCtx none(nullptr, nullptr, buf, sizeof(buf));
  EXPECT_EQ(none.peer_name(), "");
}

TEST_F(SendResponseTest, SlowSendIsLoggedAboveOneSecond) {
  LogCapture log;
  char buf[64];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  ctx.set_clock(SteppingClock);
  // The limit is exclusive: a send that takes exactly 1000 ms logs nothing, one that takes 1001 ms
  // does.
  g_step = 1000;
  ctx.SendResponse(SimpleMsg(1106));
  EXPECT_EQ(log.Read().find("Sendto used="), std::string::npos);
  g_step = 1001;
  ctx.SendResponse(SimpleMsg(1106));
  EXPECT_NE(log.Read().find("Sendto used=1001ms peer=mds.7.peer.12 msg=MirrorPong msg_len=40"),
            std::string::npos);
}

}  // namespace
