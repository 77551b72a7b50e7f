// The answers of a server without the modules behind SyncHandlerApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// SyncHandlerApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/sync/SyncHandlerApp.h"

namespace testsupport {

class SyncHandlerAppDefaults : public SyncHandlerApp {
 public:
  NodeStoreServers* mds_nodes() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return nullptr; }
  OsdMapper* osd_map() override { return nullptr; }
  CoreSync* core_sync() override { return nullptr; }
  MirrorMapper* osd_mirror_groups() override { return nullptr; }
  MirrorMapper* mds_mirror_groups() override { return nullptr; }
  StandbyMapper* standby_groups() override { return nullptr; }
  ECMapper* ec_groups() override { return nullptr; }
  PoolStore* pools() override { return nullptr; }
  NodeCapacityPools* mds_layers() override { return nullptr; }
  NodeCapacityPools* mds_group_layers() override { return nullptr; }
  uint32_t local_node_id() override { return 0; }
  std::string mds_data_dir() override { return ""; }
  bool CacheSetFlushStateSwitch(bool on, const std::string& who) override {
    (void)on;
    (void)who;
    return false;
  }
  void RemoveRebuildMarkFile() override {}
};

}  // namespace testsupport
