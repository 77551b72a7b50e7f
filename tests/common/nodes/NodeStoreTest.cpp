#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreLinks.h"
#include "common/nodes/NodeStoreServers.h"
#include "tests/common/nodes/NodesTestApp.h"

using namespace nodestest;

namespace {

std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, const char* ip = "127.0.0.1",
                               uint16_t port = 8000) {
  std::list<NicAddress> nics{MakeNic(ip)};
  return std::make_shared<Node>(name, id, 0, port, nics, nullptr);
}

std::vector<uint32_t> Ids(const NodeRefs& nodes) {
  std::vector<uint32_t> out;
  for (const auto& n : nodes) out.push_back(n->num_id());
  return out;
}

std::vector<uint32_t> Walk(const AbstractNodeMap& map) {
  std::vector<uint32_t> out;
  for (NodeRef n = map.RefFirstNode(); n && out.size() < 100; n = map.RefNextNode(n)) out.push_back(n->num_id());
  return out;
}

struct FakeLinks : NodeCapacityLink, OsdNodeLink, NodeStateLink, GroupMasterLink {
  void AddIfNotExists(uint16_t id) override { layer.insert(id); }
  void Remove(uint16_t id) override { layer.erase(id); }
  uint32_t NodeOfOsd(uint16_t osd) const override {
    auto it = osds.find(osd);
    return it == osds.end() ? 0 : it->second;
  }
  void UnmapByNodeID(uint32_t node) override {
    for (auto it = osds.begin(); it != osds.end();) it = it->second == node ? osds.erase(it) : std::next(it);
  }
  void RmNode(uint16_t id) override { states_removed.push_back(id); }
  uint16_t GroupMaster(uint16_t g) const override {
    auto it = groups.find(g);
    return it == groups.end() ? 0 : it->second;
  }
  std::set<uint16_t> layer;
  std::map<uint16_t, uint32_t> osds;
  std::vector<uint16_t> states_removed;
  std::map<uint16_t, uint16_t> groups;
};

class NodeStoreTest : public ::testing::Test {
 protected:
  NodesTestApp app;
  LogCapture log;
};

TEST_F(NodeStoreTest, ServerWalksLocalNodeInItsPlace) {
  NodeStoreServers mds(NodeType::kMds, true);
  FakeLinks links;
  mds.AttachCapacityLayers(&links);
  mds.SetLocalNode(MakeNode("self", 3));
  EXPECT_EQ(mds.RefFirstNode()->num_id(), 3u);
  EXPECT_EQ(mds.SocketConn(0, false, false), "");
  EXPECT_TRUE(links.layer.count(3));
  ASSERT_TRUE(mds.AddNode(MakeNode("a", 5)));
  ASSERT_TRUE(mds.AddNode(MakeNode("b", 1)));
  EXPECT_EQ(Walk(mds), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(Ids(mds.RefAllNodes()), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(mds.GetSize(), 3u);
  EXPECT_FALSE(mds.DelNode(3));
  EXPECT_EQ(mds.GetSize(), 3u);
  EXPECT_FALSE(mds.RefNode(0));
  EXPECT_EQ(mds.RefNode(3)->name(), "self");
  EXPECT_EQ(mds.ToStr(5), "mds.a.5");
  auto paged = mds.RefNodesOffset(0, 10);
  EXPECT_TRUE(paged.first.empty());
  EXPECT_FALSE(paged.second);
  // The caller's reference survives removal.
  NodeRef five = mds.RefNode(5);
  EXPECT_TRUE(mds.DelNode(5));
  EXPECT_FALSE(mds.DelNode(5));
  EXPECT_EQ(five->name(), "a");
  EXPECT_EQ(Walk(mds), (std::vector<uint32_t>{1, 3}));
}

TEST_F(NodeStoreTest, MgrFirstNodeIsTheMaster) {
  NodeStoreServers mgr(NodeType::kMgr, true);
  EXPECT_FALSE(mgr.RefFirstNode());
  EXPECT_TRUE(log.Contains("Active mgr node set is empty"));
  mgr.AddNode(MakeNode("m2", 2));
  auto m5 = MakeNode("m5", 5);
  m5->set_is_master(true);
  mgr.AddNode(m5);
  EXPECT_EQ(mgr.RefFirstNode(), m5);
  EXPECT_TRUE(log.Contains("Node=mgr.m2.2 is not master mgr"));
  m5->set_is_master(false);
  EXPECT_FALSE(mgr.RefFirstNode());
  EXPECT_TRUE(log.Contains("Failed to find master mgr"));
  EXPECT_EQ(NodeStoreServers(NodeType::kOss, false).ToStr(12), "Unknown node: oss [ID: 12]");
}

TEST_F(NodeStoreTest, RootSequence) {
  NodeStoreServers mds(NodeType::kMds, true);
  struct Step {
    uint32_t id;
    bool force, mirrored, result;
    uint32_t root;
    bool root_mirrored;
  };
  const Step steps[] = {
      {5, false, false, true, 5, false},  {7, false, false, false, 5, false}, {9, false, true, true, 9, true},
      {11, false, true, false, 9, true},  {0, false, false, false, 9, true},  {0, true, false, true, 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(mds.SetRootNodeID(s.id, s.force, s.mirrored), s.result);
    EXPECT_EQ(mds.root_node_id(), s.root);
    EXPECT_EQ(mds.IsRootMirrored(), s.root_mirrored);
  }
  FakeLinks groups;
  mds.SetLocalNode(MakeNode("self", 3));
  mds.SetRootNodeID(4, true, true);
  EXPECT_FALSE(mds.RefRootNode(&groups));
  groups.groups[4] = 3;
  EXPECT_EQ(mds.RefRootNode(&groups)->num_id(), 3u);
  mds.SetRootNodeID(3, true, false);
  EXPECT_EQ(mds.RefRootNode(nullptr)->num_id(), 3u);
}

TEST_F(NodeStoreTest, DelNodeReleasesMapsAndOsdLookup) {
  FakeLinks links;
  NodeStoreServers oss(NodeType::kOss, false);
  oss.AttachOsdMapper(&links);
  links.osds = {{10, 2}, {11, 2}, {12, 9}};
  oss.AddNode(MakeNode("s2", 2));
  OrvuErr err = OrvuErr::OK;
  EXPECT_EQ(oss.RefNodeByOsdID(10, &links, &err)->num_id(), 2u);
  EXPECT_EQ(err, OrvuErr::OK);
  EXPECT_FALSE(oss.RefNodeByOsdID(12, &links, &err));
  EXPECT_EQ(err, OrvuErr::UknownNode);
  EXPECT_FALSE(oss.RefNodeByOsdID(99, &links, &err));
  EXPECT_EQ(err, OrvuErr::UnknownOsd);
  EXPECT_FALSE(oss.RefNodeByOsdID(99, &links, nullptr));
  EXPECT_TRUE(oss.DelNode(2));
  EXPECT_EQ(links.osds.size(), 1u);

  NodeStoreServers mds(NodeType::kMds, true);
  mds.AttachCapacityLayers(&links);
  mds.AttachStateStore(&links);
  mds.AddNode(MakeNode("m4", 4));
  links.layer.insert(4);
  EXPECT_TRUE(mds.DelNode(4));
  EXPECT_FALSE(links.layer.count(4));
  EXPECT_EQ(links.states_removed, (std::vector<uint16_t>{4}));
}

TEST_F(NodeStoreTest, WaitForMgrWakesWhenMasterComesOnline) {
  NodeStoreServers mgr(NodeType::kMgr, true);
  EXPECT_FALSE(mgr.WaitForMgr(0));
  EXPECT_FALSE(mgr.WaitForMgr(20));
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = mgr.WaitForMgr(750); });
  auto m = MakeNode("m1", 1);
  m->set_is_master(true);
  mgr.AddNode(m);
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(log.Contains("Master mgr is coming online name=m1"));
  EXPECT_TRUE(mgr.WaitForMgr(0) == false && mgr.WaitForMgr(750));
}

TEST_F(NodeStoreTest, ServerAdmission) {
  NodeStoreServers mds(NodeType::kMds, true);
  mds.SetLocalNode(MakeNode("self", 3));
  for (uint32_t id : {1u, 2u, 4u}) mds.AddNode(MakeNode("n" + std::to_string(id), id));

  auto anon = MakeNode("anon", 0);
  EXPECT_FALSE(mds.AddNode(anon));
  EXPECT_TRUE(log.Contains("Should never happen: Rejecting node_id==0: name=anon type="));
  uint32_t out = 99;
  EXPECT_TRUE(mds.AddNodeEx(anon, &out));
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(anon->num_id(), 5u);

  EXPECT_FALSE(mds.AddNodeEx(MakeNode("other", 2), &out));
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(log.Contains("Conflicted node id=2 active=n2 curr=other"));
  EXPECT_EQ(mds.RefNode(2)->name(), "n2");

  EXPECT_FALSE(mds.AddNodeEx(MakeNode("whoever", 3), &out));
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(mds.RefNode(3)->name(), "self");

  // A known node takes the newcomer's data; the registered object stays.
  NodeRef known = mds.RefNode(4);
  auto again = MakeNode("n4", 4, "127.0.0.2", 9100);
  again->SetVersion(7, "7.3.0");
  EXPECT_FALSE(mds.AddNodeEx(again, &out));
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(mds.RefNode(4), known);
  EXPECT_EQ(known->version_str(), "7.3.0");
  EXPECT_EQ(known->port_tcp(), 9100);
  ASSERT_EQ(known->conn_pool()->nic_list().size(), 1u);
  EXPECT_EQ(known->conn_pool()->nic_list().front().ip.ToStr(), "127.0.0.2");
}

TEST_F(NodeStoreTest, MgrMergesByNameAndMasterTransitions) {
  NodeStoreServers mgr(NodeType::kMgr, true);
  mgr.AddNode(MakeNode("m1", 2));
  uint32_t out = 0;
  EXPECT_FALSE(mgr.AddNodeEx(MakeNode("m1", 0), &out));
  EXPECT_EQ(out, 2u);
  EXPECT_TRUE(mgr.AddNodeEx(MakeNode("m1", 7), &out));
  EXPECT_EQ(out, 2u);
  EXPECT_FALSE(mgr.RefNode(7));
  EXPECT_TRUE(log.Contains("Reject node with same name=m1 id=7 existing_id=2"));

  auto up = MakeNode("m1", 2);
  up->set_is_master(true);
  mgr.AddNode(up);
  EXPECT_TRUE(log.Contains("Update existing node name=m1 from=slave to=master"));
  EXPECT_TRUE(mgr.RefNode(2)->is_master());
  EXPECT_TRUE(mgr.WaitForMgr(10));
  auto down = MakeNode("m1", 2);
  mgr.AddNode(down);
  EXPECT_TRUE(log.Contains("Update existing node name=m1 from=master to=slave"));
  EXPECT_FALSE(mgr.RefNode(2)->is_master());
}

TEST_F(NodeStoreTest, GenerateNodeIdGivesUpWhenFull) {
  NodeStoreServers mds(NodeType::kMds, true);
  std::list<uint32_t> added, removed;
  NodeRefs list;
  for (uint32_t id = 1; id <= 65534; ++id) list.push_back(std::make_shared<Node>("n", id, 0));
  mds.SyncNodes(list, &added, &removed, false, nullptr);
  ASSERT_EQ(mds.GetSize(), 65534u);
  auto n = MakeNode("late", 0);
  uint32_t out = 9;
  EXPECT_FALSE(mds.AddNodeEx(n, &out));
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(log.Contains("Failed to generate node id name=late"));
}

TEST_F(NodeStoreTest, SyncNodesAddsAndRemoves) {
  for (bool update : {true, false}) {
    SCOPED_TRACE(update);
    NodeStoreServers mds(NodeType::kMds, true);
    mds.SetLocalNode(MakeNode("self", 9));
    NodeRef one = MakeNode("n1", 1);
    for (auto& n : {one, MakeNode("n3", 3), MakeNode("n5", 5)}) mds.AddNode(n);
    auto new1 = MakeNode("n1", 1, "127.0.0.1", 9001);
    NodeRefs list{new1, MakeNode("n5", 5), MakeNode("n7", 7), MakeNode("self", 9)};
    std::list<uint32_t> added, removed;
    mds.SyncNodes(list, &added, &removed, update, nullptr);
    EXPECT_EQ(added, (std::list<uint32_t>{7}));
    EXPECT_EQ(removed, (std::list<uint32_t>{3}));
    EXPECT_EQ(Ids(mds.RefAllNodes()), (std::vector<uint32_t>{1, 5, 7, 9}));
    EXPECT_EQ(mds.RefNode(1), one);
    EXPECT_EQ(one->port_tcp(), update ? 9001 : 8000);
    mds.SyncNodes({}, &added, &removed, true, nullptr);
    EXPECT_EQ(Ids(mds.RefAllNodes()), (std::vector<uint32_t>{9}));
  }
}

TEST_F(NodeStoreTest, ClientAdmissionAndUuids) {
  NodeStoreClients clients(true);
  auto anon = MakeNode("c0", 0);
  uint32_t out = 42;
  EXPECT_FALSE(clients.AddNodeEx(anon, &out));
  EXPECT_EQ(out, 42u);
  EXPECT_TRUE(log.Contains("Failed to generate a new client id."));

  auto c7 = MakeNode("c7", 7);
  c7->set_extra_texts({"", "", "", 0, "U"});
  EXPECT_TRUE(clients.AddNode(c7));
  EXPECT_EQ(clients.NodeId2ClientUuid(7), "U");
  EXPECT_TRUE(clients.IsNodeActive(7));
  EXPECT_TRUE(clients.IsNodeActive(std::string("U")));
  EXPECT_EQ(clients.GetSize(), 1u);

  auto again = MakeNode("c7", 7);
  again->set_extra_texts({"", "", "", 3, "V"});
  EXPECT_FALSE(clients.AddNodeEx(again, &out));
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(clients.RefNode(7), c7);
  EXPECT_EQ(c7->uuid(), "V");
  EXPECT_EQ(clients.NodeId2ClientUuid(7), "V");

  EXPECT_FALSE(clients.AddNodeEx(MakeNode("c8", 7), &out));
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(log.Contains("Numeric ID collision for two different string IDs: new node name=c8, old node name=c7"));
  EXPECT_EQ(clients.RefNode(7)->name(), "c7");

  EXPECT_TRUE(clients.DelNode(7));
  EXPECT_EQ(clients.NodeId2ClientUuid(7), "");
  EXPECT_FALSE(clients.DelNode(7));
}

TEST_F(NodeStoreTest, ClientPaging) {
  NodeStoreClients clients(true);
  EXPECT_TRUE(clients.RefNodesOffset(0, 2).second);
  for (uint32_t id : {3u, 5u, 9u}) clients.AddNode(MakeNode("c" + std::to_string(id), id));
  struct Case {
    uint32_t offset, count;
    std::vector<uint32_t> ids;
    bool end;
  };
  const Case cases[] = {{0, 2, {3, 5}, false}, {5, 2, {9}, true}, {9, 2, {}, true}, {0, 0, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto [nodes, end] = clients.RefNodesOffset(c.offset, c.count);
    EXPECT_EQ(Ids(nodes), c.ids);
    EXPECT_EQ(end, c.end);
  }
  EXPECT_EQ(clients.RefFirstNode()->num_id(), 3u);
  EXPECT_EQ(clients.RefLastNode()->num_id(), 9u);
  EXPECT_EQ(clients.RefNextNode(clients.RefNode(5))->num_id(), 9u);
  EXPECT_FALSE(clients.RefNextNode(clients.RefNode(9)));

  std::list<uint32_t> added, removed;
  NodeStoreClients two(true);
  two.AddNode(MakeNode("c1", 1));
  two.AddNode(MakeNode("c3", 3));
  two.SyncNodes({MakeNode("c3", 3), MakeNode("c4", 4)}, &added, &removed, true, nullptr);
  EXPECT_EQ(added, (std::list<uint32_t>{4}));
  EXPECT_EQ(removed, (std::list<uint32_t>{1}));
  EXPECT_EQ(Ids(two.RefAllNodes()), (std::vector<uint32_t>{3, 4}));

  // The mgr's list comes without addresses: a client's heartbeat-learnt address and ports stay.
  auto heard = std::make_shared<Node>("c3", 3, 7001, 7002, std::list<NicAddress>{MakeNic("127.0.0.9")}, nullptr);
  two.AddNode(heard);
  added.clear();
  removed.clear();
  two.SyncNodes({std::make_shared<Node>("c3", 3, 0, 0, std::list<NicAddress>{}, nullptr)}, &added, &removed, true,
                nullptr);
  std::shared_ptr<Node> kept = two.RefNode(3);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->port_udp(), 7001);
  ASSERT_EQ(kept->conn_pool()->nic_list().size(), 1u);
  EXPECT_EQ(kept->conn_pool()->nic_list().front().ip.ToStr(), "127.0.0.9");
}

TEST_F(NodeStoreTest, UpdateNicsCarriesStateForServersOnly) {
  NodeStoreServers mds(NodeType::kMds, true);
  std::list<NicAddress> nics{MakeNic("127.0.0.5"), MakeNic("127.0.0.6")};
  auto node = std::make_shared<Node>("s", 4, 0, 8000, nics, nullptr);
  mds.AddNode(node);
  {
    auto list = node->conn_pool()->nic_list_ptr();
    std::lock_guard<std::mutex> lock(list->front().unreachable_mutex());
    list->front().unreachable()[nullptr] = timespec{1, 0};
  }
  std::list<NicAddress> fresh{MakeNic("127.0.0.5"), MakeNic("127.0.0.6", NICADDRTYPE_STANDARD, 1)};
  node->UpdateNics(0, 0, fresh, fresh);
  auto list = node->conn_pool()->nic_list_ptr();
  EXPECT_EQ(list->front().unreachable().size(), 1u);
  EXPECT_TRUE(log.Contains("Nic state update node=mds.s.4 ip=127.0.0.6 type=tcp state UP -> DOWN"));
  EXPECT_EQ(node->port_tcp(), 8000);
  node->UpdateNics(0, 8100, fresh, fresh);
  EXPECT_EQ(node->port_tcp(), 8100);
}

}  // namespace
