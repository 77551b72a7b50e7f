// Metadata server 9 in the test process, as the end-to-end tests of the bucket-link code speak:
// its connections leave from its listed address 10.250.0.19 (multi-channel pools bind the local
// NIC, which the servers' sender checks look at), replies decode with the server's own factory,
// and map names the cluster's servers (with their mirror groups), the test mgr as the master and
// the test oss with the targets MapTargets was given. The cluster must list kSelfId at kSelfAddr
// (MdsCluster::Options::listed_mds) and outlive the app. Construct it on the test's main thread:
// it becomes the thread's current app until it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/s3link/ClusterMap.h"
#include "mds/sync/SyncApp.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/support/SyncAppDefaults.h"

namespace e2e {

class MdsCluster;

// A node of the cluster stores at addr, of type.
std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, uint16_t udp, uint16_t tcp,
                               const std::string& addr, NodeType type);

class LinkRunApp : public nodestest::NodesTestApp, public testsupport::SyncAppDefaults {
 public:
  static constexpr uint32_t kSelfId = 9;
  static constexpr const char* kSelfAddr = "10.250.0.19";

  // The metadata mirror groups map knows: none, group 1 (servers 1 and 2), or groups 1 and 2
  // (servers 3 and 4 as the second).
  enum class Groups { kNone, kOne, kTwo };

  LinkRunApp(MdsCluster& cluster, Groups groups);
  LinkRunApp(const LinkRunApp&) = delete;
  LinkRunApp& operator=(const LinkRunApp&) = delete;

  // The oss holds targets, each up and clean.
  void MapTargets(const std::vector<uint16_t>& targets);

  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  std::shared_ptr<Node> RefMasterMgr(int) override { return mgr; }
  std::shared_ptr<Node> RefMasterMgr() override { return mgr; }

  NetMessageFactory server_factory;
  NodeStoreServers mds{NodeType::kMds, true};
  NodeStoreServers mgr_nodes{NodeType::kMgr, false};
  NodeStoreServers oss{NodeType::kOss, false};
  MirrorMapper mirrors{nullptr};
  OsdMapper osds{nullptr};
  OsdStateStore osd_states{NodeType::kOss};
  std::shared_ptr<Node> mgr;
  ClusterMap map;

 private:
  LocalNode local_node_{"mds9", kSelfId, 0, 0};
};

}  // namespace e2e
