/*
 * Takes an IO block from request to completion: once an id is marked pending and Wake is called,
 * the loop queues a work for it, and a worker runs the barrier and records its end. The requester,
 * the loop and the workers share the state table under one mutex. The loop sleeps on a second
 * mutex with its own flag, so the table stays free meanwhile.
 */
#include "mds/sync/SwitchOssMasterJob.h"

#include <chrono>
#include <string>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "mds/sync/SyncApp.h"

namespace {

constexpr unsigned kUserId = 0xFFFFFFFF;
// The works use no buffers of their own.
constexpr uint64_t kWorkerBufLen = 4096;

}  // namespace

SwitchOssMasterJob::SwitchOssMasterJob(unsigned worker_count, NodeType kind)
    : Thread(kThreadName), work_queue_(std::make_shared<MultiWorkQueue>(0, kQueueSlowFetchMs)), kind_(kind) {
  for (unsigned i = 1; i <= worker_count; ++i) {
    auto worker = std::make_unique<Worker>(kWorkerPrefix + std::to_string(i), work_queue_, QueueWorkType::kDirect);
    worker->set_bufin_len(kWorkerBufLen);
    worker->set_bufout_len(kWorkerBufLen);
    workers_.push_back(std::move(worker));
  }
}

SwitchOssMasterJob::~SwitchOssMasterJob() {
  // The stop request comes before the do-nothing work, so a worker blocked in its fetch wakes and
  // finds the stop already set. The whole list is told before the first Join, so the workers wind
  // down side by side.
  for (auto& worker : workers_) {
    worker->TerminateSelf();
    if (worker->started()) worker->AddPersonalWork(new DummyWork());
  }
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
}

void SwitchOssMasterJob::Run() {
  RegSignalHandler();
  for (auto& worker : workers_) worker->Start();
  RunLoop();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
}

void SwitchOssMasterJob::TerminateSelf() {
  // The stop must be set before the wake: a loop woken earlier could see no stop and sleep again
  // for up to kWaitMs.
  Thread::TerminateSelf();
  Wake();
}

bool SwitchOssMasterJob::QueuePendingLocked() {
  bool queued = false;
  for (auto& [id, state] : block_states_) {
    if (state != kIoBlockPending) continue;
    // Leaving kIoBlockPending here keeps the next look from queuing the id twice. With id 3
    // pending and id 7 blocked, this call queues one work and returns true; a second call returns
    // false.
    state = kIoBlockQueued;
    work_queue_->AddDirectWork(new IoBlockWork(id), kUserId);
    queued = true;
  }
  return queued;
}

void SwitchOssMasterJob::RunLoop() {
  while (!IsTerminating()) {
    std::unique_lock<std::mutex> lock(block_mutex_);
    for (;;) {
      if (IsTerminating()) return;
      if (QueuePendingLocked()) break;
      lock.unlock();
      {
        std::unique_lock<std::mutex> wake(wake_mutex_);
        // The flag keeps a Wake that arrives between the look at the table and this wait: the
        // predicate is then true at once. Several such wakes merge into one look, which is enough
        // because it scans the whole table.
        wake_cond_.wait_for(wake, std::chrono::milliseconds(kWaitMs), [this] { return wake_pending_; });
        wake_pending_ = false;
      }
      lock.lock();
    }
  }
}

IoBlockState SwitchOssMasterJob::StateOf(uint16_t id) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  return block_states_.try_emplace(id, kIoBlockIdle).first->second;
}

void SwitchOssMasterJob::SetState(uint16_t id, IoBlockState state) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  block_states_[id] = state;
}

void SwitchOssMasterJob::StampRequest(uint16_t id) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  block_times_[id].SetToNow();
}

uint32_t SwitchOssMasterJob::ElapsedSinceRequestMs(uint16_t id) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  // A default Time is stamped with now.
  return block_times_.try_emplace(id).first->second.ElapsedMS();
}

void SwitchOssMasterJob::Wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  wake_pending_ = true;
  wake_cond_.notify_all();
}

void IoBlockWork::Process(char*, unsigned, char*, unsigned) {
  SyncApp* app = SyncApp::OfCurrentThread();
  SwitchOssMasterJob* job = app != nullptr ? app->switch_master_job() : nullptr;
  if (job == nullptr) return;
  job->SetState(block_id_, kIoBlockBlocking);
  app->BlockOsdNotify(block_id_);
  // Also when the barrier gave up because the application stops.
  job->SetState(block_id_, kIoBlockBlocked);
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Io block used={} osds={}", job->ElapsedSinceRequestMs(block_id_),
             block_id_);
  }
}
