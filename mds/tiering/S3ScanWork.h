// One flush of one tiering rule or bucket link, run on a worker of the engine's flush queue. It
// starts two private pools (the scan pool, whose workers run one put work per file, and the put
// pool for the per-target works of a file), walks the flush's entries of the S3 file log and
// queues a put work for every due file that is not already in flight, waits for all of them and
// ends the run record. Its destructor stops and joins both pools and takes the flush id out of
// the engine's running set. The engine must outlive the work; every put work it queued finishes
// before its pools are joined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "common/threading/Work.h"

class MultiWorkQueue;
class Worker;
struct TieringRecord;

namespace kv {
struct S3FileLogEntry;
}

namespace tiering {

class FlushExport;
class S3Engine;

class S3ScanWork : public Work {
 public:
  // Results of the per-entry callback for the S3 file-log walk.
  static constexpr int kQueued = 1;
  static constexpr int kInFlight = 2;
  static constexpr int kNextBatch = 3;
  static constexpr int kQueueFull = 4;
  static constexpr int kAbort = 5;

  static constexpr uint64_t kScanQueueCap = 100000;
  static constexpr int kWaitStepMs = 100;
  static constexpr uint32_t kUserId = 0xffffffff;

  explicit S3ScanWork(S3Engine* engine);
  ~S3ScanWork() override;
  S3ScanWork(const S3ScanWork&) = delete;
  S3ScanWork& operator=(const S3ScanWork&) = delete;

  void SetTieringCfg(const S3TieringCfg& cfg);
  void SetS3LinkCfg(const S3LinkCfg& cfg);
  // False when a worker could not be created; those made stay for the destructor.
  bool PrepareQueueAndWorkers();
  void Process(char* in, unsigned inLen, char* out, unsigned outLen) override;

  // Tiering rule only: takes the rule's current run record and marks it running; false when
  // the run was aborted before it started.
  bool BeginRecord();
  // The walk's callback for one due entry: queues its put work or says why not.
  int QueueEntry(const kv::S3FileLogEntry& entry);
  // A put work is done with its entry: out of the in-flight set, then counted as finished.
  void RemoveInflight(const std::string& eid);
  void PutFinished();

  // "tiering id:" or "s3lf<link id>:".
  std::string Prefix() const;
  // The rule's text, "s3link<id>" or "Invalid".
  std::string CfgText() const;

  const S3FlushJobInfo& job() const { return job_; }
  S3Engine* engine() const { return engine_; }
  const std::shared_ptr<TieringRecord>& record() const { return record_; }
  MultiWorkQueue* put_queue() const { return put_queue_.get(); }
  MultiWorkQueue* scan_queue() const { return scan_queue_.get(); }
  // The flush's context for whole-file exports; null for a link flush, or where the server
  // cannot export files.
  FlushExport* flush_export() const { return export_.get(); }
  uint32_t nr_put() const { return nr_put_; }
  uint32_t nr_scan() const { return nr_scan_; }
  uint32_t nr_queued() const { return nr_queued_; }
  // Names of the pool workers, in creation order.
  std::list<std::string> WorkerNames() const;

 private:
  bool Stopping() const;

  std::shared_mutex inflight_lock_;
  std::set<std::string> inflight_;
  std::shared_ptr<MultiWorkQueue> put_queue_;
  std::shared_ptr<MultiWorkQueue> scan_queue_;
  std::list<std::unique_ptr<Worker>> workers_;
  uint32_t nr_put_ = 0;
  uint32_t nr_scan_ = 0;
  S3Engine* engine_;
  S3FlushJobInfo job_;
  // Put works queued by this flush; written by the walk only.
  uint32_t nr_queued_ = 0;
  std::mutex finished_mutex_;
  std::condition_variable finished_cond_;
  uint32_t nr_finished_ = 0;
  std::shared_ptr<TieringRecord> record_;
  // Its chunk works run on the put pool: released after the workers are joined.
  std::unique_ptr<FlushExport> export_;
};

}  // namespace tiering
