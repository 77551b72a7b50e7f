/*
 * Sends ping and pong messages through a full serialize and parse cycle. Serialized yields header
 * plus payload, and PingFactory turns those bytes back into a message, with type 0 standing for a
 * refusal. The tests check which feature values a ping is accepted with and that a pong without
 * its value is refused.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/MirrorPingMsg.h"

namespace {

class PingFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (type == MirrorPingMsg::kMsgType) return std::make_unique<MirrorPingMsg>();
    // Reply types are left to the base class, which is how the pong gets built.
    if (auto reply = CreateResponseMessage(type)) return reply;
    return std::make_unique<SimpleMsg>(0);
  }
};

std::string Serialized(const NetMessage& msg) {
  // 256 bytes are ample for these messages: the header takes 40 and a ping adds nothing to it.
  std::string buf(256, '\0');
  bool ok = false;
  uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  EXPECT_TRUE(ok);
  buf.resize(len);
  return buf;
}

TEST(MirrorPingMsg, FeatureBitsDecideProbeOrRefusal) {
  struct Case {
    uint16_t features;
    uint16_t expected_type;
    bool probe;
  } cases[] = {{0, 1105, false}, {MirrorPingMsg::kProbeFlag, 1105, true}, {2, 0, false}, {3, 0, false}};
  PingFactory f;
  for (const Case& c : cases) {
    MirrorPingMsg ping;
    ping.set_feature_flags(c.features);
    std::string wire = Serialized(ping);
    EXPECT_EQ(wire.size(), 40u) << "an empty payload";
    auto got = f.CreateMessage(wire.data(), wire.size());
    ASSERT_EQ(got->msg_type(), c.expected_type) << c.features;
    // A refused message is not a MirrorPingMsg, so the cast below would give null.
    if (c.expected_type == 0) continue;
    auto* back = dynamic_cast<MirrorPingMsg*>(got.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->IsProbe(), c.probe);
  }
}

TEST(MirrorPingMsg, PongCarriesItsValueAndNeedsIt) {
  PingFactory f;
  std::string wire = Serialized(MirrorPongMsg(1));
  auto got = f.CreateMessage(wire.data(), wire.size());
  auto* pong = dynamic_cast<MirrorPongMsg*>(got.get());
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->value(), 1u);
  // A pong cut before its value is refused rather than read as 0.
  std::string shortWire = wire.substr(0, 40);
  // The first four bytes hold the message length. It is set to the shortened size so that the
  // refusal comes from the missing value, not from a length that disagrees with the buffer.
  shortWire[0] = 40;
  shortWire[1] = shortWire[2] = shortWire[3] = 0;
  EXPECT_EQ(f.CreateMessage(shortWire.data(), shortWire.size())->msg_type(), 0);
}

}  // namespace
