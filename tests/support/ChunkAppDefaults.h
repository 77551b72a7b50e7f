// The answers of a server without the modules behind chunks::ChunkApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// chunks::ChunkApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/chunks/ChunkApp.h"

namespace testsupport {

class ChunkAppDefaults : public chunks::ChunkApp {
 public:
  OsdMapper* osd_map() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return nullptr; }
  OsdStateStore* osd_state_store() override { return nullptr; }
  MirrorMapper* osd_mirror_groups() override { return nullptr; }
  StandbyMapper* standby_groups() override { return nullptr; }
  ECMapper* ec_groups() override { return nullptr; }
  MultiWorkQueue* comm_queue() override { return nullptr; }
  bool comm_workers_running() override { return false; }
  MetaStore* store_meta_store() override { return nullptr; }
  uint32_t local_node_id() override { return 0; }
  uint16_t own_mirror_group_id() override { return 0; }
  bool GetTieringBuckets(uint32_t tieringId, S3BucketInfo& out) override {
    (void)tieringId;
    (void)out;
    return false;
  }
  SessionStore* session_store() override { return nullptr; }
  SessionStore* mirrored_session_store() override { return nullptr; }
  NodeStoreClients* client_nodes() override { return nullptr; }
  LockingNotifier* locking_notifier() override { return nullptr; }
  RpcTimeoutCfg chunk_rpc_timeout() override { return RpcTimeoutCfg::Min(0); }
};

}  // namespace testsupport
