/*
 * Finds disposal entries and queues a GCWork for each one that may be collected now. Loop calls
 * BeginLoop once and RunPass after each wait; RunPass starts a database scan that hands entries to
 * Offer, whose answer tells the scan what became of the entry. An id stays in the in-flight set
 * from Offer until its work calls RemoveInflight, so a later scan cannot queue it twice meanwhile.
 * The in-flight set, the rate window and the samples have a lock each, as workers, timers and
 * requests reach them from other threads.
 */
#include "mds/cleanup/GCMgr.h"

#include <time.h>

#include <climits>

#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "mds/cleanup/GCWork.h"
#include "mds/cleanup/GcEnv.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/MetaKV.h"

namespace cleanup {

namespace {
constexpr auto kSamplePeriod = std::chrono::milliseconds(1000);
constexpr auto kEstimatePeriod = std::chrono::milliseconds(5000);
}  // namespace

GCMgr::GCMgr(bool s3, std::string name, GcEnv* env)
    : Thread(std::move(name)), s3_(s3), env_(env), meta_kv_(env != nullptr ? env->gc_meta_kv() : nullptr) {
  if (meta_kv_ == nullptr) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "meta_kv == nullptr");
  inflight_.max_load_factor(1.0);
  window_start_ = env_ != nullptr ? env_->gc_steady_ns() : 0;
  sample_timer_ = std::make_unique<GcTimer>([this] { return IsMaster(); });
  estimate_timer_ = std::make_unique<GcTimer>([this] { return IsMaster(); });
}

// The timer tasks use this manager's members, so they are stopped before those are destroyed.
GCMgr::~GCMgr() {
  sample_timer_->Stop();
  estimate_timer_->Stop();
}

bool GCMgr::IsMaster() { return env_ != nullptr && env_->gc_is_master(); }

void GCMgr::Run() {
  Thread::RegSignalHandler();
  Loop();
}

void GCMgr::Loop() {
  BeginLoop();
  // The wait comes before the pass, so the first pass runs about 3 s after the start
  // (3,000,000,000 ns / 1,000,000 = 3000 ms).
  while (!IsTerminating() && !WaitForTerminate(std::chrono::milliseconds(kPassWaitNs / 1'000'000))) {
    (void)RunPass();
  }
}

void GCMgr::BeginLoop() {
  delay_ms_ = env_->master_switch_delay_ms();
  delay_start_ms_ = env_->gc_steady_ns() / 1'000'000;
  // Fresh timers, so a restarted loop does not race the tasks of the previous one.
  sample_timer_ = std::make_unique<GcTimer>([this] { return IsMaster(); });
  estimate_timer_ = std::make_unique<GcTimer>([this] { return IsMaster(); });
  // Cleared before the sample timer starts, so the first sample is not measured against a total of
  // the previous loop.
  ResetProgress();
  estimate_timer_->Start(kEstimatePeriod, [this] {
    if (meta_kv_ != nullptr) meta_kv_->UpdateEstimatedDisposalCnt();
  });
  sample_timer_->Start(kSamplePeriod, [this] { Sample(); });
  first_scan_pending_ = true;
  was_not_master_ = false;
  pass_ = 0;
}

// The interval is divided by the 3 s between passes: 30 s gives k = 10, so passes 10, 20 and 30
// read the error entries. Intervals from 0 to 8 s give every second pass.
bool GCMgr::IsErrPass(int pass, int64_t intervalSec) {
  // A negative quotient reads as a huge unsigned value: no error passes at all.
  uint64_t k = static_cast<uint64_t>(intervalSec / 3);
  // A k of 0 would divide by zero, and a k of 1 would make every pass an error pass, leaving the
  // normal entries unscanned.
  if (k < 2) k = 2;
  return static_cast<uint64_t>(pass) % k == 0;
}

GCMgr::Pass GCMgr::RunPass() {
  if (!IsMaster()) {
    was_not_master_ = true;
    return Pass::kNotMaster;
  }
  if (env_->gc_paused()) return Pass::kPaused;
  if (env_->gc_queue_length(s3_) != 0) return Pass::kQueueBusy;
  const uint64_t nowMs = env_->gc_steady_ns() / 1'000'000;
  // The flag outlasts passes that return paused or busy, so the delay is counted from the first
  // pass that gets this far as master.
  if (was_not_master_) delay_start_ms_ = nowMs;
  if (first_scan_pending_) {
    const uint32_t elapsed = static_cast<uint32_t>(nowMs - delay_start_ms_);
    // The comparison is strict: with a delay of 5000 ms, a pass at exactly 5000 ms still waits.
    if (!(elapsed > delay_ms_)) {
      // Cleared so that the next pass goes on with this delay instead of starting it afresh.
      was_not_master_ = false;
      return Pass::kDelayed;
    }
  }
  // Wraps to 1, since adding to INT_MAX would overflow a signed int.
  pass_ = pass_ == INT_MAX ? 1 : pass_ + 1;
  const bool err = IsErrPass(pass_, env_->gc_err_scan_interval_sec());
  if (meta_kv_ != nullptr) {
    meta_kv_->ScanDisposal(s3_, err, [this, err](const DisposalEntry& e) { return Offer(e, err); });
  }
  // From here on the delay no longer applies until BeginLoop runs again.
  first_scan_pending_ = false;
  was_not_master_ = false;
  return err ? Pass::kErrScanned : Pass::kScanned;
}

// The refusals stand before InsertInflight: an id put in the set without a work to remove it would
// keep its entry from ever being queued again.
int GCMgr::Offer(const DisposalEntry& e, bool fromErr) {
  if (!IsMaster()) return kv::kScanStop;
  if (IsTerminating()) return kv::kScanStop;
  if (env_->gc_paused()) return kv::kScanPaused;
  // The queue is chosen by the entry, not by this manager's s3_.
  const bool s3Work = e.layer == DisposalEntry::kLayerS3Only && e.tiering != 0;
  MultiWorkQueue* queue = env_->gc_work_queue(s3Work);
  if (queue == nullptr) return kv::kScanStop;
  if (env_->gc_queue_length(s3Work) >= kQueueLimit) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "WorkQueue reach threshold max={}", kQueueLimit);
    return kv::kScanQueueFull;
  }
  if (!InsertInflight(e.eid)) {
    if (fromErr) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "ScanErrDisposal has been in inflight. dent={}", e.ToStr());
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "ScanDisposal has been in inflight dent={}", e.ToStr());
    }
    return kv::kScanInFlight;
  }
  if (fromErr) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "ScanErrDisposal add inflight dent={}", e.ToStr());
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "ScanDisposal add inflight dent={}", e.ToStr());
  }
  // GCWork takes the entry by value, so it does not depend on e once the scan moves on.
  auto work = std::make_unique<GCWork>(e, this, fromErr, s3Work);
  queue->AddIndirectWork(work.get(), kAnyUser);
  (void)work.release();  // the queue owns it now
  return kv::kScanQueued;
}

// The lock is held through the sleep, so other works line up behind the sleeper. With a limit of
// 2, two calls in a window return at once; the third counts 3, sleeps past the window's end, opens
// a new window there and returns as its number 1.
void GCMgr::WaitUntil() {
  std::lock_guard<std::mutex> lock(rate_lock_);
  for (;;) {
    if (IsTerminating()) return;
    const uint64_t now = env_->gc_steady_ns();
    uint32_t count = 0;
    if (now - window_start_ <= kWindowNs) {
      count = window_count_ + 1;
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Gc peer second count={} s3={}", window_count_, s3_);
      window_start_ = now;
      count = 1;
    }
    window_count_ = count;
    if (env_->nr_max_gc_per_second() >= count) return;
    // To just past the window's end: its last nanosecond still counts to it.
    const uint64_t end = window_start_ + kWindowNs;
    if (end >= now) env_->gc_sleep_ns(end - now + 1);
  }
}

bool GCMgr::InsertInflight(const std::string& eid) {
  std::lock_guard<std::mutex> lock(inflight_lock_);
  return inflight_.insert(eid).second;
}

void GCMgr::RemoveInflight(const std::string& eid) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(inflight_lock_);
    n = inflight_.erase(eid);
  }
  // Logged after the lock is released, to keep the log call out of the critical section.
  ORVU_LOG(LogTopic::kGeneral, n != 0 ? kLogDbg : kLogWarn, "Erase inflight eid={} count={}", eid, n);
}

size_t GCMgr::InflightCount() {
  std::lock_guard<std::mutex> lock(inflight_lock_);
  return inflight_.size();
}

void GCMgr::Sample() {
  const int64_t now = env_->gc_system_ns();
  const uint64_t estimate = meta_kv_ != nullptr ? meta_kv_->estimated_disposal_count().load() : 0;
  std::unique_lock<std::shared_mutex> lock(samples_lock_);
  const bool hadOne = !samples_.empty();
  const uint64_t noted = hadOne ? samples_.back().deleted_total : 0;
  if (samples_.size() >= kMaxSamples) samples_.pop_front();
  const uint64_t total = deleted_count_.load();
  // With 100 noted last time, a total of 150 and an estimate of 30, this stores a delta of 50 and
  // a sum of 180. The first sample has nothing to compare with, so its delta is the whole total.
  samples_.push_back({total, now, hadOne ? total - noted : total, total + estimate});
}

bool GCMgr::TakeFailureLine(uint64_t* unshown) {
  constexpr int64_t kFailureLineMs = 1000;
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  int64_t next = failure_line_next_ms_.load(std::memory_order_relaxed);
  // Of several workers that find the second over, one wins the exchange; the others count
  // themselves as unshown. A winner at 5200 ms closes the line until 6200 ms.
  if (now < next || !failure_line_next_ms_.compare_exchange_strong(next, now + kFailureLineMs)) {
    failures_unshown_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *unshown = failures_unshown_.exchange(0, std::memory_order_relaxed);
  return true;
}

void GCMgr::ResetProgress() {
  // The counter goes first: after the reverse order, a sample taken in between would keep the old
  // total and the next delta would wrap below zero.
  deleted_count_.store(0);
  std::unique_lock<std::shared_mutex> lock(samples_lock_);
  samples_.clear();
}

std::vector<GcProgressSample> GCMgr::Samples() {
  std::shared_lock<std::shared_mutex> lock(samples_lock_);
  return {samples_.begin(), samples_.end()};
}

}  // namespace cleanup
