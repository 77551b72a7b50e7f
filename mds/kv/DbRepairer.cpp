/*
 * Runs at most one repair job at a time; mutex_ guards job_, and a finished job is joined before
 * its successor is made.
 */
#include "mds/kv/DbRepairer.h"

#include <utility>

DbRepairer::DbRepairer(JobFactory factory) : factory_(std::move(factory)) {}

DbRepairer::~DbRepairer() {
  // No caller is left: no lock.
  if (job_) {
    job_->Abort();
    job_->Join();
    job_.reset();
  }
}

OrvuErr DbRepairer::StartRepair(bool repair) {
  std::lock_guard lock(mutex_);
  if (job_) {
    if (job_->state() != kv::RepairJob::kFinished) return OrvuErr::InUse;
    // A finished state can precede the thread's end, so the join decides.
    if (!job_->TimedJoin(kJoinWaitMs)) return OrvuErr::InUse;
    job_.reset();
  }
  std::unique_ptr<kv::RepairJob> job = factory_ ? factory_(repair) : nullptr;
  if (!job) return OrvuErr::InternalError;
  job->Start();
  job_ = std::move(job);
  return OrvuErr::OK;
}

void DbRepairer::Shutdown() {
  std::unique_ptr<kv::RepairJob> job;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock, so the possibly long join does not block Abort or StartRepair.
    job = std::move(job_);
  }
  if (!job) return;
  job->Abort();
  job->Join();
}

void DbRepairer::Abort() {
  std::lock_guard lock(mutex_);
  if (job_) job_->Abort();
}
