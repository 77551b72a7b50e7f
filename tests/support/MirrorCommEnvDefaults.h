// The answers of a server without the modules behind MirrorCommEnv, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// MirrorCommEnv keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/MirrorCommEnv.h"

namespace testsupport {

class MirrorCommEnvDefaults : public MirrorCommEnv {
 public:
  uint32_t local_node_id() override { return 0; }
  std::string mds_data_dir() override { return ""; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override {
    (void)master;
    (void)secondary;
    return false;
  }
  bool PeerState(uint32_t id, int* reach, int* consistency) override {
    (void)id;
    (void)reach;
    (void)consistency;
    return false;
  }
  std::shared_ptr<Node> RefMasterMgr() override { return nullptr; }
  uint32_t local_consistency_state() override { return 0; }
  void MarkLocalNeedsResync() override {}
  bool full_resync_requested() override { return false; }
  OrvuErr StartResync(bool full) override {
    (void)full;
    return OrvuErr::NotSupported;
  }
  bool switch_in_progress() override { return false; }
  SessionStore* mirror_session_store() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  OsdStateStore* mds_states() override { return nullptr; }
  MirrorMapper* mds_mirror_map() override { return nullptr; }
  bool mirror_resync_running() override { return false; }
  int resync_job_state() override { return -1; }
  bool CacheSetFlushStateSwitch(bool on, const std::string& who) override {
    (void)on;
    (void)who;
    return false;
  }
  void CacheTriggerFlush() override {}
  bool ReportLocalDiskFailure(uint32_t consistency, bool clear_disk_state) override {
    (void)consistency;
    (void)clear_disk_state;
    return false;
  }
  bool TerminateRequested() override { return false; }
};

}  // namespace testsupport
