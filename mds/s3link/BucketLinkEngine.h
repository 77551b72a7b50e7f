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

#include <cstdint>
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

  // The wait between passes: kPassIntervalMs, except that test builds (ORVU_TEST_HOOKS) take
  // ORVU_BUCKETLINK_PASS_MS from the environment when it holds a positive number, so an
  // end-to-end test of the real server need not wait a minute for the first pass.
  static int PassIntervalMs();

  // app and env must outlive the engine.
  BucketLinkEngine(tiering::TieringApp* app, BucketLinkEnv* env, MonoClock clock = {});
  ~BucketLinkEngine() override;

  // Ends the current wait: the next pass runs at once (a clean request).
  void Wake() override;

  // The preload callback of the database's scan, for one record.
  int QueuePreload(const std::string& eid, const std::string& peid, const std::string& key, uint64_t number);
  // A preload work of eid has ended.
  void RemoveInflight(const std::string& eid);
  bool IsInflight(const std::string& eid);

  BucketLinkEnv* env() const { return env_; }

 private:
  // The preload scan, then the run-now links.
  void Pass() override;
  void PassOverLinks();

  BucketLinkEnv* env_;

  std::shared_mutex inflight_lock_;
  std::set<std::string> inflight_;
};

}  // namespace s3link
