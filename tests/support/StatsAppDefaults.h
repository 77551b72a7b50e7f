// The answers of a server without the modules behind StatsApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// StatsApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/stats/StatsApp.h"

namespace testsupport {

class StatsAppDefaults : public StatsApp {
 public:
  MetaNodeOpStats* node_op_stats() override { return nullptr; }
  unsigned long CidrCount() override { return 0; }
  bool CheckCidr(const std::string& cidr) override {
    (void)cidr;
    return false;
  }
  std::string NodeId2ClientUuid(unsigned node_id) override {
    (void)node_id;
    return {};
  }
  std::shared_ptr<Node> local_node_ref() override { return {}; }
  NodeStoreServers* mgr_nodes() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return nullptr; }
  SessionStore* session_store() override { return nullptr; }
  SessionStore* mirrored_session_store() override { return nullptr; }
  std::vector<MultiWorkQueue*> normal_work_queues() override { return {}; }
  std::string meta_path() override { return setting_defaults::kMdsDataDir; }
  std::string proc_dir() override { return kProcDir; }
  HighResStatsSource* stats_collector() override { return nullptr; }
  ChangeLog* change_log() override { return nullptr; }
};

}  // namespace testsupport
