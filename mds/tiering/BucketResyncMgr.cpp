/*
 * Closes finished tiering resync runs from a periodic loop. Each wake-up checks the node's role
 * and, until a first pass has completed, the start delay; then a pass polls the S3 store rule by
 * rule and writes the final status. The loop state has no lock because one thread drives it, and
 * both the clock and the wait can be replaced through the constructor.
 */
#include "mds/tiering/BucketResyncMgr.h"

#include <time.h>

#include <chrono>
#include <list>
#include <stdexcept>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"

namespace tiering {

BucketResyncMgr::BucketResyncMgr(TieringApp* app, MonoClock clock, StopWait wait)
    : Thread("s3m"), app_(app), clock_(std::move(clock)), wait_(std::move(wait)) {}

int64_t BucketResyncMgr::NowMs() const {
  if (clock_) return clock_();
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool BucketResyncMgr::WaitStop(int ms) {
  if (wait_) return wait_(ms);
  return WaitForTerminate(std::chrono::milliseconds(ms));
}

void BucketResyncMgr::Run() {
  Thread::RegSignalHandler();
  try {
    Loop();
  } catch (std::exception& e) {
    if (AbstractApp* app = Thread::CurrentApp()) app->HandleModuleException(e);
  }
}

void BucketResyncMgr::Begin() {
  delay_ms_ = app_->master_switch_delay_ms();
  delay_start_ms_ = NowMs();
  first_pass_ = true;
  not_acting_ = false;
  started_ = true;
}

void BucketResyncMgr::Loop() {
  Begin();
  for (;;) {
    if (WaitStop(kPassWaitMs)) return;
    Iterate();
  }
}

void BucketResyncMgr::Iterate() {
  if (!started_) Begin();
  if (!app_->IsMasterServer()) {
    not_acting_ = true;
    return;
  }
  const int64_t now = NowMs();
  // The delay restarts when the role comes back, but this matters only while first_pass_ is set.
  // With a delay of 10000 ms, a wake-up at exactly 10000 ms still returns and one at 10001 ms runs
  // the pass.
  if (not_acting_) delay_start_ms_ = now;
  if (first_pass_ && now - delay_start_ms_ <= static_cast<int64_t>(delay_ms_)) {
    not_acting_ = false;
    return;
  }
  // A pass cut short by a stop leaves first_pass_ set, so it does not count as the first one.
  if (!Pass()) return;
  first_pass_ = false;
  not_acting_ = false;
}

bool BucketResyncMgr::Pass() {
  S3Store* store = app_->tiering_s3_store();
  if (store == nullptr) return true;
  std::list<uint32_t> ids;
  std::list<S3TieringCfg> cfgs;
  store->GetS3TieringCfgAsList(ids, cfgs);
  for (uint32_t id : ids) {
    if (store->IsTieringResyncNotRunning(id)) continue;
    bool has_error = false;
    // The ids are handled in list order, so a run that is still going holds back the ones after
    // it.
    while (!store->IsTieringResyncFinished(id, has_error)) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Waiting for tiering_id={} resync finish... ", id);
      if (WaitStop(kFinishPollMs)) return false;
    }
    store->UpdateTieringResyncState(id, has_error ? TieringResyncStatus::kError : TieringResyncStatus::kFinished);
  }
  return true;
}

}  // namespace tiering
