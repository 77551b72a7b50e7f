/*
 * Builds the client side of a cluster for tests: node stores, mirror groups and target states are
 * filled from a running MdsCluster, and map is pointed at them. The constructor does everything
 * but the storage targets, which MapTargets adds afterwards.
 */
#include "tests/e2e/LinkRunApp.h"

#include <list>

#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace e2e {

std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, uint16_t udp, uint16_t tcp,
                               const std::string& addr, NodeType type) {
  auto node = std::make_shared<Node>(name, id, udp, tcp, std::list<NicAddress>{nodestest::MakeNic(addr.c_str())},
                                     nullptr);
  node->set_node_type(type);
  return node;
}

LinkRunApp::LinkRunApp(MdsCluster& cluster, Groups groups) {
  cfg.enable_multi_channel.value = true;
  // Clearing first leaves the veth address as the one local NIC, so connections have no other
  // address to leave from.
  local_nics->clear();
  local_nics->push_back(nodestest::MakeNic(kSelfAddr, NICADDRTYPE_STANDARD, 0, MdsCluster::kVeth));
  local = &local_node_;
  for (unsigned n = 1; n <= cluster.size(); ++n) {
    mds.AddNode(MakeNode("mds" + std::to_string(n), n, cluster.udp_port(n), cluster.tcp_port(n), cluster.addr(n),
                         NodeType::kMds));
  }
  mds.SetRootNodeID(1, true, false);
  if (groups != Groups::kNone) {
    std::list<uint16_t> promoted;
    if (groups == Groups::kTwo) {
      // The numbers in each pair are the server ids given above, so kTwo needs a cluster of four
      // servers: group 2 is servers 3 and 4.
      mirrors.SyncGroupsFromLists({1, 2}, {OsdGroup{1, 2}, OsdGroup{3, 4}}, 0, nullptr, promoted);
    } else {
      mirrors.SyncGroupsFromLists({1}, {OsdGroup{1, 2}}, 0, nullptr, promoted);
    }
    map.mds_mirror_mapper = &mirrors;
  }
  mgr = MakeNode("mgr", cluster.mgr().node_id(), cluster.mgr().udp_port(), cluster.mgr().tcp_port(),
                 MdsCluster::kMgrAddr, NodeType::kMgr);
  mgr_nodes.AddNode(mgr);
  oss.AddNode(MakeNode("oss1", 1, 0, cluster.oss().port(), MdsCluster::kOssAddr, NodeType::kOss));
  // The map holds plain pointers to members of this object, so any copy of it is usable only while
  // the app lives.
  map.app = this;
  map.mgr_nodes = &mgr_nodes;
  map.mds_nodes = &mds;
  map.oss_nodes = &oss;
  map.osd_mapper = &osds;
  map.osd_states = &osd_states;
}

void LinkRunApp::MapTargets(const std::vector<uint16_t>& targets) {
  for (uint16_t t : targets) {
    osds.MapOsd(t, 1, 1, nullptr);
    osd_states.SetState(t, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
  }
}

}  // namespace e2e
