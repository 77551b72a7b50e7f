// The tiering engine: the module thread ("tiering") that starts the flushes of tiering rules.
// A rule is flushed when its run-now flag in the S3 store is raised (the flush-now request);
// every 20 s, or at once when woken, the engine's pass takes and clears every raised flag and
// queues one scan work per rule on the application's flush queue, never two for one rule (the
// flag of a rule still in flush stays raised, so it runs again after the current flush). It
// acts only while the server is master of its mirror group, and its first pass waits out
// master_switch_delay_ms from the moment it first became master.
//
// It also owns the per-rule file statistics by size class (reset by a flush, counted by the S3
// file-log filter, read by the statistics request) with the parsed size classes that the filter
// uses, and the tiering run recorder (records in memory only).
//
// Locks: the running set under running_lock_ (S3Engine); both statistics maps and the kept
// classes under file_stats_lock_; the wait under wait_mutex_. None is held across another.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>

#include "common/net/message/S3Cfg.h"
#include "mds/kv/TieringEnv.h"
#include "mds/tiering/S3Engine.h"

class TieringRecorder;

namespace tiering {

class TieringEngine : public S3Engine, public kv::TieringEnv {
 public:
  static constexpr int kPassIntervalMs = 20000;
  static constexpr uint32_t kFlushUserId = 0xffffffff;

  // app must outlive the engine.
  explicit TieringEngine(TieringApp* app, MonoClock clock = {});
  ~TieringEngine() override;

  // Rebuilds both statistics lists of a rule from its current policy, counts 0, and keeps the
  // rule's parsed classes for the S3 file-log filter.
  void ResetTieringFile(uint32_t tiering_id);
  // Removes the lists of every tiering id not in tiering_ids.
  void CheckTieringFileMap(const std::list<uint32_t>& tiering_ids);
  // A copy of one list (S3 side when s3); false when the rule has none.
  bool GetTieringFileStats(uint32_t tiering_id, bool s3, std::list<TieringFileStatisticCfg>& out);
  // Appends every rule's list (S3 side when s3), one after the other in ascending tiering id.
  void ListAllTieringFileStats(bool s3, std::list<TieringFileStatisticCfg>& out);

  std::shared_ptr<TieringRecorder> recorder() const { return recorder_; }

  // kv::TieringEnv, for the S3 file-log walk.
  bool GetS3TieringCfg(uint32_t tiering_id, S3TieringCfg& cfg) override;
  bool GetS3LinkCfg(uint32_t link_id, S3LinkCfg& cfg) override;
  bool GetBucketInfo(uint32_t tiering_id, S3BucketInfo& info) override;
  std::shared_ptr<const kv::TieringPolicy> GetTieringPolicy(uint32_t tiering_id) override;
  bool IncTieringFile(uint32_t tiering_id, int64_t size, bool s3) override;

 private:
  using StatsMap = std::map<uint32_t, std::list<TieringFileStatisticCfg>>;

  void Pass() override;
  // The caller holds file_stats_lock_ exclusively.
  void CheckAndDeleteTieringFileUnLock(const std::list<uint32_t>& tiering_ids, bool s3);
  void PassOverRules();

  std::shared_ptr<TieringRecorder> recorder_;

  std::shared_mutex file_stats_lock_;
  StatsMap local_file_stats_;
  StatsMap s3_file_stats_;
  std::map<uint32_t, std::shared_ptr<const kv::TieringPolicy>> policies_;
};

}  // namespace tiering
