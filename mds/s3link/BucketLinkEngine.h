// The bucket-link engine: the module thread "bucketlink" that keeps linked files filled with
// their data. Every 60 s (or at once when woken by a clean request) and only while the server is
// master of its mirror group (or the root is not mirrored), a pass hands every preload record of
// the database to a BucketLinkWork on the link work queue, never two for one entry id, and
// queues a flush scan (tiering::S3ScanWork) for every link whose run-now flag was raised, never
// two for one link. The first pass waits master_switch_delay_ms from the start, or from the
// moment the server became master.
//
// Locks: the in-flight set under inflight_lock_, the in-flush set under S3Engine's lock, the
// wait under wait_mutex_; none is held across another or while a work is queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "mds/net/handlers/s3link/LinkHandlerApp.h"
#include "mds/tiering/S3Engine.h"

namespace s3link {

class BucketLinkEnv;

class BucketLinkEngine : public tiering::S3Engine, public LinkWaker {
 public:
  static constexpr int kPassIntervalMs = 60000;
  static constexpr uint64_t kQueueThreshold = 100000;
  static constexpr unsigned kUserId = 0xffffffff;

  // Answers of the preload callback to the database's scan.
  static constexpr int kRecordTaken = 1;
  static constexpr int kStopScan = 3;
  static constexpr int kQueueFull = 4;

  // Milliseconds of a monotonic clock; null: the coarse monotonic clock.
  using MonoClock = std::function<int64_t()>;

  // The wait between passes: kPassIntervalMs, except that test builds (ORVU_TEST_HOOKS) take
  // ORVU_BUCKETLINK_PASS_MS from the environment when it holds a positive number, so an
  // end-to-end test of the real server need not wait a minute for the first pass.
  static int PassIntervalMs();

  // app and env must outlive the engine.
  BucketLinkEngine(tiering::TieringApp* app, BucketLinkEnv* env, MonoClock clock = {});
  ~BucketLinkEngine() override;

  void Run() override;
  // Also ends the current wait.
  void TerminateSelf() override;
  // Ends the current wait: the next pass runs at once (a clean request).
  void Wake() override;
  void RequestLoop();
  // One iteration after a wait: the master test, the first-pass delay, the preload scan and the
  // run-now links. RequestLoop calls it; tests drive it with their own clock.
  void Iterate();

  // The preload callback of the database's scan, for one record.
  int QueuePreload(const std::string& eid, const std::string& peid, const std::string& key, uint64_t number);
  // A preload work of eid has ended.
  void RemoveInflight(const std::string& eid);
  bool IsInflight(const std::string& eid);

  BucketLinkEnv* env() const { return env_; }

 private:
  int64_t NowMs() const;
  // Master of its group, or the root not mirrored.
  bool IsMaster();
  void PassOverLinks();

  BucketLinkEnv* env_;
  MonoClock clock_;
  int pass_interval_ms_;

  std::shared_mutex inflight_lock_;
  std::set<std::string> inflight_;

  std::mutex wait_mutex_;
  std::condition_variable wait_cond_;
  bool woken_ = false;

  // Loop state, touched only by the thread that runs the loop.
  bool first_pass_ = true;
  bool waited_ = false;
  int64_t start_ms_ = 0;
};

}  // namespace s3link
