// The cluster maps of one server (node registries of the three node kinds, the storage-target
// map, the target and metadata-server states, the mirror groups of both kinds, the storage pools
// with their erasure-coding and standby maps), wired to each other as the server wires them and
// filled as a test describes them. Nothing is saved anywhere: the maps have no etcd holder.
//
// Nodes are made over the calling thread's application (a NetApp with local NICs must be
// installed while nodes are added and while they live). A description the maps refuse fails the
// calling test (a non-fatal gtest failure naming the call) and leaves that entry out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolsBase.h"
#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdState.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/NodeType.h"

class Node;

namespace testsupport {

// Up and clean: what a healthy member reports.
CombinedOsdState UpClean();

// One node of a description.
struct NodeSpec {
  NodeType type = NodeType::kMds;
  uint32_t id = 0;
  std::string ip = "127.0.0.1";
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
};

// One storage target: its oss node, pool and state.
struct TargetSpec {
  uint16_t id = 0;
  uint32_t node = 0;
  uint16_t pool = PoolStore::DEFAULT_POOL_ID;
  CombinedOsdState state = UpClean();
};

// One mirror group, of storage targets or of metadata servers. A target group joins the pool of
// its master target, as in the server.
struct GroupSpec {
  uint16_t id = 0;
  uint16_t master = 0;
  uint16_t slave = 0;
};

// A whole description, applied in this order: pools, nodes, metadata-server states, targets,
// target groups, metadata-server groups.
struct ClusterMapSpec {
  std::vector<std::pair<uint16_t, std::string>> pools;  // besides pool 1 "Default"
  std::vector<NodeSpec> nodes;
  std::vector<std::pair<uint16_t, CombinedOsdState>> mds_states;  // metadata servers are up and clean otherwise
  std::vector<TargetSpec> targets;
  std::vector<GroupSpec> oss_groups;
  std::vector<GroupSpec> mds_groups;
};

class ClusterMapFixture {
 public:
  // local_mds_id: the node id the maps take as the local one (mirror-group roles, local group).
  explicit ClusterMapFixture(uint32_t local_mds_id = 1);
  ~ClusterMapFixture();
  ClusterMapFixture(const ClusterMapFixture&) = delete;
  ClusterMapFixture& operator=(const ClusterMapFixture&) = delete;

  void Apply(const ClusterMapSpec& spec);

  // A node in the registry of its kind, reachable at ip on the two ports; a metadata server is
  // also up and clean in the state store. Returns the registry's reference.
  std::shared_ptr<Node> AddNode(const NodeSpec& spec);
  ClusterMapFixture& AddPool(uint16_t id, const std::string& description);
  ClusterMapFixture& AddTarget(const TargetSpec& spec);
  ClusterMapFixture& AddOssGroup(const GroupSpec& spec);
  ClusterMapFixture& AddMdsGroup(const GroupSpec& spec);
  ClusterMapFixture& SetMdsState(uint16_t id, CombinedOsdState state);
  ClusterMapFixture& SetTargetState(uint16_t id, CombinedOsdState state);

  // The registry of a node kind; null for a kind without one here.
  NodeStoreServers* nodes(NodeType type);

  const uint32_t local_mds_id;
  NodeStoreServers mgr_nodes{NodeType::kMgr, true};
  NodeStoreServers mds_nodes{NodeType::kMds, true};
  NodeStoreServers oss_nodes{NodeType::kOss, false};
  OsdMapper osd_map{nullptr};
  MirrorMapper oss_groups{&osd_map, nullptr};
  ECMapper ec_groups{&osd_map, nullptr};
  StandbyMapper standby_groups{&osd_map, nullptr};
  MirrorMapper mds_groups{nullptr};
  OsdStateStore osd_states{NodeType::kOss};
  OsdStateStore mds_states{NodeType::kMds};
  NodeCapacityPools mds_layers{false, DynamicPoolLimits{}, DynamicPoolLimits{}};
  NodeCapacityPools mds_group_layers{false, DynamicPoolLimits{}, DynamicPoolLimits{}};
  PoolStore pools{&oss_groups, &ec_groups, &standby_groups, &osd_map, false, nullptr};

 private:
  OsdNodeAdapter oss_link_{osd_map};
  NodeCapacityAdapter mds_capacity_link_{mds_layers};
  NodeStateAdapter mds_state_link_{mds_states};
};

}  // namespace testsupport
