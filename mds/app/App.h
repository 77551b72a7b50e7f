// The metadata server's application: the process's main thread object and owner of every shared
// data object (registries, cluster maps, stores, work queues, session stores, the database), the
// local NIC lists and the network-plane tables. It answers the interfaces through which lower
// layers and the server's subsystems reach the application. One instance per process (the global
// `app`, GlobalApp.cpp); Program::Start runs it on the main thread.
//
// Threads: everything here is built on the main thread during start-up, before any module thread
// exists; afterwards the objects are only read through the accessors, which take no lock (the
// objects lock themselves). The worker lock guards the listener list and the six worker lists
// against the run-time resizing; once the stopping flag is set the lists no longer change.
//
// Modules: every module thread is declared once in the module table (AppModules.cpp) with its
// place in the create, start, stop, join and destroy sequences; a new module adds one row there.
// SIGINT and SIGTERM are blocked in every thread from start-up step 12 on and taken by the signal
// thread ("sigwait"), which runs the signal handler on a normal thread.
//
// Start-up steps that belong to modules not built here are protected virtual steps with an empty
// body (named after the step); the server runs without them as a server without those modules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/resource.h>

#include "common/cluster/OsdState.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NicAddress.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"
#include "mds/app/NetFilter.h"
#include "mds/app/StartupDownload.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/LockNotifyEnv.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/app/ResyncStateBridges.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/cleanup/GcEnv.h"
#include "mds/cleanup/RedoEnv.h"
#include "mds/cleanup/RedoLogMgr.h"
#include "mds/cleanup/recycle/RecycleApp.h"
#include "mds/kv/RecycleEnv.h"
#include "mds/net/handlers/config/ConfigApp.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"
#include "mds/net/handlers/quota/QuotaHandlerApp.h"
#include "mds/net/handlers/debug/DebugApp.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/migrate/MigrateApp.h"
#include "mds/net/handlers/rename/RenameApp.h"
#include "mds/net/handlers/s3link/BlockIOApp.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/net/handlers/sync/HeartbeatApp.h"
#include "mds/stats/MetaStatsCollector.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/storage/StoreApp.h"
#include "mds/resync/ResyncApp.h"
#include "mds/net/handlers/s3link/LinkHandlerApp.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/TieringApp.h"

class AbstractNodeMap;
class AckCache;
class AwsS3ClientPool;
namespace tiering {
class BucketResyncMgr;
}  // namespace tiering
namespace s3link {
class BucketLinkEngine;
}  // namespace s3link
class ChangeLog;
class Config;
class ConnAcceptor;
class DbRepairer;
class DirInode;
class ECMapper;
class ExceededQuotaIface;
class ExceededQuotaPerOsd;
class InterfaceProvider;
class LockGrantNotifier;
class MetaKV;
class MetaNodeOpStats;
class MetaStore;
class MetaTCPServer;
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
class CoreSync;
class MdsStateSync;
class SwitchOssMasterJob;
class StaleCleaners;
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
class Time;
class TimerQueue;
class UDPServer;
class Worker;
class WorkerBarrier;
enum class QueueWorkType : int;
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
  // Whether this process may change the host's core pattern (root, /proc/sys writable); null:
  // write access to SysInfo::kCorePatternFile.
  std::function<bool()> may_set_core_pattern;
  // The directory holding cpuinfo and meminfo (the node-information request).
  std::string proc_dir = StatsApp::kProcDir;
  // RLIMIT_NOFILE; null: getrlimit / setrlimit.
  std::function<int(struct rlimit*)> get_nofile;
  std::function<int(const struct rlimit*)> set_nofile;
  // The kernel's ceiling of an open-file limit (fs.nr_open); null: /proc/sys/fs/nr_open, 0 when
  // it cannot be read.
  std::function<uint64_t()> nr_open;
  // Local interfaces and RDMA devices; null: the running system.
  const InterfaceProvider* interfaces = nullptr;
  const RdmaCapabilityProbe* rdma = nullptr;
  // The waits of the management-node search, the id reservation and the download rounds; null:
  // the coarse monotonic clock, a plain sleep and the application's terminate condition.
  std::function<uint64_t()> now_ms;
  std::function<void(unsigned ms)> sleep_ms;
  std::function<bool(unsigned ms)> wait_terminate_ms;
};

class App : public AbstractApp,
            public NetApp,
            public NodesApp,
            public MsgServerApp,
            public KvMirrorEnvBridge,
            public kv::DisposalEnv,
            public kv::RecycleEnv,
            public recycle::RecycleApp,
            public KvHandlerApp,
            public QuotaHandlerApp,
            public ConfigApp,
            public StatsApp,
            public StoreApp,
            public SyncHandlerApp,
            public SyncApp,
            public HeartbeatApp,
            public MirrorCommEnvBridge,
            public ResyncApp,
            public chunks::ChunkApp,
            public CreateApp,
            public MigrateApp,
            public RenameApp,
            public LockNotifyEnv,
            public DebugApp,
            public RdmaSettings,
            public cleanup::GcEnv,
            public cleanup::RedoEnv,
            public tiering::TieringApp,
            public s3link::BucketLinkEnv,
            public s3link::LinkHandlerApp,
            public BlockIOApp {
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
  void RemoveRebuildMarkFile() override;
  bool HasRebuildMarkFile();
  // Raises RLIMIT_NOFILE to max(rlimit_nofile, 10000000); where that cannot be had, to the most
  // the host allows (fs.nr_open, or the hard limit without the privilege to raise it), with one
  // INFO line saying what it got. Never thrown.
  void IncreaseRlimitNrFd(ICommonConfig* config);
  const std::string& meta_dir_path() const { return meta_dir_; }
  int dir_lock_fd() const { return dir_lock_fd_; }

  // ---- data objects (AppDataObjects.cpp) ----

  void initDataObjects();
  // Stores the entry-id counter's time base of this run and raises the counter to it; false when
  // it cannot be stored (the server does not start: its ids could repeat the last run's).
  bool ReserveIdTimeBase();

  // ---- local network and CIDR tables (AppNetwork.cpp) ----

  void initBasicNetwork();
  void InitCidrSubnet();
  unsigned long CidrCount() override;
  int CidrToId(const std::string& cidr) override;
  std::string IdToCidr(int id) override;
  bool CheckCidr(const std::string& cidr) override;
  std::string QueryCidrByIp(IpAddr& ip) override;
  bool UpdateNodeStatsClientUuid(unsigned node_id, const std::string& uuid) override;
  bool DeleteNodeStatsRecord(unsigned node_id) override;
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override;
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() override;

  // ---- modules, pools, stop and signals (AppModules.cpp, AppWorkers.cpp) ----

  // The stop sequence; the first caller runs it, every later or concurrent call returns at once.
  // Runs on the calling thread and waits only for a running repair job, and for that only when
  // called from the main or the signal thread (a job thread must never wait for itself).
  void StopModules() override;
  // SIGINT and SIGTERM as the signal thread hands them over: without a logger only a line on
  // standard error; a signal seen before ends the process (default disposition); otherwise the
  // log line and StopModules.
  // SIGINT and SIGTERM stop the server (the second of a kind ends it at once); SIGHUP reopens
  // the log file at the configured path, for log rotation that moves the file away.
  void SignalHandler(int sig);
  void ReopenLogFile();
  // One "Error: " line on standard error for a start that ends without an exception.
  static void ReportStartFailure(const std::string& text);
  // The text of the first module failure (empty when none).
  std::string ModuleFailureText() const;
  // Blocks the signals the signal thread waits for in the calling thread (and so in the threads
  // it starts afterwards).
  static bool BlockHandledSignals();
  // Logs, stops the modules and makes the process exit with code 2.
  void HandleModuleException(std::exception& e) override;
  // Ends the signal thread; Program::Start calls it last, after Destroy.
  void StopSignalThread();
  void StartWorker(Worker* worker) override;
  void StartListener(Thread* listener, unsigned number) override;
  std::unique_ptr<WorkerBarrier> StopAllWorkersWithBarrier() override;
  bool AllWorkersTerminated() override;
  bool IsAppStopped() override { return app_stopped_.load(); }
  // Set from the moment the stop sequence froze the worker lists.
  bool stopping() const { return stopping_.load(); }

  void CreateWorkers(unsigned count, const std::string& prefix, QueueWorkType type, std::weak_ptr<MultiWorkQueue> queue,
                     std::list<Worker*>& list, unsigned bufSize, int nice);
  void CreateWorkers(const std::string& prefix, QueueWorkType type, std::weak_ptr<MultiWorkQueue> queue,
                     std::list<Worker*>& list, unsigned bufSize);
  void WorkersInit();
  // The request workers of each normal work queue (RequestWorkers.h): at start-up and at every
  // configuration pass, which also follows a change of the node's mirror group.
  unsigned RequestWorkersPerQueue();
  void commSlavesInit();
  void streamListenersInit();
  void WorkersStart();
  void WorkersStop();
  void WorkersJoin();
  void WorkersDelete();
  void commSlavesStart();
  void commSlavesStop();
  void commSlavesJoin();
  void commSlavesDelete();
  void streamListenersStart();
  void streamListenersStop();
  void streamListenersJoin();
  void streamListenersDelete();

  // The worker lists; read them under worker_lock().
  std::list<Worker*>& control_workers() { return control_workers_; }
  std::list<Worker*>& close_workers() { return close_workers_; }
  std::list<Worker*>& request_workers() { return request_workers_; }
  std::list<Worker*>& background_workers() { return background_workers_; }
  std::list<Worker*>& migrate_workers() { return migrate_workers_; }
  std::list<Worker*>& comm_workers() { return comm_workers_; }
  UDPServer* udp_server() const { return udp_server_.get(); }
  ConnAcceptor* conn_acceptor() const { return conn_acceptor_.get(); }
  TimerQueue* timer_queue() const { return timer_queue_.get(); }
  std::shared_ptr<TimerQueue> conn_check_queue() const { return conn_check_queue_; }
  TimerQueue* s3_client_timer_queue() const { return s3_client_timer_queue_.get(); }
  // The module names in the order of one sequence ("create", "start", "stop", "join", "destroy").
  std::vector<std::string> ModuleOrder(const std::string& sequence);

  // ---- block notifications, the full flag and the master test (AppBlocks.cpp) ----

  // The management node's block request on a bucket link: op 0 blocks linkId in the set of
  // type (0 or 1), op 1 unblocks it. Every newly blocked id, and every removal that leaves a
  // set empty, waits for the request workers (BlockNotify) before it returns.
  void OperateBlockID(int op, int type, int linkId) override;
  // Adds downloaded ids to the set of type; no wait, the blocked flag untouched.
  void LoadBlockLinkIDs(int type, const std::vector<uint32_t>& ids) override;
  void ReplaceBlockLinkIDs(int type, const std::vector<uint32_t>& ids) override;
  // The download sets it when the management node reports blocked ids.
  void SetBlockedFlag(bool blocked) { blocked_.store(blocked); }
  bool blocked_flag() const { return blocked_.load(); }
  // Whether requests on entries of this link are refused: a link id other than 0 in either set.
  bool IsBlockedLink(uint32_t linkId) override;
  bool IsBlockedLinkInTable(uint32_t linkId, int table) override;
  uint32_t sys_epoch() override;
  TimerQueue* rename_timer_queue() override { return timer_queue_.get(); }
  // While resolvers wait for peers, tries every kPeerWatchMs the servers with pairs marked
  // unreachable, so that a restarted one is noticed by its pool without other traffic to it.
  static constexpr int64_t kPeerWatchMs = 400;
  void WatchAwaitedPeers();
  size_t BlockedLinkCount(int type);
  // Returns once every request worker other than the calling thread that will still run work
  // has finished what it was running (each runs one BlockNotifyWork), or the application stops.
  void BlockNotify();
  // The storage-target IO block of a master switch waits the same way; the target is not used.
  void BlockOsdNotify(unsigned short targetId) override;
  // A capacity report of the metadata directory's file system: sets the full flag when more
  // space, or else more inodes, are used than the ratios allow (a WARN line on the change to
  // full), clears it otherwise and always on a mirror secondary with a mirrored root. Returns
  // the previous flag.
  bool UpdateMdsWriteFlag(int64_t totalSize, int64_t freeSize, int64_t totalInodes, int64_t freeInodes) override;
  bool CheckMdsFull() { return mds_full_.load(); }
  bool mds_full() override { return CheckMdsFull(); }
  // Master of its metadata mirror group, or the root is not mirrored.
  bool IsMasterServer() override;

  // ---- session store files (AppSessions.cpp) ----

  // The three files in the metadata directory, by store and kind of session.
  static constexpr const char* kSessionsFile = "sessions";
  static constexpr const char* kMirroredClientSessionsFile = "mirroredClientSessions";
  static constexpr const char* kMirroredMetaSessionsFile = "mirroredMetaSessions";

  // ---- run-time configuration (AppRuntimeConfig.cpp) ----

  // One configuration pass: download, the three keys handled here, the configuration object,
  // the listeners' polling flags, the thread counts, the commit.
  void DownloadAndApplyDynamicConfig() override;
  // The start-up pass (before any module exists): true when the map was downloaded.
  bool DownloadAndUpdateConfig();
  // Brings listeners and pools to the configured counts; retired threads go to stopped.
  void DynamicAddOrStopThreads(std::list<Thread*>& stopped);
  // Applies a "log_audit" value ("events:path"); false when it was refused or ignored.
  bool ApplyLogAudit(const std::string& value);

  // ---- application interface (AppInterface.cpp) ----

  ICommonConfig* common_config() override;
  const QueueConfig* queue_config() override;
  MultiWorkQueue* GetControlQueue() const override;
  TimerQueue* GetConfigQueue() override;
  // The node store of a kind: mds, oss, client, mgr; null for any other.
  AbstractNodeMap* getAbstractNodeMapFromType(NodeType type) const override;
  uint32_t GetNodeType() override { return static_cast<uint32_t>(NodeType::kMds); }
  // The next stream listener in turn; null while there is none. fd is not used.
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int fd) override;
  // The master management node; port 0 means conn_mds_port_udp.
  std::shared_ptr<Node> RefMasterMgr() override;
  AbstractUDPServer* GetUDPServer() override;
  std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession() override;

  // RdmaSettings.
  uint32_t rdma_timeout_ms() override;
  uint32_t rdma_conn_timeout_ms() override;
  uint32_t rdma_buf_num() override;
  uint32_t rdma_buf_size() override;
  uint32_t rdma_submit_size_kb() override;

  // HeartbeatApp (the registries are answered below).
  NodeStoreClients* client_nodes() override { return client_nodes_.get(); }
  uint16_t conn_mds_port_udp() override;
  uint16_t conn_mds_port() override;
  std::string version_str() override { return ORVU_VERSION; }
  // On the root directory inode once the metadata store has loaded it; nothing before.
  void SetRootInodeOwner(uint32_t owner_id, bool mirrored) override;

  // MirrorCommEnv (the resyncer and the management sync are not built: their answers are those
  // of a server without them).
  std::string mds_data_dir() override { return meta_dir_; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override;
  bool TerminateRequested() override;
  bool ConfirmStillMaster() override;

  // KvHandlerApp.
  DbRepairer* db_repairer() override { return db_repairer_.get(); }
  bool IsResyncJobActive() override;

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
  // A metadata server reachable again wakes the resolvers of moves and far links waiting for a
  // peer (AppPeerWake.cpp).
  void PeerReachableAgain(NodeType type, uint32_t node_id) override;

  // MsgServerApp.
  uint64_t conn_auth_hash() override;
  bool enable_rdma_send_notify_mode() override;
  int msg_recv_timeout_ms() override;
  uint64_t listener_buffer_bytes() override;
  uint32_t conn_unauth_max_msgs() override;
  uint32_t conn_unauth_msg_max_len() override;
  uint32_t conn_idle_timeout_sec() override;
  bool IsKnownMgrAddr(const IpAddr& addr) override;

  // kv::MirrorEnv.
  bool MirrorPeer(uint32_t* peerId, bool* localIsMaster) override;
  bool HasMirrorMapper() override;
  bool PeerState(uint32_t peerId, int* reach, int* consistency) override;
  bool disk_state() override { return disk_state_.load(); }
  bool IsLocalUpAndClean() override;
  // The database's own marks take the road of a failed forward: a plain verdict first switches
  // the op-log cache to flushing; a failed ping is not a divergence while the start-up grace
  // runs (MirrorCommTk).
  bool SetMirrorNeedsResync(bool full, const std::string& reason) override;
  // A database I/O error or corruption: the management sync's local state turns dirty and its
  // two refresh requests are raised; false before the sync exists.
  bool MarkDbError() override;

  // cleanup::GcEnv (AppGc.cpp).
  MetaKV* gc_meta_kv() override { return meta_kv_.get(); }
  bool gc_is_master() override { return IsMasterServer(); }
  bool gc_mirrored_data_may_go(const std::string& eid) override;
  bool gc_shutting_down() override { return IsTerminating(); }
  bool gc_resync_running() override;
  MultiWorkQueue* gc_work_queue(bool s3) override { return s3 ? gc_s3_queue_.get() : gc_queue_.get(); }
  size_t gc_queue_length(bool s3) override { return GcQueueLength(s3); }
  MultiWorkQueue* gc_unlink_queue() override { return unlink_queue_.get(); }
  uint32_t master_switch_delay_ms() override;
  int64_t gc_err_scan_interval_sec() override;
  uint32_t nr_max_gc_per_second() override;
  bool gc_paused() override { return gc_work_pause(); }
  S3Store* gc_s3_store() override { return s3_store_.get(); }
  std::shared_ptr<tiering::S3IO> gc_create_s3io(const S3BucketCfg& cfg) override;
  cleanup::GcPeerReply gc_tell_secondary(DeleteDisposalEntriesMsg& msg) override;
  void gc_mark_needs_resync(const std::string& reason) override;
  // The chunk manager ("gcmgrw") and the S3 manager ("gcs3mgrw"); null before the modules exist.
  cleanup::GCMgr* gc_mgr() const { return gc_mgr_.get(); }
  cleanup::GCMgr* gc_chunk_mgr() override { return gc_mgr_.get(); }
  cleanup::GCMgr* gc_s3_mgr() const { return gc_s3_mgr_.get(); }

  // cleanup::RedoEnv (AppGc.cpp).
  MetaKV* redo_meta_kv() override { return meta_kv_.get(); }
  MetaStore* redo_meta_store() override { return meta_store_.get(); }
  EntryLockStore* redo_entry_locks() override { return GrantEntryLocks(); }
  bool redo_is_master() override { return IsMasterServer(); }
  bool redo_is_group_master() override;
  bool redo_shutting_down() override { return IsTerminating(); }
  bool redo_resync_running() override { return gc_resync_running(); }
  MultiWorkQueue* redo_work_queue() override { return redo_queue_.get(); }
  size_t redo_queue_length() override;
  uint32_t redo_switch_delay_ms() override { return master_switch_delay_ms(); }
  uint32_t redo_local_owner_id(bool mirrored) override { return LocalOwnerId(mirrored); }
  NodeStoreServers* redo_mds_nodes() override { return mds_nodes_.get(); }
  OsdStateStore* redo_mds_states() override { return mds_states_.get(); }
  MirrorMapper* redo_mds_mirror_map() override { return mds_mirror_map_.get(); }
  bool redo_mark_needs_resync(const std::string& reason) override;
  void redo_settle_soon(const std::string& eid) override {
    if (redo_mgr_) redo_mgr_->SettleSoon(eid);
  }
  // The "redomgr" thread; null before the modules exist.
  cleanup::RedoLogMgr* redo_mgr() const { return redo_mgr_.get(); }

  // kv::DisposalEnv.
  unsigned scan_batch_size() override;
  bool gc_work_pause() override;
  uint64_t gc_pefer_projquota_id() override;
  size_t GcQueueLength(bool s3) override;
  // The pending sweep's references, through the metadata store; null before the store exists.
  kv::DisposalMetaStore* meta_store() override { return disposal_refs_.get(); }
  static std::unique_ptr<kv::DisposalMetaStore> NewDisposalRefs(std::shared_ptr<MetaStore> store);

  // kv::RecycleEnv (the file side comes with the metadata store).
  recycle::MdsRecycleStore* recycle_store() override { return recycle_store_.get(); }
  bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) override;
  kv::RecycleSecondary* secondary() override { return recycle_secondary_.get(); }
  kv::RecycleFileStore* file_store() override { return recycle_files_.get(); }
  bool IsRootMirrored() override;
  // The entry locks of the request handlers, so that an expiry and a request on one file exclude
  // each other; before the session stores exist, a store of the database's own.
  EntryLockStore& entry_locks() override;
  std::shared_ptr<DirInode> root_dir() override { return root_dir_; }

  // KvHandlerApp and StoreApp.
  MetaKV* meta_kv() override { return meta_kv_.get(); }
  MetaStore* store_meta_store() override { return meta_store_.get(); }
  std::string meta_dir() override { return meta_dir_; }
  uint32_t local_node_id() override { return local_node_id_; }
  uint16_t own_mirror_group_id() override;
  bool support_standby() override;
  double space_full_ratio() override;
  double inode_full_ratio() override;
  uint32_t dir_threshold() override;
  uint32_t meta_dir_cache_limit() override;
  PoolStore* pool_store() override { return pool_store_.get(); }
  ECMapper* ec_mapper() override { return ec_map_.get(); }
  bool enable_client_acl() override;
  uint32_t GetRecycleIDByPath(const std::string& path) override;
  // The file's ctime after a change of its extended attributes, on the store's object of the file.
  OrvuErr RenewFileCtime(EntryInfo* entry) override;

  // ResyncApp (the registry and state store are MirrorCommEnv's).
  bool enable_client_xattr() override;
  long sync_batch_size() override;
  LocalKV* resync_kv() override;
  int resync_oplog_worker_queue_size() override;
  unsigned debug_resync_oplog_rpc_sleep_ms() override;
  unsigned nr_threads_logsync() override;
  unsigned nr_threads_treesync() override;
  EntryLockStore* resync_entry_locks() override { return GrantEntryLocks(); }
  SecondaryResyncState* secondary_resync_state() override { return &secondary_resync_; }
  SessionStore* resync_session_store() override { return mirrored_sessions_.get(); }
  bool PassWorkersBarrier() override;
  void IncreaseSysEpoch() override;
  // The stale-directory cleaners; null before the modules are created.
  StaleCleaners* stale_cleaners() override { return stale_cleaners_.get(); }

  // ConfigApp.
  Config* running_config() override { return config_.get(); }
  MultiWorkQueue* gc_queue() override { return gc_queue_.get(); }
  MultiWorkQueue* s3_gc_queue() override { return gc_s3_queue_.get(); }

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
  std::string proc_dir() override { return host_env_.proc_dir; }
  HighResStatsSource* stats_collector() override;
  ChangeLog* change_log() override { return change_log_.get(); }

  // SyncHandlerApp and SyncApp (the registries are StatsApp's).
  OsdMapper* osd_map() override { return osd_mapper_.get(); }
  MirrorMapper* osd_mirror_groups() override { return osd_mirror_map_.get(); }
  MirrorMapper* mds_mirror_groups() override { return mds_mirror_map_.get(); }
  OsdStateStore* osd_state_store() override { return osd_states_.get(); }
  OsdStateStore* mds_state_store() override { return mds_states_.get(); }
  PoolStore* pools() override { return pool_store_.get(); }
  StandbyMapper* standby_groups() override { return standby_map_.get(); }
  ECMapper* ec_groups() override { return ec_map_.get(); }
  CoreSync* core_sync() override { return core_sync_.get(); }
  std::shared_ptr<Node> RefMasterMgr(int udp_port) override;
  unsigned timeout_osd_pending_secs() override;
  std::string network_planes() override;
  void CheckNicReport(const std::shared_ptr<Node>& local_as_seen_by_mgr) override;
  void CheckMirrorNeedsResync() override;
  void OnSwitchedToMaster() override;
  // Wakes the resolvers of moves and far links that wait (AppPeerWake.cpp).
  void OnLocalStateClean() override;
  void OweSwitchSettles() override;
  bool SwitchSettlesOwed() override;
  // The mirror resyncer's force-full mark: the buddy's next resync is a full one.
  void RequestFullResync() override { set_full_resync_pending(); }
  NodeCapacityPools* mds_layers() override { return mds_capacity_pools_.get(); }
  NodeCapacityPools* mds_group_layers() override { return mds_group_capacity_pools_.get(); }
  ExceededQuotaIface* exceeded_quota_stores() override;
  // QuotaHandlerApp.
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return exceeded_quota_.get(); }
  bool enable_debug_delete_sessions() override;
  bool quota_enforcement() override { return quota_enforcement_.load(); }
  void set_quota_enforcement(bool on) override { quota_enforcement_.store(on); }
  unsigned timeout_loop_sleep_secs() override;
  unsigned interval_update_osd_states_secs() override;
  unsigned osd_down_timeout_secs() override;
  bool enable_down_when_stop() override;
  void ClearDiskState() override { disk_state_.store(false); }
  void EnqueueConfigTask(uint32_t delay_ms, std::function<void()> task) override;
  // The client synchronisation and the housekeeping tasks (AppSync.cpp).
  uint64_t purge_lock_timeout_ms() override;
  int SyncClientsToPeer(uint32_t peer_id, const std::vector<std::shared_ptr<Node>>& clients,
                        const std::list<uint32_t>& kept_ids) override;
  void EnqueueTimerTask(TimerKind kind, uint32_t delay_ms, std::function<void()> task) override;
  AwsS3ClientPool* s3_client_pool() override { return s3_client_pool_.get(); }
  S3Store* s3_store() override { return s3_store_.get(); }
  void SyncS3Info(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>& buckets,
                  const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>& tierings,
                  const std::vector<S3LinkCfg>& links) override;
  void SyncRecycleInfo(const std::map<uint32_t, recycle::Recycle>& bins) override;
  OrvuErr FetchBlockLinkIDs(Node& mgr, uint32_t* result, std::vector<uint32_t>* ids0,
                            std::vector<uint32_t>* ids1) override;
  void SetBlockLinksActive() override { SetBlockedFlag(true); }
  // The master-switch flag (MirrorCommEnv reads it too) and the IO-block job.
  bool switch_in_progress() override { return switch_in_progress_.load(); }
  bool ExchangeSwitchInProgress(bool on) override { return switch_in_progress_.exchange(on); }
  SwitchOssMasterJob* switch_master_job() override { return switch_master_job_.get(); }
  MultiWorkQueue* comm_queue() override { return comm_queue_.get(); }
  // chunks::ChunkApp (the maps, the queue and the store are the ones above).
  bool comm_workers_running() override;
  bool GetTieringBuckets(uint32_t tieringId, S3BucketInfo& out) override;
  // A chunk request waits at least RpcTimeoutCfg::kMinTimeoutMs for its reply.
  RpcTimeoutCfg chunk_rpc_timeout() override { return RpcTimeoutCfg::Min(0); }
  // A local storage failure of a mirrored request: the management sync's storage-failure mark.
  bool ReportLocalDiskFailure(uint32_t consistency, bool clear_disk_state) override;
  LockingNotifier* locking_notifier() override;

  // LockNotifyEnv (AppLocks.cpp).
  unsigned GrantNrRetries() override;
  unsigned GrantWaitMs() override;
  bool AppTerminating() override;
  uint32_t WallClockSecs() override;
  uint32_t GranterNodeId() override { return local_node_id_; }
  MultiWorkQueue* NotifyQueue() override { return comm_queue_.get(); }
  AckCache* GrantAckCache() override { return ack_store_.get(); }
  std::shared_ptr<DatagramNode> RefGrantClient(uint32_t clientId) override;
  void SendGrantDatagram(DatagramNode& node, const char* buf, size_t len) override;
  std::shared_ptr<FileInode> RefLockedFile(const std::string& parentEntryId, const std::string& entryId,
                                           bool mirrored) override;
  EntryLockStore* GrantEntryLocks() override;
  BuddyReply SendToMirrorBuddy(NetMessage& req, unsigned respType) override;

  // The resync job's holder (AppResync.cpp): kv::MirrorEnv, MirrorCommEnv and ResyncApp.
  MirrorResyncer* mirror_resyncer() override { return mirror_resyncer_.get(); }
  bool ListMoveRecordCopies(std::vector<MoveRecordCopy>* out) override;
  int current_resync_job_state() override;
  void AbortResyncJob() override;
  bool full_resync_pending() override;
  void set_full_resync_pending() override;
  bool full_resync_requested() override { return full_resync_pending(); }
  OrvuErr StartResync(bool full) override;
  MetaKV* resync_meta_kv() override;
  uint32_t mirror_buddy_id() override;
  bool CheckPeerReachable(uint32_t nodeId) override;
  unsigned nr_workers() override;
  bool enable_throttle_logsync() override;
  uint64_t resync_oplog_check_interval_nr() override;
  uint64_t resync_oplog_distance_diff() override;
  unsigned resync_oplog_delay_io_ms() override;
  uint32_t mirror_rpc_timeout_ms() override;
  void DelayAllWorkers(unsigned delayMs) override;
  void set_mirror_resync_running(bool on) override;
  uint64_t mirror_marks_made() override;
  bool SetMirrorNeedsResyncAtEnd(bool needs, uint64_t marks_at_start) override;
  bool ReportMirrorMarksAfterEnd(uint64_t marks_at_start) override;
  std::shared_ptr<Node> resync_master_mgr() override { return RefMasterMgr(); }

  // MirrorCommEnv: the stores and the management sync's flags.
  SessionStore* mirror_session_store() override { return mirrored_sessions_.get(); }
  OsdStateStore* mds_states() override { return mds_states_.get(); }
  MirrorMapper* mds_mirror_map() override { return mds_mirror_map_.get(); }
  uint32_t local_consistency_state() override;
  void MarkLocalNeedsResync() override;
  bool mirror_resync_running() override;
  bool CacheSetFlushStateSwitch(bool on, const std::string& who) override;
  void CacheTriggerFlush() override;

  // tiering::TieringApp (AppTiering.cpp; the master, state and stop tests are the ones above).
  S3Store* tiering_s3_store() override { return s3_store_.get(); }
  // StoreApp: the default bucket of a bucket link, from the S3 store.
  bool GetLinkBucketID(uint32_t linkId, uint32_t* bucketId) override;
  // StoreApp: the buckets of a tiering rule, and the download the open of a rule's file falls
  // back on when the rule is not known yet.
  bool GetBucketInfo(uint32_t tieringId, S3BucketInfo& out) override;
  bool DownloadAndSyncS3Info() override;
  // StoreApp: the far-link resolver asks the keeper again (link_far::Schedule).
  void OnFarFallOwed() override;
  tiering::TieringEngine* tiering_engine() override { return tiering_engine_.get(); }
  MultiWorkQueue* tiering_flush_queue() override { return s3_queue_.get(); }
  uint32_t nr_threads_s3_put() override;
  uint32_t nr_threads_s3_scan() override;
  NodeStoreServers* tiering_mds_nodes() override { return mds_nodes_.get(); }
  OsdStateStore* tiering_mds_states() override { return mds_states_.get(); }
  MirrorMapper* tiering_mds_mirror_map() override { return mds_mirror_map_.get(); }
  bool MarkSecondaryStale(const std::string& who) override;
  // A flush's context for whole-file exports, on the bucket-link operations (AppBucketLink.cpp).
  std::unique_ptr<tiering::FlushExport> NewFlushExport(const S3BucketCfg& cfg, std::shared_ptr<MultiWorkQueue> put_queue,
                                                       std::shared_ptr<TieringRecord> record) override;

  // s3link::BucketLinkEnv (AppBucketLink.cpp): the link and chunk work queues, the stores and
  // settings the preload of linked files runs on.
  MultiWorkQueue* link_work_queue() override { return link_queue_.get(); }
  std::shared_ptr<MultiWorkQueue> chunk_work_queue() override { return s3_get_queue_; }
  MetaStore* link_meta_store() override { return meta_store_.get(); }
  ClusterMap link_cluster_map() override;
  std::shared_ptr<Node> link_local_node() override { return local_node_; }
  uint32_t link_local_node_id() override { return local_node_id_; }
  AwsS3ClientPool* link_client_pool() override { return s3_client_pool_.get(); }
  bool link_root_mirrored() override { return IsRootMirrored(); }
  uint32_t nr_parallel_strips_per_file() override;
  bool MarkLinkPairNeedsResync(bool full, const std::string& reason) override;
  // The bucket-link engine ("bucketlink"); null before the modules exist.
  s3link::BucketLinkEngine* bucket_link_engine() const { return bucket_link_engine_.get(); }
  // s3link::LinkHandlerApp (AppBucketLink.cpp): what the clean requests reach.
  S3Store* link_handler_s3_store() override { return s3_store_.get(); }
  s3link::LinkWaker* link_engine_waker() override;
  // ConfigApp: the S3 works in flight of either engine (0 before it exists).
  int64_t tiering_works_in_flight() override;
  int64_t bucketlink_works_in_flight() override;

  // ---- accessors of the data objects ----

  NodeStoreClients* getClientNodes() const override { return client_nodes_.get(); }
  OsdMapper* osd_mapper() const { return osd_mapper_.get(); }
  MirrorMapper* osd_mirror_map() const { return osd_mirror_map_.get(); }
  ECMapper* ec_map() const { return ec_map_.get(); }
  MirrorMapper* mds_map_general() const override { return mds_mirror_map_.get(); }
  StandbyMapper* standby_map() const { return standby_map_.get(); }
  NodeCapacityPools* mds_capacity_pools() const { return mds_capacity_pools_.get(); }
  NodeCapacityPools* mds_group_capacity_pools() const { return mds_group_capacity_pools_.get(); }
  OsdStateStore* osd_states() const { return osd_states_.get(); }
  OsdStateStore* mds_states() const { return mds_states_.get(); }
  const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>& work_queues() const { return work_queues_; }
  // The fourteen further queues, in creation order.
  std::vector<MultiWorkQueue*> further_queues() const;
  MultiWorkQueue* redo_queue() const { return redo_queue_.get(); }
  MultiWorkQueue* recycle_queue() const override { return recycle_queue_.get(); }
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
  // Step 15 (AppRegistration.cpp): searches until the mgr registry knows a master management
  // node, over the application's datagram server or, before it exists, a temporary one on port;
  // false when the application was asked to terminate.
  virtual bool UpdateMgrNodes(int port);
  // Step 16: reserves a node id at the master management node (id must be 0); false when
  // cancelled or refused, true with the reserved id.
  virtual bool preregisterNode(std::string& name, unsigned& id);
  // Step 17: builds and publishes the local node record.
  virtual void initLocalNode(const std::string& name, unsigned id);
  // Step 19: registers and downloads the cluster state over a temporary datagram server until
  // every step passed (true) or termination was asked (false); state receives this server's
  // consistency state as the management node records it.
  virtual bool downloadMgmtInfo(OsdConsistencyState& state);
  // The download steps of one round in their order, over state and the round's start time.
  virtual std::vector<startup::DownloadStep> DownloadSteps(OsdConsistencyState& state, Time& start);
  // Step 21: the needs-resync state of the local mirror pair.
  virtual void PrepareMirrorNeedsResyncState();
  // Steps 23 to 28: modules, session files, start-up log, join.
  virtual void initModules(OsdConsistencyState state);
  // Loads each session store file that exists into its store; true when one existed and every
  // existing one loaded.
  virtual bool restoreSessions();
  virtual void logInfos();
  // The allocator that serves this process, for the start-up log.
  static std::string MemoryAllocator();
  virtual void startModules();
  // Removes the session store files that exist; false when a removal failed.
  virtual bool deleteSessionFiles();
  // Waits until every module thread has ended. Without module threads the server runs until
  // SIGINT or SIGTERM (blocked since step 12) asks it to stop.
  virtual void joinModules();
  // Steps 29 and 30. The store writes all three session store files; true when all three were
  // written. On any failure "sessions" is removed, so the next start counts as unclean.
  virtual bool storeSessions();
  virtual void PurgeClientSessions();

 private:
  void BindToNumaNode(int node);
  void BindToNumaMemPolicy(int node);
  // Sets the host's core pattern and an unlimited core size; a process that may not change the
  // pattern (its own user, a read-only /proc/sys) keeps the host's and says so at INFO.
  void EnableCoreDumps();
  void InstallSignalHandlers();
  void CheckAclNeedsXattr();
  // A stored id that does not read back stops the start before anything is reserved.
  void CheckStoredNodeIdUsable(unsigned id);
  void DecideInitialConsistency(bool isNewStorage, OsdConsistencyState& state);
  uint64_t NowMs();
  void SleepMs(unsigned ms);
  bool WaitTerminateMs(unsigned ms);
  bool TerminateAsked();
  void ReleaseDataObjects();

  int exit_code_ = 0;
  int argc_ = 0;
  char** argv_ = nullptr;
  std::unique_ptr<Config> config_;
  std::shared_ptr<ChangeLog> change_log_;
  AppHostEnv host_env_;
  bool destroyed_ = false;
  bool s3_parser_started_ = false;  // tiering::AwsIO::InitParser ran; Destroy owes the stop
  bool owns_logger_ = false;

  // Metadata directory and identity.
  std::string meta_dir_;
  // When ConfirmStillMaster last found the mgr silent (the sync clock's ms).
  std::atomic<uint64_t> confirm_failed_ms_{0};
  // One confirmation asks the mgr at a time; the callers that waited for it take its answer
  // (when it came, and whether it left this node master), under confirm_mutex_.
  std::mutex confirm_mutex_;
  static constexpr uint64_t kConfirmMinWaitMs = 1000;
  uint64_t confirm_answered_ms_ = 0;
  bool confirm_answer_ = true;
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
  // One for the life of the process: the target map holds it from the data objects on.
  std::unique_ptr<ExceededQuotaPerOsd> exceeded_quota_;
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
  std::unique_ptr<LockGrantNotifier> lock_notifier_;
  MetaStoreFileOps session_file_ops_;  // outlives the session stores
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<SessionStore> mirrored_sessions_;
  std::unique_ptr<MetaNodeOpStats> node_op_stats_;
  std::shared_ptr<AwsS3ClientPool> s3_client_pool_;  // comes with the tiering engine
  std::unique_ptr<kv::MirrorPinger> mirror_pinger_;
  std::unique_ptr<MetaKV> meta_kv_;
  std::shared_ptr<S3Store> s3_store_;
  // Released after the queues: a scan work still queued at the end refers to it.
  std::unique_ptr<tiering::TieringEngine> tiering_engine_;
  // The same for the preload works and flush scans on the link work queue.
  std::unique_ptr<s3link::BucketLinkEngine> bucket_link_engine_;
  std::unique_ptr<tiering::BucketResyncMgr> bucket_resync_mgr_;
  std::unique_ptr<recycle::MdsRecycleStore> recycle_store_;
  std::unique_ptr<kv::RecycleSecondary> recycle_secondary_;
  std::unique_ptr<kv::RecycleFileStore> recycle_files_;  // comes with the metadata store
  std::unique_ptr<kv::DisposalMetaStore> disposal_refs_;  // over meta_store_, made with it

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

  // Modules. One row per module: its places in the five sequences (0: not in it) and what it
  // does there; a sequence runs its rows in ascending place.
  struct ModuleRow {
    std::string name;
    int create = 0, start = 0, stop = 0, join = 0, destroy = 0;
    std::function<void()> on_create, on_start, on_stop, on_join, on_destroy;
    // Logged at INFO after the stop step when the module exists.
    std::string stopped_text;
    std::function<bool()> exists;
  };
  void DeclareModules();
  void RunSequence(int ModuleRow::*place, std::function<void()> ModuleRow::*action, bool logStopped);
  // Ends what a failed or cut start left running, so Destroy deletes no running thread.
  void StopAndJoinLeftovers();
  // The start of a listener or a worker with the NUMA placement of its kind.
  void StartPlaced(Thread* thread, bool place);
  // The periodic configuration pass on the configuration queue.
  void ArmConfigPass(int64_t delayMs);
  bool OnWaitingThread() const;
  // Stream listener number n (0-based) over the application's queues, not started.
  std::unique_ptr<MetaTCPServer> MakeListener(unsigned number);
  void DestroyModules();
  // Returns once a stop sequence has run to its end (on whichever thread ran it).
  void WaitForStopSequence();

  // Guards modules_ while the create and start sequences run; the stop waits for them.
  std::mutex modules_mutex_;
  std::vector<ModuleRow> modules_;
  OsdConsistencyState initial_state_ = OsdConsistencyState::kClean;
  std::unique_ptr<Thread> signal_thread_;
  std::mutex stopper_mutex_;
  std::thread stopper_;
  std::atomic<bool> seen_sigint_{false};
  std::atomic<bool> seen_sigterm_{false};
  mutable std::mutex module_failure_mutex_;
  std::string module_failure_text_;

  std::unique_ptr<UDPServer> udp_server_;
  std::unique_ptr<ConnAcceptor> conn_acceptor_;
  std::unique_ptr<DbRepairer> db_repairer_;
  std::unique_ptr<StaleCleaners> stale_cleaners_;
  std::unique_ptr<TimerQueue> config_timer_queue_;
  std::unique_ptr<TimerQueue> timer_queue_;
  std::shared_ptr<TimerQueue> conn_check_queue_;
  std::unique_ptr<TimerQueue> s3_client_timer_queue_;

  // Modules (filled by the module threads).
  std::unique_ptr<NicDetectorV2> nic_detector_;
  std::unique_ptr<NicReporter> nic_reporter_;
  std::unique_ptr<SocketConnDetector> socket_conn_detector_;
  std::unique_ptr<CoreSync> core_sync_;
  std::unique_ptr<MdsStateSync> mds_state_sync_;
  std::unique_ptr<SwitchOssMasterJob> switch_master_job_;
  std::unique_ptr<MetaStatsCollector> stats_collector_;
  std::unique_ptr<cleanup::GCMgr> gc_mgr_;
  std::unique_ptr<cleanup::GCMgr> gc_s3_mgr_;
  std::unique_ptr<cleanup::RedoLogMgr> redo_mgr_;
  // Off until the mgr's first exceeded-quota answer says otherwise.
  std::atomic<bool> quota_enforcement_{false};
  TimerQueue* config_queue_ = nullptr;
  std::atomic<bool> modules_started_{false};
  bool kv_cache_started_ = false;

  std::shared_mutex worker_lock_;
  SecondaryResyncState secondary_resync_;
  // The one resync job holder; made with the application, shut down by StopModules.
  std::unique_ptr<MirrorResyncer> mirror_resyncer_;
  std::vector<std::unique_ptr<TCPServerV2>> conn_listeners_;
  unsigned nr_conn_listeners_ = 0;
  unsigned listener_turn_ = 0;
  // Owned here; deleted by the *Delete operations (the run-time resizing hands retired ones out).
  std::list<Worker*> control_workers_;
  std::list<Worker*> close_workers_;
  std::list<Worker*> request_workers_;
  std::list<Worker*> background_workers_;
  std::list<Worker*> migrate_workers_;
  std::list<Worker*> comm_workers_;
  std::atomic<unsigned> numa_counter_{0};

  std::atomic_flag modules_stopped_mark_ = ATOMIC_FLAG_INIT;
  std::atomic<bool> stopping_{false};
  std::mutex stop_done_mutex_;
  std::condition_variable stop_done_cond_;
  bool stop_done_ = false;
  std::atomic<bool> app_stopped_{false};
  std::atomic<bool> module_failed_{false};

  std::atomic<bool> disk_state_{true};
  std::atomic<bool> switch_in_progress_{false};
  // The reservation failure is logged once per process; only the main thread touches it.
  bool reservation_failure_logged_ = false;

  // Blocked bucket links, one set per block type, each under its own lock.
  std::shared_mutex block_set_locks_[2];
  std::unordered_set<uint32_t> block_sets_[2];
  std::atomic<bool> blocked_{false};
  std::atomic<bool> mds_full_{false};
};
