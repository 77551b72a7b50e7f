#include "mds/resync/MirrorResyncJob.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cluster/OsdState.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/WorkerBarrier.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/Cache.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/LogSeq.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/OpLogDecode.h"
#include "mds/kv/OpLogRecords.h"
#include "mds/resync/GroupIntentRecords.h"
#include "mds/resync/DisposalSyncer.h"
#include "mds/resync/KVColumnFamilyResyncer.h"
#include "mds/resync/LogSyncers.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/MoveRecordGate.h"
#include "mds/resync/MoveRecordsResyncer.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/SessionStoreResyncer.h"
#include "mds/resync/TieringSyncer.h"
#include "mds/resync/TreeSyncers.h"
#include "mds/resync/TreeWalker.h"

const std::array<int, MirrorResyncJob::kCfResyncers> MirrorResyncJob::kStreamedCfs = {
    kv::kCfProjectQuota, kv::kCfS3Space,  kv::kCfS3Quota,  kv::kCfPendingDisposal, kv::kCfErrDisposal,
    kv::kCfS3Mirror,     kv::kCfRecycle, kv::kCfRedoLog, kv::kCfLinkExport};

const std::array<int, 9> MirrorResyncJob::kCompactedCfs = {
    kv::kCfProjectQuota, kv::kCfS3Space, kv::kCfS3Quota, kv::kCfPendingDisposal, kv::kCfErrDisposal,
    kv::kCfS3Mirror,     kv::kCfRecycle, kv::kCfOpLog,   kv::kCfLinkExport};

namespace {

constexpr uint64_t kSlowGetBatchMs = 1000;
// While the first pass waits for the log syncers' queues: one slice.
constexpr unsigned kTailWaitSliceMs = 20;
// The first pass's throttle first looks at the distance after two delays
// (resync_oplog_delay_io_ms): at its lowest level the workers sleep at most half the time and no
// request waits longer than one delay.
constexpr unsigned kPaceDelays = 2;
// A log that still grew since the last look outruns the replay even so: each such look doubles
// the delays the workers get (and the time to the next look), up to this many, and each look
// that finds it shorter halves them. Without it the log's tail grows for the whole first pass
// and is replayed with every worker parked: a stop of the whole service, tens of seconds long
// under a load one syncer cannot keep up with. At the top the workers sleep 8 of every 9
// delays and a request waits at most 8 delays.
constexpr unsigned kMaxPaceLevel = 8;
// A load the throttle cannot bring down ends the first pass after this long: the tail is then
// replayed with the workers parked, as a bound on the job's length.
constexpr int64_t kFirstPassMaxMs = 120000;

bool ParseSeq(const std::string& key, uint64_t* out) {
  if (key.empty() || key.size() > 20) return false;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Pieces of s split at sep, each trimmed of blanks, empty ones dropped.
std::vector<std::string> Pieces(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(at, end - at);
    const size_t b = piece.find_first_not_of(" \t\r\n");
    const size_t e = piece.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
    at = end + 1;
  }
  return out;
}

const char* ConsistencyName(uint32_t c) {
  return OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(c));
}

}  // namespace

void MirrorResyncJob::AppendGate::Lock() {
  if (held_ || kv_ == nullptr) return;
  kv_->oplog_gate().lock();
  held_ = true;
}

void MirrorResyncJob::AppendGate::Unlock() {
  if (!held_) return;
  held_ = false;
  kv_->oplog_gate().unlock();
}

MirrorResyncJob::MirrorResyncJob(bool full, uint32_t queueSliceMs)
    : Thread("resync"),
      app_(ResyncApp::OfCurrentThread()),
      kv_(app_ != nullptr ? app_->resync_meta_kv() : nullptr),
      queue_(kQueueCapacity, queueSliceMs, queueSliceMs),
      full_(full) {
  walker_ = std::make_unique<TreeWalker>(&queue_);
  buddy_node_id_ = app_ != nullptr ? app_->mirror_buddy_id() : 0;
  tree_syncers_ = std::make_unique<TreeSyncers>(&queue_, buddy_node_id_, this);
  tiering_ = std::make_unique<TieringSyncer>(kv_, this, buddy_node_id_);
  disposal_ = std::make_unique<DisposalSyncer>(buddy_node_id_, kv_, this);
  log_syncers_ = std::make_unique<LogSyncers>(kv_, buddy_node_id_, this);
  // The gap count runs on across jobs; each job reports its own.
  if (kv_ != nullptr) gaps_base_ = kv_->log_seq().log_gaps();
  for (size_t i = 0; i < kCfResyncers; ++i) {
    const int cf = kStreamedCfs[i];
    cf_resyncers_[i] = std::make_unique<KVColumnFamilyResyncer>(buddy_node_id_, static_cast<uint32_t>(cf),
                                                                kv::kMetaCfNames[static_cast<size_t>(cf)]);
  }
  sessions_ = std::make_unique<SessionStoreResyncer>(buddy_node_id_);
  move_records_ = std::make_unique<MoveRecordsResyncer>(buddy_node_id_);
  prev_parents_ = std::make_unique<KVColumnFamilyResyncer>(buddy_node_id_, static_cast<uint32_t>(kv::kCfDefault),
                                                          "dir_prev_parent", kv::kPrevParentMirroredPrefix,
                                                          kv::kPrevParentMirroredEnd);
  const auto ranges = resync::GroupIntentRanges();
  group_intents_ = std::make_unique<KVColumnFamilyResyncer>(
      buddy_node_id_, static_cast<uint32_t>(kv::kCfDefault), "group_intents",
      std::vector<std::pair<std::string, std::string>>(ranges.begin(), ranges.end()),
      [](const std::string& key, const std::string& value) {
        return resync::IsGroupIntentRecord(key, value, resync::HasMirroredDentries, nullptr);
      });
}

MirrorResyncJob::~MirrorResyncJob() {
  // A job is joined before it goes; its streamers were joined by Run.
  if (barrier_ && workers_parked_.load()) ResumeWorkers();
}

void MirrorResyncJob::ParkWorkers() {
  workers_parked_.store(true);
  AbstractApp* app = this->app();
  barrier_ = app != nullptr ? app->StopAllWorkersWithBarrier() : nullptr;
  if (barrier_) barrier_->WaitParked();
}

void MirrorResyncJob::ResumeWorkers() {
  workers_parked_.store(false);
  if (barrier_) barrier_->Release();
  barrier_.reset();
}

void MirrorResyncJob::WaitForKVCacheFlushAndDecideFullResync() {
  if (kv_ == nullptr) return;
  kv::Cache& cache = kv_->cache();
  bool first = true;
  for (;;) {
    if (full_.load()) {
      ORVU_LOG(LogTopic::kKv, kLogInfo, "Cache drop all called by {}", "WaitForKVCacheFlushAndDecideFullResync");
      cache.ClearAll("CacheDropAll");
      return;
    }
    bool timedOut = false;
    {
      std::unique_lock lock(cache.notify_mutex());
      if (first) cache.ClearFlushedUnlocked();
      first = false;
      cache.SetFlushSwitch(true, "CacheFlushAndWaitForNotify");
      cache.TriggerFlushUnlocked();
      timedOut = cache.WaitForFlushedUnlocked(lock);
    }
    const uint64_t used = kv_->QueryMDSInodesUsed();
    const uint64_t logs = kv_->log_seq().ObtainEstimatedNrLogs();
    ORVU_LOG(LogTopic::kKv, kLogInfo, "fullresync={} timedout={} mds_iused={} logs_nr={}", used < logs, timedOut,
             used, logs);
    // An abort or a shutdown ends the wait: the cache may never report flushed.
    if (state() == kInterrupted || IsTerminating()) return;
    if (full_.load()) {
      if (timedOut) continue;
      return;
    }
    if (used < logs) {
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Force to do full_resync");
      full_.store(true);
      return;
    }
    if (!timedOut) return;
  }
}

OrvuErr MirrorResyncJob::NotifyMirror(bool* refused) {
  *refused = false;
  NodeStoreServers* nodes = app_ != nullptr ? app_->mds_nodes() : nullptr;
  std::shared_ptr<Node> node = nodes != nullptr ? nodes->RefNode(buddy_node_id_) : nullptr;
  if (!node) return OrvuErr::UknownNode;
  OssResyncStartedMsg req(static_cast<uint16_t>(buddy_node_id_), full_.load());
  // The workers are parked: a hung secondary holds every request as long as this waits.
  ReqRespArgs rpc(node.get(), &req, OssResyncStartedMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  rpc.budget_ms = app_->mirror_rpc_timeout_ms();
  const OrvuErr err = MsgLib::SendReqRaw(&rpc);
  if (err != OrvuErr::OK) return err;
  auto* reply = dynamic_cast<SimpleIntMsg*>(rpc.resp_msg);
  if (reply == nullptr) return OrvuErr::RpcSendFailed;
  const auto result = static_cast<OrvuErr>(static_cast<int32_t>(reply->value()));
  *refused = result != OrvuErr::OK;
  return result;
}

bool MirrorResyncJob::StartTreeWalker() {
  if (!full_.load()) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Not fullresync and skip");
    return true;
  }
  walker_->ClearTerminate();
  try {
    walker_->Start();
  } catch (const std::system_error& e) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start tree walker err={}", e.what());
    return false;
  }
  walker_started_ = true;
  return true;
}

bool MirrorResyncJob::StartTreeSyncers() {
  if (!full_.load()) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Not fullresync and skip");
    return true;
  }
  tree_started_ = tree_syncers_->Start();
  return tree_started_;
}

bool MirrorResyncJob::StartTieringSyncer() {
  tiering_->ClearTerminate();
  try {
    tiering_->Start();
  } catch (const std::system_error& e) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start tiering syncer err={}", e.what());
    return false;
  }
  tiering_started_ = true;
  return true;
}

bool MirrorResyncJob::StartDisposalSyncer() {
  disposal_->ClearTerminate();
  try {
    disposal_->Start();
  } catch (const std::system_error& e) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start disposal syncer err={}", e.what());
    return false;
  }
  disposal_started_ = true;
  return true;
}

void MirrorResyncJob::JoinTreeWalkerAndResizeTreeSyncers() {
  if (!walker_started_) return;
  while (!walker_->TimedJoin(join_step_ms_)) {
    if (tree_started_) tree_syncers_->Resize(tree_syncers_->GetNewSize());
  }
  walker_started_ = false;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished tree walker");
}

void MirrorResyncJob::JoinTreeSyncers(bool onlyWhenIdle) {
  if (!tree_started_) return;
  tree_syncers_->SetOnlyTerminateIfIdle(onlyWhenIdle);
  // An abort stops the syncers at once; draining the queue after one would stream the whole tree.
  // Abort sets the state before it clears the flag, so one that came before the line above is
  // seen here.
  if (onlyWhenIdle && state() != kRunning) tree_syncers_->SetOnlyTerminateIfIdle(false);
  tree_syncers_->set_join_step_ms(join_step_ms_);
  tree_syncers_->Join();
  tree_started_ = false;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished tree syncers");
}

// The first group's threads that did start, stopped at once and joined.
void MirrorResyncJob::StopFirstGroup(bool walker, bool tree, bool tiering) {
  if (walker && walker_started_) {
    walker_->TerminateSelf();
    walker_->Join();
    walker_started_ = false;
  }
  if (tree) JoinTreeSyncers(false);
  if (tiering && tiering_started_) {
    tiering_->TerminateSelf();
    tiering_->Join();
    tiering_started_ = false;
  }
}

void MirrorResyncJob::Run() {
  Thread::RegSignalHandler();
  start_time_.store(static_cast<int64_t>(::time(nullptr)));
  if (app_ != nullptr) marks_at_start_ = app_->mirror_marks_made();
  queue_.Clear();
  AppendGate gate(kv_);

  NodeStoreServers* nodes = app_ != nullptr ? app_->mds_nodes() : nullptr;
  std::shared_ptr<Node> buddy = nodes != nullptr && buddy_node_id_ != 0 ? nodes->RefNode(buddy_node_id_) : nullptr;
  if (!buddy || kv_ == nullptr) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to ref node={}", buddy_node_id_);
    SetState(kRefused);
    end_time_.store(static_cast<int64_t>(::time(nullptr)));
    return;
  }
  if (!app_->CheckPeerReachable(buddy_node_id_)) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Won't resync as failed to connect to peer_mds_id={}", buddy_node_id_);
    SetState(kRefused);
    end_time_.store(static_cast<int64_t>(::time(nullptr)));
    return;
  }

  WaitForKVCacheFlushAndDecideFullResync();

  if (OsdStateStore* states = app_->mds_states(); states != nullptr && !full_.load()) {
    CombinedOsdState cs(OsdReachState::kDown, OsdConsistencyState::kClean);
    if (!states->GetState(static_cast<uint16_t>(buddy_node_id_), cs)) {
      cs = CombinedOsdState(OsdReachState::kDown, OsdConsistencyState::kClean);
    }
    if (cs.consistency_state == OsdConsistencyState::kDirty2) {
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Force to do full resync");
      full_.store(true);
    }
  }

  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Resync enter {}", full_.load() ? "full resync" : "incremental resync");
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Pause all workers and set state to running");
  ParkWorkers();
  gate.Lock();
  WaitForKVCacheFlushAndDecideFullResync();

  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Notify mirror that resync started and wait for confirmation");
  bool refused = false;
  const OrvuErr notified = NotifyMirror(&refused);
  if (notified != OrvuErr::OK || state() == kInterrupted) {
    if (notified != OrvuErr::OK && !refused) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to notify mirror about resync attempt");
      SetState(kRefused);
    } else if (refused) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Mirror refuse to start resync err={}", OrvuErrToStr(notified));
      SetState(kRefused);
    } else {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Resync was interrupted");
    }
    gate.Unlock();
    ResumeWorkers();
    End();
    return;
  }

  // An abort between the acceptance and here wins: the exchange keeps its 3.
  uint32_t expected = kNew;
  state_.compare_exchange_strong(expected, kRunning);
  app_->set_mirror_resync_running(true);
  app_->IncreaseSysEpoch();

  bool ok = true;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Start tree walker...");
  if (!StartTreeWalker()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start tree walker");
    ok = false;
  }
  if (ok) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Start tree syncers...");
    if (!StartTreeSyncers()) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start tree syncers");
      ok = false;
    }
  }
  if (ok) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Start tiering syncer...");
    if (!StartTieringSyncer()) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start tiering syncer");
      ok = false;
    }
  }
  if (ok) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Start disposal syncer...");
    if (!StartDisposalSyncer()) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start disposal syncer");
      ok = false;
    }
  }
  if (!ok) {
    SetState(kRefused);
    gate.Unlock();
    ResumeWorkers();
    StopFirstGroup(true, true, true);
    End();
    return;
  }

  bool deleteFailed = false;
  if (full_.load()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Delete all oplogs");
    if (kv_->DeleteAll(kv::kCfOpLog) == OrvuErr::OK) {
      // The log restarts from 1 unless ids are still in flight (their entries would be filed
      // behind newer ones): then the ids keep counting, which the replay does not mind.
      (void)kv_->log_seq().ClearLogSeq();
    } else {
      SetState(kInterrupted);
      deleteFailed = true;
    }
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Resume all workers...");
  gate.Unlock();
  ResumeWorkers();
  // Test builds: a job that runs long enough for requests to meet it.
  kv::PausePoint("resync-job-running");

  if (deleteFailed) {
    walker_->TerminateSelf();
    tiering_->TerminateSelf();
    disposal_->TerminateSelf();
    tree_syncers_->SetOnlyTerminateIfIdle(false);
  }
  JoinTreeWalkerAndResizeTreeSyncers();
  JoinTreeSyncers(!deleteFailed);
  if (tiering_started_) {
    tiering_->Join();
    tiering_started_ = false;
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished tiering syncer");
  }
  if (disposal_started_) {
    disposal_->Join();
    disposal_started_ = false;
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished disposal syncer");
  }

  if (deleteFailed || state() != kRunning) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Abort as job state is not RUNNING");
    End();
    return;
  }

  for (int cf : kCompactedCfs) {
    if (kv_->CompactAll(static_cast<kv::MdsCf>(cf)) != OrvuErr::OK) {
      SetState(kInterrupted);
      End();
      return;
    }
  }

  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Start log syncers...");
  if (!log_syncers_->Start()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start log syncers");
    SetState(kInterrupted);
    End();
    return;
  }
  log_started_ = true;
  kv::LogSeq& seq = kv_->log_seq();
  if (!seq.LoadLogHead()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to load log head");
    SetState(kInterrupted);
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "stats_first_log_seq={} running={}", seq.stats_first_log_seq(),
           state() == kRunning);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Dispatch logs while workers are running...");
  log_dispatched_ = true;
  (void)DispatchLogs(seq.cur_log_seq(), 16ull * app_->nr_workers());

  bool parkedForTail = false;
  if (state() == kRunning) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Pause all workers and continue to dispatch logs...");
    ParkWorkers();
    parkedForTail = true;
    {
      std::lock_guard lock(workers_stopped_mutex_);
      workers_stopped_flag_ = true;
    }
    gate.Lock();
    if (DispatchLogs(seq.cur_log_seq(), 0) != 0) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to dispatch logs");
      SetState(kInterrupted);
    }
  }
  log_syncers_->SetOnlyTerminateIfIdle(true);
  log_syncers_->Join();
  log_started_ = false;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished log syncers");
  seq.set_stats_last_log_seq();
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "stats_last_log_seq={}", seq.stats_last_log_seq());

  std::unique_lock<std::shared_mutex> records_hold(resync::MoveRecordGate(), std::defer_lock);
  if (parkedForTail && state() == kRunning) {
    if (seq.ClearLogSeq()) {
      for (auto& r : cf_resyncers_) r->DoSync();
      // The secondary's database was rebuilt at the start: without them a previous parent's
      // holder putting a failed move's directory back would be refused there after a switch.
      prev_parents_->DoSync();
      // Rebuilt without them too: a secondary that takes over would leave its master's open far
      // steps and intents unsettled (an inode at another server no name reaches, a count never
      // lowered).
      group_intents_->DoSync();
      sessions_->DoSync(NodeType::kClient);
      sessions_->DoSync(NodeType::kMds);
      // Copies of record changes are not sent while a job runs, and a change that marks the pair
      // meanwhile is overwritten by the end's verdict: the records hold still from their listing
      // until the end is reported, in full and incremental jobs alike.
      records_hold.lock();
      move_records_->DoSync();
    } else {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to clear log seq");
      SetState(kInterrupted);
    }
  }
  End();
  if (records_hold.owns_lock()) records_hold.unlock();
  // The tail's park ends after the report, the append lock after the workers run again.
  {
    std::lock_guard lock(workers_stopped_mutex_);
    if (workers_stopped_flag_) {
      workers_stopped_flag_ = false;
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Resume all workers");
      ResumeWorkers();
    }
  }
  gate.Unlock();
  // The replayed entries went by range deletions, which the log's key estimate goes on counting
  // until a compaction drops them: the next decision between the log and a full resync (and the
  // "too many oplogs" check) would weigh entries that are gone. Compacted with the workers
  // serving.
  if (kv_ != nullptr && log_dispatched_) {
    const OrvuErr compacted = kv_->CompactAll(kv::kCfOpLog);
    if (compacted != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to compact the replayed log err={}", OrvuErrToStr(compacted));
    }
  }
}

bool MirrorResyncJob::HasErrors() {
  bool err = walker_->walker_errors() != 0;
  const auto tree = tree_syncers_->CollectFigures();
  err = err || tree[2] != 0 || tree[3] != 0;
  err = err || tiering_->records_failed() != 0 || disposal_->errors() != 0;
  const auto log = log_syncers_->CollectFigures();
  err = err || log[1] != 0;
  for (auto& r : cf_resyncers_) err = err || r->failed();
  err = err || prev_parents_->failed();
  err = err || group_intents_->failed();
  err = err || sessions_->client_failed() || sessions_->meta_failed();
  err = err || move_records_->failed();
  return err;
}

void MirrorResyncJob::End() {
  const bool hasErr = HasErrors();
  const uint32_t s = state();
  if (s == kRunning || s == kInterrupted) {
    if (hasErr) {
      SetState(kDoneWithErrors);
    } else if (s == kRunning) {
      SetState(kDone);
      if (app_ != nullptr) {
        if (MirrorResyncer* holder = app_->mirror_resyncer()) holder->ClearFullResyncRequired();
        app_->RemoveRebuildMarkFile();
      }
    }
  }
  // A refused start leaves the needs-resync state alone and reports nothing. A clean end after
  // a mark made while the job ran (a change that missed both the forward and the job) reports
  // the secondary as still behind, so the next check runs another job.
  bool still_behind = state() != kDone;
  if (state() != kRefused && app_ != nullptr) {
    still_behind = app_->SetMirrorNeedsResyncAtEnd(state() != kDone, marks_at_start_);
    uint32_t c = newMirrorState();
    if (still_behind && c == static_cast<uint32_t>(OsdConsistencyState::kClean)) {
      c = static_cast<uint32_t>(OsdConsistencyState::kDirty);
    }
    informMirror(c);
    informMgmtd(c);
    // A mark made after the verdict above may have reached the mgr before this clean report.
    if (c == static_cast<uint32_t>(OsdConsistencyState::kClean) &&
        app_->ReportMirrorMarksAfterEnd(marks_at_start_)) {
      still_behind = true;
    }
  }
  if (app_ != nullptr) app_->set_mirror_resync_running(false);
  end_time_.store(static_cast<int64_t>(::time(nullptr)));

  bool fail[kCfResyncers] = {};
  for (size_t i = 0; i < kCfResyncers; ++i) fail[i] = cf_resyncers_[i]->failed();
  const auto tree = tree_syncers_->CollectFigures();
  const auto log = log_syncers_->CollectFigures();
  ORVU_LOG(LogTopic::kMirroring, kLogInfo,
           "Resync finished. has_err={}, tree_walker={}, tree_syncers_dir={}, tree_syncers_file={}, "
           "tiering_syncer={}, log_syncers={}, projquota_syncer={}, s3_space_syncer={}, s3_quota_syncer={}, "
           "disposal_syncer={}, pending_disposal_syncer={}, err_disposal_syncer={}, s3_mirror_syncer={}, "
           "recycle_syncer={}, redo_log_syncer={}, export_link_syncer={},session_client_resyncer={}, "
           "session_meta_resyncer={}, elapsed_s={}",
           hasErr, walker_->walker_dirs(), tree[0], tree[1], tiering_->records_synced(), log[0], fail[0], fail[1],
           fail[2], disposal_->errors() != 0, fail[3], fail[4], fail[5], fail[6], fail[7], fail[8],
           sessions_->client_failed(), sessions_->meta_failed(), end_time_.load() - start_time_.load());
  if (kv_ != nullptr) kv_->CacheSetFlushStateSwitch(still_behind, "Run");
}

uint32_t MirrorResyncJob::newMirrorState() {
  switch (state()) {
    case kDone:
      return static_cast<uint32_t>(OsdConsistencyState::kClean);
    case kInterrupted:
    case kRefused:
    case kDoneWithErrors:
      return static_cast<uint32_t>(OsdConsistencyState::kWarning);
    default:
      ORVU_LOG(LogTopic::kMirroring, kLogFatal, "Undefined resync. state={}", state());
      return static_cast<uint32_t>(OsdConsistencyState::kWarning);
  }
}

void MirrorResyncJob::informMirror(uint32_t c) {
  NodeStoreServers* nodes = app_->mds_nodes();
  std::shared_ptr<Node> node = nodes != nullptr ? nodes->RefNode(buddy_node_id_) : nullptr;
  if (!node) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to inform peer={} about finished resync state={}", buddy_node_id_,
             ConsistencyName(c));
    return;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Try to inform peer={} about finished resync state={}", buddy_node_id_,
           ConsistencyName(c));
  SetOsdConsistencyStatesMsg req(NodeType::kMds, {static_cast<uint16_t>(buddy_node_id_)},
                                 {static_cast<uint8_t>(c)});
  MsgLib::RpcCtx rpc = MsgLib::SendReq(*node, &req, SetOsdConsistencyStatesMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  if (rpc.err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to noitfy finished resync peer={} err=RpcSendFailed",
             buddy_node_id_);
    return;
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(rpc.resp_msg);
  const int32_t r = reply != nullptr ? static_cast<int32_t>(reply->value()) : -1;
  if (r != 0) ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to inform peer={} finished resync err={}", buddy_node_id_, r);
}

void MirrorResyncJob::informMgmtd(uint32_t c) {
  std::shared_ptr<Node> mgr = app_->resync_master_mgr();
  if (!mgr) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to reference master mgr");
    return;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Try to inform mgr about finished resync. peer={}, state={}", buddy_node_id_,
           ConsistencyName(c));
  SetOsdConsistencyStatesMsg req(NodeType::kMds, {static_cast<uint16_t>(buddy_node_id_)},
                                 {static_cast<uint8_t>(c)});
  MsgLib::RpcCtx rpc = MsgLib::SendReq(*mgr, &req, SetOsdConsistencyStatesMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  if (rpc.err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to inform mgr about finished resync. Communication error");
    return;
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(rpc.resp_msg);
  const int32_t r = reply != nullptr ? static_cast<int32_t>(reply->value()) : -1;
  if (r != 0) ORVU_LOG(LogTopic::kMirroring, kLogErr, "Error informing mgr about finished resync. err={}", r);
}

void MirrorResyncJob::Abort() {
  state_.exchange(kInterrupted);
  walker_->TerminateSelf();
  tree_syncers_->SetOnlyTerminateIfIdle(false);
  tiering_->TerminateSelf();
  disposal_->TerminateSelf();
  log_syncers_->SetOnlyTerminateIfIdle(false);
  for (unsigned i = 0;; ++i) {
    LogSyncer* s = log_syncers_->slave(i);
    if (s == nullptr) break;
    s->ClearQueue();
  }
}

MdsResyncJobStats MirrorResyncJob::job_stats() {
  MdsResyncJobStats r;
  r.state = state();
  r.start_time = start_time_.load();
  r.end_time = end_time_.load();
  r.full_resync = full_.load() ? 1 : 0;
  r.walker_dirs = walker_->walker_dirs();
  r.walker_errors = walker_->walker_errors();
  const auto tree = tree_syncers_->CollectFigures();
  r.dirs_synced = tree[0];
  r.entries_synced = tree[1];
  r.dir_errors = tree[2];
  r.entry_errors = tree[3];
  r.tiering_synced = tiering_->records_synced();
  r.tiering_errors = tiering_->records_failed();
  r.disposal_synced = disposal_->synced();
  r.disposal_errors = disposal_->errors();
  uint64_t* cf[7][3] = {
      {&r.projquota_read, &r.projquota_synced, &r.projquota_failed},
      {&r.s3_space_read, &r.s3_space_synced, &r.s3_space_failed},
      {&r.s3_quota_read, &r.s3_quota_synced, &r.s3_quota_failed},
      {&r.pending_disposal_read, &r.pending_disposal_synced, &r.pending_disposal_failed},
      {&r.err_disposal_read, &r.err_disposal_synced, &r.err_disposal_failed},
      {&r.s3_mirror_read, &r.s3_mirror_synced, &r.s3_mirror_failed},
      {&r.recycle_read, &r.recycle_synced, &r.recycle_failed},
  };
  for (size_t i = 0; i < 7; ++i) {
    *cf[i][0] = cf_resyncers_[i]->read_count();
    *cf[i][1] = cf_resyncers_[i]->synced_count();
    *cf[i][2] = cf_resyncers_[i]->failed() ? 1 : 0;
  }
  r.session_client_total = sessions_->client_total();
  r.session_client_synced = sessions_->client_synced();
  r.session_client_failed = sessions_->client_failed() ? 1 : 0;
  r.session_meta_total = sessions_->meta_total();
  r.session_meta_synced = sessions_->meta_synced();
  r.session_meta_failed = sessions_->meta_failed() ? 1 : 0;
  const LogSyncers::Stats log = log_syncers_->CollectStats();
  r.log_synced = log.synced;
  r.log_errors = log.errors;
  r.log_gaps = log.gaps >= gaps_base_ ? log.gaps - gaps_base_ : log.gaps;
  r.log_pending = log.backlog;
  return r;
}

int MirrorResyncJob::ChooseLogSyncer(const kv::LogEntry& e, unsigned syncers) {
  std::string key;
  switch (e.type) {
    case kv::LogType::kFileOp: {
      const std::vector<std::string> p = Pieces(e.file_op.path, '/');
      if (p.size() < 5) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Invalid oplog path={}", e.file_op.path);
        return -1;
      }
      key = p[4];
      break;
    }
    case kv::LogType::kTieringOp: {
      const std::vector<std::string> p = Pieces(e.tiering_op.key, ':');
      key = p.size() < 2 ? e.tiering_op.key : p[1];
      if (key.empty()) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Invalid tiering key={}", e.tiering_op.key);
        return -1;
      }
      break;
    }
    case kv::LogType::kDisposalOp:
      key = e.disposal_op.key;
      break;
    case kv::LogType::kRedoLogOp: {
      const std::vector<std::string> p = Pieces(e.redo_log_op.key, ':');
      key = p.size() < 3 ? e.redo_log_op.key : p[2];
      break;
    }
    case kv::LogType::kRecycleOp:
      key = e.recycle_op.key;
      break;
    case kv::LogType::kExportLinkOp:
      key = e.export_link_op.key;
      break;
  }
  if (syncers == 0) return -1;
  return static_cast<int>(std::hash<std::string>{}(key) % syncers);
}

int MirrorResyncJob::DispatchLogs(uint64_t& cursor, uint64_t gap) {
  if (kv_ == nullptr) return 1;
  kv::LogSeq& seq = kv_->log_seq();
  // Below the committed position no entry can still appear; the dispatch never passes it.
  uint64_t head = seq.committed_seq_id();
  uint64_t lastDist = head > cursor ? head - cursor : 0;
  std::string start = kv::OpLogKey(cursor);
  uint64_t prev = cursor > 0 ? cursor - 1 : 0;
  const long batchSize = app_ != nullptr ? app_->sync_batch_size() : 200000;
  const uint64_t batchMax = batchSize > 0 ? static_cast<uint64_t>(batchSize) : 1;
  const unsigned n = log_syncers_->size();
  if (gap > 0) StartPacing(cursor);
  for (;;) {
    if (IsTerminating() || state() != kRunning) return 1;
    head = seq.committed_seq_id();
    const uint64_t seen = head;
    const std::string end = kv::OpLogKey(head);
    LocalKV::KeyValueList items;
    bool more = false;
    const std::string from = start;
    const auto t0 = std::chrono::steady_clock::now();
    const OrvuErr err = kv_->GetBatch(kv::kCfOpLog, batchMax, start, more, items, end);
    const auto used =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (static_cast<uint64_t>(used) > kSlowGetBatchMs) {
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "GetBatch used={}ms key={} max_count={} continue={} batch_size={}",
               used, from, batchMax, more, items.size());
    }
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to GetBatch for dispatch key={} err={}", from,
               OrvuErrToStr(err));
      return static_cast<int>(err);
    }
    uint64_t first = 0;
    if (!ParseSeq(items.empty() ? start : items.front().first, &first)) first = 0;
    uint64_t highest = first;
    bool last = false;
    size_t handled = 0;
    for (const auto& [key, value] : items) {
      if (IsTerminating() || state() != kRunning) {
        ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Dispatch log terminate curkey={}", key);
        return 1;
      }
      kv::LogEntry entry;
      uint64_t k = 0;
      if (!ParseSeq(key, &k) || !kv::DecodeLogEntry(value, &entry)) {
        ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to decode logentry type={} buflen={}",
                 value.empty() ? -1 : static_cast<int>(static_cast<uint8_t>(value[0])), value.size());
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to decode for dispatch key={} err={}", key,
                 OrvuErrToStr(OrvuErr::InvalidArgument));
        // What was handed over of this batch is deleted; the bad entry stays in front.
        if (handled > 0 && highest >= first) {
          (void)kv_->DeleteRange(kv::kCfOpLog, kv::OpLogKey(first), kv::OpLogKey(highest + 1));
        }
        return static_cast<int>(OrvuErr::InvalidArgument);
      }
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Dispatch log handle oplog key={}", key);
      cursor = k;
      if (k > highest) highest = k;
      if (k > prev + 1) seq.AddLogGaps(k - prev - 1);
      const int target = ChooseLogSyncer(entry, n);
      if (target >= 0) {
        if (LogSyncer* s = log_syncers_->slave(static_cast<unsigned>(target))) s->pushOpJournal(entry);
      }
      ++handled;
      prev = k;
      cursor = k + 1;
      if (gap > 0) Pace(cursor);
      head = seq.committed_seq_id();
      if (cursor + gap > head) {
        // The first pass says so once, when the syncers' queues are short too (below).
        ORVU_LOG(LogTopic::kMirroring, gap == 0 ? kLogInfo : kLogDbg, "Dispatch done cur_log_seq_no={} gap={} seqid={}",
                 cursor, gap, head);
        last = true;
        break;
      }
      const uint64_t interval = app_ != nullptr ? app_->resync_oplog_check_interval_nr() : 50000;
      if (interval != 0 && cursor % interval == 0) {
        const uint64_t dist = head > cursor ? head - cursor : 0;
        const bool throttle = app_ != nullptr ? app_->enable_throttle_logsync() : true;
        const uint64_t diff = app_ != nullptr ? app_->resync_oplog_distance_diff() : 10000;
        if (throttle && dist + diff >= lastDist) {
          ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Slowdown ios dist={} newdist={} logseq={}", lastDist, dist, cursor);
          DelayAllWorkersOn();
        }
        lastDist = dist;
      }
    }
    if (handled > 0 && highest >= first) {
      // Up to and including the highest entry: nothing handed over stays for the next job.
      const OrvuErr del = kv_->DeleteRange(kv::kCfOpLog, kv::OpLogKey(first), kv::OpLogKey(highest + 1));
      if (del != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to delete rang for dispatch start_key={} end_key={} err={}",
                 kv::OpLogKey(first), kv::OpLogKey(highest + 1), OrvuErrToStr(del));
        return 1;
      }
    } else {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Dipsatch delete oplog range is wrong start_seq_no={} end_seq_no={}",
               first, highest);
    }
    if (more && !last) continue;
    if (gap > 0) {
      // A batch that was not cut short read everything up to the head it saw. The workers went on
      // appending meanwhile, and the syncers may still hold a long queue: both would be replayed
      // with every worker parked, so this pass goes on until only the gap is left.
      if (!last && cursor <= seen) cursor = seen + 1;
      if (!TailWithinGap(cursor, gap)) {
        start = kv::OpLogKey(cursor);
        continue;
      }
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Dispatch done cur_log_seq_no={} gap={} seqid={} queued={}", cursor,
               gap, seq.committed_seq_id(), QueuedLogEntries());
      return 0;
    }
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Dispatch reached end");
    return 0;
  }
}

uint64_t MirrorResyncJob::QueuedLogEntries() {
  uint64_t queued = 0;
  // Queues drain only once their syncers run.
  if (!log_started_) return 0;
  for (unsigned i = 0;; ++i) {
    LogSyncer* s = log_syncers_->slave(i);
    if (s == nullptr) break;
    queued += s->queue_size();
  }
  return queued;
}

uint64_t MirrorResyncJob::DistanceToHead(uint64_t cursor) {
  const uint64_t head = kv_->log_seq().committed_seq_id();
  return (head + 1 > cursor ? head + 1 - cursor : 0) + QueuedLogEntries();
}

void MirrorResyncJob::StartPacing(uint64_t cursor) {
  pass_start_ = std::chrono::steady_clock::now();
  const unsigned delayMs = app_ != nullptr ? app_->resync_oplog_delay_io_ms() : 100;
  next_pace_ = pass_start_ + std::chrono::milliseconds(static_cast<int64_t>(kPaceDelays) * std::max(delayMs, 1u));
  paced_dist_ = DistanceToHead(cursor);
  pace_level_ = 1;
}

void MirrorResyncJob::Pace(uint64_t cursor) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_pace_) return;
  const unsigned delayMs = app_ != nullptr ? app_->resync_oplog_delay_io_ms() : 100;
  const uint64_t dist = DistanceToHead(cursor);
  const bool throttle = app_ != nullptr ? app_->enable_throttle_logsync() : true;
  const uint64_t diff = app_ != nullptr ? app_->resync_oplog_distance_diff() : 10000;
  if (throttle) {
    if (dist > paced_dist_) {
      pace_level_ = std::min(pace_level_ * 2, kMaxPaceLevel);
    } else if (dist < paced_dist_) {
      pace_level_ = std::max(pace_level_ / 2, 1u);
    }
  }
  if (throttle && dist + diff >= paced_dist_) {
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Slowdown ios dist={} newdist={} logseq={} level={}", paced_dist_, dist,
             cursor, pace_level_);
    if (app_ != nullptr) app_->DelayAllWorkers(delayMs * pace_level_);
  }
  // One delay more than the workers sleep: they serve at least one delay of every look.
  next_pace_ = now + std::chrono::milliseconds(static_cast<int64_t>(pace_level_ + 1) * std::max(delayMs, 1u));
  paced_dist_ = dist;
}

bool MirrorResyncJob::TailWithinGap(uint64_t cursor, uint64_t gap) {
  const uint64_t head = kv_->log_seq().committed_seq_id();
  const uint64_t undispatched = head + 1 > cursor ? head + 1 - cursor : 0;
  const uint64_t queued = QueuedLogEntries();
  if (undispatched + queued <= gap) return true;
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pass_start_);
  if (ran.count() > kFirstPassMaxMs) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "The log grows as fast as it is replayed: the tail of dist={} is replayed "
             "with the workers parked", undispatched + queued);
    return true;
  }
  if (undispatched >= gap) return false;
  // Only the syncers' queues are long: give them a slice to drain while the workers serve.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTailWaitSliceMs));
  Pace(cursor);
  return false;
}

void MirrorResyncJob::DelayAllWorkersOn() {
  if (app_ != nullptr) app_->DelayAllWorkers(app_->resync_oplog_delay_io_ms());
}
