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
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/cluster/OsdState.h"
#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/Time.h"

class AbstractUDPServer;
class ICommonConfig;
class Pool;
enum class CapacityPoolQueryType : int32_t;
enum class QuotaDataType : uint32_t;
enum class QuotaLimitType : uint32_t;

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

  // Built stopped (Thread::Start runs it). A master of its mds mirror group that starts dirty (1
  // or 3) waits until the clients marked it down before it exchanges states (master_wait_).
  explicit CoreSync(OsdConsistencyState state);
  ~CoreSync() override;
  CoreSync(const CoreSync&) = delete;
  CoreSync& operator=(const CoreSync&) = delete;

  // Waits until told to terminate; the periodic passes of the loop run here.
  void Run() override;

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
};
