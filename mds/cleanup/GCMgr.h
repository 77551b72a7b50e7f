// A garbage-collection manager: the "gcmgrw" thread for disposal entries whose data lies on the
// storage servers (s3 false) or the "gcs3mgrw" thread for those whose data lies in S3. Every
// 3 s, while the node acts as master, garbage collection is not paused and its queue is empty,
// it scans cf_disposal (every k-th pass cf_err_disposal) and queues one GCWork per entry that is
// not already in flight. Its works pass a per-second rate limit before they act. The first scan
// of a loop waits master_switch_delay_ms, counted again after a pass in which the node was not
// master. Two timers take progress samples (1 s) and refresh the database's estimate of pending
// entries (5 s).
//
// The environment and its database outlive the manager. Loop runs on the manager's thread; the
// works call WaitUntil, RemoveInflight and CountDeleted from their workers; the progress query
// uses the timers, ResetProgress and Samples from a request worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/threading/Thread.h"
#include "mds/cleanup/GcTimer.h"

class DisposalEntry;
class MetaKV;

namespace cleanup {

class GcEnv;

struct GcProgressSample {
  uint64_t deleted_total = 0;
  int64_t time = 0;  // system clock, ns since the epoch
  uint64_t deleted_delta = 0;
  uint64_t deleted_plus_estimate = 0;
};

class GCMgr : public Thread {
 public:
  static constexpr uint64_t kPassWaitNs = 3'000'000'000ull;
  static constexpr uint64_t kWindowNs = 1'000'000'000ull;
  static constexpr size_t kQueueLimit = 100000;
  static constexpr size_t kMaxSamples = 5;
  static constexpr unsigned kAnyUser = 0xFFFFFFFF;

  // What one pass of the loop did.
  enum class Pass { kNotMaster, kPaused, kQueueBusy, kDelayed, kScanned, kErrScanned };

  GCMgr(bool s3, std::string name, GcEnv* env);
  ~GCMgr() override;

  void Run() override;
  // The scan loop; returns when the thread is asked to terminate.
  void Loop();
  // The loop's two halves, for a caller with its own clock: the start of a loop, then one pass
  // after each wait.
  void BeginLoop();
  Pass RunPass();

  // The rate limiter; returns at once when the manager is terminating.
  void WaitUntil();
  bool InsertInflight(const std::string& eid);
  void RemoveInflight(const std::string& eid);
  size_t InflightCount();
  // The scan callback: a kv::DisposalScanAnswer.
  int Offer(const DisposalEntry& e, bool fromErr);
  // One progress sample (the sample timer's callback).
  void Sample();

  // Whether a failed work writes its lines: at most once a second for this collector, since a
  // pass over a large removal whose storage server is away fails thousands of works at once;
  // *unshown receives the count of failed works not shown since the last line.
  bool TakeFailureLine(uint64_t* unshown);

  void CountDeleted() { deleted_count_.fetch_add(1); }
  uint64_t deleted_count() const { return deleted_count_.load(); }
  // deleted_count and the samples back to zero.
  void ResetProgress();
  std::vector<GcProgressSample> Samples();
  GcTimer& sample_timer() { return *sample_timer_; }
  GcTimer& estimate_timer() { return *estimate_timer_; }

  bool s3() const { return s3_; }
  GcEnv* env() const { return env_; }
  MetaKV* meta_kv() const { return meta_kv_; }
  int pass_count() const { return pass_; }
  void set_pass_count(int pass) { pass_ = pass; }
  // Whether pass number `pass` is an error pass under the interval setting.
  static bool IsErrPass(int pass, int64_t intervalSec);

 private:
  bool IsMaster();

  const bool s3_;
  GcEnv* env_;
  MetaKV* meta_kv_;

  std::mutex inflight_lock_;
  std::unordered_set<std::string> inflight_;

  std::mutex rate_lock_;
  uint64_t window_start_ = 0;
  uint32_t window_count_ = 0;

  std::shared_mutex samples_lock_;
  std::list<GcProgressSample> samples_;
  std::unique_ptr<GcTimer> sample_timer_;
  std::unique_ptr<GcTimer> estimate_timer_;
  std::atomic<uint64_t> deleted_count_{0};
  std::atomic<int64_t> failure_line_next_ms_{0};
  std::atomic<uint64_t> failures_unshown_{0};

  // Loop state.
  uint32_t delay_ms_ = 0;
  uint64_t delay_start_ms_ = 0;
  bool first_scan_pending_ = true;
  bool was_not_master_ = false;
  int pass_ = 0;
};

}  // namespace cleanup
