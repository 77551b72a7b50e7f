// The answers of a server without the modules behind HeartbeatApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// HeartbeatApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/net/handlers/sync/HeartbeatApp.h"

namespace testsupport {

class HeartbeatAppDefaults : public HeartbeatApp {
 public:
  NodeStoreServers* mgr_nodes() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return nullptr; }
  NodeStoreClients* client_nodes() override { return nullptr; }
  uint16_t conn_mds_port_udp() override { return setting_defaults::kConnMdsPortUdp; }
  uint16_t conn_mds_port() override { return setting_defaults::kConnMdsPort; }
  std::string version_str() override { return ""; }
  void SetRootInodeOwner(uint32_t owner_id, bool mirrored) override {
    (void)owner_id;
    (void)mirrored;
  }
};

}  // namespace testsupport
