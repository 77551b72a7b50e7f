/*
 * Holds one resync job and moves it through start, reaping and shutdown. StartResync replaces an
 * ended job under job_mutex_, while Shutdown and the destructor first move the job out under the
 * lock and then abort and join it unlocked. Callers arriving during that join therefore find no
 * job instead of blocking. The full-resync flag is independent of the job and has its own mutex.
 */
#include "mds/resync/MirrorResyncer.h"

#include <system_error>

#include "common/toolkit/Log.h"
#include "mds/resync/MirrorResyncJob.h"

MirrorResyncer::MirrorResyncer() = default;

MirrorResyncer::~MirrorResyncer() {
  std::unique_ptr<MirrorResyncJob> job;
  {
    std::lock_guard lock(job_mutex_);
    job = std::move(job_);
  }
  if (job) {
    job->Abort();
    if (job->started()) job->Join();
  }
}

OrvuErr MirrorResyncer::StartResync(bool full) {
  std::lock_guard lock(job_mutex_);
  if (shutting_down_) return OrvuErr::Interrupted;
  if (job_) {
    const uint32_t s = job_->state();
    // A job stays kNew from Start until its thread changes the state, so kNew counts as busy too.
    if (s == MirrorResyncJob::kNew || s == MirrorResyncJob::kRunning) return OrvuErr::InUse;
    // Throws "Failed to pthread_timedjoin_np" for anything but a time-out.
    if (job_->started() && !job_->TimedJoin(reap_join_ms_)) return OrvuErr::InUse;
    job_.reset();
  }
  std::unique_ptr<MirrorResyncJob> job = factory_ ? factory_(full) : std::make_unique<MirrorResyncJob>(full);
  try {
    job->Start();
  } catch (const std::system_error& e) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to start resync job err={}", e.what());
    return OrvuErr::InternalError;
  }
  // Stored only once its thread runs; a throwing Start leaves the holder empty, job_state then
  // giving -1.
  job_ = std::move(job);
  return OrvuErr::OK;
}

void MirrorResyncer::Shutdown() {
  std::unique_ptr<MirrorResyncJob> job;
  {
    std::lock_guard lock(job_mutex_);
    shutting_down_ = true;
    job = std::move(job_);
  }
  if (!job) return;
  job->Abort();
  if (job->started()) job->Join();
}

void MirrorResyncer::WithJob(const std::function<void(MirrorResyncJob*)>& fn) {
  std::lock_guard lock(job_mutex_);
  fn(job_.get());
}

int MirrorResyncer::job_state() {
  std::lock_guard lock(job_mutex_);
  return job_ ? static_cast<int>(job_->state()) : -1;
}

void MirrorResyncer::Abort() {
  std::lock_guard lock(job_mutex_);
  if (job_) job_->Abort();
}

bool MirrorResyncer::full_resync_required() {
  // The separate mutex keeps the flag reachable while StartResync waits for a join or WithJob runs
  // its function.
  std::lock_guard lock(full_mutex_);
  return full_resync_required_;
}

void MirrorResyncer::SetFullResyncRequired() {
  std::lock_guard lock(full_mutex_);
  full_resync_required_ = true;
}

void MirrorResyncer::ClearFullResyncRequired() {
  std::lock_guard lock(full_mutex_);
  full_resync_required_ = false;
}
