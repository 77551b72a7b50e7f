/*
 * Arm, a finished pass and Reset steer one timer chain through a generation number: ScheduleLocked
 * takes a new one for each task, and Run drops a task whose number is no longer current. That is
 * how a prompt run overtakes a waiting back-off without cancelling its timer. The scheduler,
 * resolver and note run with mutex_ released, so the generation is compared again after each
 * relock.
 */
#include "mds/net/handlers/rename/RetryChain.h"

#include <utility>

namespace rename_dir {

void RetryChain::Arm(const Scheduler& scheduler, Resolve resolve, Note note, bool now) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!scheduler || !resolve) return;
  scheduler_ = scheduler;
  resolve_ = std::move(resolve);
  note_ = std::move(note);
  if (now) {
    if (running_) {
      again_ = true;
      return;
    }
    if (prompt_queued_) return;
    prompt_queued_ = true;
    attempt_ = 0;
    ScheduleLocked(lock, 0);
    return;
  }
  if (running_) told_during_pass_ = true;
  if (pending_) return;
  attempt_ = 1;
  ScheduleLocked(lock, delay_(attempt_));
}

void RetryChain::ScheduleLocked(std::unique_lock<std::mutex>& lock, uint64_t ms) {
  pending_ = true;
  const uint64_t generation = ++generation_;
  Scheduler scheduler = scheduler_;
  lock.unlock();
  const bool queued = scheduler(ms, [this, generation] { Run(generation); });
  lock.lock();
  if (!queued && generation == generation_) {
    pending_ = false;
    prompt_queued_ = false;
  }
}

void RetryChain::Run(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (generation != generation_ || running_) return;
  running_ = true;
  prompt_queued_ = false;
  told_during_pass_ = false;
  Resolve resolve = resolve_;
  lock.unlock();
  const unsigned left = resolve();
  lock.lock();
  running_ = false;
  if (generation != generation_) return;  // reset meanwhile
  if (again_) {
    again_ = false;
    prompt_queued_ = true;
    attempt_ = 0;
    ScheduleLocked(lock, 0);
    return;
  }
  const bool told = told_during_pass_;
  told_during_pass_ = false;
  if (left == 0 && !told) {
    pending_ = false;
    attempt_ = 0;
    return;
  }
  // After a prompt pass attempt_ goes from 0 to 1 and the wait is delay_(1); after the first
  // back-off pass it goes from 1 to 2.
  ++attempt_;
  Note note = note_;
  const unsigned retry = attempt_;
  lock.unlock();
  if (note && left != 0) note(left, retry);
  lock.lock();
  // A prompt Arm during the note has its own pass queued or running; scheduling here would
  // overtake it with a longer wait.
  if (generation != generation_ || running_ || prompt_queued_) return;
  ScheduleLocked(lock, delay_(retry));
}

bool RetryChain::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

void RetryChain::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  pending_ = running_ = prompt_queued_ = again_ = told_during_pass_ = false;
  attempt_ = 0;
}

}  // namespace rename_dir
