// The answers of a server without the modules behind cleanup::RedoEnv, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// cleanup::RedoEnv keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/cleanup/RedoEnv.h"

namespace testsupport {

class RedoEnvDefaults : public cleanup::RedoEnv {
 public:
  bool redo_is_group_master() override { return false; }
  bool redo_shutting_down() override { return false; }
  bool redo_resync_running() override { return false; }
  uint32_t redo_switch_delay_ms() override { return setting_defaults::kMasterSwitchDelayMs; }
  uint32_t redo_local_owner_id(bool mirrored) override {
    (void)mirrored;
    return 0;
  }
  NodeStoreServers* redo_mds_nodes() override { return nullptr; }
  OsdStateStore* redo_mds_states() override { return nullptr; }
  MirrorMapper* redo_mds_mirror_map() override { return nullptr; }
};

}  // namespace testsupport
