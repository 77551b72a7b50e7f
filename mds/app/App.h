// The metadata server's application: the process's main thread object and owner of every shared
// data object (registries, cluster maps, stores, work queues, session stores, the database), the
// local NIC lists and the network-plane tables. It answers the interfaces through which lower
// layers and the server's subsystems reach the application. One instance per process (the global
// `app`, GlobalApp.cpp); Program::Start runs it on the main thread.
//
// Threads: everything here is built on the main thread during start-up, before any module thread
// exists; afterwards the objects are only read through the accessors, which take no lock (the
// objects lock themselves). The worker lock guards the listener list (and, with the module
// threads, the worker lists).
//
// Start-up steps that belong to modules not built here are protected virtual steps with an empty
// body (named after the step); the server runs without them as a server without those modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/resource.h>

#include "common/cluster/OsdState.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NicAddress.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"
#include "mds/app/NetFilter.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/kv/RecycleEnv.h"
#include "mds/net/handlers/config/ConfigApp.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/StoreApp.h"

class AbstractNodeMap;
class AckCache;
class AwsS3ClientPool;
class ChangeLog;
class Config;
class DirInode;
class ECMapper;
class ExceededQuotaIface;
class InterfaceProvider;
class MetaKV;
class MetaNodeOpStats;
class MetaStore;
class MirrorMapper;
class MultiWorkQueue;
class NetMessageFactory;
class NicDetectorV2;
class NicReporter;
class NodeCapacityAdapter;
class NodeCapacityPools;
class NodeStateAdapter;
class NodeStoreClients;
class NodeStoreServers;
class OsdMapper;
class OsdNodeAdapter;
class OsdStateStore;
class Path;
class PoolStore;
class RdmaCapabilityProbe;
class S3Store;
class SessionStore;
class SocketConnDetector;
class StandbyMapper;
class TCPServerV2;
class TimerQueue;
namespace recycle {
class MdsRecycleStore;
}

// What start-up reads of the host, replaceable so that tests need not change the machine.
struct AppHostEnv {
  // The NUMA node directory (SysInfo::kNodeRoot).
  std::string numa_node_root = "/sys/devices/system/node";
  // Core dumps: the directory created for them and the switch itself (SysInfo::EnableCoreDump).
  std::string core_dir = "/var/cores";
  std::function<bool()> enable_core_dump;
  // RLIMIT_NOFILE; null: getrlimit / setrlimit.
  std::function<int(struct rlimit*)> get_nofile;
  std::function<int(const struct rlimit*)> set_nofile;
  // Local interfaces and RDMA devices; null: the running system.
  const InterfaceProvider* interfaces = nullptr;
  const RdmaCapabilityProbe* rdma = nullptr;
};

class App : public AbstractApp,
            public NetApp,
            public NodesApp,
            public MsgServerApp,
            public kv::MirrorEnv,
            public kv::DisposalEnv,
            public kv::RecycleEnv,
            public KvHandlerApp,
            public ConfigApp,
            public StatsApp,
            public StoreApp,
            public SyncHandlerApp {
 public:
  static constexpr const char* kNodeNameFile = "nodename";
  static constexpr const char* kNodeIdFile = "nodeid";
  static constexpr const char* kRebuildMarkFile = ".rebuild.mark";
  static constexpr const char* kMetaDbName = "meta.db";
  static constexpr const char* kRootDirId = "tesk";
  static constexpr int kFormatVersion = 4;
  static constexpr int kHashDirs = 128;
  static constexpr uint64_t kMinRlimitNofile = 10000000;

  App();
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- process entry and start-up (App.cpp) ----

  // Stores argc/argv before Run.
  void SetArgs(int argc, char** argv);
  // Run's first step: the configuration from argc/argv. Throws InvalidConfigException.
  void CreateConfig();
  // Builds the configuration and runs RunNormal; turns exceptions into the exit code and the
  // operator's error block on standard error. Never throws.
  void Run() override;
  // The start-up sequence, the wait for the module threads and the final steps.
  void RunNormal();
  void InitLogging();
  // Releases the objects in order, the directory lock, the configuration and the logger. Once;
  // a second call does nothing.
  void Destroy();
  int exit_code() const { return exit_code_; }
  void set_host_env(AppHostEnv env);

  // ---- metadata directory and identity (AppStorage.cpp) ----

  void PreinitStorage();
  void initLocalNodeIDs(std::string& name, unsigned& id);
  void initLocalNodeNumIDFile(unsigned id);
  void InitStorage(bool& isNewStorage);
  bool CreateRebuildMarkFile();
  void RemoveRebuildMarkFile();
  bool HasRebuildMarkFile();
  // Raises RLIMIT_NOFILE to max(rlimit_nofile, 10000000); failures are logged, never thrown.
  void IncreaseRlimitNrFd(ICommonConfig* config);
  const std::string& meta_dir_path() const { return meta_dir_; }
  int dir_lock_fd() const { return dir_lock_fd_; }

  // ---- data objects (AppDataObjects.cpp) ----

  void initDataObjects();

  // ---- local network and CIDR tables (AppNetwork.cpp) ----

  void initBasicNetwork();
  void InitCidrSubnet();
  unsigned long CidrCount() override;
  int CidrToId(const std::string& cidr) override;
  std::string IdToCidr(int id) override;
  bool CheckCidr(const std::string& cidr);
  std::string QueryCidrByIp(IpAddr& ip) override;
  bool UpdateNodeStatsClientUuid(unsigned node_id, const std::string& uuid) override;
  bool DeleteNodeStatsRecord(unsigned node_id) override;
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override;
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() override;

  // ---- application interface (AppInterface.cpp) ----

  void StopModules() override;
  ICommonConfig* common_config() override;
  const QueueConfig* queue_config() override;
  MultiWorkQueue* GetControlQueue() const override;
  TimerQueue* GetConfigQueue() override;
  // The node store of a kind: mds, oss, client, mgr; null for any other.
  AbstractNodeMap* getAbstractNodeMapFromType(NodeType type) const override;
  uint32_t GetNodeType() { return static_cast<uint32_t>(NodeType::kMds); }
  // The next stream listener in turn; null while there is none. fd is not used.
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int fd) override;
  // The master management node; port 0 means conn_mds_port_udp.
  std::shared_ptr<Node> RefMasterMgr() override;

  // NetApp settings.
  int timeout_sock_conn_ms() override;
  int tcp_keep_idle_secs() override;
  int tcp_keep_interval_secs() override;
  int tcp_keep_count() override;
  int tcp_buf_size() override;
  bool enable_multi_channel() override;
  AbstractNetMessageFactory* net_msg_factory() override;
  AckCache* ack_store() override;

  // NodesApp.
  Node* local_node() override;
  NicDetectorV2* GetNicDetector() override { return nic_detector_.get(); }
  SocketConnDetector* getSocketConndetector() override { return socket_conn_detector_.get(); }
  NicReporter* nic_reporter() override { return nic_reporter_.get(); }
  const PeerNetFilter* net_filter() override;
  const PeerNetFilter* tcp_filter() override;

  // MsgServerApp.
  uint64_t conn_auth_hash() override;
  bool enable_rdma_send_notify_mode() override;
  bool IsKnownMgrAddr(const IpAddr& addr) override;

  // kv::MirrorEnv.
  bool MirrorPeer(uint32_t* peerId, bool* localIsMaster) override;
  bool HasMirrorMapper() override;
  bool PeerState(uint32_t peerId, int* reach, int* consistency) override;
  bool disk_state() override { return disk_state_; }
  bool IsLocalUpAndClean() override;

  // kv::DisposalEnv.
  unsigned scan_batch_size() override;
  bool gc_work_pause() override;
  uint64_t gc_pefer_projquota_id() override;
  size_t GcQueueLength(bool s3) override;

  // kv::RecycleEnv (the file side comes with the metadata store).
  recycle::MdsRecycleStore* recycle_store() override { return recycle_store_.get(); }
  kv::RecycleSecondary* secondary() override { return recycle_secondary_.get(); }
  bool IsRootMirrored() override;

  // KvHandlerApp and StoreApp.
  MetaKV* meta_kv() override { return meta_kv_.get(); }
  std::string meta_dir() override { return meta_dir_; }
  uint32_t local_node_id() override { return local_node_id_; }
  uint16_t own_mirror_group_id() override;
  bool support_standby() override;
  double space_full_ratio() override;
  double inode_full_ratio() override;
  uint32_t dir_threshold() override;
  PoolStore* pool_store() override { return pool_store_.get(); }
  ECMapper* ec_mapper() override { return ec_map_.get(); }
  bool enable_client_acl() override;
  uint32_t GetRecycleIDByPath(const std::string& path) override;

  // ConfigApp.
  Config* running_config() override { return config_.get(); }
  MultiWorkQueue* gc_queue() override { return gc_queue_.get(); }
  MultiWorkQueue* s3_gc_queue() override { return gc_s3_queue_.get(); }
  bool IsKnownMgrPeer(const NetMessage::RespCtx& ctx) override;

  // StatsApp.
  MetaNodeOpStats* node_op_stats() override { return node_op_stats_.get(); }
  std::string NodeId2ClientUuid(unsigned node_id) override;
  std::shared_ptr<Node> local_node_ref() override { return local_node_; }
  NodeStoreServers* mgr_nodes() override { return mgr_nodes_.get(); }
  NodeStoreServers* mds_nodes() override { return mds_nodes_.get(); }
  NodeStoreServers* oss_nodes() override { return oss_nodes_.get(); }
  SessionStore* session_store() override { return sessions_.get(); }
  SessionStore* mirrored_session_store() override { return mirrored_sessions_.get(); }
  std::vector<MultiWorkQueue*> normal_work_queues() override;
  std::string meta_path() override { return meta_dir_; }

  // SyncHandlerApp (the registries are StatsApp's).
  OsdMapper* osd_map() override { return osd_mapper_.get(); }

  // ---- accessors of the data objects ----

  NodeStoreServers* mgr_nodes() const { return mgr_nodes_.get(); }
  NodeStoreServers* mds_nodes() const { return mds_nodes_.get(); }
  NodeStoreServers* oss_nodes() const { return oss_nodes_.get(); }
  NodeStoreClients* getClientNodes() const { return client_nodes_.get(); }
  OsdMapper* osd_mapper() const { return osd_mapper_.get(); }
  MirrorMapper* osd_mirror_map() const { return osd_mirror_map_.get(); }
  ECMapper* ec_map() const { return ec_map_.get(); }
  MirrorMapper* mds_map_general() const { return mds_mirror_map_.get(); }
  StandbyMapper* standby_map() const { return standby_map_.get(); }
  NodeCapacityPools* mds_capacity_pools() const { return mds_capacity_pools_.get(); }
  NodeCapacityPools* mds_group_capacity_pools() const { return mds_group_capacity_pools_.get(); }
  OsdStateStore* osd_states() const { return osd_states_.get(); }
  OsdStateStore* mds_states() const { return mds_states_.get(); }
  const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>& work_queues() const { return work_queues_; }
  // The fourteen further queues, in creation order.
  std::vector<MultiWorkQueue*> further_queues() const;
  MultiWorkQueue* redo_queue() const { return redo_queue_.get(); }
  MultiWorkQueue* recycle_queue() const { return recycle_queue_.get(); }
  MultiWorkQueue* close_queue() const { return close_queue_.get(); }
  MultiWorkQueue* migrate_queue() const { return migrate_queue_.get(); }
  SessionStore* sessions() const { return sessions_.get(); }
  SessionStore* mirrored_sessions() const { return mirrored_sessions_.get(); }
  const NetFilter* app_net_filter() const { return net_filter_.get(); }
  const NetFilter* app_tcp_filter() const { return tcp_filter_.get(); }

  // The stream listeners, in listener order; guarded by worker_lock().
  std::vector<std::unique_ptr<TCPServerV2>>& conn_listeners() { return conn_listeners_; }
  std::shared_mutex& worker_lock() { return worker_lock_; }

 protected:
  // Steps of modules that come later. Each is empty here and leaves the sequence as a server
  // without that module; the module fills it in.

  // Step 11: loads or creates the root directory through the metadata store.
  virtual void InitRootDir(unsigned id);
  // Step 15: waits for a master management node; false when the wait was cancelled.
  virtual bool UpdateMgrNodes(int port);
  // Step 16: reserves a node id at the master management node; false when cancelled.
  virtual bool preregisterNode(std::string& name, unsigned& id);
  // Step 17: builds and publishes the local node record.
  virtual void initLocalNode(const std::string& name, unsigned id);
  // Step 19: registers and downloads the cluster state; false when that failed.
  virtual bool downloadMgmtInfo(OsdConsistencyState& state);
  // Step 21: the needs-resync state of the local mirror pair.
  virtual void PrepareMirrorNeedsResyncState();
  // Steps 23 to 28: modules, session files, start-up log, join.
  virtual void initModules(OsdConsistencyState state);
  virtual void restoreSessions();
  virtual void logInfos();
  virtual void startModules();
  virtual void deleteSessionFiles();
  // Waits until every module thread has ended. Without module threads the server runs until
  // SIGINT or SIGTERM (blocked since step 12) asks it to stop.
  virtual void joinModules();
  // Steps 29 and 30.
  virtual void storeSessions();
  virtual void PurgeClientSessions();

 private:
  void BindToNumaNode(int node);
  void BindToNumaMemPolicy(int node);
  void EnableCoreDumps();
  void InstallSignalHandlers();
  void CheckAclNeedsXattr();
  // A stored id that does not read back stops the start before anything is reserved.
  void CheckStoredNodeIdUsable(unsigned id);
  void DecideInitialConsistency(bool isNewStorage, OsdConsistencyState& state);
  void ReleaseDataObjects();
  // The NIC detector, the NIC reporter and the socket connection detector, in their places of
  // the module sequence (AppNicModules.cpp).
  void CreateNicModules();
  void StartNicModules();
  void StopNicModules();
  void JoinNicModules();
  void DeleteNicModules();

  int exit_code_ = 0;
  int argc_ = 0;
  char** argv_ = nullptr;
  std::unique_ptr<Config> config_;
  std::shared_ptr<ChangeLog> change_log_;  // its module is not built yet
  AppHostEnv host_env_;
  bool destroyed_ = false;
  bool owns_logger_ = false;

  // Metadata directory and identity.
  std::string meta_dir_;
  int dir_lock_fd_ = -1;
  std::unique_ptr<Path> inodes_path_;
  std::unique_ptr<Path> dentries_path_;
  std::unique_ptr<Path> mirror_inodes_path_;
  std::unique_ptr<Path> mirror_dentries_path_;
  std::unique_ptr<Path> stale_path_;
  std::unique_ptr<Path> mirror_rof_path_;
  std::shared_ptr<MetaStore> meta_store_;  // comes with the metadata store
  std::shared_ptr<DirInode> root_dir_;
  uint32_t local_node_id_ = 0;

  // Data objects, in creation order.
  std::unique_ptr<NodeStoreServers> mgr_nodes_;
  std::unique_ptr<NodeStoreServers> mds_nodes_;
  std::unique_ptr<NodeStoreServers> oss_nodes_;
  std::unique_ptr<NodeStoreClients> client_nodes_;
  std::unique_ptr<OsdMapper> osd_mapper_;
  std::unique_ptr<MirrorMapper> osd_mirror_map_;
  std::unique_ptr<ECMapper> ec_map_;
  std::unique_ptr<MirrorMapper> mds_mirror_map_;
  std::unique_ptr<StandbyMapper> standby_map_;
  std::unique_ptr<NodeCapacityPools> mds_capacity_pools_;
  std::unique_ptr<NodeCapacityPools> mds_group_capacity_pools_;
  std::unique_ptr<OsdStateStore> osd_states_;
  std::unique_ptr<OsdStateStore> mds_states_;
  std::unique_ptr<PoolStore> pool_store_;
  // The registries reach the maps through these.
  std::unique_ptr<OsdNodeAdapter> oss_mapper_link_;
  std::unique_ptr<NodeCapacityAdapter> mds_capacity_link_;
  std::unique_ptr<NodeStateAdapter> mds_state_link_;
  std::shared_ptr<ExceededQuotaIface> exceeded_quota_;  // its stores are not built yet
  std::map<uint16_t, std::shared_ptr<MultiWorkQueue>> work_queues_;
  std::shared_ptr<MultiWorkQueue> control_queue_;
  std::shared_ptr<MultiWorkQueue> gc_queue_;
  std::shared_ptr<MultiWorkQueue> gc_s3_queue_;
  std::shared_ptr<MultiWorkQueue> s3_queue_;
  std::shared_ptr<MultiWorkQueue> link_queue_;
  std::shared_ptr<MultiWorkQueue> redo_queue_;
  std::shared_ptr<MultiWorkQueue> comm_queue_;
  std::shared_ptr<MultiWorkQueue> s3_get_queue_;
  std::shared_ptr<MultiWorkQueue> s3_put_queue_;
  std::shared_ptr<MultiWorkQueue> unlink_queue_;
  std::shared_ptr<MultiWorkQueue> s3_unlink_queue_;
  std::shared_ptr<MultiWorkQueue> close_queue_;
  std::shared_ptr<MultiWorkQueue> recycle_queue_;
  std::shared_ptr<MultiWorkQueue> migrate_queue_;
  std::unique_ptr<AckCache> ack_store_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<SessionStore> mirrored_sessions_;
  std::unique_ptr<MetaNodeOpStats> node_op_stats_;
  std::shared_ptr<AwsS3ClientPool> s3_client_pool_;  // comes with the tiering engine
  std::unique_ptr<kv::MirrorPinger> mirror_pinger_;
  std::unique_ptr<MetaKV> meta_kv_;
  std::shared_ptr<S3Store> s3_store_;                        // comes with the tiering engine
  std::unique_ptr<recycle::MdsRecycleStore> recycle_store_;
  std::unique_ptr<kv::RecycleSecondary> recycle_secondary_;

  // Network.
  std::unique_ptr<NetFilter> net_filter_;
  std::unique_ptr<NetFilter> tcp_filter_;
  // Replaced only as a whole; a reader keeps the list it took.
  std::mutex nic_lists_mutex_;
  std::shared_ptr<std::list<NicAddress>> local_nic_list_;
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_;
  std::unique_ptr<NetMessageFactory> msg_factory_;
  std::shared_ptr<Node> local_node_;
  // CIDR tables, written once before any module thread starts.
  std::map<std::string, std::vector<IpSubnet>> cidr_subnets_;
  std::vector<std::string> cidr_names_;
  std::unordered_map<std::string, int> cidr_ids_;

  // Modules (filled by the module threads).
  std::unique_ptr<NicDetectorV2> nic_detector_;
  std::unique_ptr<NicReporter> nic_reporter_;
  std::unique_ptr<SocketConnDetector> socket_conn_detector_;
  TimerQueue* config_queue_ = nullptr;
  std::shared_mutex worker_lock_;
  std::vector<std::unique_ptr<TCPServerV2>> conn_listeners_;
  unsigned listener_turn_ = 0;

  bool disk_state_ = true;
  std::atomic<bool> stop_requested_{false};
};
