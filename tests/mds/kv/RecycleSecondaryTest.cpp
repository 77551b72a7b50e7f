// The expiry telling the mirror secondary, over a real connection: the production request
// client and the server's own message factory against a scripted secondary that answers the
// disposal request (1206) with its reply (1207). Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "RecycleTestUtil.h"
#include "common/cluster/MirrorMapper.h"
#include "common/net/message/DisposalSlaveRecycleMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/kv/Cache.h"
#include "mds/kv/RecycleSecondaryClient.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using recycletest::Bin;
using recycletest::Record;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// The request client decodes replies through the server's factory, as in the server.
class ServerFactoryApp : public nodestest::NodesTestApp {
 public:
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  NetMessageFactory server_factory;
};

class RecycleSecondaryTest : public recycletest::RecycleDbTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    RecycleDbTest::SetUp();
    renv_.sec = &client_;
    renv_.bins.SyncRecycleInfo({{1, Bin(1, 0)}});
    local_ = std::make_unique<LocalNode>("self", 3, 0, 0);
    app_.local = local_.get();
  }
  void TearDown() override {
    app_.local = nullptr;
    RecycleDbTest::TearDown();
  }
  // Group 1: this server (3) the master, node 4 the secondary served by `peer`.
  void Group(ScriptedPeer* peer, uint16_t slave = 4) {
    if (peer) {
      auto node = std::make_shared<Node>("n4", 4, 0, peer->port(),
                                         std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
      node->SetVersion(1, "7.3.0.0.B.R");
      mds_.AddNode(node);
    }
    std::list<uint16_t> promoted;
    groups_.SyncGroupsFromLists({1}, {OsdGroup{3, slave}}, 3, nullptr, promoted);
  }
  // The disposal requests among what the peer received (a connection opens with its own messages).
  static std::vector<PeerMsg> Requests(ScriptedPeer& peer) {
    std::vector<PeerMsg> out;
    for (PeerMsg& m : peer.received()) {
      if (m.header.msg_type == recycle::DisposalSlaveRecycleMsg::kMsgType) out.push_back(m);
    }
    return out;
  }
  static PeerAction Answer(const PeerMsg& m, uint32_t result) {
    if (m.header.msg_type != recycle::DisposalSlaveRecycleMsg::kMsgType) return PeerAction::None();
    return PeerAction::Reply(recycle::DisposalSlaveRecycleRespMsg(result));
  }

  ServerFactoryApp app_;
  std::unique_ptr<LocalNode> local_;
  NodeStoreServers mds_{NodeType::kMds, true};
  MirrorMapper groups_{nullptr};
  kv::RecycleSecondaryClient client_{&mds_, &groups_};
};

TEST_F(RecycleSecondaryTest, AnAcceptedDisposalIsSentOnceAndNothingMore) {
  ScriptedPeer peer([](const PeerMsg& m) { return Answer(m, 0); });
  Group(&peer);
  AddFile(Record("E1-A", 1, 1, "/a"));
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_FALSE(InBin("E1-A"));
  std::vector<PeerMsg> got = Requests(peer);
  ASSERT_EQ(got.size(), 1u);
  // Header, u32 recycle id, the unpadded entry id and its NUL.
  recycle::DisposalSlaveRecycleMsg req;
  req.header() = got[0].header;
  ASSERT_TRUE(req.DecodePayload(got[0].bytes.data() + 40, got[0].bytes.size() - 40));
  EXPECT_EQ(req.recycle_id, 1u);
  EXPECT_EQ(req.eid, "E1-A");
  EXPECT_EQ(got[0].bytes.size(), 40u + 4 + 4 + 4 + 1);
  EXPECT_EQ(got[0].header.msg_flags, 0);
  EXPECT_TRUE(env_.marks().empty());
  EXPECT_FALSE(log_->Has("Failed to remove remote kv"));
}

TEST_F(RecycleSecondaryTest, AFailedAnswerTurnsTheFlushOnAndMarksNeedsResync) {
  ScriptedPeer peer([](const PeerMsg& m) { return Answer(m, static_cast<uint32_t>(OrvuErr::InUse)); });
  Group(&peer);
  AddFile(Record("e1", 1, 1, "/a"));
  AddFile(Record("e2", 1, 2, "/b"));
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  // The walk went on after the first failure.
  EXPECT_FALSE(InBin("e2"));
  EXPECT_EQ(Requests(peer).size(), 2u);
  EXPECT_EQ(log_->Count("Failed to remove remote kv err=InUse"), 2u);
  EXPECT_EQ(kv_->cache().flush_state(), kv::Cache::kFlushStateFlush);
  ASSERT_EQ(env_.marks().size(), 2u);
  EXPECT_EQ(env_.marks()[0], std::make_pair(false, std::string("ignore")));
}

TEST_F(RecycleSecondaryTest, AnUnreachableSecondaryOfAGroupMarksNeedsResync) {
  {
    ScriptedPeer gone([](const PeerMsg&) { return PeerAction::None(); });
    Group(&gone);
  }  // stopped: its port refuses connections now
  AddFile(Record("e1", 1, 1, "/a"));
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_FALSE(InBin("e1"));
  ASSERT_EQ(env_.marks().size(), 1u);
  EXPECT_EQ(env_.marks()[0], std::make_pair(false, std::string("ignore")));
}

TEST_F(RecycleSecondaryTest, NoGroupNoSecondaryNoMessage) {
  ScriptedPeer peer([](const PeerMsg& m) { return Answer(m, 0); });
  AddFile(Record("e1", 1, 1, "/a"));
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));  // no group map entries at all
  Group(nullptr, 0);                                   // a group without secondary
  AddFile(Record("e2", 1, 1, "/b"));
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_FALSE(InBin("e1"));
  EXPECT_FALSE(InBin("e2"));
  EXPECT_TRUE(peer.received().empty());
  EXPECT_TRUE(env_.marks().empty());
}

}  // namespace
