// The socket connection detector over registries of real pools connected to scripted peers:
// which pools a pass scans and which connections a reported NIC closes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/net/sock/Socket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/SocketConnDetector.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

// Sets up one node in each of three registries, with a conn pool and a sync pool that each hold
// one open connection to a scripted peer on its own loopback address. Failed NICs are then
// reported, directly or through a node's NIC update, and a pass closes the matching connections.
// The established counts per pool show which pools the pass touched. The application object ties
// this together: it hands out the registry for a node type, or null if there is none, and the
// detector.
class RegistryApp : public NodesTestApp {
 public:
  uint32_t GetNodeType() override { return static_cast<uint32_t>(NodeType::kMds); }
  AbstractNodeMap* getAbstractNodeMapFromType(NodeType type) const override {
    auto it = stores.find(type);
    return it == stores.end() ? nullptr : it->second;
  }
  SocketConnDetector* getSocketConndetector() override { return detector; }

  std::map<NodeType, AbstractNodeMap*> stores;
  SocketConnDetector* detector = nullptr;
};

// The peers never answer; the tests need only the open connection.
PeerAction Silent(const PeerMsg&) { return PeerAction::None(); }

SimpleNicAddressSet Nics(const char* ip, NicAddrType type = NICADDRTYPE_STANDARD) {
  return SimpleNicAddressSet{SimpleNicAddress{MakeNic(ip).ip, type}};
}

class SocketConnDetectorTest : public ::testing::Test {
 protected:
  SocketConnDetectorTest() {
    app_.stores = {{NodeType::kMgr, &mgr_}, {NodeType::kMds, &mds_}, {NodeType::kOss, &oss_}};
    app_.detector = &detector_;
    // The local node has pools of its own (to the mds peer); they must never be scanned.
    self_ = std::make_shared<LocalNode>("self", 1, 0, 0);
    self_->set_node_type(NodeType::kMds);
    // Same address as the mds peer, so a pass that matched by address without leaving out the
    // local node would close these connections too.
    std::list<NicAddress> to_mds{MakeNic("127.0.0.3")};
    self_->SetPools(std::make_unique<NodeConnPool>(*self_, mds_peer_.port(), to_mds, app_.local_nics),
                    std::make_unique<NodeConnPool>(*self_, mds_peer_.port(), to_mds, app_.local_nics));
    app_.local = self_.get();
    mds_.SetLocalNode(self_);
    mgr_node_ = Peer(mgr_, NodeType::kMgr, 2, "127.0.0.2", mgr_peer_.port());
    mgr_node_->set_is_master(true);  // the mgr registry's walk starts at the master
    mds_node_ = Peer(mds_, NodeType::kMds, 3, "127.0.0.3", mds_peer_.port());
    oss_node_ = Peer(oss_, NodeType::kOss, 4, "127.0.0.4", oss_peer_.port());
    // Four nodes with two pools each: every test starts from a count of (1, 1) per node.
    for (Node* n : {mgr_node_.get(), mds_node_.get(), oss_node_.get(), static_cast<Node*>(self_.get())}) {
      for (NodeConnPool* pool : {n->conn_pool(), n->sync_pool()}) Use(pool);
    }
  }
  // app_ is declared first and so destroyed last; its raw pointer to the local node must not
  // outlive self_.
  ~SocketConnDetectorTest() override { app_.local = nullptr; }

  std::shared_ptr<Node> Peer(NodeStoreServers& store, NodeType type, uint32_t id, const char* ip, uint16_t port) {
    auto node = std::make_shared<Node>(std::string("n") + std::to_string(id), id, 0, port,
                                       std::list<NicAddress>{MakeNic(ip)}, nullptr);
    node->set_node_type(type);
    EXPECT_TRUE(store.AddNode(node));
    // Hands back the object the registry holds, which is the one a pass will see.
    return store.RefNode(id);
  }
  // One available connection, used since the last idle pass.
  void Use(NodeConnPool* pool) {
    Socket* sock = pool->AcquireSocket(nullptr, *app_.local_nics, true);
    ASSERT_NE(sock, nullptr);
    // Releasing puts the connection back as available. One still handed out would be passed over
    // by the detector.
    pool->ReleaseSocket(sock);
  }
  // Established connections of (conn pool, sync pool).
  std::pair<uint32_t, uint32_t> Conns(Node& n) { return {n.conn_pool()->estab_conns(), n.sync_pool()->estab_conns()}; }

  RegistryApp app_;
  // The distinct addresses let a reported peer NIC single out one node. Being declared before the
  // registries and nodes, the peers are destroyed after the pools connected to them.
  ScriptedPeer mgr_peer_{Silent, "127.0.0.2"};
  ScriptedPeer mds_peer_{Silent, "127.0.0.3"};
  ScriptedPeer oss_peer_{Silent, "127.0.0.4"};
  NodeStoreServers mgr_{NodeType::kMgr, true};
  NodeStoreServers mds_{NodeType::kMds, true};
  NodeStoreServers oss_{NodeType::kOss, true};
  std::shared_ptr<LocalNode> self_;
  std::shared_ptr<Node> mgr_node_, mds_node_, oss_node_;
  SocketConnDetector detector_;
};

using Pair = std::pair<uint32_t, uint32_t>;

}  // namespace

TEST_F(SocketConnDetectorTest, WithoutReportsThereIsNoPassAndNoLine) {
  LogCapture log;
  EXPECT_FALSE(detector_.RunOnce());
  EXPECT_EQ(log.Read(), "");
  for (Node* n : {mgr_node_.get(), mds_node_.get(), oss_node_.get(), static_cast<Node*>(self_.get())}) {
    EXPECT_EQ(Conns(*n), Pair(1, 1));
  }
}

TEST_F(SocketConnDetectorTest, APeerNicClosesTheConnectionsToItsAddress) {
  LogCapture log;
  std::list<NicAddress> nics = mds_node_->conn_pool()->nic_list();
  // The set points into the local copy of the list, which stays alive until the pass is done.
  std::set<NicAddress*> down{&nics.front()};
  detector_.AddFailedPeerNics(down);
  detector_.AddFailedPeerNics(down);  // held once
  EXPECT_EQ(detector_.pending_reports(), 1u);
  EXPECT_TRUE(detector_.RunOnce());
  EXPECT_EQ(detector_.pending_reports(), 0u);
  EXPECT_EQ(Conns(*mds_node_), Pair(0, 0));
  EXPECT_EQ(Conns(*mgr_node_), Pair(1, 1));
  EXPECT_EQ(Conns(*oss_node_), Pair(1, 1));
  EXPECT_EQ(Conns(*self_), Pair(1, 1));  // the local node's pools reach the same address
  // Two connections, one from the conn pool and one from the sync pool of the mds node.
  EXPECT_EQ(log.Count("Dropped idle connections. conns=2"), 1u);
  // Reports are handled once.
  EXPECT_FALSE(detector_.RunOnce());
}

TEST_F(SocketConnDetectorTest, ALocalNicClosesTheConnectionsFromItInEveryScannedPool) {
  // Another type at the same address matches nothing.
  EXPECT_EQ(detector_.dropNicsErrConns(Nics("127.0.0.1", NICADDRTYPE_RDMA), {}), 0u);
  // mgr and oss sync pools are not scanned; mds sync pools are.
  EXPECT_EQ(detector_.dropNicsErrConns(Nics("127.0.0.1"), {}), 4u);
  EXPECT_EQ(Conns(*mgr_node_), Pair(0, 1));
  EXPECT_EQ(Conns(*mds_node_), Pair(0, 0));
  EXPECT_EQ(Conns(*oss_node_), Pair(0, 1));
  EXPECT_EQ(Conns(*self_), Pair(1, 1));
  // A connection handed out is not available and stays.
  Socket* lent = oss_node_->conn_pool()->AcquireSocket(nullptr, *app_.local_nics, true);
  ASSERT_NE(lent, nullptr);
  // The other scanned pools were emptied above, so the lent connection is the only candidate left
  // and the result must be 0.
  EXPECT_EQ(detector_.dropNicsErrConns(Nics("127.0.0.1"), {}), 0u);
  oss_node_->conn_pool()->ReleaseSocket(lent);
}

TEST_F(SocketConnDetectorTest, APeerNicThatWentDownInANicListUpdateReachesTheDetector) {
  // The node's only NIC again, with a third argument of 1: this is the change the node takes as
  // the NIC going down. It is passed in both lists of the update but must be reported once.
  std::list<NicAddress> nics{MakeNic("127.0.0.4", NICADDRTYPE_STANDARD, 1)};
  oss_node_->UpdateNics(0, oss_peer_.port(), nics, nics);
  EXPECT_EQ(detector_.pending_reports(), 1u);
  EXPECT_TRUE(detector_.RunOnce());
  // The sync pool keeps its connection, since oss sync pools are not scanned.
  EXPECT_EQ(Conns(*oss_node_), Pair(0, 1));
}

TEST_F(SocketConnDetectorTest, AStopDuringTheWaitEndsTheThreadWithoutAPass) {
  LogCapture log;
  // A report is pending before the thread starts, so a pass would have work to do. The untouched
  // count of reports and connections below therefore proves that none ran.
  detector_.AddFailedLocalNics({&app_.local_nics->front()});
  detector_.Start();
  detector_.TerminateSelf();
  detector_.Join();
  EXPECT_EQ(detector_.pending_reports(), 1u);
  EXPECT_EQ(Conns(*mgr_node_), Pair(1, 1));
  EXPECT_EQ(log.Count("Module stopped"), 1u);
}
