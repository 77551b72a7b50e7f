#include "tests/support/ClusterMapFixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/cluster/Pool.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "tests/common/nodes/NodesTestApp.h"

namespace testsupport {
namespace {

// A small cluster as a handler test describes it: a mgr, a mirrored pair of metadata servers
// with the local one as master, one oss with four targets over two pools, two target groups.
ClusterMapSpec TwoPoolCluster() {
  ClusterMapSpec spec;
  spec.pools = {{2, "fast"}};
  spec.nodes = {{NodeType::kMgr, 1, "10.250.0.9", 8008, 8009},
                {NodeType::kMds, 1, "10.250.0.1", 8005, 8006},
                {NodeType::kMds, 2, "10.250.0.2", 8005, 8006},
                {NodeType::kOss, 10, "10.250.0.3", 8003, 8004}};
  spec.mds_states = {{2, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kDirty)}};
  spec.targets = {{101, 10}, {102, 10}, {103, 10, 2}, {104, 10, 2, CombinedOsdState(OsdReachState::kDown, OsdConsistencyState::kClean)}};
  spec.oss_groups = {{1, 101, 102}, {2, 103, 104}};
  spec.mds_groups = {{1, 1, 2}};
  return spec;
}

TEST(ClusterMapFixtureTest, DescribedClusterIsWiredAsTheServerWiresIt) {
  nodestest::NodesTestApp app;
  ClusterMapFixture maps(1);
  maps.Apply(TwoPoolCluster());

  // Registries, with the addresses the description gave.
  std::shared_ptr<Node> buddy = maps.mds_nodes.RefNode(2);
  ASSERT_NE(buddy, nullptr);
  EXPECT_EQ(buddy->port_tcp(), 8005);
  ASSERT_NE(buddy->conn_pool(), nullptr);
  ASSERT_EQ(buddy->conn_pool()->nic_list().size(), 1u);
  EXPECT_EQ(buddy->conn_pool()->nic_list().front().ip.ToStr(), "10.250.0.2");
  EXPECT_NE(maps.mgr_nodes.RefNode(1), nullptr);
  EXPECT_NE(maps.oss_nodes.RefNode(10), nullptr);
  EXPECT_EQ(maps.nodes(NodeType::kClient), nullptr);

  // Targets, their pools and states; groups join the pool of their master target.
  EXPECT_EQ(maps.osd_map.GetNodeID(103), 10u);
  EXPECT_EQ(maps.pools.GetPoolIdByOsdId(101), 1);
  EXPECT_EQ(maps.pools.GetPoolIdByOsdId(104), 2);
  ASSERT_NE(maps.pools.GetPool(2), nullptr);
  EXPECT_TRUE(maps.pools.GetPool(2)->HasGroup(2));
  EXPECT_FALSE(maps.pools.GetPool(1)->HasGroup(2));
  CombinedOsdState down;
  ASSERT_TRUE(maps.osd_states.GetState(104, down));
  EXPECT_EQ(down.reach_state, OsdReachState::kDown);
  EXPECT_EQ(maps.oss_groups.GetGroup(2), (OsdGroup{103, 104}));

  // The metadata-server group with the local node as master; states as described.
  bool is_master = false;
  EXPECT_EQ(maps.mds_groups.peer_osd_id(1, &is_master), 2);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(maps.mds_groups.GetLocalGroupID(), 1);
  CombinedOsdState state;
  ASSERT_TRUE(maps.mds_states.GetState(1, state));
  EXPECT_EQ(state.reach_state, OsdReachState::kUp);
  EXPECT_EQ(state.consistency_state, OsdConsistencyState::kClean);
  ASSERT_TRUE(maps.mds_states.GetState(2, state));
  EXPECT_EQ(state.consistency_state, OsdConsistencyState::kDirty);
}

TEST(ClusterMapFixtureTest, RefusedDescriptionFailsTheTestAndIsLeftOut) {
  nodestest::NodesTestApp app;
  ClusterMapFixture maps(1);
  maps.AddNode({NodeType::kOss, 10});
  EXPECT_NONFATAL_FAILURE(maps.AddTarget({101, 10, 9}), "target 101");
  EXPECT_FALSE(maps.osd_map.HasOsd(101));
  maps.AddTarget({101, 10});
  EXPECT_NONFATAL_FAILURE(maps.AddOssGroup({1, 101, 101}), "target group 1");
  EXPECT_NONFATAL_FAILURE(maps.AddPool(1, "again"), "pool 1");
  EXPECT_EQ(maps.oss_groups.GetGroup(1), OsdGroup{});
}

}  // namespace
}  // namespace testsupport
