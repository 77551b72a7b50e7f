#include "mds/cleanup/RedoLogMgr.h"

#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/cleanup/RedoEnv.h"
#include "mds/cleanup/RmDirRedoWork.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"

namespace cleanup {

namespace {
bool IsPlainPart(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}
}  // namespace

RedoLogMgr::RedoLogMgr(RedoEnv* env)
    : Thread("redomgr"), env_(env), meta_kv_(env != nullptr ? env->redo_meta_kv() : nullptr) {
  if (meta_kv_ == nullptr && ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) {
    Logger::logger_->Log(LogTopic::kGeneral, kLogInfo, "Assert", __LINE__, "Unexpected condition ");
  }
}

void RedoLogMgr::Run() {
  Thread::RegSignalHandler();
  Loop();
}

void RedoLogMgr::Loop() {
  BeginLoop();
  // The first cycle at once: it settles what an earlier run left.
  if (!IsTerminating()) (void)RunCycle();
  while (!IsTerminating() && !WaitForTerminate(std::chrono::milliseconds(kPassWaitMs))) {
    (void)RunCycle();
  }
}

void RedoLogMgr::BeginLoop() {
  delay_ms_ = env_->redo_switch_delay_ms();
  start_ms_ = env_->redo_steady_ms();
  start_sec_ = env_->redo_now_sec();
  leftover_before_sec_ = start_sec_;
  group_role_known_ = false;
  first_pass_pending_ = true;
  leftover_pass_done_ = false;
  leftover_wait_logged_ = false;
  leftover_settled_ = 0;
}

RedoLogMgr::Cycle RedoLogMgr::RunCycle() {
  const bool group_master = env_->redo_is_group_master();
  if (group_role_known_ && group_master && !was_group_master_) {
    // The group's master now, its secondary before: the group's records kept here so far are
    // copies of the last master's, whose rmdirs died with it (a name whose far inode is gone
    // among them, served by this master as it stands). They are settled at once as an earlier
    // run's are; an rmdir of this server's own still under way keeps its record by its
    // directory-id lock.
    leftover_before_sec_ = env_->redo_now_sec();
    leftover_pass_done_ = false;
    leftover_wait_logged_ = false;
    leftover_settled_ = 0;
  }
  group_role_known_ = true;
  was_group_master_ = group_master;
  if (!env_->redo_is_master()) return Cycle::kNotMaster;
  if (!leftover_pass_done_) {
    // An rmdir the previous run was killed in must not stay half done for minutes. A record
    // whose directory lives on a peer that is not answering yet (a cluster restarting at once)
    // is taken again at the next cycle, not left for the age rule.
    in_leftover_pass_ = true;
    leftover_unsettled_ = 0;
    RmDirRedoMgr();
    in_leftover_pass_ = false;
    leftover_pass_done_ = leftover_unsettled_ == 0;
    if (leftover_pass_done_) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Settled the rmdir records of earlier runs count={}", leftover_settled_);
    } else if (!leftover_wait_logged_) {
      leftover_wait_logged_ = true;
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Rmdir records of earlier runs wait for their peers count={}",
               leftover_unsettled_);
    }
  }
  if (first_pass_pending_) {
    // Counted from the start of the loop, not from becoming master: a node that takes over
    // late has waited long enough already.
    const uint32_t elapsed = static_cast<uint32_t>(env_->redo_steady_ms() - start_ms_);
    if (delay_ms_ >= elapsed) {
      // A record SettleSoon named does not wait for the first full pass either.
      if (HasDue()) {
        in_due_pass_ = true;
        RmDirRedoMgr();
        in_due_pass_ = false;
      }
      return Cycle::kDelayed;
    }
  }
  RmDirRedoMgr();
  first_pass_pending_ = false;
  return Cycle::kPassed;
}

void RedoLogMgr::RmDirRedoMgr() {
  if (meta_kv_ == nullptr) return;
  // Failures are reported by the database; the scan goes on with what is there.
  (void)meta_kv_->CompactRange(kv::kCfRedoLog, std::string(), std::string(1, '\xFF'));
  (void)meta_kv_->Flush(kv::kCfRedoLog);
  meta_kv_->ScanRedoLogAndRebuild(kScanPrefix,
                                  [this](const std::string& key, const std::string& value) { return Offer(key, value); });
}

bool RedoLogMgr::ShouldRedo(int64_t insertTime) {
  // A record of this run stamped in the loop's first second may be taken too: the rmdir holds
  // the directory-id lock the work takes for the record's whole life, so the two never meet.
  if (in_leftover_pass_) return insertTime <= leftover_before_sec_;
  return env_->redo_now_sec() - insertTime >= kResidueAgeSec;
}

int RedoLogMgr::Offer(const std::string& key, const std::string& value) {
  if (!env_->redo_is_master()) return kStop;
  if (IsTerminating()) return kStop;
  if (env_->redo_queue_length() >= queue_threshold_) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "WorkQueue reach threshold max={}", queue_threshold_);
    return kQueueFull;
  }
  std::string peid;
  std::string eid;
  RedoRmDirEntry entry;
  const bool keyOk = MetaKV::ParseRedoLogRmDirKey(key, &peid, &eid);
  // The ids and the name become parts of store paths, and the work deletes the key it builds
  // from the value: a value that disagrees with its key counts as damaged.
  const bool valueOk = MetaKV::ParseRedoLogRmDirValue(value, entry) && entry.peid == peid && entry.eid == eid &&
                       IsPlainPart(entry.peid) && IsPlainPart(entry.eid) && IsPlainPart(entry.dir);
  if (!keyOk || !valueOk) {
    // Left in place for an operator; answering "in flight" moves the scan past it.
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to parse redolog key={} parse_key={} value={} parse_value={}",
             EscapeAuditText(key), keyOk, EscapeAuditText(entry.ToStr()), valueOk);
    return kInflight;
  }
  if (in_due_pass_ ? !TakeDue(eid) : !ShouldRedo(entry.insert_time) && !TakeDue(eid)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Not a certain residue err=Denied key={} insert_time={}",
             EscapeAuditText(key), entry.insert_time);
    return kTooYoung;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Find a certain residue entry={}", EscapeAuditText(entry.ToStr()));
  {
    std::lock_guard<std::mutex> lock(inflight_lock_);
    if (!inflight_.insert(eid).second) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "ScanRedoLog has been in inflight eid={}", EscapeAuditText(eid));
      return kInflight;
    }
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "ScanRedoLog add inflight eid={}", EscapeAuditText(eid));
  if (in_leftover_pass_) {
    // Settled here, before the first full pass and before anything collects: few records, and
    // the start waits on none of them.
    const std::string recordKey = key;
    RmDirRedoWork work(meta_kv_, this, std::move(entry));
    work.Process(nullptr, 0, nullptr, 0);
    std::string left;
    if (meta_kv_->Get(kv::kCfRedoLog, recordKey, &left) == OrvuErr::DontExist) {
      ++leftover_settled_;
    } else {
      ++leftover_unsettled_;
    }
    return kQueued;
  }
  MultiWorkQueue* queue = env_->redo_work_queue();
  if (queue == nullptr) {
    RemoveInflight(eid);
    return kStop;
  }
  queue->AddIndirectWork(std::make_unique<RmDirRedoWork>(meta_kv_, this, std::move(entry)).release(), kAnyUser);
  return kQueued;
}

void RedoLogMgr::SettleSoon(const std::string& eid) {
  std::lock_guard<std::mutex> lock(inflight_lock_);
  // Only a speed-up: entries of records settled otherwise (the client's retry) are dropped
  // wholesale rather than let grow.
  if (due_.size() >= kMaxDue) due_.clear();
  due_[eid] = kDueTries;
}

bool RedoLogMgr::HasDue() {
  std::lock_guard<std::mutex> lock(inflight_lock_);
  return !due_.empty();
}

bool RedoLogMgr::TakeDue(const std::string& eid) {
  std::lock_guard<std::mutex> lock(inflight_lock_);
  auto it = due_.find(eid);
  if (it == due_.end()) return false;
  if (--it->second <= 0) due_.erase(it);
  return true;
}

void RedoLogMgr::RemoveInflight(const std::string& eid) {
  size_t erased = 0;
  {
    std::lock_guard<std::mutex> lock(inflight_lock_);
    erased = inflight_.erase(eid);
  }
  if (erased == 1) {
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Erase inflight. key={}", EscapeAuditText(eid));
  } else {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Found invalid count inflight. key={}", EscapeAuditText(eid));
  }
}

bool RedoLogMgr::IsInflight(const std::string& eid) {
  std::lock_guard<std::mutex> lock(inflight_lock_);
  return inflight_.count(eid) != 0;
}

}  // namespace cleanup
