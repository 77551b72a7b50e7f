// The metadata server's link to the master management node ("mgr"): the module thread
// "coresync" with the node's own consistency state and the refresh requests that the handlers of
// pushed map updates raise, plus the steps that register the node, download the cluster map
// into the application's stores and decide, publish and hold the node's own state.
//
// The steps are static: at start-up they run on the main thread before the application's one
// CoreSync exists, afterwards on the sync threads; they act only on the stores of the calling
// thread's application (SyncApp) and replace a store only after a successful fetch. Requests are
// raised by an atomic exchange of a force_* member to true and never wake the thread; the loop
// that owns a flag takes it back with an exchange to false, so several requests before one pass
// cause one refresh. master_wait_ and master_wait_since_ change together under
// master_wait_lock_. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/cluster/OsdState.h"
#include "common/threading/Thread.h"
#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/Time.h"

class AbstractUDPServer;
class Node;
class ICommonConfig;
class NodeStoreServers;
class Pool;
class SyncApp;
class SyncClock;
enum class CapacityPoolQueryType : int32_t;
enum class QuotaDataType : uint32_t;
enum class QuotaLimitType : uint32_t;

// The reason of one client synchronisation and its outcome. The callers set the first five;
// DownloadAndSyncClients computes is_master and notify_peer; the purge writes err (TryAgain when
// the mirrored session store's biglock was busy, else OK).
struct SyncClientsContext {
  bool from_msg = false;     // the list was pushed by the mirror master
  bool from_timer = false;   // a run of the timer chain
  bool from_switch = false;  // this server just became master of its group
  bool rearm = false;        // queue the next timer run afterwards
  bool live = false;         // may act on other nodes (false only for the purge at exit)
  bool is_master = false;    // acts as master for client sessions
  bool notify_peer = false;  // hand the list and the kept ids to the mirror peer
  int32_t err = 0;
};

class CoreSync : public Thread {
 public:
  static constexpr const char* kThreadName = "coresync";
  static constexpr int kNiceIncrement = -10;
  // Registration: up to kRegisterSends datagrams, each waiting kRegisterWaitMs for the ack.
  static constexpr int kRegisterWaitMs = 1000;
  static constexpr int kRegisterSends = 4;
  static constexpr uint16_t kRegisterFeatureFlags = 0x6e;
  // Attempts of one state exchange, each with a fresh download and decision.
  static constexpr int kStatePublishAttempts = 10;
  // Periods of the loop's steps (a step runs once more than its period has passed).
  static constexpr uint32_t kNodesPeriodMs = 180000;
  static constexpr uint32_t kFeaturePeriodMs = 90000;
  static constexpr uint32_t kIdleConnPeriodMs = 1800000;
  // A pass later than its period by this much is logged; one longer than kSlowPassMs too.
  static constexpr uint32_t kLatePassMs = 1000;
  static constexpr uint32_t kSlowPassMs = 1000;
  // The configuration task runs again this long after each run.
  static constexpr uint32_t kConfigRearmMs = 10000;
  // The fatal stop's pause between the module stop and the thread's end.
  static constexpr uint32_t kFatalStopPauseMs = 6000;
  // A running master switch is given up this long after its block request.
  static constexpr uint32_t kSwitchGiveUpMs = 30000;

  // Built stopped (Thread::Start runs it). A master of its mds mirror group that starts dirty (1
  // or 3) waits until the clients marked it down before it exchanges states (master_wait_).
  explicit CoreSync(OsdConsistencyState state);
  ~CoreSync() override;
  CoreSync(const CoreSync&) = delete;
  CoreSync& operator=(const CoreSync&) = delete;

  // The loop (Loop); an exception that leaves it goes to the application's module failure.
  void Run() override;
  // The passes: one every timeout_loop_sleep seconds until the thread is asked to stop. After
  // the storage-failure mark the next pass ends in the fatal stop (SignalException).
  void Loop();
  // The clock of the loop and of the state thread (the real one unless a test installs its own).
  void SetClock(SyncClock* clock) { clock_ = clock; }
  SyncClock& clock() const { return *clock_; }

  // Seconds of timeout_loop_sleep as ms, and the state period E: interval_update_osd_states as
  // ms, or osd_down_timeout_sec * 1000 / 15 when that is 0.
  static uint32_t LoopPeriodMs(SyncApp* app);
  static uint32_t StatePeriodMs(SyncApp* app);

  // A local metadata operation failed with IoError (consistency 3) or ReadonlyFilesystem, or
  // NoSpaceLeft as mirror secondary (1): the state turns dirty, the disk-state flag is cleared
  // (unless the caller keeps it), both refresh marks are raised and the next pass stops the
  // server.
  void MarkStorageFailure(uint32_t consistency, bool clear_disk_state = true);

  // The configuration timer task: one dynamic-configuration pass, then itself again after
  // kConfigRearmMs.
  static void DownloadAndApplyDynamicConfig();

  // Feature downloads into the application's stores; false without a master mgr or when the
  // fetch failed (the store then keeps what it had). The block-link ids are fetched only by the
  // master of its mds mirror group; a non-master answers true.
  static bool DownloadAndSyncS3Info();
  // replace: the tables become the mgr's lists (a new master's reload) rather than gaining them.
  static bool DownLoadBlockLinkIDs(bool replace = false);
  static bool DownloadAndSyncRecycleInfo();
  // The ids the master mgr names as real masters of their mds mirror group; empty when it could
  // not be asked.
  static std::list<uint16_t> CheckIsRealMaster(std::list<uint16_t>& ids);
  // Clears the application's switch flag once the switch is over: this server is no master, its
  // secondary is not up and clean, the mgr names it real master, or kSwitchGiveUpMs have passed
  // since the block request. State thread only.
  static void CheckAndClearSwitchInProgress(bool is_master);

  // The client list and the session purge. DownloadAndSyncClients brings the client registry up
  // to date from clients (null: downloaded from the master mgr when this server acts as master)
  // and purges with kept_ids (null: none); with rearm it queues the next timer run. The purge
  // removes every unused session of a client missing from clients (except, in the mirrored
  // store, those named in kept_ids), cancels its locks, closes its files and, on the master,
  // hands the list to the mirror peer. Both are called from any thread; only one purge runs at
  // a time (the mirrored store's biglock, never waited for).
  static constexpr uint32_t kClientSyncFirstMs = 1000;
  static constexpr uint32_t kClientSyncPeriodMs = 300000;
  static void DownloadAndSyncClients(SyncClientsContext& ctx, const std::vector<std::shared_ptr<Node>>* clients,
                                     const std::list<uint32_t>* kept_ids);
  static void SyncClientSessions(SyncClientsContext& ctx, const std::vector<std::shared_ptr<Node>>& clients,
                                 const std::list<uint32_t>& kept_ids);
  // The timer chain's run: from_timer, rearm and live.
  static void ClientSyncTimerTask();

  // Housekeeping timer tasks; each re-arms itself on its queue after its action.
  static constexpr uint32_t kEidTimerMs = 60000;
  static constexpr uint32_t kDirCacheStatMs = 60000;
  static constexpr uint32_t kFlushKvMs = 900000;
  static constexpr uint32_t kLowPriorityFirstMs = 30000;
  static constexpr uint32_t kLowPriorityMs = 15000;
  static constexpr uint32_t kIdleS3ClientsFirstMs = 60000;
  static constexpr uint32_t kIdleS3ClientsMs = 180000;
  static constexpr uint32_t kAwsProbeSoonMs = 3000;
  static constexpr uint32_t kAwsProbeLaterMs = 60000;
  // Moves the entry-id counter's time part up to the wall clock's seconds (UpdateEidTimerAt: to
  // now_secs); never back.
  static void UpdateEidTimer();
  static void UpdateEidTimerAt(uint32_t now_secs);
  static void UpdateDirCacheStat();
  static void FlushKVAll();
  static void ExpireLowPriorityStreams();
  static void DropIdleAwsS3Clients();
  // Probes one down endpoint per pooled S3 client with HeadBucket; never scheduled by the server.
  // Answers whether anything was probed (the re-arm then comes after kAwsProbeSoonMs).
  static bool ReConnectAwsDown();

  // Closes the pooled streams of the mgr, mds and oss registries unused since the last call.
  void DropIdleConnections();
  static unsigned DropIdleConnectionByRole(NodeStoreServers* store);

  // One registration attempt through udp: a heartbeat acknowledged by the master mgr. On failure
  // the mgr loses its master flag, so the next search starts afresh.
  static bool RegisterNode(AbstractUDPServer* udp);

  // Cluster-map downloads. Each returns false without a master mgr; the node steps and the pool
  // step also when their fetch failed, while the mapping and group steps then keep the old map
  // and return true. The group steps take the caller's last-exchange time: set to now after a
  // successful download; once timeout_osd_pending has passed since, a failure marks every
  // storage target "pend".
  static bool DownloadAndSyncMdsNodes();
  static bool DownloadAndSyncOssNodes();
  static bool DownloadAndSyncNodes();
  static bool DownloadAndSyncOsdMappings();
  static bool DownloadAndSyncPool();
  static bool DownloadAndSyncOsdStatesAndMirrorGroups(Time& last_exchange);
  static bool DownloadAndSyncStandbyGroups(Time& last_exchange);
  static bool DownloadAndSyncECGroups(Time& last_exchange);

  // Downloads the mds states and mirror groups, decides the local state and, with publish,
  // reports it (up to kStatePublishAttempts). True when a state was decided (then in state, also
  // when its publication failed); false without a master mgr or without a successful download.
  static bool UpdateMetaStatesAndMirrorGroups(OsdConsistencyState& state, bool publish, Time& last_exchange,
                                              bool force);
  // A mirror resync job runs.
  bool resync_running() const { return resync_running_.load() != 0; }
  // The decision table of the local state; forced_good is set only when a master that started
  // dirty forces itself clean over a dirty buddy.
  static OsdConsistencyState DecideResync(CombinedOsdState local, CombinedOsdState buddy, bool& forced_good);
  // Reports old and new state of the local node; OK when the mgr accepted, RpcSendFailed
  // without a master mgr or without an answer.
  static OrvuErr PublishNodeStateChange(OsdConsistencyState old_state, OsdConsistencyState new_state, bool force);

  // Capacity layers. A download answers (false, empty) without a master mgr or a reply; the map
  // as the mgr sent it otherwise. The update steps download one query type and apply it: the
  // metadata-server kinds (key 0) keep their layers when all four lists are empty; the per-pool
  // kinds apply every pool of the answer that exists, log the others and then return false.
  using LayerLists = std::map<uint16_t, std::vector<std::list<uint16_t>>>;
  static std::pair<bool, LayerLists> DownloadCapacityPools(CapacityPoolQueryType query);
  static bool UpdateMetaCapacityPools();
  static bool UpdateMetaMirrorCapacityPools();
  static bool UpdateOsdCapacityPools();
  static bool UpdateOsdMirrorCapacityPools();
  static bool UpdateOsdStandbyCapacityPools();
  static bool UpdateOsdECCapacityPools();
  // statfs of the metadata directory (-1 each when it fails), then the override files.
  static void GetStatInfo(int64_t* total_bytes, int64_t* free_bytes, int64_t* total_inodes, int64_t* free_inodes);
  // Measures, updates the MDS-full flag (both ratios above 0) and reports the figures; the first
  // accepted report of the process is followed by one pools-refresh request.
  static void PublishNodeCapacity();
  // Asks the master mgr by acknowledged datagram to refresh its capacity pools.
  static void ForceMgmtdPoolsRefresh();

  // Exceeded-quota lists: one request (true when the exchange succeeded: ids and result then
  // hold the reply's); one pool's four lists into its targets' stores, the first answer deciding
  // the quota switch; all pools in order (true only when every pool succeeded).
  static bool DownloadExceedQuotaList(uint16_t pool_id, QuotaDataType type, QuotaLimitType limit,
                                      std::list<uint32_t>* ids, OrvuErr& result);
  static bool DownloadExceedQuotaLists(const std::shared_ptr<Pool>& pool);
  static bool DownloadExceedQuotaLists(const std::vector<std::shared_ptr<Pool>>& pools);

  // Without a known master mgr: asks every configured mgr address (cluster_addr) for the list
  // of all mgr addresses; parts that are no IP address are skipped.
  static void SendGetAllMgrIpMsgToMgr();

  // Refresh requests (raised by handlers, taken by the loops).
  std::atomic<bool> force_capacity_pools_{true};
  std::atomic<bool> force_states_{true};
  std::atomic<bool> force_publish_capacity_{true};
  std::atomic<bool> force_pool_refresh_{true};
  std::atomic<bool> force_s3_info_{false};
  std::atomic<bool> force_recycle_info_{false};
  std::atomic<bool> force_mgr_nics_{false};
  std::atomic<bool> force_mds_nodes_{false};
  std::atomic<bool> force_oss_nodes_{false};
  std::atomic<bool> force_state_publish_{false};
  // Raised with force_states_ by a storage failure, as the database error path does; no loop
  // takes it, it only records that the failure asked for a refresh.
  std::atomic<bool> force_storage_refresh_{false};

  mutable std::shared_mutex master_wait_lock_;
  ICommonConfig* config_ = nullptr;
  Time master_wait_since_;
  bool master_wait_ = false;

  // OsdConsistencyState values.
  std::atomic<uint32_t> consistency_state_;
  std::atomic<uint32_t> initial_state_;
  // 1 while a mirror resync job runs; written only by that job.
  std::atomic<uint32_t> resync_running_{0};
  std::atomic<bool> stop_after_pools_refresh_{false};

  // master_wait_ and master_wait_since_ read together.
  bool master_wait(Time* since) const;

  // When a state pass last had the mgr's metadata-server states and groups (the clock's ms, 0
  // before the first): how old the view of the groups is.
  std::atomic<uint64_t> states_fetched_ms_{0};

  // The state a resync's end report (or the mgr) sets for this server, and a forced pass.
  void SetReportedState(uint32_t state);
  // How many such reports arrived so far.
  uint64_t reported_states() const;
  // Whether the last such report set this server clean less than ms ago.
  bool ReportedCleanWithin(uint32_t ms) const;
  // A state pass's decision, stored when consistency_state_ still holds `before` and no report
  // arrived since the pass counted `reports`: a pass that fetched the mgr's states before the
  // buddy reported its resync ended may hold a view older than the report (the buddy tells
  // the mgr only after this server), and must not put back the state the resync cleared.
  bool StoreDecidedState(uint32_t before, uint32_t state, uint64_t reports);

 private:
  // Orders reported states against the state passes' stores.
  mutable std::mutex report_mutex_;
  uint64_t reported_states_ = 0;
  bool reported_clean_ = false;
  uint64_t reported_at_ms_ = 0;

  // ForceMgmtdPoolsRefresh, then the steps of a caught abort signal; throws SignalException.
  [[noreturn]] void FatalStop();

  SyncClock* clock_;
};

// The one-shot client synchronisation queued when this server has just become master.
class SyncClientWork : public Work {
 public:
  void Process(char* in, unsigned in_len, char* out, unsigned out_len) override;
};
