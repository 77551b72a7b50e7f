// The test client against a scripted peer in the namespace: the set-up messages it opens a
// connection with, the header fields a request carries, and each kind of outcome (reply,
// control reply, bad reply, closed, timeout), also for raw bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/nodes/MsgLib.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestClient.h"

namespace {

using testpeers::ClientReply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr const char* kServerIp = "10.250.0.1";
constexpr const char* kClientIp = "10.250.0.2";

// Answers 1105 with a pong, 1 with a control reply, 2 by closing, 3 with a reply of an unknown
// type, 4 with a header announcing more than the request client takes, 6 with half a header,
// 7 with a pong and a control reply in one send, 8 and 9 with a pong in two parts (cut in the
// header, and after it); anything else silently.
PeerAction Script(const PeerMsg& m) {
  switch (m.header.msg_type) {
    case MirrorPingMsg::kMsgType: return PeerAction::Reply(MirrorPongMsg(1));
    case 1: return PeerAction::Reply(SpecialRespMsg(0, SpecialRespMsg::kTextNewSeqnoBase));
    case 2: return PeerAction::Close();
    case 3: return PeerAction::Reply(SimpleIntMsg(9999, 5));
    case 4: {
      std::vector<char> bytes = ScriptedPeer::Encode(MirrorPongMsg(1));
      Encoder len(bytes.data(), 4);
      len.Put(MsgLib::kMaxMsgLen + 1);
      return PeerAction::Raw(bytes);
    }
    case 6: {
      std::vector<char> bytes = ScriptedPeer::Encode(MirrorPongMsg(1));
      bytes.resize(kMsgHeaderLen - 4);
      return PeerAction::Raw(bytes);
    }
    case 7: {
      std::vector<char> bytes = ScriptedPeer::Encode(MirrorPongMsg(1));
      const std::vector<char> base = ScriptedPeer::Encode(SpecialRespMsg(0, SpecialRespMsg::kTextNewSeqnoBase));
      bytes.insert(bytes.end(), base.begin(), base.end());
      return PeerAction::Raw(bytes);
    }
    case 8: return PeerAction::Reply(MirrorPongMsg(1)).Split(10, 50);
    case 9: return PeerAction::Reply(MirrorPongMsg(1)).Split(kMsgHeaderLen + 1, 50);
    default: return PeerAction::None();
  }
}

class TestClientTest : public ::testing::Test {
 protected:
  ScriptedPeer peer_{Script, kServerIp};
};

TEST_F(TestClientTest, OpensTheChannelAsTheConnectionPoolsDo) {
  struct Case {
    TestClient::Options options;
    std::vector<uint16_t> types;
  };
  const Case cases[] = {
      {{NodeType::kClient, 7, "", true, 0, 2000}, {4001, 4011}},
      {{NodeType::kMds, 2, kClientIp, true, 0, 2000}, {4001, 4011}},
      {{NodeType::kMgr, 1, "", false, 0x1234, 2000}, {4007, 4011}},
      {{NodeType::kInvalid, 0, "", true, 0, 2000}, {4001}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(NodeTypeToStr(c.options.node_type));
    TestClient client(kServerIp, peer_.port(), c.options);
    MirrorPingMsg ping;
    ASSERT_EQ(client.Request(ping).type(), MirrorPongMsg::kMsgType);
    if (!c.options.bind_addr.empty()) {
      EXPECT_EQ(client.local_name().rfind(c.options.bind_addr + ":", 0), 0u);
    }
    std::vector<PeerMsg> got = peer_.received();
    ASSERT_EQ(got.size(), seen + c.types.size() + 1);
    std::vector<uint16_t> types;
    for (size_t i = seen; i < got.size() - 1; ++i) types.push_back(got[i].header.msg_type);
    EXPECT_EQ(types, c.types);
    const PeerMsg& setup = got[got.size() - 2];
    if (setup.header.msg_type == PeerInfoMsg::kMsgType) {
      PeerInfoMsg info;
      ASSERT_TRUE(info.DecodePayload(setup.bytes.data() + kMsgHeaderLen, setup.bytes.size() - kMsgHeaderLen));
      EXPECT_EQ(info.node_type(), c.options.node_type);
      EXPECT_EQ(info.node_id(), c.options.node_id);
    }
    if (c.options.auth_hash != 0) {
      AuthenticateChannelMsg auth;
      const PeerMsg& first = got[seen];
      ASSERT_TRUE(auth.DecodePayload(first.bytes.data() + kMsgHeaderLen, first.bytes.size() - kMsgHeaderLen));
      EXPECT_EQ(auth.value(), c.options.auth_hash);
    }
    seen = got.size();
  }
}

TEST_F(TestClientTest, SendsTheChosenHeaderAndDecodesTheReply) {
  TestClient client(kServerIp, peer_.port());
  MirrorPingMsg ping;
  SendOpts opts;
  opts.seqno = 41;
  opts.seqdone = 40;
  opts.user_id = 1000;
  opts.feature_flags = MirrorPingMsg::kProbeFlag;
  ClientReply reply = client.Request(ping, opts);
  ASSERT_EQ(reply.status, ClientReply::kReply) << reply.ToStr();
  const auto* pong = reply.As<MirrorPongMsg>();
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->value(), 1u);

  // Without a seqno the flag stays off; the same connection serves the next request.
  MirrorPingMsg plain;
  EXPECT_EQ(client.Request(plain).status, ClientReply::kReply);

  std::vector<PeerMsg> got = peer_.received();
  ASSERT_EQ(got.size(), 4u);
  const NetMessageHeader& h = got[2].header;
  EXPECT_EQ(h.msg_flags, kMsgFlagSeqNo);
  EXPECT_EQ(h.seqno, 41u);
  EXPECT_EQ(h.seqdone, 40u);
  EXPECT_EQ(h.user_id, 1000u);
  EXPECT_EQ(h.feature_flags, MirrorPingMsg::kProbeFlag);
  EXPECT_EQ(h.msg_len, got[2].bytes.size());
  EXPECT_EQ(got[3].header.msg_flags, 0);
  EXPECT_EQ(got[3].header.user_id, kUserIdNone);
}

TEST_F(TestClientTest, TellsEachOutcome) {
  struct Case {
    uint16_t type;
    ClientReply::Status status;
    std::string text;
  };
  const Case cases[] = {
      {1, ClientReply::kSpecial, "4009 0 New SeqnoBase"},
      {3, ClientReply::kBadReply, "bad reply 9999"},
      {4, ClientReply::kBadReply, "bad reply 0"},
      {2, ClientReply::kClosed, "closed"},
      {5, ClientReply::kTimeout, "timeout"},
      {6, ClientReply::kTimeout, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TestClient client(kServerIp, peer_.port());
    SimpleMsg req(c.type);
    SendOpts opts;
    opts.timeout_ms = 200;
    ClientReply reply = client.Request(req, opts);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.ToStr(), c.text);
    if (c.status == ClientReply::kSpecial) {
      EXPECT_EQ(reply.special_code, 0u);
      EXPECT_EQ(reply.special_text, SpecialRespMsg::kTextNewSeqnoBase);
    }
    if (c.type == 5) {
      // Nothing arrived: the stream is still in step.
      MirrorPingMsg ping;
      EXPECT_EQ(client.Request(ping).type(), MirrorPongMsg::kMsgType);
    }
    if (c.type == 6) {
      // Part of a reply was read: the stream is out of step, the client gives the connection up.
      EXPECT_FALSE(client.connected());
    }
    if (c.status == ClientReply::kClosed) {
      MirrorPingMsg ping;
      EXPECT_EQ(client.Request(ping).status, ClientReply::kClosed);
    }
  }
}

TEST_F(TestClientTest, ReadsEachReplyWholeHoweverItArrives) {
  TestClient client(kServerIp, peer_.port());
  // Two messages in one send: the second is the next Receive's, not lost with the first.
  SimpleMsg both(7);
  EXPECT_EQ(client.Request(both).type(), MirrorPongMsg::kMsgType);
  EXPECT_EQ(client.Receive(200).ToStr(), "4009 0 New SeqnoBase");
  for (uint16_t type : {8, 9}) {
    SCOPED_TRACE(type);
    SimpleMsg split(type);
    EXPECT_EQ(client.Request(split).type(), MirrorPongMsg::kMsgType);
  }
  // Still in step: nothing more is there, and the next request gets its own answer.
  EXPECT_EQ(client.Receive(0).status, ClientReply::kTimeout);
  MirrorPingMsg ping;
  EXPECT_EQ(client.Request(ping).type(), MirrorPongMsg::kMsgType);
}

TEST_F(TestClientTest, RawModeSendsTheBytesAsTheyAre) {
  TestClient client(kServerIp, peer_.port(), {NodeType::kInvalid, 0, "", false, 0, 2000});
  MirrorPingMsg ping;
  SendOpts opts;
  opts.seqno = 5;
  std::vector<char> bytes = TestClient::Encode(ping, opts);
  // A header that lies about the length: two messages' worth in one, read as one by the peer.
  std::vector<char> lying = bytes;
  lying.insert(lying.end(), bytes.begin(), bytes.end());
  Encoder len(lying.data(), 4);
  len.Put(static_cast<uint32_t>(lying.size()));
  ClientReply reply = client.RequestRaw(lying);
  EXPECT_EQ(reply.type(), MirrorPongMsg::kMsgType) << reply.ToStr();
  std::vector<PeerMsg> got = peer_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, lying);

  // A cut message: the peer waits for the rest, the client times out.
  std::vector<char> cut(bytes.begin(), bytes.begin() + 20);
  EXPECT_EQ(client.RequestRaw(cut, 200).status, ClientReply::kTimeout);
  EXPECT_EQ(peer_.received().size(), 1u);
  client.ShutdownSend();
}

}  // namespace
