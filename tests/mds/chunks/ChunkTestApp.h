// The application of the chunk-operation tests: node settings and the loopback NIC, the cluster
// maps of a ClusterMapFixture, a comm-slave queue with its own workers, the metadata store the
// stat goes through, and the reply wait. Installed on construction, removed on destruction.
#pragma once

#include <memory>
#include <vector>

#include "common/net/message/S3BucketInfo.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/storage/StoreApp.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/ChunkAppDefaults.h"

namespace chunkstest {

// Answers the calls of its bases from plain public members, so a test sets a scenario by assigning
// fields before it runs the code. The raw pointers are borrowed: the test owns the objects and
// keeps them alive while the app may hand them out. While maps is null, each cluster map accessor
// returns null. Only the queue and the workers belong to the app.
class ChunkTestApp : public nodestest::NodesTestApp, public testsupport::StoreAppDefaults, public testsupport::ChunkAppDefaults {
 public:
  ChunkTestApp() = default;
  ~ChunkTestApp() override { StopWorkers(); }

  // Starts n "commw" workers on the comm queue.
  void StartWorkers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>("commw" + std::to_string(i + 1), queue, QueueWorkType::kDirect);
      // Both lengths are set before Start(), so no work can reach this worker's thread while they
      // are unset.
      w->set_bufin_len(4096);
      w->set_bufout_len(4096);
      w->Start();
      workers.push_back(std::move(w));
    }
    // StartWorkers(0) starts nothing and leaves this false.
    running = n > 0;
  }
  void StopWorkers() {
    // Cleared first, so comm_workers_running() already denies workers while they are being
    // stopped.
    running = false;
    for (auto& w : workers) {
      w->TerminateSelf();
      // The personal work goes to this one worker and wakes it if it is waiting on an empty queue;
      // without it, Join() could wait for a thread that never looks at the termination request.
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    // Destroyed only after each thread is joined. A second call, such as the destructor's after an
    // explicit stop, finds no workers and does nothing.
    workers.clear();
  }

  // chunks::ChunkApp
  OsdMapper* osd_map() override { return maps ? &maps->osd_map : nullptr; }
  NodeStoreServers* oss_nodes() override { return maps ? &maps->oss_nodes : nullptr; }
  OsdStateStore* osd_state_store() override { return maps ? &maps->osd_states : nullptr; }
  MirrorMapper* osd_mirror_groups() override { return maps ? &maps->oss_groups : nullptr; }
  StandbyMapper* standby_groups() override { return maps ? &maps->standby_groups : nullptr; }
  ECMapper* ec_groups() override { return maps ? &maps->ec_groups : nullptr; }
  MultiWorkQueue* comm_queue() override { return queue.get(); }
  bool comm_workers_running() override { return running; }
  bool GetTieringBuckets(uint32_t tieringId, S3BucketInfo& out) override {
    // Only one id is known. For any other, out stays untouched.
    if (tieringId != known_tiering_id) return false;
    out = known_buckets;
    return true;
  }
  RpcTimeoutCfg chunk_rpc_timeout() override { return timeout; }
  SessionStore* session_store() override { return sessions; }
  SessionStore* mirrored_session_store() override { return mirrored_sessions; }
  NodeStoreClients* client_nodes() override { return clients; }
  LockingNotifier* locking_notifier() override { return notifier; }

  // Both bases ask for these.
  MetaStore* store_meta_store() override { return store; }
  uint32_t local_node_id() override { return node_id; }
  uint16_t own_mirror_group_id() override { return group_id; }
  MetaKV* meta_kv() override { return kv; }

  testsupport::ClusterMapFixture* maps = nullptr;
  // Each Worker is given this shared pointer, while comm_queue() lends out a raw one.
  std::shared_ptr<MultiWorkQueue> queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::vector<std::unique_ptr<Worker>> workers;
  bool running = false;
  RpcTimeoutCfg timeout = RpcTimeoutCfg::Exact(5000);
  uint32_t known_tiering_id = 0;
  S3BucketInfo known_buckets;
  MetaStore* store = nullptr;
  MetaKV* kv = nullptr;
  uint32_t node_id = 1;
  uint16_t group_id = 1;
  SessionStore* sessions = nullptr;
  SessionStore* mirrored_sessions = nullptr;
  NodeStoreClients* clients = nullptr;
  LockingNotifier* notifier = nullptr;
};

}  // namespace chunkstest
