/*
 * Runs a database repair on one thread while the application's workers are parked: a walker fills
 * the queue with directories and the repairers empty it. Run joins the walker first and only then
 * asks the repairers to stop, because an empty queue means finished work only once nothing more is
 * added. An abort travels through aborted_, which Run consults before it starts the walker and
 * again before it stops the repairers.
 */
#include "mds/repair/DbRepairJob.h"

#include <exception>
#include <system_error>

#include "common/threading/AbstractApp.h"
#include "common/threading/WorkerBarrier.h"
#include "common/toolkit/Log.h"

// queue_ is declared before walker_ and repairers_, so it exists when they take its address and is
// destroyed after them.
DbRepairJob::DbRepairJob(bool need_repair, MetaKV* db)
    : Thread("dbrepairjob"),
      queue_(kQueueCapacity, kQueueWaitMs, kQueueWaitMs),
      walker_(std::make_unique<TreeWalker>(&queue_)) {
  for (unsigned i = 0; i < kRepairerCount; ++i) {
    repairers_.push_back(std::make_unique<TreeRepairer>(&queue_, static_cast<uint8_t>(i), need_repair, db));
  }
}

// Defined here because the header only forward declares WorkerBarrier, and unique_ptr needs the
// complete type to delete it.
DbRepairJob::~DbRepairJob() = default;

kv::RepairJob::State DbRepairJob::state() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void DbRepairJob::SetState(State state) {
  std::lock_guard lock(state_mutex_);
  state_ = state;
}

void DbRepairJob::Abort() {
  aborted_.store(true);
  walker_->TerminateSelf();
  for (auto& r : repairers_) r->set_drain_on_stop(false);
  queue_.WakeAll();
}

void DbRepairJob::StopAllWorkersOn() {
  AbstractApp* a = app();
  // Without an application the barrier is made for no workers, so the wait and the release below
  // need no special case.
  barrier_ = a != nullptr ? a->StopAllWorkersWithBarrier() : WorkerBarrier::Park({});
  barrier_->WaitParked();
}

// Once only: a second wait would find no worker to meet.
void DbRepairJob::ReleaseWorkers() {
  if (!barrier_) return;
  barrier_->Release();
  barrier_.reset();
}

// After an abort this returns true with the walker unstarted: Run carries on, JoinTreeWalker skips
// the walker, and the repairers are stopped without draining.
bool DbRepairJob::StartTreeWalker() {
  // An abort that came first must not be undone by a fresh start.
  if (aborted_.load()) return true;
  try {
    walker_->Start();
  } catch (std::system_error& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to start thread err={}", e.what());
    return false;
  }
  walker_->SetRunning(true);
  return true;
}

bool DbRepairJob::StartTreeRepairers() {
  for (size_t i = 0; i < repairers_.size(); ++i) {
    try {
      repairers_[i]->Start();
    } catch (std::system_error& e) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to start thread err={}", e.what());
      // If repairer 2 cannot start, repairers 0 and 1 are stopped and joined here, so a false
      // return leaves none running.
      for (size_t j = 0; j < i; ++j) repairers_[j]->TerminateSelf();
      for (size_t j = 0; j < i; ++j) repairers_[j]->Join();
      return false;
    }
  }
  return true;
}

void DbRepairJob::JoinTreeWalker() {
  if (walker_->started()) walker_->Join();
}

void DbRepairJob::JoinTreeRepairers() {
  for (auto& r : repairers_) {
    if (r->started()) r->Join();
  }
}

void DbRepairJob::Run() {
  bool walked = false;
  try {
    start_time_ = time(nullptr);
    queue_.Clear();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Db repair start");
    StopAllWorkersOn();
    SetState(kRunning);
#ifdef ORVU_TEST_HOOKS
    if (parked_hook) parked_hook();
#endif
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Start tree walker");
    if (!StartTreeWalker()) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to start tree walker");
      ReleaseWorkers();
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Start tree repairers");
      if (!StartTreeRepairers()) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to start repair slaves");
        ReleaseWorkers();
        walker_->TerminateSelf();
        JoinTreeWalker();
      } else {
        JoinTreeWalker();
        // After an abort the repairers stop without finishing the queue.
        const bool drain = !aborted_.load();
        for (auto& r : repairers_) {
          // The drain flag is set before the stop request: a repairer that saw the stop first
          // would leave with items still queued.
          r->set_drain_on_stop(drain);
          r->TerminateSelf();
        }
        JoinTreeRepairers();
        ReleaseWorkers();
        walked = !aborted_.load();
      }
    }
  } catch (std::exception& e) {
    // The workers must never stay parked.
    walker_->TerminateSelf();
    for (auto& r : repairers_) r->TerminateSelf();
    JoinTreeWalker();
    JoinTreeRepairers();
    ReleaseWorkers();
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
  end_time_ = time(nullptr);
  // Reached after failures and aborts too, so kFinished tells that the job ended, not that it
  // succeeded.
  SetState(kFinished);
  if (walked) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Repair Db successfully. elapsed_s={}",
             static_cast<long>(end_time_ - start_time_));
  }
}
