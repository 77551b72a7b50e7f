// The part shared by the tiering engine and the bucket-link engine: the module thread with its
// pass loop (a wait that a wake or a stop ends, the master test and the first-pass delay), the set
// of flush ids (tiering ids or link ids) whose flush runs, and the count of put works that the
// engine's scans queued and that have not finished. A scan work adds its id through the pass
// that creates it and removes it when it is destroyed, so one id never has two flushes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/threading/Thread.h"

namespace tiering {

class TieringApp;

class S3Engine : public Thread {
 public:
  // Milliseconds of a monotonic clock; null: the coarse monotonic clock.
  using MonoClock = std::function<int64_t()>;

  // app must outlive the engine.
  S3Engine(std::string name, TieringApp* app, MonoClock clock, int pass_interval_ms);

  void Run() override;
  // Also ends the current wait between passes.
  void TerminateSelf() override;
  // Ends the current wait: the next pass runs at once.
  void Wake();
  // The pass loop; returns once the thread is told to stop.
  void RequestLoop();
  // One iteration after its wait: on the master, once the first-pass delay (counted from the
  // moment the server became master) has gone by, the engine's pass. RequestLoop calls it; tests
  // drive it with their own clock.
  void Iterate();

  // Inserts id; false (nothing changed) when its flush already runs.
  bool AddRunning(uint32_t id);
  // Erases id; logs "Cant find running job={}" when it was not there.
  void RemoveRunning(uint32_t id);
  bool IsRunning(uint32_t id);

  std::atomic<int32_t>& nr_inflight() { return nr_inflight_; }
  TieringApp* tiering_app() const { return app_; }

 protected:
  // The engine's own pass over its rules or links.
  virtual void Pass() = 0;
  bool IsMaster();
  int64_t NowMs() const;

  TieringApp* app_;
  std::shared_mutex running_lock_;
  std::set<uint32_t> running_;
  std::atomic<int32_t> nr_inflight_{0};

 private:
  MonoClock clock_;
  int pass_interval_ms_;

  std::mutex wait_mutex_;
  std::condition_variable wait_cond_;
  bool woken_ = false;

  // Loop state, touched only by the thread that runs the loop.
  bool first_pass_ = true;
  bool waited_ = false;
  int64_t start_ms_ = 0;
};

}  // namespace tiering
