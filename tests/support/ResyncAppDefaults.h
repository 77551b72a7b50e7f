// The answers of a server without the modules behind ResyncApp, for the applications of tests
// and benchmarks: each overrides what its case needs. The server's App implements every hook
// itself; ResyncApp keeps none, so a hook it lacks does not build.
#pragma once

#include <cstdint>
#include <memory>

#include "common/config/SettingDefaults.h"
#include "mds/resync/ResyncApp.h"

namespace testsupport {

class ResyncAppDefaults : public ResyncApp {
 public:
  bool enable_client_xattr() override { return setting_defaults::kEnableClientXattr; }
  long sync_batch_size() override { return setting_defaults::kSyncBatchSize; }
  LocalKV* resync_kv() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  OsdStateStore* mds_states() override { return nullptr; }
  SessionStore* resync_session_store() override { return nullptr; }
  int resync_oplog_worker_queue_size() override { return setting_defaults::kResyncOplogWorkerQueueSize; }
  unsigned debug_resync_oplog_rpc_sleep_ms() override { return 0; }
  unsigned nr_threads_logsync() override { return 0; }
  unsigned nr_threads_treesync() override { return 0; }
  EntryLockStore* resync_entry_locks() override { return nullptr; }
  bool mirror_resync_running() override { return false; }
  MetaKV* resync_meta_kv() override { return nullptr; }
  uint32_t mirror_buddy_id() override { return 0; }
  bool CheckPeerReachable(uint32_t nodeId) override {
    (void)nodeId;
    return true;
  }
  unsigned nr_workers() override { return 1; }
  bool enable_throttle_logsync() override { return setting_defaults::kEnableThrottleLogsync; }
  uint64_t resync_oplog_check_interval_nr() override { return setting_defaults::kResyncOplogCheckIntervalNr; }
  uint64_t resync_oplog_distance_diff() override { return setting_defaults::kResyncOplogDistanceDiff; }
  unsigned resync_oplog_delay_io_ms() override { return setting_defaults::kResyncOplogDelayIoMs; }
  uint32_t mirror_rpc_timeout_ms() override { return 120000; }
  void DelayAllWorkers(unsigned delayMs) override { (void)delayMs; }
  void set_mirror_resync_running(bool on) override { (void)on; }
  uint64_t mirror_marks_made() override { return 0; }
  bool SetMirrorNeedsResyncAtEnd(bool needs, uint64_t marks_at_start) override {
    (void)marks_at_start;
    return needs;
  }
  bool ReportMirrorMarksAfterEnd(uint64_t marks_at_start) override {
    (void)marks_at_start;
    return false;
  }
  void RemoveRebuildMarkFile() override {}
  std::shared_ptr<Node> resync_master_mgr() override { return nullptr; }
  MirrorResyncer* mirror_resyncer() override { return nullptr; }
  bool ListMoveRecordCopies(std::vector<MoveRecordCopy>* out) override {
    out->clear();
    return true;
  }
  SecondaryResyncState* secondary_resync_state() override { return nullptr; }
  // A test application has no workers, so nothing of its own runs beside the caller.
  bool PassWorkersBarrier() override { return true; }
  void IncreaseSysEpoch() override {}
  StaleCleaners* stale_cleaners() override { return nullptr; }
};

}  // namespace testsupport
