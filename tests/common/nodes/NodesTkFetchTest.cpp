#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodesTk.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

struct PageReq {
  uint32_t type = 0, offset = 0, count = 0;
  uint16_t flags = 0;
};

PageReq ReadPage(const PeerMsg& m) {
  GetNodesMsg req;
  req.set_feature_flags(m.header.feature_flags);
  req.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen);
  return {req.node_type, req.offset, req.count, m.header.feature_flags};
}

class NodesTkFetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Node> Mgr(ScriptedPeer& p) {
    auto n = std::make_shared<Node>("m", 1, 0, p.port(), std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    n->set_node_type(NodeType::kMgr);
    return n;
  }
  NodesTestApp app;
};

// Serves `total` clients with ids 1..total in pages; the end byte is set on the page that has
// the last client, or never when set_end is false (then an empty page closes the list).
PeerAction ServeClients(const PeerMsg& m, uint32_t total, bool set_end) {
  if (m.header.msg_type != GetNodesMsg::kMsgType) return PeerAction::None();
  PageReq req = ReadPage(m);
  GetNodesRespMsg resp;
  resp.set_feature_flags(GetNodesRespMsg::kFlagLastPage);
  for (uint32_t id = req.offset + 1; id <= total && resp.nodes.size() < req.count; ++id) {
    resp.nodes.push_back(std::make_shared<Node>("c" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr));
  }
  resp.last_page = set_end && (resp.nodes.empty() || resp.nodes.back()->num_id() == total);
  return PeerAction::Reply(resp);
}

TEST_F(NodesTkFetchTest, ClientListPages) {
  struct Case {
    uint32_t total;
    bool set_end;
    std::vector<uint32_t> offsets;
  } cases[] = {{5000, false, {0, 5000}}, {5000, true, {0}}, {7, true, {0}}, {0, true, {0}}, {5001, true, {0, 5000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    ScriptedPeer peer([&](const PeerMsg& m) { return ServeClients(m, c.total, c.set_end); });
    auto mgr = Mgr(peer);
    std::vector<std::shared_ptr<Node>> clients;
    ASSERT_EQ(NodesTk::FetchClientNodesOffset(*mgr, true, clients, true, true, true), OrvuErr::OK);
    EXPECT_EQ(clients.size(), c.total);
    std::vector<uint32_t> offsets;
    for (const PeerMsg& m : peer.received()) {
      if (m.header.msg_type != GetNodesMsg::kMsgType) continue;
      PageReq r = ReadPage(m);
      EXPECT_EQ(r.type, 3u);
      EXPECT_EQ(r.count, 5000u);
      EXPECT_EQ(r.flags, 0x277);
      offsets.push_back(r.offset);
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

TEST_F(NodesTkFetchTest, FailedPageLeavesTheListAlone) {
  ScriptedPeer peer([](const PeerMsg& m) {
    if (m.header.msg_type != GetNodesMsg::kMsgType) return PeerAction::None();
    if (ReadPage(m).offset == 0) return ServeClients(m, 6000, true);
    return PeerAction::Close();
  });
  auto mgr = Mgr(peer);
  std::vector<std::shared_ptr<Node>> clients{std::make_shared<Node>("old", 9, 0)};
  EXPECT_NE(NodesTk::FetchClientNodesOffset(*mgr, true, clients, false, false, false), OrvuErr::OK);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->name(), "old");
}

TEST_F(NodesTkFetchTest, NodesAndMappings) {
  ScriptedPeer peer([](const PeerMsg& m) {
    if (m.header.msg_type == GetNodesMsg::kMsgType) {
      GetNodesRespMsg resp;
      resp.nodes.push_back(std::make_shared<Node>("s4", 4, 0, 0, std::list<NicAddress>{}, nullptr));
      resp.root_node_id = 4;
      resp.root_is_mirrored = true;
      return PeerAction::Reply(resp);
    }
    if (m.header.msg_type == 1025) {
      GetOsdMappingsRespMsg resp;
      resp.osd_ids.Sel() = {10, 11};
      resp.node_ids.Sel() = {4, 5};
      return PeerAction::Reply(resp);
    }
    return PeerAction::None();
  });
  auto mgr = Mgr(peer);
  std::vector<std::shared_ptr<Node>> nodes;
  ASSERT_EQ(NodesTk::FetchNodes(*mgr, NodeType::kMds, nodes, true, nullptr, nullptr), OrvuErr::OK);
  ASSERT_EQ(nodes.size(), 1u);
  unsigned root = 0;
  bool mirrored = false;
  ASSERT_EQ(NodesTk::FetchNodes(*mgr, NodeType::kMds, nodes, true, &root, &mirrored), OrvuErr::OK);
  EXPECT_EQ(root, 4u);
  EXPECT_TRUE(mirrored);
  std::list<uint16_t> osds;
  std::list<uint32_t> owners;
  ASSERT_TRUE(NodesTk::FetchOsdMappings(*mgr, &osds, &owners, true));
  EXPECT_EQ(osds, (std::list<uint16_t>{10, 11}));
  EXPECT_EQ(owners, (std::list<uint32_t>{4, 5}));
  PageReq first = ReadPage(peer.received().front().header.msg_type == GetNodesMsg::kMsgType ? peer.received().front()
                                                                                            : peer.received()[1]);
  EXPECT_EQ(first.flags, 0x87);

  NodeStoreClients store(true);
  NodesTk::MoveNodesFromListToStore(nodes, &store);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(store.GetSize(), 1u);
}

TEST(NodesTkRetryDelay, ByTimeSpent) {
  struct Case {
    int elapsed, low, high;
  } cases[] = {{-5, 900, 1100},      {2999, 900, 1100},    {3000, 2000, 2000},   {9999, 2000, 2000},
               {10000, 5000, 5000},  {30000, 7000, 7000},  {60000, 10000, 10000}, {299999, 10000, 10000},
               {300000, 28000, 32000}};
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      int d = NodesTk::GetRetryDelayMS(c.elapsed);
      EXPECT_GE(d, c.low) << c.elapsed;
      EXPECT_LE(d, c.high) << c.elapsed;
    }
  }
}

TEST_F(NodesTkFetchTest, DownReport) {
  struct App : NodesTestApp {
    std::shared_ptr<Node> RefMasterMgr() override { return mgr; }
    std::shared_ptr<Node> mgr;
  };
  App down_app;
  LogCapture log;
  // A silent management node holds each attempt for 2 s, not for the usual 120 s minimum.
  EXPECT_EQ(NodesTk::DownReportTimeout().EffectiveWaitMs(), 2000);
  EXPECT_FALSE(NodesTk::StopServerSendDownOsd(NodeType::kMds, 3));
  EXPECT_TRUE(log.Contains("Failed to reference master mgr"));

  std::atomic<uint32_t> answer{1};
  ScriptedPeer peer([&](const PeerMsg& m) {
    if (m.header.msg_type != DownOsdMsg::kMsgType) return PeerAction::None();
    return PeerAction::Reply(DownOsdRespMsg(answer.load()));
  });
  down_app.mgr = Mgr(peer);
  EXPECT_FALSE(NodesTk::StopServerSendDownOsd(NodeType::kMds, 3));
  EXPECT_TRUE(log.Contains("Mgr reported a error. err=1"));
  answer = 0;
  EXPECT_TRUE(NodesTk::StopServerSendDownOsd(NodeType::kMds, 3));
  std::vector<PeerMsg> got = peer.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().bytes.size(), kMsgHeaderLen + 8u);
}

}  // namespace
