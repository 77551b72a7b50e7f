// The module thread "s3m" that brings the bucket resync runs of the tiering rules to an end: on
// the node that acts for its mirror group (the master, or any node while the root is not
// mirrored) it waits, id by id, until the counters of each run show it complete, then sets the
// record to Finished, or to Error when a failure was counted. It never starts a run nor counts;
// it reaches records only through single S3 store calls. The first pass waits out
// master_switch_delay_ms from the moment the node was found acting; later role changes do not
// delay passes again. A stop request ends every wait, the one for an unfinished run included.
#pragma once

#include <cstdint>
#include <functional>

#include "common/threading/Thread.h"

namespace tiering {

class TieringApp;

class BucketResyncMgr : public Thread {
 public:
  static constexpr int kPassWaitMs = 5000;
  static constexpr int kFinishPollMs = 10000;

  // Milliseconds of a monotonic clock; null: the coarse monotonic clock.
  using MonoClock = std::function<int64_t()>;
  // Waits up to ms for a stop request; answers whether one was made. Null: the thread's own.
  using StopWait = std::function<bool(int ms)>;

  // app must outlive the manager.
  explicit BucketResyncMgr(TieringApp* app, MonoClock clock = {}, StopWait wait = {});

  void Run() override;
  // The pass loop; returns once the thread is told to stop.
  void Loop();
  // What one wake-up of the loop does after its wait; tests drive it with their own clock.
  // The first call reads the delay setting and starts the delay clock.
  void Iterate();

 private:
  // Reads the delay setting, starts the delay clock and clears the loop state.
  void Begin();
  int64_t NowMs() const;
  bool WaitStop(int ms);
  // False when a stop request ended it.
  bool Pass();

  TieringApp* app_;
  MonoClock clock_;
  StopWait wait_;

  // Loop state, touched only by the thread that runs the loop.
  bool started_ = false;
  uint32_t delay_ms_ = 0;
  int64_t delay_start_ms_ = 0;
  bool first_pass_ = true;
  bool not_acting_ = false;
};

}  // namespace tiering
