#include "mds/sync/MdsStateSync.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/Time.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"
#include "mds/sync/SyncClock.h"

namespace {

constexpr unsigned kUserId = 0xFFFFFFFF;
constexpr int kRoleMaster = 1;
constexpr int kRoleSecondary = 2;

uint16_t LocalId() {
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  return static_cast<uint16_t>(local != nullptr ? local->num_id() : 0);
}

int Role(SyncApp* app, uint16_t local_id) {
  MirrorMapper* groups = app->mds_mirror_groups();
  return groups != nullptr ? groups->peer_state(local_id) : 0;
}

// True while the master that started dirty still waits (logged); clears the wait once W passed.
bool StillWaitingForResync(SyncApp* app, CoreSync& sync) {
  if (!sync.master_wait(nullptr)) return false;
  std::unique_lock<std::shared_mutex> lock(sync.master_wait_lock_);
  if (!sync.master_wait_) return false;
  const uint32_t wait = MdsStateSync::ResyncWaitMs(app);
  const uint32_t elapsed = sync.master_wait_since_.ElapsedMS();
  if (elapsed < wait) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Master node needs a resync, waiting until it is marked down on all clients. left_time_s={}",
             (wait - elapsed) / 1000);
    return true;
  }
  sync.master_wait_ = false;
  return false;
}

}  // namespace

MdsStateSync::MdsStateSync() : Thread(kThreadName) {}

uint32_t MdsStateSync::ResyncWaitMs(SyncApp* app) {
  const unsigned interval = app != nullptr ? app->interval_update_osd_states_secs() : 0;
  const unsigned down = app != nullptr ? app->osd_down_timeout_secs() : 30;
  if (interval != 0) return (3 * interval + down) * 1000u + kResyncWaitExtraMs;
  return down * 2000u + kResyncWaitExtraMs;
}

void MdsStateSync::Run() {
  try {
    RegSignalHandler();
    SyncLoop();
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    if (AbstractApp* owner = app()) owner->HandleModuleException(e);
  }
}

void MdsStateSync::SyncLoop() {
  SyncApp* app = SyncApp::OfCurrentThread();
  CoreSync* sync = app != nullptr ? app->core_sync() : nullptr;
  if (sync == nullptr) return;
  SyncClock& clock = sync->clock();
  // Read once: a changed loop period does not change the tick of a running thread.
  const uint32_t tick = CoreSync::LoopPeriodMs(app) / kTicksPerLoopPeriod;
  Time state_stamp;
  uint64_t last_full = clock.NowMs();
  const uint16_t local_id = LocalId();
  // A secondary neither loads nor follows the block lists: a new master fetches them, again on
  // every full pass until the management node answered.
  bool reload_block_links = false;

  for (;;) {
    const bool stopping = clock.Wait(*this, tick);
    // A state refresh requested before the stop still gets its pass.
    if (stopping && !sync->force_states_.exchange(false)) break;
    const uint32_t state_period = CoreSync::StatePeriodMs(app);
    const bool forced = sync->force_states_.exchange(false);
    const uint64_t pass_start = clock.NowMs();

    if (forced || stopping || app->switch_in_progress() || clock.ElapsedMs(last_full) >= state_period) {
      CoreSync::DownloadAndSyncOsdMappings();
      if (!StillWaitingForResync(app, *sync)) {
        const int role_before = Role(app, local_id);
        // Owed before the map can flip: requests to this node as master wait from the flip on.
        if (role_before == kRoleSecondary) app->OweSwitchSettles();
        const bool force_publish = sync->force_state_publish_.exchange(false);
        OsdConsistencyState state = OsdConsistencyState::kClean;
        // A mark set while the pass runs (a database or disk error) was not seen by its decision;
        // it wins over the decision and is published by the pass it forced. So does a resync's
        // end report, also when it sets the state the pass began with.
        const uint64_t reports = sync->reported_states();
        const uint32_t before = sync->consistency_state_.load();
        if (CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, state_stamp, force_publish) &&
            sync->StoreDecidedState(before, static_cast<uint32_t>(state), reports)) {
          // Read requests are refused while the state is not clean: say when that starts or ends.
          if (before != static_cast<uint32_t>(state)) {
            ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Local consistency state from={} to={}",
                     OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(before)),
                     OsdStateStore::StateToStr(state));
            if (state == OsdConsistencyState::kClean) app->OnLocalStateClean();
          }
        }
        const int role_after = Role(app, local_id);
        // Also a master whose flip an earlier pass saw without settling (a pass between lost
        // the secondary role): the settles stay owed until they ran.
        if (role_after == kRoleMaster && (role_before == kRoleSecondary || app->SwitchSettlesOwed())) {
          ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Switch to master");
          if (MultiWorkQueue* queue = app->comm_queue()) queue->AddDirectWork(new SyncClientWork(), kUserId);
          reload_block_links = true;
          app->OnSwitchedToMaster();
        }
        if (role_after != kRoleMaster) reload_block_links = false;
        if (reload_block_links) reload_block_links = !CoreSync::DownLoadBlockLinkIDs(true);
        CoreSync::CheckAndClearSwitchInProgress(role_after == kRoleMaster);
        CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(state_stamp);
        CoreSync::DownloadAndSyncStandbyGroups(state_stamp);
        CoreSync::DownloadAndSyncECGroups(state_stamp);
      }
      last_full = clock.NowMs();
    }

    const uint32_t elapsed = clock.ElapsedMs(pass_start);
    if (elapsed > kSlowPassMs - 1) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "elapsed_ms={}", elapsed);
    if (stopping) break;
  }
  if (app->enable_down_when_stop()) NodesTk::StopServerSendDownOsd(NodeType::kMds, local_id);
}
