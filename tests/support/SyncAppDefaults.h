// The answers of a server without the modules behind SyncApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// SyncApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/sync/SyncApp.h"

namespace testsupport {

class SyncAppDefaults : public SyncApp {
 public:
  std::shared_ptr<Node> RefMasterMgr(int udp_port) override {
    (void)udp_port;
    return nullptr;
  }
  NodeStoreServers* mgr_nodes() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return nullptr; }
  OsdMapper* osd_map() override { return nullptr; }
  MirrorMapper* osd_mirror_groups() override { return nullptr; }
  MirrorMapper* mds_mirror_groups() override { return nullptr; }
  OsdStateStore* osd_state_store() override { return nullptr; }
  OsdStateStore* mds_state_store() override { return nullptr; }
  PoolStore* pools() override { return nullptr; }
  StandbyMapper* standby_groups() override { return nullptr; }
  ECMapper* ec_groups() override { return nullptr; }
  CoreSync* core_sync() override { return nullptr; }
  NodeCapacityPools* mds_layers() override { return nullptr; }
  NodeCapacityPools* mds_group_layers() override { return nullptr; }
  ExceededQuotaIface* exceeded_quota_stores() override { return nullptr; }
  bool quota_enforcement() override { return false; }
  void set_quota_enforcement(bool on) override { (void)on; }
  uint16_t conn_mds_port_udp() override { return setting_defaults::kConnMdsPortUdp; }
  uint16_t conn_mds_port() override { return setting_defaults::kConnMdsPort; }
  std::string version_str() override { return ""; }
  unsigned timeout_osd_pending_secs() override { return setting_defaults::kTimeoutOsdPendingSecs; }
  std::string network_planes() override { return ""; }
  std::string mds_data_dir() override { return ""; }
  double space_full_ratio() override { return setting_defaults::kSpaceFullRatio; }
  double inode_full_ratio() override { return setting_defaults::kInodeFullRatio; }
  void SetRootInodeOwner(uint32_t owner_id, bool mirrored) override {
    (void)owner_id;
    (void)mirrored;
  }
  void CheckNicReport(const std::shared_ptr<Node>& local_as_seen_by_mgr) override {
    (void)local_as_seen_by_mgr;
  }
  void RequestFullResync() override {}
  void CheckMirrorNeedsResync() override {}
  void OnSwitchedToMaster() override {}
  void OnLocalStateClean() override {}
  void OweSwitchSettles() override {}
  bool SwitchSettlesOwed() override { return false; }
  unsigned timeout_loop_sleep_secs() override { return setting_defaults::kTimeoutLoopSleepSecs; }
  unsigned interval_update_osd_states_secs() override { return 0; }
  unsigned osd_down_timeout_secs() override { return setting_defaults::kOsdDownTimeoutSecs; }
  bool enable_down_when_stop() override { return false; }
  void ClearDiskState() override {}
  void EnqueueConfigTask(uint32_t delay_ms, std::function<void()> task) override {
    (void)delay_ms;
    (void)task;
  }
  void SyncS3Info(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>& buckets,
                  const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>& tierings,
                  const std::vector<S3LinkCfg>& links) override {
    (void)bucket_ids;
    (void)buckets;
    (void)tiering_ids;
    (void)tierings;
    (void)links;
  }
  void SyncRecycleInfo(const std::map<uint32_t, recycle::Recycle>& bins) override { (void)bins; }
  OrvuErr FetchBlockLinkIDs(Node& mgr, uint32_t* result, std::vector<uint32_t>* ids0,
                            std::vector<uint32_t>* ids1) override {
    (void)mgr;
    (void)result;
    (void)ids0;
    (void)ids1;
    return OrvuErr::NotSupported;
  }
  void SetBlockLinksActive() override {}
  void LoadBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) override {
    (void)kind;
    (void)ids;
  }
  void ReplaceBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) override {
    LoadBlockLinkIDs(kind, ids);
  }
  bool switch_in_progress() override { return false; }
  bool ExchangeSwitchInProgress(bool on) override {
    (void)on;
    return false;
  }
  SwitchOssMasterJob* switch_master_job() override { return nullptr; }
  void BlockOsdNotify(unsigned short id) override { (void)id; }
  MultiWorkQueue* comm_queue() override { return nullptr; }
  NodeStoreClients* client_nodes() override { return nullptr; }
  SessionStore* session_store() override { return nullptr; }
  SessionStore* mirrored_session_store() override { return nullptr; }
  MetaStore* store_meta_store() override { return nullptr; }
  LockingNotifier* locking_notifier() override { return nullptr; }
  uint64_t purge_lock_timeout_ms() override { return setting_defaults::kLockTimeoutMs; }
  int SyncClientsToPeer(uint32_t peer_id, const std::vector<std::shared_ptr<Node>>& clients,
                        const std::list<uint32_t>& kept_ids) override {
    (void)peer_id;
    (void)clients;
    (void)kept_ids;
    return static_cast<int>(OrvuErr::NotSupported);
  }
  void EnqueueTimerTask(TimerKind kind, uint32_t delay_ms, std::function<void()> task) override {
    (void)kind;
    (void)delay_ms;
    (void)task;
  }
  MetaKV* meta_kv() override { return nullptr; }
  AwsS3ClientPool* s3_client_pool() override { return nullptr; }
  S3Store* s3_store() override { return nullptr; }
  bool enable_multi_channel() override { return false; }
  bool UpdateMdsWriteFlag(int64_t total_bytes, int64_t free_bytes, int64_t total_inodes,
                          int64_t free_inodes) override {
    (void)total_bytes;
    (void)free_bytes;
    (void)total_inodes;
    (void)free_inodes;
    return false;
  }
};

}  // namespace testsupport
