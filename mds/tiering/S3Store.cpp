/*
 * Keeps buckets, rules, links and resync runs in maps keyed by id, and drives the resync state of
 * a rule from the consistency and state of its buckets. CheckS3TieringNeedResync reads the rules
 * and opens a run through SetTieringResyncState, which gives it an epoch. TieringResyncIncrease
 * counts results against that epoch, and IsTieringResyncFinished compares the counters.
 * SyncS3InfoFromList builds replacement maps aside and swaps them in, so a lock is held for the
 * exchange and not for the building. Methods take their own locks, so none may be called by a
 * thread that already holds the lock it needs.
 */
#include "mds/tiering/S3Store.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"

namespace {

using Shared = std::shared_lock<kv::RwLock>;
using Exclusive = std::unique_lock<kv::RwLock>;

// Manual states are sticky in UpdateS3TieringCfgList: an automatic up or down neither replaces one
// nor is replaced by one there.
bool IsManual(uint8_t state) { return state == S3BucketInfo::kManuallyUp || state == S3BucketInfo::kManuallyDown; }

// A bucket counts as bad whether it went down by itself or by hand; either one interrupts a
// running resync.
bool IsBadBucket(uint8_t state) { return state == S3BucketInfo::kManuallyDown || state == S3BucketInfo::kDown; }

// kFinished is left out on purpose of the test: a finished run does not restart while the rule
// still asks for a rebuild, but waits until a clean consistency resets its record.
bool IsFreeStatus(TieringResyncStatus s) {
  return s == TieringResyncStatus::kNotRunning || s == TieringResyncStatus::kInterrupted ||
         s == TieringResyncStatus::kError;
}

// Differs from IsFreeStatus at both ends: kFinished ends a run without freeing the record, while
// kNotRunning is free but stamps no end time.
bool IsEndStatus(TieringResyncStatus s) {
  return s == TieringResyncStatus::kFinished || s == TieringResyncStatus::kInterrupted ||
         s == TieringResyncStatus::kError;
}

// The name comes from the received record, so it is escaped before it enters the log line.
void LogRefusal(const char* what, uint32_t id, const std::string& name, const S3Store::Refusal& r) {
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Refused {} record id={} name={} field={} value={}: out of range", what, id,
           EscapeAuditText(name), r.field, r.value);
}

}  // namespace

S3Store::Refusal S3Store::CheckBucketRecord(const S3BucketCfg& cfg) {
  // Values are widened to 64 bits so that one loop can compare them all. The order of the rows
  // decides which field is reported when several are out of range.
  const struct {
    const char* field;
    uint64_t value, min, max;
  } checks[] = {
      {"sfile_size", cfg.sfile_size, 0, kMaxSingleTransfer},
      {"file_executor_nr", cfg.file_executor_nr, 0, kMaxExecutorThreads},
      {"sfile_buffer_size", cfg.sfile_buffer_size, kMinPartBuffer, kMaxPartBuffer},
      {"multi_executor_nr", cfg.multi_executor_nr, 0, kMaxExecutorThreads},
      {"client_max_connections", cfg.client_max_connections, 0, kMaxClientConnections},
  };
  for (const auto& c : checks) {
    // Zero passes before the bounds are looked at, which matters where the minimum is above zero.
    // An sfile_buffer_size of 0 is accepted, 524288 is refused because it is below 1048576, and
    // 1048576 itself passes.
    if (c.value != 0 && (c.value < c.min || c.value > c.max)) return {c.field, c.value};
  }
  return {};
}

S3Store::Refusal S3Store::CheckTieringRecord(const S3TieringCfg& cfg) {
  // The limit is inclusive and zero passes: 256 threads are accepted, 257 are refused. The put
  // count is tested first, so it is the one reported when both are too high.
  if (cfg.nr_threads_s3_put > kMaxRuleThreads) return {"nr_threads_s3_put", cfg.nr_threads_s3_put};
  if (cfg.nr_threads_s3_scan > kMaxRuleThreads) return {"nr_threads_s3_scan", cfg.nr_threads_s3_scan};
  return {};
}

S3Store::S3Store(Clock now) : now_(std::move(now)) {}

// An empty clock falls back to the system time; a supplied one replaces it completely, which lets
// resync times be controlled from outside.
int64_t S3Store::Now() const { return now_ ? now_() : static_cast<int64_t>(::time(nullptr)); }

// ---- buckets ----

bool S3Store::checkS3BucketCfg(uint32_t bucket_id) const {
  if (bucket_id == 0) return false;
  Shared lock(bucket_lock_);
  return buckets_.count(bucket_id) != 0;
}

S3BucketCfg S3Store::GetS3BucketCfg(uint32_t bucket_id) const {
  {
    // The inner block ends the shared lock before the warning is logged, so a miss does not hold
    // up writers during log output.
    Shared lock(bucket_lock_);
    auto it = buckets_.find(bucket_id);
    if (it != buckets_.end()) return it->second;
  }
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Absent bucket cfg for id={}", bucket_id);
  return S3BucketCfg();
}

bool S3Store::CheckBucketCfgs(const S3BucketInfo& info) const {
  Shared lock(bucket_lock_);
  // The default bucket has no exemption for id 0, unlike the backup bucket, where 0 means that
  // none is named.
  if (buckets_.count(info.default_bucket_id) == 0) return false;
  return info.backup_bucket_id == 0 || buckets_.count(info.backup_bucket_id) != 0;
}

bool S3Store::AddS3BucketCfg(uint32_t bucket_id, const S3BucketCfg& cfg) {
  Exclusive lock(bucket_lock_);
  buckets_[bucket_id] = cfg;
  // The counter stays one above the highest id added. With the counter at 3, adding id 7 moves it
  // to 8, and adding id 4 afterwards leaves it at 8. Deleting a bucket does not lower it.
  if (bucket_id + 1 > next_bucket_id_) next_bucket_id_ = bucket_id + 1;
  return true;
}

bool S3Store::DeleteS3BucketCfg(uint32_t bucket_id) {
  size_t erased;
  {
    Exclusive lock(bucket_lock_);
    erased = buckets_.erase(bucket_id);
  }
  if (erased == 0) ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to delete bucket cfg. bucket_id={}", bucket_id);
  return erased != 0;
}

bool S3Store::ListS3BucketCfg(std::list<S3BucketCfg>& out) const {
  Shared lock(bucket_lock_);
  for (const auto& [id, cfg] : buckets_) out.push_back(cfg);
  return true;
}

void S3Store::GetS3BucketCfgAsList(std::list<uint32_t>& ids, std::list<S3BucketCfg>& cfgs) const {
  Shared lock(bucket_lock_);
  for (const auto& [id, cfg] : buckets_) {
    ids.push_back(id);
    cfgs.push_back(cfg);
  }
}

void S3Store::UpdateS3BucketState(uint32_t bucket_id, uint8_t state) {
  Exclusive lock(bucket_lock_);
  // Creates the entry for an id that has no bucket record, and deleting a bucket leaves its entry
  // here. The synchronisation does not touch this map either.
  bucket_states_[bucket_id] = state;
}

void S3Store::ListS3BucketState(std::map<uint32_t, uint8_t>& out) const {
  Shared lock(bucket_lock_);
  for (const auto& [id, state] : bucket_states_) out[id] = state;
}

// ---- tiering rules ----

bool S3Store::checkTieringId(uint32_t tiering_id) const {
  if (tiering_id == 0) return false;
  Shared lock(tiering_lock_);
  return tierings_.count(tiering_id) != 0;
}

bool S3Store::checkTieringSize() const {
  Shared lock(tiering_lock_);
  // With 7999 rules the answer is true, with 8000 it is false. AddS3TieringCfg repeats neither
  // this check nor the path check, so the caller makes both before adding.
  return tierings_.size() < kMaxTieringRules;
}

bool S3Store::checkTieringPath(const std::string& path) const {
  Shared lock(tiering_lock_);
  for (const auto& [id, rule] : tierings_) {
    // Compares whole strings, so a parent directory, a subdirectory or the same path with a
    // trailing slash does not count as taken.
    if (rule.path == path) return false;
  }
  return true;
}

bool S3Store::GetS3TieringCfg(uint32_t tiering_id, S3TieringCfg& out) const {
  Shared lock(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  // The assignment overwrites the whole record, so the caller's runtime word is saved first and
  // put back afterwards. On a miss out is not touched at all.
  uint32_t keep = out.runtime_word;
  out = it->second;
  out.runtime_word = keep;
  return true;
}

bool S3Store::AddS3TieringCfg(uint32_t tiering_id, const S3TieringCfg& cfg) {
  Exclusive lock(tiering_lock_);
  tierings_[tiering_id] = cfg;
  // Works as for buckets: the counter only moves up here, and replacing an existing rule leaves it
  // alone.
  if (tiering_id + 1 > next_tiering_id_) next_tiering_id_ = tiering_id + 1;
  return true;
}

bool S3Store::DeleteS3TieringCfg(uint32_t tiering_id) {
  size_t erased;
  {
    Exclusive lock(tiering_lock_);
    erased = tierings_.erase(tiering_id);
  }
  if (erased == 0) ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to delete tiering cfg. tiering_id={}", tiering_id);
  return erased != 0;
}

bool S3Store::ListS3TieringCfg(std::list<S3TieringCfg>& out) const {
  Shared lock(tiering_lock_);
  for (const auto& [id, rule] : tierings_) out.push_back(rule);
  return true;
}

void S3Store::GetS3TieringCfgAsList(std::list<uint32_t>& ids, std::list<S3TieringCfg>& cfgs) const {
  Shared lock(tiering_lock_);
  for (const auto& [id, rule] : tierings_) {
    ids.push_back(id);
    cfgs.push_back(rule);
  }
}

void S3Store::UpdateS3TieringCfgList(const std::list<S3TieringCfg>& rules) {
  Exclusive lock(tiering_lock_);
  for (const S3TieringCfg& rule : rules) {
    auto it = tierings_.find(rule.tid);
    if (it == tierings_.end()) continue;
    uint8_t& stored = it->second.buckets.state;
    // Both sides must be automatic. A stored kDown takes a listed kUp, but a stored kManuallyDown
    // keeps its value, and a listed kManuallyUp is not taken over. Other fields of the listed rule
    // are ignored.
    if (!IsManual(stored) && !IsManual(rule.buckets.state)) stored = rule.buckets.state;
  }
}

bool S3Store::GetBucketInfo(uint32_t tiering_id, S3BucketInfo& out) const {
  // Set before the lookup, so the caller has defined values even when false is returned.
  out = S3BucketInfo{0, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
  Shared lock(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  out = it->second.buckets;
  return true;
}

bool S3Store::SetBucketDefaultConsistency(uint32_t tiering_id, uint8_t consistency, bool& changed) {
  changed = false;
  Exclusive lock(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  // Changed tells a real transition from a repeated request; the return value tells only whether
  // the rule exists.
  if (it->second.buckets.consistency != consistency) {
    it->second.buckets.consistency = consistency;
    changed = true;
  }
  return true;
}

bool S3Store::SetExecNowByTieringID(uint32_t tiering_id, uint32_t history_id) {
  (void)history_id;
  Exclusive lock(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  // The flag holds one request, not a count: raising it twice before it is consumed leads to one
  // true answer from GetAndResetExecNowByTieringID.
  it->second.exec_now.store(true);
  return true;
}

bool S3Store::GetAndResetExecNowByTieringID(uint32_t tiering_id) {
  Exclusive lock(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  // Reading and clearing are one step, so of two callers racing for the same request just one gets
  // true. An unknown rule gives false, the same as a flag that was not raised.
  return it->second.exec_now.exchange(false);
}

// ---- bucket links ----

bool S3Store::GetS3LinkCfg(uint32_t link_id, S3LinkCfg& out) const {
  Shared lock(link_lock_);
  auto it = links_.find(link_id);
  if (it == links_.end()) return false;
  out = it->second;
  return true;
}

void S3Store::ListS3LinkCfg(std::list<S3LinkCfg>& out) const {
  Shared lock(link_lock_);
  for (const auto& [id, link] : links_) out.push_back(link);
}

bool S3Store::SetExecNowByS3LinkID(uint32_t link_id) {
  Exclusive lock(link_lock_);
  auto it = links_.find(link_id);
  if (it == links_.end()) return false;
  it->second.exec_now.store(true);
  return true;
}

bool S3Store::GetAndResetExecNowByS3LinkId(uint32_t link_id) {
  Exclusive lock(link_lock_);
  auto it = links_.find(link_id);
  if (it == links_.end()) return false;
  return it->second.exec_now.exchange(false);
}

// ---- tiering resync ----

bool S3Store::GetTieringResyncInfo(uint32_t tiering_id, S3TieringResyncInfo& out) const {
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  if (it == resyncs_.end()) return false;
  out = it->second;
  return true;
}

void S3Store::SetTieringResyncState(uint32_t tiering_id, TieringResyncStatus status, bool full) {
  // Read before the lock is taken, so a supplied clock does not run while the resync lock is held.
  const uint64_t now = static_cast<uint64_t>(Now());
  const bool running = status == TieringResyncStatus::kRunning;
  Exclusive lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  if (it != resyncs_.end()) {
    S3TieringResyncInfo& r = it->second;
    // Asking for kRunning during a run therefore keeps its epoch, counters, start time and kind;
    // full is ignored. A new run needs the status to leave kRunning first.
    if (r.status == status) return;
    r.status = status;
    if (running) {
      r.is_full = full;
      // The new epoch and the zeroed counters are set under one lock, so a count carrying the
      // previous epoch cannot slip into the new run.
      ++r.epoch;
      r.start_time = now;
      r.end_time = 0;
      r.total = r.error = r.success = 0;
    } else {
      // Counters, epoch and kind stay as the run left them, so its result can still be read after
      // it ends.
      r.end_time = now;
    }
    return;
  }
  S3TieringResyncInfo r;
  r.tieringid = tiering_id;
  r.status = status;
  if (running) {
    r.is_full = full;
    r.start_time = now;
    // The first run has epoch 1, which keeps it apart from the 0 that GetTieringResyncEpoch gives
    // when there is no record.
    r.epoch = 1;
  } else {
    r.end_time = now;
  }
  resyncs_.emplace(tiering_id, r);
}

void S3Store::UpdateTieringResyncState(uint32_t tiering_id, TieringResyncStatus status) {
  const uint64_t now = static_cast<uint64_t>(Now());
  Exclusive lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  if (it == resyncs_.end() || it->second.status == status) return;
  // Changes the status without opening a run: epoch, counters and start time stay even for
  // kRunning. SetTieringResyncState is the one that starts a new run.
  it->second.status = status;
  if (IsEndStatus(status)) it->second.end_time = now;
}

void S3Store::ResetTieringResyncState(uint32_t tiering_id) {
  Exclusive lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  if (it == resyncs_.end()) return;
  // The record is replaced by a default one that keeps its id, which makes IsTieringResyncFree
  // answer true again after a finished run.
  S3TieringResyncInfo zero;
  zero.tieringid = it->second.tieringid;
  it->second = zero;
}

bool S3Store::IsTieringResyncFree(uint32_t tiering_id) const {
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  return it == resyncs_.end() || IsFreeStatus(it->second.status);
}

bool S3Store::IsTieringResyncAsFull(uint32_t tiering_id) const {
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  return it != resyncs_.end() && it->second.is_full;
}

uint32_t S3Store::GetTieringResyncEpoch(uint32_t tiering_id) const {
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  return it == resyncs_.end() ? 0 : it->second.epoch;
}

bool S3Store::IsTieringResyncRunning(uint32_t tiering_id) const {
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  return it != resyncs_.end() && it->second.status == TieringResyncStatus::kRunning;
}

bool S3Store::IsTieringResyncNotRunning(uint32_t tiering_id) const {
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  // Unlike IsTieringResyncFree, a missing record gives false here.
  return it != resyncs_.end() && it->second.status == TieringResyncStatus::kNotRunning;
}

bool S3Store::SetTieringResyncType(uint32_t tiering_id, bool full) {
  Exclusive lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  if (it == resyncs_.end()) return false;
  // Changes the kind of the current record in place, without a new epoch or cleared counters.
  it->second.is_full = full;
  return true;
}

void S3Store::GetTieringFullResyncAsList(std::list<S3TieringResyncInfo>& out) const {
  out.clear();
  Shared lock(resync_lock_);
  for (const auto& [id, r] : resyncs_) {
    if (r.is_full) out.push_back(r);
  }
}

bool S3Store::TieringResyncIncrease(uint32_t tiering_id, uint32_t epoch, bool add_total, bool add_error,
                                    bool add_success) {
  Exclusive lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  // With the record at epoch 3, a late result of run 2 returns false and changes no counter.
  if (it == resyncs_.end() || it->second.epoch != epoch) return false;
  if (add_total) ++it->second.total;
  if (add_error) ++it->second.error;
  if (add_success) ++it->second.success;
  return true;
}

bool S3Store::IsTieringResyncFinished(uint32_t tiering_id, bool& has_error) const {
  has_error = false;
  Shared lock(resync_lock_);
  auto it = resyncs_.find(tiering_id);
  if (it == resyncs_.end()) return true;
  // One error settles the answer at once, even with results outstanding: total 10, success 4,
  // error 1 gives true with has_error set.
  if (it->second.error > 0) {
    has_error = true;
    return true;
  }
  // Without errors the run is finished when successes reach the total: 9 of 10 is false, 10 of 10
  // is true. A run that has counted nothing yet has 0 of 0 and also reports true, so the total
  // must be counted before the answer means anything.
  return it->second.success == it->second.total;
}

bool S3Store::CheckS3TieringNeedResync() {
  bool acted = false;
  // Held shared over the whole loop, so rules cannot change or disappear meanwhile. The resync
  // lock is not held here, because the helpers called below take it themselves, one call at a
  // time.
  Shared rules(tiering_lock_);
  for (const auto& [tid, rule] : tierings_) {
    const uint8_t consistency = rule.buckets.consistency;
    const uint8_t state = rule.buckets.state;
    if (rule.buckets.backup_bucket_id == 0) continue;

    // Free records can only start a run here: kRebuild starts a full one, kRebuild2 an incremental
    // one, and other consistencies leave the record alone.
    if (IsTieringResyncFree(tid)) {
      if (consistency == S3BucketInfo::kRebuild) {
        SetTieringResyncState(tid, TieringResyncStatus::kRunning, true);
        acted = true;
      } else if (consistency == S3BucketInfo::kRebuild2) {
        SetTieringResyncState(tid, TieringResyncStatus::kRunning, false);
        acted = true;
      }
      continue;
    }

    S3TieringResyncInfo info;
    // Reached for a record that is neither free nor running, such as a finished one. It is reset
    // once the consistency is clean, so a later rebuild request finds it free.
    if (!GetTieringResyncInfo(tid, info) || info.status != TieringResyncStatus::kRunning) {
      if (consistency == S3BucketInfo::kClean) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Reset tiering resync, tieringID={}, because of local bucket clean.",
                 tid);
        ResetTieringResyncState(tid);
      }
      continue;
    }
    if (IsBadBucket(state)) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "abort this recover tiering, tieringID={}, because of bad local bucket.",
               tid);
      // The last argument has no effect for a status other than kRunning, so the record still
      // shows whether the interrupted run was full. As kInterrupted is free, a later call can
      // start a new run if the consistency still asks for one.
      SetTieringResyncState(tid, TieringResyncStatus::kInterrupted, true);
      acted = true;
    } else if (consistency == S3BucketInfo::kRebuild2) {
      if (info.is_full) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg,
                 "Ignore this tieringID={} inc-resync, because full-resync is in progress.", tid);
      }
    } else if (consistency == S3BucketInfo::kRebuild) {
      // A running incremental run is left to finish: the set-state below changes only a record
      // that vanished meanwhile.
      if (!IsTieringResyncAsFull(tid)) {
        SetTieringResyncState(tid, TieringResyncStatus::kRunning, true);
        acted = true;
      }
    }
  }
  return acted;
}

// ---- whole store ----

void S3Store::SyncS3InfoFromList(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>& buckets,
                                 const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>& tierings,
                                 const std::vector<S3LinkCfg>& links) {
  const bool dbg = ORVU_LOG_ENABLED(LogTopic::kS3, kLogDbg);

  // Buckets: built outside the lock, installed once the rules are known to be consistent.
  std::map<uint32_t, S3BucketCfg> newBuckets;
  bool receivedBuckets = false;
  if (bucket_ids.empty() && buckets.empty()) {
    // Swapping into a local map keeps the lock short: the old records are destroyed after the
    // inner block has released it.
    std::map<uint32_t, S3BucketCfg> old;
    {
      Exclusive lock(bucket_lock_);
      buckets_.swap(old);
    }
  } else if (bucket_ids.size() == buckets.size()) {
    // Stays false for lists of unequal length, so the current buckets are kept while the rules are
    // still processed.
    receivedBuckets = true;
    for (size_t i = 0; i < buckets.size(); ++i) {
      const Refusal refused = CheckBucketRecord(buckets[i]);
      if (refused.field != nullptr) {
        LogRefusal("bucket", bucket_ids[i], buckets[i].bucket_name, refused);
        Shared lock(bucket_lock_);
        auto old = buckets_.find(bucket_ids[i]);
        // Carries the record held until now into the new map; without this the swap below would
        // drop the bucket because of one bad value.
        if (old != buckets_.end()) newBuckets[bucket_ids[i]] = old->second;
        continue;
      }
      newBuckets[bucket_ids[i]] = buckets[i];
      if (dbg) ORVU_LOG(LogTopic::kS3, kLogDbg, "bcfg={}", buckets[i].ToStr());
    }
  }

  // Tiering rules; unequal lists change neither rules nor buckets.
  bool installBuckets = true;
  if (tiering_ids.empty() && tierings.empty()) {
    std::map<uint32_t, S3TieringCfg> old;
    {
      Exclusive lock(tiering_lock_);
      tierings_.swap(old);
    }
  } else if (tiering_ids.size() == tierings.size()) {
    std::map<uint32_t, S3TieringCfg> newRules;
    for (size_t i = 0; i < tierings.size(); ++i) {
      const S3TieringCfg& rule = tierings[i];
      const Refusal refused = CheckTieringRecord(rule);
      if (refused.field != nullptr) {
        LogRefusal("tiering", tiering_ids[i], rule.path, refused);
        Shared lock(tiering_lock_);
        auto old = tierings_.find(tiering_ids[i]);
        // The copy does not bring a raised run-now flag along; the loop before the swap hands it
        // over, as for accepted rules.
        if (old != tierings_.end()) newRules[tiering_ids[i]] = old->second;
        continue;
      }
      newRules[tiering_ids[i]] = rule;
      const S3BucketInfo& b = rule.buckets;
      if (!newBuckets.empty() && b.default_bucket_id != 0 && b.backup_bucket_id != 0) {
        auto it = newBuckets.find(b.default_bucket_id);
        // The bucket takes its state from the rule that names it as default, provided the rule
        // also has a backup bucket. If several rules share that default bucket, the last one in
        // the list decides.
        if (it != newBuckets.end()) it->second.state = b.state;
      }
    }
    {
      Exclusive lock(tiering_lock_);
      for (auto& [id, old] : tierings_) {
        auto it = newRules.find(id);
        // Done under the same exclusive lock as the swap, so a request raised while the new map
        // was being built is not lost. A flag whose rule is absent from the new map goes away with
        // that rule.
        if (it != newRules.end() && old.exec_now.exchange(false)) it->second.exec_now.store(true);
      }
      tierings_.swap(newRules);
    }
    // newRules, now the old rules, goes here, outside the lock.
  } else {
    installBuckets = false;
  }

  if (installBuckets && receivedBuckets) {
    Exclusive lock(bucket_lock_);
    // Runs after the rules so that the states copied from them are already in the new records. The
    // two swaps use separate locks, so a reader in between can see new rules beside old buckets.
    buckets_.swap(newBuckets);
    if (dbg) {
      for (const auto& [id, cfg] : buckets_) ORVU_LOG(LogTopic::kS3, kLogDbg, "bcfg={}", cfg.ToStr());
    }
  }
  // After the swap this holds the previous buckets, which are freed here with no lock held.
  newBuckets.clear();

  // Links, always; their run-now flags do not survive.
  std::map<uint32_t, S3LinkCfg> newLinks;
  // For a repeated link id the first record wins, whereas for repeated bucket or rule ids the last
  // accepted one does.
  for (const S3LinkCfg& link : links) newLinks.try_emplace(link.link_id, link);
  {
    Exclusive lock(link_lock_);
    links_.swap(newLinks);
  }
}

void S3Store::ResetData(std::map<uint32_t, S3BucketCfg>& buckets, std::map<uint32_t, S3TieringCfg>& tierings,
                        uint32_t next_bucket_id, uint32_t next_tiering_id) {
  // Both locks are held together so that no reader sees new buckets with old rules. Taken with the
  // tiering-then-resync order used elsewhere, bucket before tiering leaves no cycle between the
  // locks.
  Exclusive b(bucket_lock_);
  Exclusive t(tiering_lock_);
  buckets_.swap(buckets);
  // Run-now flags move with their maps: those raised on the old rules leave with them, and those
  // in the caller's map come in as they are.
  tierings_.swap(tierings);
  next_bucket_id_ = next_bucket_id;
  next_tiering_id_ = next_tiering_id;
  t.unlock();
  b.unlock();
}

uint32_t S3Store::next_bucket_id() const {
  Shared lock(bucket_lock_);
  return next_bucket_id_;
}

uint32_t S3Store::next_tiering_id() const {
  Shared lock(tiering_lock_);
  return next_tiering_id_;
}
