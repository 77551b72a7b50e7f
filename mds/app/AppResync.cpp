// The application's side of the master's resync job: the holder, its state for the database
// and the mirror framework, the settings and services the job reads.
#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/config/Config.h"
#include "common/config/SettingDefaults.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "mds/app/App.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/resync/DelayWork.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/sync/CoreSync.h"

// Gives the resync job its settings and services and passes requests about the job on to
// mirror_resyncer_. Most of the members used here may be absent, and the methods then answer with
// a fallback: -1, false, NotSupported, 0 or the setting's default. Work is done here in three
// places: CheckPeerReachable refreshes the peer's NIC states before judging it, DelayAllWorkers
// slows the request workers, and ListMoveRecordCopies collects the group's move records for the
// peer. The calls about marks go to MirrorCommTk with a count taken at the job's start.
int App::current_resync_job_state() { return mirror_resyncer_ ? mirror_resyncer_->job_state() : -1; }

// A job counts as active from its creation, before it runs, until it leaves the running state. The
// state is read once, so both comparisons judge the same value even if the job moves on meanwhile.
bool App::IsResyncJobActive() {
  const int s = current_resync_job_state();
  return s == MirrorResyncJob::kNew || s == MirrorResyncJob::kRunning;
}

void App::AbortResyncJob() {
  if (mirror_resyncer_) mirror_resyncer_->Abort();
}

bool App::full_resync_pending() { return mirror_resyncer_ && mirror_resyncer_->full_resync_required(); }

void App::set_full_resync_pending() {
  if (mirror_resyncer_) mirror_resyncer_->SetFullResyncRequired();
}

OrvuErr App::StartResync(bool full) {
  return mirror_resyncer_ ? mirror_resyncer_->StartResync(full) : OrvuErr::NotSupported;
}

MetaKV* App::resync_meta_kv() { return meta_kv_.get(); }

// Returns 0 when there is no mirror map, so callers must not take 0 for a peer's id.
uint32_t App::mirror_buddy_id() {
  return mds_mirror_map_ ? mds_mirror_map_->peer_osd_id(static_cast<uint16_t>(local_node_id_), nullptr) : 0;
}

// An unknown node is unreachable. For a known one the detector first tests the ordinary and the
// sync pool, so that the check that follows does not rest on old NIC states; without a detector
// the check uses the states as they are.
bool App::CheckPeerReachable(uint32_t nodeId) {
  std::shared_ptr<Node> node = mds_nodes_ ? mds_nodes_->RefNode(nodeId) : nullptr;
  if (!node) return false;
  if (nic_detector_) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Check for peer nic status before sync peer_node_id={}", nodeId);
    if (NodeConnPool* pool = node->conn_pool()) nic_detector_->SyncDetectPool(pool);
    if (NodeConnPool* pool = node->sync_pool()) nic_detector_->SyncDetectPool(pool);
  }
  try {
    return NicDetectorV2::CheckIfPeerIsReachable(node, true);
  } catch (const std::exception& e) {
    // An exception from the check is an answer here, not a failure of the caller: it is logged and
    // becomes false.
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Peer is not reachable peer={} err={}", nodeId, e.what());
    return false;
  }
}

// At least 1 even if the setting is 0 or there is no configuration, so a caller may divide by it
// or size a pool with it.
unsigned App::nr_workers() {
  const unsigned n = config_ ? config_->nr_workers.Val() : 0;
  return n > 0 ? n : 1;
}

bool App::enable_throttle_logsync() {
  return config_ ? config_->enable_throttle_logsync.Val() : setting_defaults::kEnableThrottleLogsync;
}

uint64_t App::resync_oplog_check_interval_nr() {
  return config_ ? config_->resync_oplog_check_interval_nr.Val() : setting_defaults::kResyncOplogCheckIntervalNr;
}

uint64_t App::resync_oplog_distance_diff() {
  return config_ ? config_->resync_oplog_distance_diff.Val() : setting_defaults::kResyncOplogDistanceDiff;
}

unsigned App::resync_oplog_delay_io_ms() {
  return config_ ? config_->resync_oplog_delay_io_ms.Val() : setting_defaults::kResyncOplogDelayIoMs;
}

// Each worker gets a DelayWork of its own, because ownership passes to the worker. The shared lock
// keeps DynamicAddOrStopThreads, which takes the lock exclusively, from changing the list during
// the walk.
void App::DelayAllWorkers(unsigned delayMs) {
  std::shared_lock<std::shared_mutex> lock(worker_lock_);
  // A worker whose queue is gone deletes the work itself.
  for (Worker* w : request_workers_) w->AddPersonalWork(new DelayWork(delayMs));
}

void App::set_mirror_resync_running(bool on) {
  if (core_sync_) core_sync_->resync_running_.exchange(on ? 1 : 0);
}

uint32_t App::mirror_rpc_timeout_ms() {
  if (!config_) return 120000;  // the minimum wait of a request, as the setting's default
  // Kept within 1 and 2147483647: a setting of 0 becomes 1 ms, and 3000000000 becomes 2147483647,
  // which still fits a signed 32-bit timeout.
  return static_cast<uint32_t>(std::clamp<uint64_t>(config_->mirror_rpc_timeout_ms.Val(), 1, INT32_MAX));
}

// True with an empty list means the group has no records; false means they could not be
// determined. The caller must keep the two apart, since an empty list taken as the truth would
// make the secondary drop what it has.
bool App::ListMoveRecordCopies(std::vector<MoveRecordCopy>* out) {
  out->clear();
  // The group's records by their source alone: one the map could not place (not known yet) is
  // still the secondary's to keep, and leaving it out would drop it there.
  const uint16_t group = own_mirror_group_id();
  if (group == 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "No mirror group to resync move records of");
    return false;
  }
  auto mine = [group](const rename_dir::MoveIntent& intent) {
    // Both tests are needed: the owner number is compared with a group id, which makes sense only
    // for a record whose source is mirrored.
    return (intent.flags & rename_dir::MoveIntent::kFromMirrored) != 0 && intent.from_owner == group;
  };
  std::vector<rename_dir::MoveIntentStore::Kept> kept;
  const OrvuErr listed = rename_dir::MoveIntentStore(meta_dir_).Collect(mine, &kept);
  if (listed != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to read the move records err={}", OrvuErrToStr(listed));
    return false;
  }
  out->reserve(kept.size());
  for (const auto& k : kept) {
    const std::vector<char> bytes = k.intent.Encode();
    // The encoded bytes go into the string by their range, so zero bytes inside them are kept.
    out->push_back(MoveRecordCopy{k.id, k.done, std::string(bytes.begin(), bytes.end())});
  }
  return true;
}

uint64_t App::mirror_marks_made() { return MirrorCommTk::MarksMade(); }

bool App::SetMirrorNeedsResyncAtEnd(bool needs, uint64_t marks_at_start) {
  return MirrorCommTk::EndResyncJob(needs, marks_at_start);
}

bool App::ReportMirrorMarksAfterEnd(uint64_t marks_at_start) {
  return MirrorCommTk::ReportMarksAfterEnd(marks_at_start);
}
