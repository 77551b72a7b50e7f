/*
 * Drives an engine's passes from one thread and keeps the set of ids whose flush is running. The
 * loop sleeps until the interval ends, a wake or a stop comes, then Iterate checks the role and
 * the first-pass delay before it calls the derived class's Pass. The wait flag and the running set
 * have separate locks, so looking up an id never blocks a wake.
 */
#include "mds/tiering/S3Engine.h"

#include <time.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/tiering/TieringApp.h"

namespace tiering {

S3Engine::S3Engine(std::string name, TieringApp* app, MonoClock clock, int pass_interval_ms)
    : Thread(std::move(name)), app_(app), clock_(std::move(clock)), pass_interval_ms_(pass_interval_ms) {
  start_ms_ = NowMs();
}

int64_t S3Engine::NowMs() const {
  if (clock_) return clock_();
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void S3Engine::Run() {
  Thread::RegSignalHandler();
  try {
    RequestLoop();
  } catch (std::exception& e) {
    if (AbstractApp* app = Thread::CurrentApp()) app->HandleModuleException(e);
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Module stopped");
}

void S3Engine::TerminateSelf() {
  Thread::TerminateSelf();
  // Notifying under the wait mutex means the loop has either not yet tested its predicate, and
  // will see the stop, or is already waiting and gets the notification.
  std::lock_guard lock(wait_mutex_);
  wait_cond_.notify_all();
}

void S3Engine::Wake() {
  std::lock_guard lock(wait_mutex_);
  woken_ = true;
  wait_cond_.notify_one();
}

void S3Engine::RequestLoop() {
  start_ms_ = NowMs();
  first_pass_ = true;
  for (;;) {
    {
      std::unique_lock lock(wait_mutex_);
      if (IsTerminating()) return;
      wait_cond_.wait_for(lock, std::chrono::milliseconds(pass_interval_ms_),
                          [this] { return woken_ || IsTerminating(); });
      // Cleared before the pass runs, so a Wake during the pass is kept and starts another pass
      // right after it.
      woken_ = false;
    }
    if (IsTerminating()) return;
    Iterate();
  }
}

bool S3Engine::IsMaster() { return app_->IsMasterServer(); }

void S3Engine::Iterate() {
  if (!IsMaster()) {
    waited_ = true;
    return;
  }
  // Only the change to master restarts the delay; later iterations keep the same start, or it
  // would never run out. With a delay of 30000 ms, the first pass needs at least 30001 ms as
  // master.
  if (waited_) {
    start_ms_ = NowMs();
    waited_ = false;
  }
  // Flags raised meanwhile stay raised for the first pass.
  if (first_pass_ && NowMs() - start_ms_ <= static_cast<int64_t>(app_->master_switch_delay_ms())) return;
  Pass();
  first_pass_ = false;
}

bool S3Engine::AddRunning(uint32_t id) {
  std::unique_lock lock(running_lock_);
  // The test and the insertion are one step under the exclusive lock, so of two callers with the
  // same id just one gets true.
  return running_.insert(id).second;
}

void S3Engine::RemoveRunning(uint32_t id) {
  std::unique_lock lock(running_lock_);
  if (running_.erase(id) == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Cant find running job={}", id);
  }
}

bool S3Engine::IsRunning(uint32_t id) {
  std::shared_lock lock(running_lock_);
  return running_.count(id) != 0;
}

}  // namespace tiering
