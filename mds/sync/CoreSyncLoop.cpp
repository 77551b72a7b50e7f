// The management-sync loop: the schedule of the periodic downloads, the forced refreshes that
// handlers raise, the storage-failure mark and the fatal stop that follows it, the
// configuration timer task, the idle-connection sweep and the client synchronisation after a
// switch to master.
#include <exception>
#include <memory>

#include "common/cluster/MirrorMapper.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/DumpStack.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"
#include "mds/sync/SyncClock.h"

namespace {

constexpr uint32_t kStatePeriodDivisor = 15;
constexpr uint32_t kCapacityPoolsFactor = 4;

// Logged after each step that took the pass past the slow mark.
void SlowPassCheck(SyncClock& clock, uint64_t pass_start) {
  const uint32_t elapsed = clock.ElapsedMs(pass_start);
  if (elapsed > CoreSync::kSlowPassMs - 1) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "elapsed_ms={}", elapsed);
}

}  // namespace

uint32_t CoreSync::LoopPeriodMs(SyncApp* app) { return (app != nullptr ? app->timeout_loop_sleep_secs() : 3) * 1000u; }

uint32_t CoreSync::StatePeriodMs(SyncApp* app) {
  const unsigned interval = app != nullptr ? app->interval_update_osd_states_secs() : 0;
  if (interval != 0) return interval * 1000u;
  const unsigned down = app != nullptr ? app->osd_down_timeout_secs() : 30;
  return down * 1000u / kStatePeriodDivisor;
}

void CoreSync::Run() {
  try {
    RegSignalHandler();
    Loop();
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    if (AbstractApp* owner = app()) owner->HandleModuleException(e);
  }
}

void CoreSync::Loop() {
  SyncApp* app = SyncApp::OfCurrentThread();
  SyncClock& clock = *clock_;
  // Every step's period counts from the loop's start, so an unforced step first runs one full
  // period after the thread started.
  const uint64_t start = clock.NowMs();
  uint64_t last_pass = start;
  uint64_t last_mgr_nics = start, last_mds_nodes = start, last_oss_nodes = start, last_nodes = start;
  uint64_t last_pools = start, last_capacity_pools = start, last_idle_conns = start, last_publish = start;
  uint64_t last_s3 = start, last_recycle = start;
  uint32_t period = LoopPeriodMs(app);

  for (;;) {
    if (clock.Wait(*this, period)) return;

    const uint32_t since_last = clock.ElapsedMs(last_pass);
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Running every loop={}ms", since_last);
    if (since_last >= period + kLatePassMs) {
      ORVU_LOG(LogTopic::kStates, kLogWarn, "expect={}ms real_elapsed={}ms", period, since_last);
    }
    period = LoopPeriodMs(app);
    last_pass = clock.NowMs();
    // Read, never cleared: a server whose storage failed stops in this pass.
    const bool disk_failed = stop_after_pools_refresh_.load();

    const uint32_t state_period = StatePeriodMs(app);
    const bool nodes_forced = force_states_.exchange(false);
    const bool capacity_forced = force_capacity_pools_.exchange(false);
    const bool do_capacity_pools =
        capacity_forced || clock.ElapsedMs(last_capacity_pools) >= kCapacityPoolsFactor * state_period;
    const bool do_publish = force_publish_capacity_.exchange(false) || clock.ElapsedMs(last_publish) >= state_period;
    const bool do_pools = force_pool_refresh_.exchange(false) || clock.ElapsedMs(last_pools) > kNodesPeriodMs - 1;
    const bool mgr_nics_forced = force_mgr_nics_.exchange(false);
    const bool mds_nodes_forced = force_mds_nodes_.exchange(false);
    const bool oss_nodes_forced = force_oss_nodes_.exchange(false);

    if (mgr_nics_forced || clock.ElapsedMs(last_mgr_nics) > kNodesPeriodMs - 1) {
      NodesTk::UpdateMgrMasterNicsStates();
      last_mgr_nics = clock.NowMs();
    }
    if (mds_nodes_forced || clock.ElapsedMs(last_mds_nodes) > kNodesPeriodMs - 1) {
      DownloadAndSyncMdsNodes();
      last_mds_nodes = clock.NowMs();
    }
    if (oss_nodes_forced || clock.ElapsedMs(last_oss_nodes) > kNodesPeriodMs - 1) {
      DownloadAndSyncOssNodes();
      last_oss_nodes = clock.NowMs();
    }
    if (nodes_forced || clock.ElapsedMs(last_nodes) > kNodesPeriodMs) {
      DownloadAndSyncNodes();
      DownloadAndSyncOsdMappings();
      last_nodes = clock.NowMs();
    }
    SlowPassCheck(clock, last_pass);

    if (do_pools) {
      DownloadAndSyncPool();
      last_pools = clock.NowMs();
    }
    SlowPassCheck(clock, last_pass);

    if (do_capacity_pools) {
      UpdateMetaCapacityPools();
      UpdateMetaMirrorCapacityPools();
      // The pool records carry the targets' layers: a pass that downloaded the pools has them.
      if (capacity_forced && !do_pools) {
        UpdateOsdCapacityPools();
        UpdateOsdMirrorCapacityPools();
        UpdateOsdStandbyCapacityPools();
        UpdateOsdECCapacityPools();
      }
      last_capacity_pools = clock.NowMs();
    }
    SlowPassCheck(clock, last_pass);

    if (clock.ElapsedMs(last_idle_conns) > kIdleConnPeriodMs - 1) {
      DropIdleConnections();
      last_idle_conns = clock.NowMs();
    }
    SlowPassCheck(clock, last_pass);

    if (do_publish) {
      PublishNodeCapacity();
      last_publish = clock.NowMs();
    }
    SlowPassCheck(clock, last_pass);

    // Taken here, not at the pass's start: a request raised before this step counts now.
    if (force_s3_info_.exchange(false) || clock.ElapsedMs(last_s3) > kFeaturePeriodMs - 1) {
      DownloadAndSyncS3Info();
      last_s3 = clock.NowMs();
    }
    if (disk_failed) FatalStop();
    SlowPassCheck(clock, last_pass);

    if (force_recycle_info_.exchange(false) || clock.ElapsedMs(last_recycle) > kFeaturePeriodMs - 1) {
      DownloadAndSyncRecycleInfo();
      last_recycle = clock.NowMs();
    }
    SlowPassCheck(clock, last_pass);
  }
}

void CoreSync::FatalStop() {
  // The mgr learns the failed state before the server goes (the state thread's forced pass may
  // not run before the modules stop): otherwise the pair would still count this copy clean, and
  // nothing would resync it at the next start.
  // Only a member of a mirror group publishes a state that is not clean.
  SyncApp* sync_app = SyncApp::OfCurrentThread();
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  MirrorMapper* groups = sync_app != nullptr ? sync_app->mds_mirror_groups() : nullptr;
  const uint32_t held = consistency_state_.load();
  if (held != 0 && local != nullptr && groups != nullptr &&
      groups->peer_state(static_cast<uint16_t>(local->num_id())) != 0) {
    (void)PublishNodeStateChange(OsdConsistencyState::kClean, static_cast<OsdConsistencyState>(held), true);
  }
  // The mgr recomputes the capacity pools without this server before it goes.
  ForceMgmtdPoolsRefresh();
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received a SIGABRT and shutting down...");
  DumpStack();
  if (AbstractApp* owner = app()) owner->StopModules();
  clock_->Sleep(kFatalStopPauseMs);
  throw SignalException("Abnormal termination");
}

void CoreSync::MarkStorageFailure(uint32_t consistency, bool clear_disk_state) {
  consistency_state_.exchange(consistency);
  if (clear_disk_state) {
    if (SyncApp* app = SyncApp::OfCurrentThread()) app->ClearDiskState();
  }
  force_states_.exchange(true);
  force_storage_refresh_.exchange(true);
  stop_after_pools_refresh_.exchange(true);
}

void CoreSync::DownloadAndApplyDynamicConfig() {
  if (AbstractApp* owner = Thread::CurrentApp()) owner->DownloadAndApplyDynamicConfig();
  if (SyncApp* app = SyncApp::OfCurrentThread()) {
    app->EnqueueConfigTask(kConfigRearmMs, &CoreSync::DownloadAndApplyDynamicConfig);
  }
}

unsigned CoreSync::DropIdleConnectionByRole(NodeStoreServers* store) {
  if (store == nullptr) return 0;
  NodesApp* nodes = NodesApp::OfCurrentThread();
  const Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  unsigned dropped = 0;
  for (std::shared_ptr<Node> node = store->RefFirstNode(); node; node = store->RefNextNode(node)) {
    if (node.get() == local) continue;
    if (node->conn_pool() != nullptr) dropped += node->conn_pool()->DisconnAndResetIdleStreams();
    if (node->sync_pool() != nullptr) dropped += node->sync_pool()->DisconnAndResetIdleStreams();
  }
  return dropped;
}

void CoreSync::DropIdleConnections() {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr) return;
  const unsigned dropped = DropIdleConnectionByRole(app->mgr_nodes()) + DropIdleConnectionByRole(app->mds_nodes()) +
                           DropIdleConnectionByRole(app->oss_nodes());
  if (dropped > 0) ORVU_LOG(LogTopic::kStates, kLogDbg, "Dropped idle connections nr={}", dropped);
}

void SyncClientWork::Process(char*, unsigned, char*, unsigned) {
  // Run once from the switch: the new master downloads the list itself and hands it on.
  SyncClientsContext ctx;
  ctx.from_switch = true;
  ctx.live = true;
  CoreSync::DownloadAndSyncClients(ctx, nullptr, nullptr);
}
