/*
 * Starts a scan for each tiering rule whose run was requested, and keeps file counts per rule and
 * size class. A pass takes the requests from the store and queues one scan work per rule that is
 * not already running. The local counts, the S3 counts and the parsed policies are keyed by rule
 * id and share file_stats_lock_. ResetTieringFile has to set up a rule before IncTieringFile can
 * count for it, and CheckTieringFileMap drops the rules that are not in its list. Configuration
 * lookups go through to the application's store.
 */
#include "mds/tiering/TieringEngine.h"

#include <algorithm>

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringRecorder.h"

namespace tiering {

TieringEngine::TieringEngine(TieringApp* app, MonoClock clock)
    : S3Engine("tiering", app, std::move(clock), kPassIntervalMs), recorder_(std::make_shared<TieringRecorder>(nullptr)) {}

TieringEngine::~TieringEngine() = default;

void TieringEngine::Pass() { PassOverRules(); }

void TieringEngine::PassOverRules() {
  S3Store* store = app_->tiering_s3_store();
  MultiWorkQueue* queue = app_->tiering_flush_queue();
  // Checked before any request is taken, because taking one clears it and it would be lost without
  // a queue to serve it.
  if (store == nullptr || queue == nullptr) return;
  std::list<S3TieringCfg> rules;
  store->ListS3TieringCfg(rules);
  for (const S3TieringCfg& rule : rules) {
    // The call reads and clears the request in one go, so one request leads to one scan.
    if (!store->GetAndResetExecNowByTieringID(rule.tid)) continue;
    if (!AddRunning(rule.tid)) {
      // The request stays raised: the rule runs again once its current flush has ended.
      store->SetExecNowByTieringID(rule.tid, 0);
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Tiering={} alread in flush", rule.tid);
      continue;
    }
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Will scan tcfg={}", rule.ToStr());
    auto work = std::make_unique<S3ScanWork>(this);
    work->SetTieringCfg(rule);
    // The rule is set before this call, since a worker may start at once. The queue owns the work
    // from here on.
    queue->AddIndirectWork(work.release(), kFlushUserId);
  }
}

// ---- statistics by size class ----

void TieringEngine::ResetTieringFile(uint32_t tiering_id) {
  // Rebuilds the rule's classes with zero counts for both local and S3 files. A rule 7 with cold
  // time 30 and one policy class of size 1000 and cold time 10 gets two entries: size 1000 with
  // cold 10, then size 0 with cold 30.
  S3TieringCfg rule;
  S3Store* store = app_->tiering_s3_store();
  if (store == nullptr || !store->GetS3TieringCfg(tiering_id, rule)) {
    rule = S3TieringCfg();  // an unknown rule: cold time 0, no policy
  }
  kv::TieringPolicy classes;
  // An invalid policy still adds whatever classes the parser left to the statistics, while the
  // policy kept for the filter is empty.
  const bool valid = kv::ParsePolicy(rule.policy, classes);
  std::list<TieringFileStatisticCfg> list;
  for (const auto& [size, cold] : classes) {
    list.push_back(TieringFileStatisticCfg{tiering_id, cold, size, 0});
  }
  // Added for every rule, so the list has at least this entry even without a policy.
  list.push_back(TieringFileStatisticCfg{tiering_id, rule.cold, 0, 0});
  // The filter uses a policy only when it is valid as a whole.
  auto kept = std::make_shared<const kv::TieringPolicy>(valid ? classes : kv::TieringPolicy());
  // Copied before the original is moved into the local map.
  std::list<TieringFileStatisticCfg> second = list;
  {
    // The local counts and the policy are replaced under one hold of the lock, so a reader gets
    // both old or both new.
    std::unique_lock lock(file_stats_lock_);
    local_file_stats_[tiering_id] = std::move(list);
    policies_[tiering_id] = std::move(kept);
  }
  {
    std::unique_lock lock(file_stats_lock_);
    s3_file_stats_[tiering_id] = std::move(second);
  }
}

bool TieringEngine::IncTieringFile(uint32_t tiering_id, int64_t size, bool s3) {
  // The size names a class and must match exactly, so it is not the file's own size: with classes
  // 1000 and 0, passing 1500 counts nothing and returns false. An unknown rule returns false too.
  std::unique_lock lock(file_stats_lock_);
  StatsMap& map = s3 ? s3_file_stats_ : local_file_stats_;
  auto it = map.find(tiering_id);
  if (it == map.end()) return false;
  for (TieringFileStatisticCfg& cls : it->second) {
    if (cls.tiering_id == tiering_id && cls.size == size) {
      cls.nr_files++;
      return true;
    }
  }
  return false;
}

void TieringEngine::CheckTieringFileMap(const std::list<uint32_t>& tiering_ids) {
  // One exclusive hold covers all three maps. The list must name every rule to keep; an empty list
  // clears everything.
  std::unique_lock lock(file_stats_lock_);
  CheckAndDeleteTieringFileUnLock(tiering_ids, false);
  CheckAndDeleteTieringFileUnLock(tiering_ids, true);
  for (auto it = policies_.begin(); it != policies_.end();) {
    if (std::find(tiering_ids.begin(), tiering_ids.end(), it->first) == tiering_ids.end()) {
      it = policies_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller must hold file_stats_lock_ exclusively, as no lock is taken here.
void TieringEngine::CheckAndDeleteTieringFileUnLock(const std::list<uint32_t>& tiering_ids, bool s3) {
  StatsMap& map = s3 ? s3_file_stats_ : local_file_stats_;
  for (auto it = map.begin(); it != map.end();) {
    if (std::find(tiering_ids.begin(), tiering_ids.end(), it->first) == tiering_ids.end()) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// Replaces out with a copy on success and leaves it untouched when the rule is unknown.
bool TieringEngine::GetTieringFileStats(uint32_t tiering_id, bool s3, std::list<TieringFileStatisticCfg>& out) {
  std::shared_lock lock(file_stats_lock_);
  const StatsMap& map = s3 ? s3_file_stats_ : local_file_stats_;
  auto it = map.find(tiering_id);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

// Appends to out rather than replacing it, so a caller can collect local and S3 counts in one
// list.
void TieringEngine::ListAllTieringFileStats(bool s3, std::list<TieringFileStatisticCfg>& out) {
  std::shared_lock lock(file_stats_lock_);
  const StatsMap& map = s3 ? s3_file_stats_ : local_file_stats_;
  for (const auto& [id, list] : map) out.insert(out.end(), list.begin(), list.end());
}

// ---- kv::TieringEnv ----

bool TieringEngine::GetS3TieringCfg(uint32_t tiering_id, S3TieringCfg& cfg) {
  // False can mean an unknown rule or no store yet; the caller cannot tell them apart. The next
  // two lookups treat a null store the same way.
  S3Store* store = app_->tiering_s3_store();
  return store != nullptr && store->GetS3TieringCfg(tiering_id, cfg);
}

bool TieringEngine::GetS3LinkCfg(uint32_t link_id, S3LinkCfg& cfg) {
  S3Store* store = app_->tiering_s3_store();
  return store != nullptr && store->GetS3LinkCfg(link_id, cfg);
}

bool TieringEngine::GetBucketInfo(uint32_t tiering_id, S3BucketInfo& info) {
  S3Store* store = app_->tiering_s3_store();
  return store != nullptr && store->GetBucketInfo(tiering_id, info);
}

std::shared_ptr<const kv::TieringPolicy> TieringEngine::GetTieringPolicy(uint32_t tiering_id) {
  // The shared pointer lets the caller go on using this policy after the lock is released, even if
  // a reset replaces it. Null means that the rule has not been set up, whereas an invalid policy
  // gives an empty one.
  std::shared_lock lock(file_stats_lock_);
  auto it = policies_.find(tiering_id);
  return it == policies_.end() ? nullptr : it->second;
}

}  // namespace tiering

namespace tiering {

TieringApp* TieringApp::OfCurrentThread() { return CurrentAppAs<TieringApp>(); }

}  // namespace tiering
