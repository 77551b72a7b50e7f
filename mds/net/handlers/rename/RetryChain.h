// One resolver's chain of retries: at most one run waits on the timer at a time, so a failure
// that asks for a retry while one is pending adds nothing; asking for a run now (a peer the
// resolver waits for is reachable again) ends the waiting back-off and runs the resolver at once,
// and the back-off starts over from its first step. A run asked for while one runs follows it.
// A failure told while a pass runs may be one that pass did not see (a request path held the
// entry while the pass went by): the chain goes on to its next step even if that pass left none.
// Thread-safe; the resolver and the scheduler are called without the chain's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace rename_dir {

class RetryChain {
 public:
  // Runs task after ms milliseconds; false when it cannot.
  using Scheduler = std::function<bool(uint64_t ms, std::function<void()> task)>;
  // One pass of the resolver: how many it left for later.
  using Resolve = std::function<unsigned()>;
  // Told after a pass that left some, with the number of the retry to come.
  using Note = std::function<void(unsigned left, unsigned retry)>;
  // The wait before the attempt-th retry (attempt from 1).
  using DelayOf = uint64_t (*)(unsigned attempt);

  explicit RetryChain(DelayOf delay) : delay_(delay) {}
  RetryChain(const RetryChain&) = delete;
  RetryChain& operator=(const RetryChain&) = delete;

  // now: a pass at once; otherwise the first back-off step, unless a chain is pending already.
  // The latest resolve and note are the ones later passes use.
  void Arm(const Scheduler& scheduler, Resolve resolve, Note note, bool now);
  // Whether a pass waits or runs (the resolver has work left).
  bool pending() const;
  // Forgets the chain (a test's scheduler dropped its tasks); a stale task then does nothing.
  void Reset();

 private:
  void Run(uint64_t generation);
  // Called with mutex_ held; schedules outside it through the returned task.
  void ScheduleLocked(std::unique_lock<std::mutex>& lock, uint64_t ms);

  DelayOf delay_;
  mutable std::mutex mutex_;
  Scheduler scheduler_;
  Resolve resolve_;
  Note note_;
  bool pending_ = false;
  bool running_ = false;
  bool prompt_queued_ = false;
  bool again_ = false;
  // A failure was told while a pass ran.
  bool told_during_pass_ = false;
  unsigned attempt_ = 0;
  // A task of an older generation was overtaken and does nothing.
  uint64_t generation_ = 0;
};

}  // namespace rename_dir
