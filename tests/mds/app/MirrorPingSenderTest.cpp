// The mirror ping over the request client, against a scripted partner on loopback.
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/app/MirrorPingSender.h"
#include "common/toolkit/SocketTk.h"
#include "tests/mds/app/AppTestUtil.h"
#include "tests/peers/ScriptedPeer.h"

namespace apptest {
namespace {

using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

// Checks how MirrorPingSender reports a partner that replies, an unregistered id and a partner
// that closes the connection. SetUp takes a real App through its early start-up steps by hand,
// stopping after the basic network. A test then creates peer_ and calls AddPartner, which
// registers the peer's port under a node id for the sender to look up.
class MirrorPingTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The application's own NIC: the loopback address, as the pools connect from it.
    interfaces_.entries = {V4("eth0", "127.0.0.1")};
    app_ = std::make_unique<App>();
    Prepare(*app_, Args());
    app_->CreateConfig();
    app_->PreinitStorage();
    app_->initDataObjects();
    app_->initBasicNetwork();
    // Registers a raw pointer, so TearDown has to clear it once the application is destroyed.
    Thread::SetCurrentApp(app_.get());
  }
  void TearDown() override {
    peer_.reset();
    app_.reset();
    Thread::SetCurrentApp(nullptr);
    // Comes last, so the scratch directory is removed only after the application is gone.
    AppFixture::TearDown();
  }

  // Needs peer_ to be set, since the node takes its port from it. The node keeps that port when
  // peer_ is replaced later.
  void AddPartner(uint32_t id) {
    NicAddress nic;
    IpAddr ip;
    ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &ip));
    nic.ip = ip;
    nic.set_name("lo");
    auto node = std::make_shared<Node>("partner", id, 0, peer_->port(), std::list<NicAddress>{nic}, nullptr);
    node->set_node_type(NodeType::kMds);
    ASSERT_TRUE(app_->mds_nodes()->AddNode(node));
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(MirrorPingTest, PartnerThatAnswersAndOneThatDoesNot) {
  peer_ = std::make_unique<ScriptedPeer>([](const PeerMsg& m) {
    if (m.header.msg_type != MirrorPingMsg::kMsgType) return PeerAction::None();
    // The 1 in the pong is what the test expects back as result.value.
    return PeerAction::Reply(MirrorPongMsg(1));
  });
  AddPartner(8);
  MirrorPingSender pinger(*app_);
  kv::MirrorPingResult result = pinger.SendMirrorPing(8, kv::kMirrorPingRespMsgType, 5000, false);
  EXPECT_EQ(result.status, kv::MirrorPingResult::kReplied);
  EXPECT_EQ(result.resp_type, kv::kMirrorPingRespMsgType);
  EXPECT_EQ(result.value, 1u);
  ASSERT_TRUE(peer_->WaitForMessages(1, 5000));
  // The liveness ping is not the interface probe.
  for (const PeerMsg& m : peer_->received()) {
    if (m.header.msg_type == MirrorPingMsg::kMsgType) {
      EXPECT_EQ(m.header.feature_flags & MirrorPingMsg::kProbeFlag, 0);
    }
  }

  // Id 9 was never added, so this must be told apart from a partner that exists but fails.
  EXPECT_EQ(pinger.SendMirrorPing(9, kv::kMirrorPingRespMsgType, 100, false).status,
            kv::MirrorPingResult::kUnknownPeer);

  peer_ = std::make_unique<ScriptedPeer>([](const PeerMsg&) { return PeerAction::Close(); });
  // A fresh id makes the sender use a node with the new peer's port; partner 8 still names the old
  // one.
  AddPartner(10);
  EXPECT_EQ(pinger.SendMirrorPing(10, kv::kMirrorPingRespMsgType, 500, false).status,
            kv::MirrorPingResult::kSendFailed);
}

}  // namespace
}  // namespace apptest
