// What the management sync and the mirrored-request framework ask of the application: the
// cluster stores, settings read at each call, and the sync's own flags.
#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/config/Config.h"
#include "common/config/SettingDefaults.h"
#include "common/nodes/NicReporter.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/Log.h"
#include "mds/app/App.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/MirrorMarkReasons.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/create/MkDirMsgEx.h"
#include "mds/net/handlers/rename/MovingFileInsertMsgEx.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/resync/SyncClientsStarter.h"
#include "mds/storage/PendingDisposals.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncClock.h"
#include "mds/tiering/S3Store.h"

namespace {

// How long a member that took over waits for its last master's forwards before it settles (its
// heartbeat waits as long). Not the mirror budget: a forward whose master stopped part-way
// through its payload waits for the rest as long as the master stays stopped.
constexpr uint32_t kForwardsDrainMaxMs = 10000;

}  // namespace

unsigned App::timeout_osd_pending_secs() {
  return config_ ? config_->timeout_osd_pending.Val() : setting_defaults::kTimeoutOsdPendingSecs;
}

std::string App::network_planes() {
  if (!config_) return "";
  std::shared_lock<std::shared_mutex> lock(config_->cidr_priority_lock);
  return config_->cidr_priority;
}

void App::CheckNicReport(const std::shared_ptr<Node>& local_as_seen_by_mgr) {
  if (nic_reporter_ && local_as_seen_by_mgr) nic_reporter_->CheckIfDoForceReport(local_as_seen_by_mgr);
}

void App::CheckMirrorNeedsResync() { MirrorCommTk::CheckMirrorNeedsResync(); }

// The old master may hold changes it never forwarded: only a full resync from here takes them
// back, so the pair is marked before anything else. The moves the old master recorded (their
// copies are here) end now, not at the next move. A resync job of the old master that ran here
// has no end report to come.
void App::OnSwitchedToMaster() {
  (void)MirrorCommTk::MarkTakenOver();
  // What this member answers for is the group's from here on.
  mirror_tk::ForgetUnkeptInserts();
  secondary_resync_.job_running.store(0);
  // A forward of the last master that runs on here (it found this member secondary) would make
  // its change after the settles below judged without it: a mkdir's name after its inode was
  // taken back as never named. Requests wait meanwhile (the gate refuses them as switching);
  // a forward that hangs longer does not hold the group.
  if (!mirror_tk::AwaitForwardsUnderWay(kForwardsDrainMaxMs)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Settling the switch while forwards of the last master still run");
  }
  kv::PausePoint("switch-settles");
  // A move within the group whose rename the last master never forwarded keeps one name.
  (void)MovingFileInsertMsgEx::SettleGroupMoves();
  {
    // So does a directory's, when every step of its undo is this server's (asked in process):
    // before it ran, the directory would be listed under both names.
    const mirror_tk::OwnSettleRequests own;
    (void)RenameMsgEx::SettleGroupDirMoves();
  }
  RenameMsgEx::ScheduleDirMoveRecovery(true);
  // Far steps the last master never forwarded are undone now.
  link_far::Schedule(true);
  // So are its mkdirs whose inode came here without the name.
  (void)MkDirMsgEx::SettleUnnamedMirroredDirs();
  // The group's open files this server's start left to the last master: those no handle holds
  // now end as a last close ends them.
  if (meta_store_) {
    disposal::HeldFiles held;
    if (sessions_) disposal::AddHeld(*sessions_, held);
    if (mirrored_sessions_) disposal::AddHeld(*mirrored_sessions_, held);
    (void)disposal::SettleKept(*meta_store_, held, true);
  }
  // The other directory moves and the far steps above go on on their timers: they ask other
  // servers, and holding every answer for those would stall the group.
  MirrorCommTk::SwitchSettlesPaid();
}

void App::OweSwitchSettles() { MirrorCommTk::OweSwitchSettles(); }

bool App::SwitchSettlesOwed() { return MirrorCommTk::SwitchSettlesOwed(); }

uint32_t App::local_consistency_state() {
  return core_sync_ ? core_sync_->consistency_state_.load() : 0;
}

// The mgr refused to record the peer as behind: this node counts itself dirty and has the next
// sync pass fetch nodes, mappings and states again.
void App::MarkLocalNeedsResync() {
  if (!core_sync_) return;
  core_sync_->consistency_state_.exchange(1);
  core_sync_->force_states_.exchange(true);
}

bool App::mirror_resync_running() { return core_sync_ && core_sync_->resync_running_.load() != 0; }

bool App::CacheSetFlushStateSwitch(bool on, const std::string& who) {
  return meta_kv_ ? meta_kv_->CacheSetFlushStateSwitch(on, who) : false;
}

void App::CacheTriggerFlush() {
  if (meta_kv_) meta_kv_->CacheTriggerFlush();
}

unsigned App::timeout_loop_sleep_secs() {
  return config_ ? config_->timeout_loop_sleep.Val() : setting_defaults::kTimeoutLoopSleepSecs;
}

unsigned App::interval_update_osd_states_secs() {
  return config_ ? config_->interval_update_osd_states.Val() : 0;
}

unsigned App::osd_down_timeout_secs() {
  return config_ ? config_->osd_down_timeout_sec.Val() : setting_defaults::kOsdDownTimeoutSecs;
}

bool App::enable_down_when_stop() {
  return config_ && config_->enable_down_when_stop.Val();
}

void App::EnqueueConfigTask(uint32_t delay_ms, std::function<void()> task) {
  TimerQueue* queue = config_queue_;
  if (queue == nullptr || queue->IsTerminating()) return;
  queue->Enqueue(delay_ms, [queue, task = std::move(task)] {
    if (!queue->IsTerminating()) task();
  });
}

uint64_t App::purge_lock_timeout_ms() { return config_ ? config_->lock_timeout_ms.Val() : setting_defaults::kLockTimeoutMs; }

int App::SyncClientsToPeer(uint32_t peer_id, const std::vector<std::shared_ptr<Node>>& clients,
                           const std::list<uint32_t>& kept_ids) {
  // A master started before its secondary finds it unregistered for a while: the secondary fetches
  // the client list itself when it starts, and the next refresh pushes the whole list again, so
  // there is nothing to send and nothing amiss during the start-up grace.
  if (MirrorCommTk::InStartGrace() && mds_nodes_ && !mds_nodes_->IsNodeActive(peer_id)) {
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "No client push to peer={}: not registered yet during start-up", peer_id);
    return 0;
  }
  SyncClientsStarter starter(peer_id, clients, kept_ids);
  return starter.ClientsSync();
}

void App::EnqueueTimerTask(TimerKind kind, uint32_t delay_ms, std::function<void()> task) {
  TimerQueue* queue = kind == TimerKind::kGeneral     ? timer_queue_.get()
                      : kind == TimerKind::kConnCheck ? conn_check_queue_.get()
                                                      : s3_client_timer_queue_.get();
  if (queue == nullptr || queue->IsTerminating()) return;
  queue->Enqueue(delay_ms, [queue, task = std::move(task)] {
    if (!queue->IsTerminating()) task();
  });
}

void App::SyncS3Info(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>& buckets,
                     const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>& tierings,
                     const std::vector<S3LinkCfg>& links) {
  if (s3_store_) s3_store_->SyncS3InfoFromList(bucket_ids, buckets, tiering_ids, tierings, links);
}

OrvuErr App::FetchBlockLinkIDs(Node& mgr, uint32_t* result, std::vector<uint32_t>* ids0,
                               std::vector<uint32_t>* ids1) {
  return NodesTk::FetchBlockLinkIDs(mgr, result, ids0, ids1);
}

void App::SyncRecycleInfo(const std::map<uint32_t, recycle::Recycle>& bins) {
  if (recycle_store_) recycle_store_->SyncRecycleInfo(bins);
}

bool App::SetMirrorNeedsResync(bool full, const std::string& reason) {
  // While a freshly started pair comes up, the secondary may not listen yet: nothing reached it
  // that it lacks, so an unanswered ping is no divergence during the start-up grace.
  if (!full && reason == kv::kReasonPingFailed && MirrorCommTk::InStartGrace()) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Mirror peer not answering yet during start-up, not marked");
    return true;
  }
  // As a failed forward: later changes go to the op log for the incremental resync.
  if (!full && CacheSetFlushStateSwitch(true, "SetMirrorNeedsResync")) CacheTriggerFlush();
  return MirrorCommTk::SetMirrorNeedsResync(full, reason);
}

bool App::MarkDbError() {
  if (!core_sync_) return false;
  core_sync_->consistency_state_.exchange(1);
  core_sync_->force_states_.exchange(true);
  core_sync_->force_storage_refresh_.exchange(true);
  return true;
}

bool App::ConfirmStillMaster() {
  CoreSync* sync = core_sync_.get();
  if (sync == nullptr) return true;
  const uint64_t period = CoreSync::StatePeriodMs(this);
  // A recent view, or a silent mgr within the last state period (while the mgr does not answer,
  // one request per state period waits for it, not every far step): go on with the view.
  auto settled = [&](uint64_t now) {
    const uint64_t fetched = sync->states_fetched_ms_.load(std::memory_order_relaxed);
    if (fetched != 0 && now - fetched <= 2 * period) return true;
    const uint64_t failed = confirm_failed_ms_.load(std::memory_order_relaxed);
    return failed != 0 && now - failed <= period;
  };
  const uint64_t arrived = sync->clock().NowMs();
  if (settled(arrived)) return true;
  // One question at a time, its retry included within a state period (the state pass waits
  // minutes): far steps that come while it is out wait for its outcome instead of each asking
  // and waiting out a silent mgr.
  std::lock_guard<std::mutex> lock(confirm_mutex_);
  if (confirm_answered_ms_ >= arrived) return confirm_answer_;
  if (settled(sync->clock().NowMs())) return true;
  // One failed exchange of any thread unmarks the master mgr until a heartbeat finds it again, so
  // a missing mark must not skip the question: the known mgr nodes are asked instead, in order.
  std::vector<std::shared_ptr<Node>> mgrs;
  if (std::shared_ptr<Node> master = RefMasterMgr()) {
    mgrs.push_back(std::move(master));
  } else if (mgr_nodes_) {
    mgrs = mgr_nodes_->RefAllNodes();
  }
  if (mgrs.empty()) return true;
  const auto budget = static_cast<uint32_t>(std::max<uint64_t>(period, kConfirmMinWaitMs));
  std::list<uint16_t> group_ids, masters, secondaries, ids;
  std::list<uint8_t> reach, consistency;
  bool fetched_groups = false;
  for (const std::shared_ptr<Node>& mgr : mgrs) {
    group_ids.clear();
    masters.clear();
    secondaries.clear();
    ids.clear();
    reach.clear();
    consistency.clear();
    fetched_groups = mgr && NodesTk::FetchSvrStatesAndGroupInfos(*mgr, NodeType::kMds, &group_ids, &masters,
                                                                 &secondaries, &ids, &reach, &consistency, true,
                                                                 nullptr, budget);
    if (fetched_groups) break;
  }
  if (!fetched_groups) {
    confirm_failed_ms_.store(sync->clock().NowMs(), std::memory_order_relaxed);
    return true;
  }
  bool answer = true;
  const uint32_t local = local_node_id();
  auto master = masters.begin();
  auto secondary = secondaries.begin();
  for (; master != masters.end() && secondary != secondaries.end(); ++master, ++secondary) {
    if (*master == local) break;
    if (*secondary != local) continue;
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Stale view of the groups: the mgr lists this node as secondary of {}",
             *master);
    sync->force_states_.exchange(true);
    answer = false;
    break;
  }
  confirm_answered_ms_ = sync->clock().NowMs();
  confirm_answer_ = answer;
  return answer;
}

bool App::ReportLocalDiskFailure(uint32_t consistency, bool clear_disk_state) {
  if (!core_sync_) return false;
  core_sync_->MarkStorageFailure(consistency, clear_disk_state);
  return true;
}

bool App::GetTieringBuckets(uint32_t tieringId, S3BucketInfo& out) {
  return s3_store_ && s3_store_->GetBucketInfo(tieringId, out);
}
