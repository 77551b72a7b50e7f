/*
 * Runs one flush of a tiering rule or a bucket link, from its log entries to the final state of
 * its record. Process starts the flush's own workers, ties a rule's flush to its record, lets the
 * metadata database feed entries to QueueEntry, and then waits until the finished count reaches
 * the queued count. An in-flight set keeps one file from being queued twice at a time, and its
 * size is mirrored in the engine's shared counter. The configuration must be set before Process,
 * and the destructor stops the workers and frees the id for the next flush.
 */
#include "mds/tiering/S3ScanWork.h"

#include <chrono>
#include <exception>

#include "common/net/message/TieringRecord.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/tiering/FlushExport.h"
#include "mds/tiering/S3Engine.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/S3Work.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"

namespace tiering {

namespace {

constexpr unsigned short kQueueSlowFetchMs = 1000;
// The pool workers run works that use no message buffers.
constexpr uint64_t kWorkerBufLen = 4096;

}  // namespace

S3ScanWork::S3ScanWork(S3Engine* engine) : engine_(engine) {}

S3ScanWork::~S3ScanWork() {
  for (auto& worker : workers_) worker->TerminateSelf();
  // A start that failed halfway leaves workers that never ran; they are neither sent a work nor
  // joined.
  for (auto& worker : workers_) {
    // A worker blocked in its fetch wakes for the do-nothing work and sees its stop.
    std::shared_ptr<MultiWorkQueue> queue = worker->queue().lock();
    if (queue && worker->started()) queue->AddDirectWork(new DummyWork(), kUserId);
  }
  for (auto& worker : workers_) {
    if (worker->started()) worker->Join();
  }
  // The id is released only after the joins, so a new flush of the same id cannot begin while
  // workers of this one still run.
  if (job_.is_tiering) {
    engine_->RemoveRunning(job_.tiering_cfg.tid);
  } else {
    engine_->RemoveRunning(job_.link_cfg.link_id);
  }
  workers_.clear();
  export_.reset();
  put_queue_.reset();
  scan_queue_.reset();
  record_.reset();
}

void S3ScanWork::SetTieringCfg(const S3TieringCfg& cfg) {
  job_.tiering_cfg = cfg;
  job_.tiering_cfg.exec_now = false;
  job_.is_tiering = true;
  TieringApp* app = engine_->tiering_app();
  // A count of zero in the rule means the application's setting: with 8 configured there, a rule
  // with 0 gets 8 put workers and a rule with 4 gets 4.
  nr_put_ = cfg.nr_threads_s3_put != 0 ? cfg.nr_threads_s3_put : app->nr_threads_s3_put();
  nr_scan_ = cfg.nr_threads_s3_scan != 0 ? cfg.nr_threads_s3_scan : app->nr_threads_s3_scan();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start flush tcfg={} nr_put={} nr_scan={}", job_.tiering_cfg.ToStr(), nr_put_,
           nr_scan_);
}

void S3ScanWork::SetS3LinkCfg(const S3LinkCfg& cfg) {
  job_.link_cfg = cfg;
  job_.link_cfg.exec_now = false;
  job_.is_link = true;
  TieringApp* app = engine_->tiering_app();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start flush s3link={} nr_s3_put={} nr_s3_sync={}",
           "s3link" + std::to_string(cfg.link_id), app->nr_threads_s3_put(), app->nr_threads_s3_scan());
}

// The closing colon keeps ids apart when the text is used as a prefix: rule 1 gives "1:", which
// does not match the "12:" of rule 12. Link 7 gives "s3lf7:".
std::string S3ScanWork::Prefix() const {
  if (job_.is_tiering) return std::to_string(job_.tiering_cfg.tid) + ":";
  return "s3lf" + std::to_string(job_.link_cfg.link_id) + ":";
}

std::string S3ScanWork::CfgText() const {
  if (job_.is_tiering) return job_.tiering_cfg.ToStr();
  if (job_.is_link) return "s3link" + std::to_string(job_.link_cfg.link_id);
  return "Invalid";
}

std::list<std::string> S3ScanWork::WorkerNames() const {
  std::list<std::string> names;
  for (const auto& worker : workers_) names.push_back(worker->name());
  return names;
}

bool S3ScanWork::PrepareQueueAndWorkers() {
  TieringApp* app = engine_->tiering_app();
  // SetS3LinkCfg fills in neither count, so counts still at zero take the application's settings
  // here.
  if (nr_put_ == 0) nr_put_ = app->nr_threads_s3_put();
  if (nr_scan_ == 0) nr_scan_ = app->nr_threads_s3_scan();
  if (nr_put_ == 0) {
    // The per-target works of a file spread over several targets would never run.
    ORVU_LOG(LogTopic::kS3, kLogInfo, "No put worker configured, using one cfg={}", CfgText());
    nr_put_ = 1;
  }
  try {
    put_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueSlowFetchMs);
    scan_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueSlowFetchMs);
    auto add = [this](const std::string& name, const std::shared_ptr<MultiWorkQueue>& queue) {
      auto worker = std::make_unique<Worker>(name, queue, QueueWorkType::kDirect);
      worker->set_bufin_len(kWorkerBufLen);
      worker->set_bufout_len(kWorkerBufLen);
      workers_.push_back(std::move(worker));
    };
    for (uint32_t i = 1; i <= nr_put_; i++) add("s3put" + std::to_string(i), put_queue_);
    for (uint32_t i = 1; i <= nr_scan_; i++) add("s3scan" + std::to_string(i), scan_queue_);
    for (auto& worker : workers_) worker->Start();
  } catch (std::exception& e) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create workers err='{}'", e.what());
    return false;
  }
  return true;
}

// Losing the master role stops further queuing just as an engine stop does. The final wait in
// Process looks at the engine stop alone, so after a role change it still waits for the works
// already queued.
bool S3ScanWork::Stopping() const {
  return !engine_->tiering_app()->IsMasterServer() || engine_->IsTerminating();
}

// Decides on one log entry, and a refused entry changes no count. Stop and abort are tested first,
// then the queue limit, then duplicates. For entries a, b and a again while the first a is in
// flight, two works are queued and the third call returns kInFlight.
int S3ScanWork::QueueEntry(const kv::S3FileLogEntry& entry) {
  if (Stopping()) {
    if (record_) record_->state.exchange(TieringRecord::kStopped);
    return kNextBatch;
  }
  if (record_ && record_->state.load() == TieringRecord::kAborted) return kAbort;
  if (scan_queue_->direct_work_list_size() >= kScanQueueCap) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Work queue reach threshold max={}", kScanQueueCap);
    return kQueueFull;
  }
  {
    std::unique_lock lock(inflight_lock_);
    // The id is registered before the work is queued because a worker may run that work at once.
    // The set and the engine's counter change under the same lock, so they stay in step.
    if (!inflight_.insert(entry.s3f.eid).second) return kInFlight;
    engine_->nr_inflight().fetch_add(1);
  }
  scan_queue_->AddDirectWork(new S3Work(this, entry), kUserId);
  nr_queued_++;
  if (record_) record_->nr_queued.fetch_add(1);
  return kQueued;
}

void S3ScanWork::RemoveInflight(const std::string& eid) {
  std::unique_lock lock(inflight_lock_);
  // The counter drops only when the id was really in the set, so removing it twice cannot push the
  // engine's count too low.
  if (inflight_.erase(eid) == 1) {
    engine_->nr_inflight().fetch_sub(1);
  } else {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Found invalid count inflight item");
  }
}

void S3ScanWork::PutFinished() {
  // The count changes under the mutex of the wait in Process, so the last finish cannot slip
  // between its test and its sleep.
  std::lock_guard lock(finished_mutex_);
  nr_finished_++;
  finished_cond_.notify_all();
}

// Returns false only for a record already aborted, and the flush then ends before it queues
// anything. Without a record it returns true and the flush runs unrecorded, which is why record_
// is tested before later uses.
bool S3ScanWork::BeginRecord() {
  auto* tiering = job_.is_tiering ? dynamic_cast<TieringEngine*>(engine_) : nullptr;
  if (tiering == nullptr) return true;
  // A flush request may replace the record between the look-up and the start: a record that
  // was ended as replaced meanwhile is looked up again, so the run works on the newest one.
  for (;;) {
    record_ = tiering->recorder()->GetTieringRecord(job_.tiering_cfg.tid);
    if (!record_) return true;
    uint8_t state = record_->state.load();
    if (state == TieringRecord::kAborted) return false;
    // The exchange succeeds only if the state is still the one just read. If kNew was read and the
    // record was aborted meanwhile, it fails and the next round looks the record up again.
    if (record_->state.compare_exchange_strong(state, TieringRecord::kRunning)) return true;
  }
}

void S3ScanWork::Process(char*, unsigned, char*, unsigned) {
  if (!PrepareQueueAndWorkers()) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Finished flush err=CreateThreadsFailed cfg={}", CfgText());
    return;
  }
  TieringApp* app = engine_->tiering_app();
  auto* tiering = job_.is_tiering ? dynamic_cast<TieringEngine*>(engine_) : nullptr;
  if (tiering != nullptr) {
    if (!BeginRecord()) return;
    // Only a rule's files are exported whole; a link flush has its files put by their targets.
    if (S3Store* store = app->tiering_s3_store()) {
      // The export takes the put queue and the record, so it must be built after both
      // PrepareQueueAndWorkers and BeginRecord.
      export_ = app->NewFlushExport(store->GetS3BucketCfg(job_.tiering_cfg.buckets.default_bucket_id), put_queue_,
                                    record_);
    }
    tiering->ResetTieringFile(job_.tiering_cfg.tid);
  }
  // Without a database nothing is queued, so the wait below finds 0 >= 0 and completes at once.
  if (MetaKV* db = app->meta_kv()) {
    db->IterateAndQueueS3File(Prefix(), [this](const kv::S3FileLogEntry& entry) { return QueueEntry(entry); });
  }
  bool complete = false;
  {
    std::unique_lock lock(finished_mutex_);
    for (;;) {
      // The wait goes in steps because the engine's TerminateSelf does not notify this condition;
      // a stop is noticed after at most one step.
      if (finished_cond_.wait_for(lock, std::chrono::milliseconds(kWaitStepMs),
                                  [this] { return nr_finished_ >= nr_queued_; })) {
        complete = true;
        break;
      }
      // Stopping: the workers' stop in the destructor ends what is still queued.
      if (engine_->IsTerminating()) break;
    }
  }
  if (complete && record_) {
    const uint8_t state = record_->state.load();
    // Once at least one entry was queued, a state set during the flush, such as the kStopped from
    // QueueEntry, is kept and end_time is not written here.
    if (state == TieringRecord::kNew || state == TieringRecord::kRunning || nr_queued_ == 0) {
      record_->state.exchange(TieringRecord::kFinished);
      record_->end_time = TieringRecord::NowNs();
    }
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished flush cfg={}", CfgText());
}

}  // namespace tiering
