// The answers of a server without the modules behind DebugApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// DebugApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/debug/DebugApp.h"

namespace testsupport {

class DebugAppDefaults : public DebugApp {
 public:
  SessionStore* session_store() override { return nullptr; }
  SessionStore* mirrored_session_store() override { return nullptr; }
  MetaStore* store_meta_store() override { return nullptr; }
  MetaKV* meta_kv() override { return nullptr; }
  std::vector<MultiWorkQueue*> normal_work_queues() override { return {}; }
  NodeCapacityPools* mds_layers() override { return nullptr; }
  PoolStore* pools() override { return nullptr; }
  NodeStoreServers* mgr_nodes() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return nullptr; }
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return nullptr; }
  bool quota_enforcement() override { return false; }
  std::string version_str() override { return ""; }
  bool enable_debug_delete_sessions() override { return false; }
};

}  // namespace testsupport
