/*
 * Runs the client refresh against a scripted management peer and checks what it does to a registry
 * that already holds clients 1 and 3. Each table row decides whether the app has a master and
 * whether the peer closes the connection or replies with a list of ids. The refresh finds the peer
 * through the app's master node, whose TCP port is the one the peer listens on, so the peer must
 * exist before that node is made. Afterwards the returned list, the registry and the captured log
 * are compared with the row.
 */
#include <gtest/gtest.h>

#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/nodes/ClientRefresh.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/NodeStoreClients.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

class RefreshApp : public NodesTestApp {
 public:
  // Stays null unless a case sets master, which is how the "no master" row is produced.
  std::shared_ptr<Node> RefMasterMgr() override { return master; }
  std::shared_ptr<Node> master;
};

std::shared_ptr<Node> Client(uint32_t id) {
  return std::make_shared<Node>("c" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr);
}

std::vector<uint32_t> Ids(const NodeStoreClients& clients) {
  std::vector<uint32_t> ids;
  for (const auto& n : clients.RefAllNodes()) ids.push_back(n->num_id());
  return ids;
}

TEST(ClientRefresh, SyncsTheRegistryOnlyFromASuccessfulNonEmptyList) {
  struct Case {
    const char* what;
    bool with_master;
    bool fail;
    std::vector<uint32_t> served;
    std::vector<uint32_t> after;
    size_t returned;
    const char* log;
  } cases[] = {
      {"no master", false, false, {}, {1, 3}, 0, nullptr},
      {"download fails", true, true, {}, {1, 3}, 0, "Failed to fetch client nodes. err="},
      {"empty list", true, false, {}, {1, 3}, 0, nullptr},
      {"new list", true, false, {3, 4, 5}, {3, 4, 5}, 3, "Nodes added=2 removed=1 type=client"},
  };
  // In the last row the registry {1, 3} meets the served list {3, 4, 5}: 4 and 5 are new, 1 is
  // gone and 3 stays, hence added=2 removed=1. The three rows before it must leave {1, 3} in
  // place, so an empty reply does not wipe the registry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(kLogDbg);
    RefreshApp app;
    NodeStoreClients clients(false);
    ASSERT_TRUE(clients.AddNode(Client(1)));
    ASSERT_TRUE(clients.AddNode(Client(3)));
    ScriptedPeer peer([&](const PeerMsg& m) {
      if (m.header.msg_type != GetNodesMsg::kMsgType) return PeerAction::None();
      // Dropping the connection instead of replying is what makes the download fail.
      if (c.fail) return PeerAction::Close();
      GetNodesRespMsg resp;
      resp.set_feature_flags(GetNodesRespMsg::kFlagLastPage);
      for (uint32_t id : c.served) resp.nodes.push_back(Client(id));
      resp.last_page = true;
      return PeerAction::Reply(resp);
    });
    if (c.with_master) {
      app.master = std::make_shared<Node>("m", 1, 0, peer.port(), std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
      app.master->set_node_type(NodeType::kMgr);
    }
    auto fetched = NodesTk::DownloadAndSyncClientsWithoutSyncSession(app, clients);
    EXPECT_EQ(fetched.size(), c.returned);
    EXPECT_EQ(Ids(clients), c.after);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Read();
    } else {
      // Rows without an expected line must log neither a sync nor a failure, so a missing master
      // and an empty list both pass quietly.
      EXPECT_FALSE(log.Contains("type=client"));
      EXPECT_FALSE(log.Contains("Failed to fetch client nodes"));
    }
  }
}

}  // namespace
