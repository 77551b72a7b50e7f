// The master's side of a resync test inside the test network namespace: the calling thread's
// application (settings, the master's NIC 10.250.0.1, the server's reply factory, the registry
// holding the secondary) and a TestSecondary at 10.250.0.2 registered as node kSecondaryId.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/resync/ResyncApp.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/TestSecondary.h"
#include "tests/support/ResyncAppDefaults.h"

namespace resynctest {

constexpr uint32_t kSecondaryId = 2;

inline bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class ResyncTestApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  ResyncTestApp() {
    local_nics->clear();
    local_nics->push_back(nodestest::MakeNic("10.250.0.1", NICADDRTYPE_STANDARD, 0, "orvu-veth0"));
    local = &local_node;
  }
  bool enable_client_xattr() override { return xattrs; }
  long sync_batch_size() override { return batch_size; }
  LocalKV* resync_kv() override { return kv; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  int resync_oplog_worker_queue_size() override { return queue_size; }
  unsigned debug_resync_oplog_rpc_sleep_ms() override { return sleep_ms; }
  unsigned nr_threads_logsync() override { return logsync_threads; }
  unsigned nr_threads_treesync() override { return treesync_threads; }
  EntryLockStore* resync_entry_locks() override { return locks; }
  bool mirror_resync_running() override { return resync_running; }

  bool xattrs = true;
  int queue_size = 10000;
  unsigned sleep_ms = 0;
  unsigned logsync_threads = 0;
  std::atomic<unsigned> treesync_threads{0};
  EntryLockStore* locks = nullptr;
  bool resync_running = false;
  long batch_size = 200000;
  LocalKV* kv = nullptr;
  NodeStoreServers nodes{NodeType::kMds, true};
  LocalNode local_node{"master", 1, 0, 0};
};

// Starts the secondary with the script and registers it.
inline std::unique_ptr<testpeers::TestSecondary> StartSecondary(ResyncTestApp& app,
                                                                testpeers::TestSecondary::AckScript script = {}) {
  auto peer = std::make_unique<testpeers::TestSecondary>("10.250.0.2", std::move(script));
  auto node = std::make_shared<Node>("secondary", kSecondaryId, 0, peer->port(),
                                     std::list<NicAddress>{nodestest::MakeNic("10.250.0.2")}, nullptr);
  node->SetVersion(1, "7.3.0.0.B.R");
  app.nodes.AddNode(node);
  return peer;
}

}  // namespace resynctest
