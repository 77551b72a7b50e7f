// The application's holder of at most one resync job: starts a job when none runs, reaps the
// thread of an ended one before it starts the next, aborts and joins the current one at
// shutdown, and keeps the full-resync-required flag that the operation log raises when it gives
// up logging. The last job stays readable (statistics, abort, the mirrored-request framework)
// until the next one replaces it; callers use it only under the holder's lock (WithJob).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/toolkit/OrvuErr.h"

class MirrorResyncJob;

class MirrorResyncer {
 public:
  // How long an ended job's thread may take to be joined before a start answers InUse.
  static constexpr int kReapJoinMs = 10;
  // Makes a job (not started); tests install one that builds a job of their own.
  using JobFactory = std::function<std::unique_ptr<MirrorResyncJob>(bool full)>;

  MirrorResyncer();
  ~MirrorResyncer();
  MirrorResyncer(const MirrorResyncer&) = delete;
  MirrorResyncer& operator=(const MirrorResyncer&) = delete;

  // OK when a new job was made and started; Interrupted after Shutdown; InUse while the
  // current job is new or running, or when its thread was not joined within kReapJoinMs.
  OrvuErr StartResync(bool full);
  // No job starts afterwards; the current one is aborted, joined and deleted.
  void Shutdown();
  // Calls fn with the current job (null when there is none) under the holder's lock; fn must
  // neither wait for the job's thread nor call back into the holder.
  void WithJob(const std::function<void(MirrorResyncJob*)>& fn);
  // The current job's state, -1 without one.
  int job_state();
  void Abort();

  bool full_resync_required();
  void SetFullResyncRequired();
  void ClearFullResyncRequired();

  void set_job_factory(JobFactory f) { factory_ = std::move(f); }
  void set_reap_join_ms(int ms) { reap_join_ms_ = ms; }

 private:
  std::mutex job_mutex_;
  std::unique_ptr<MirrorResyncJob> job_;
  bool shutting_down_ = false;
  std::mutex full_mutex_;
  bool full_resync_required_ = false;
  JobFactory factory_;
  int reap_join_ms_ = kReapJoinMs;
};
