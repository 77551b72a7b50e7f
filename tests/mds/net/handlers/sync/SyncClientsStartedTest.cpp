// The secondary's handler of the master's client list (3037) through the server's own acceptor,
// listener and factory (tests/mds/net/MirrorRig.h): local node 3 is the secondary of buddy 4 at
// 127.0.0.1. Every packet is acknowledged with 3038 0; the last packet's kept ids count; bad
// packets answer 1 at once; any sender but the group's master is refused. Runs only inside the
// test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/message/SyncClientsStartedMsg.h"
#include "common/nodes/ClientListPacket.h"
#include "common/nodes/Node.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/support/LogCapture.h"

namespace {

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

std::shared_ptr<Node> Client(uint32_t id) {
  auto node = std::make_shared<Node>("c", id, 0, 0, std::list<NicAddress>{}, nullptr);
  node->set_node_type(NodeType::kClient);
  return node;
}

// One framed packet: its length word and the body.
std::string Packet(const std::vector<uint32_t>& ids, const std::list<uint32_t>& kept) {
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint32_t id : ids) nodes.push_back(Client(id));
  Encoder measure;
  clientlist::EncodeBody(nodes, kept, measure);
  std::string out(4 + measure.position(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc.Put<uint32_t>(measure.position());
  clientlist::EncodeBody(nodes, kept, enc);
  return out;
}

std::string Word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class SyncClientsStartedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->SetGroup(4, 3);  // the local node is the secondary
  }

  // Sends the request and the stream bytes, runs the handler and reads up to n replies.
  std::vector<int> Push(const std::string& stream, size_t n, bool from_buddy = true) {
    std::unique_ptr<StandardSocket> sock = rig_->Connect(from_buddy, NodeType::kMds, from_buddy ? 4 : 9);
    SyncClientsStartedMsg req;
    req.AddFeatureFlag(SyncClientsStartedMsg::kFlagKeptIds);
    rig_->Send(sock.get(), req);
    if (!stream.empty()) sock->Send(stream.data(), stream.size(), 0);
    rig_->box.RunNext();
    std::vector<int> replies;
    try {
      for (size_t i = 0; i < n; ++i) {
        mirrorrig::Reply r = rig_->Read(sock.get());
        if (!r.msg || r.msg->msg_type() != SyncClientsStartedRespMsg::kMsgType) break;
        replies.push_back(static_cast<int32_t>(static_cast<SimpleIntMsg*>(r.msg.get())->value()));
      }
    } catch (const std::exception&) {
      // No further reply: the handler is done (or closed the connection).
    }
    return replies;
  }
  void Sessions(std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) rig_->app.sessions.UnrefSession(rig_->app.sessions.RefSession(id, true));
  }

  LogCapture log_{kLogDbg};
  std::unique_ptr<mirrorrig::Rig> rig_;
};

TEST_F(SyncClientsStartedTest, PacketsAreAckedAndTheLastKeptIdsCount) {
  Sessions({5, 6, 7, 8});
  const std::string stream = Packet({5}, {6}) + Packet({9}, {7}) + Word(0);
  EXPECT_EQ(Push(stream, 3), (std::vector<int>{0, 0, 0}));
  // 5 listed, 7 kept by the last packet; 6 (kept only by the first) and 8 purged.
  EXPECT_EQ(rig_->app.sessions.GetAllSessionIDs(), (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(rig_->app.clients.GetSize(), 2u);
  EXPECT_TRUE(log_.Contains("Handled sync clients started msg from="));
}

TEST_F(SyncClientsStartedTest, EmptyStreamPurgesEveryUnusedSession) {
  Sessions({5, 6});
  Session* busy = rig_->app.sessions.RefSession(8, true);
  EXPECT_EQ(Push(Word(0), 1), (std::vector<int>{0}));
  EXPECT_EQ(rig_->app.sessions.GetAllSessionIDs(), (std::vector<uint32_t>{8}));
  rig_->app.sessions.UnrefSession(busy);
}

TEST_F(SyncClientsStartedTest, BadPacketsAnswerOneAndApplyNothing) {
  std::string bad_section = Packet({5}, {6});
  const uint32_t wrong = 8 + 4 * 1 + 4;
  std::memcpy(bad_section.data() + bad_section.size() - 12, &wrong, 4);
  const struct {
    const char* what;
    std::string stream;
    std::vector<int> replies;
  } cases[] = {
      {"kept-id length not 8 + 4M", bad_section + Word(0), {1}},
      {"packet of 5 bytes", Word(5) + std::string(5, '\0'), {1}},
      {"good packet then a bad one", Packet({5}, {}) + Word(3) + std::string(3, '\0'), {0, 1}},
      {"length over 64 MiB", Word((64u << 20) + 1), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sessions({6});
    EXPECT_EQ(Push(c.stream, c.replies.size()), c.replies);
    EXPECT_EQ(rig_->app.sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));
    EXPECT_TRUE(log_.Contains("Received bad data from master"));
  }
}

TEST_F(SyncClientsStartedTest, OtherSendersAreRefusedAndClosed) {
  Sessions({6});
  EXPECT_TRUE(Push(Word(0), 1, false).empty());
  EXPECT_EQ(rig_->app.sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));
  EXPECT_TRUE(log_.Contains("SyncClientsStartedMsg"));
}

}  // namespace
