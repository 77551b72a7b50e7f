// Application double for threading tests: counts stop requests and lets a test run code as the
// application's own thread body.
#pragma once

#include <atomic>
#include <functional>

#include "common/threading/AbstractApp.h"
#include "common/threading/QueueConfig.h"
#include "common/toolkit/Log.h"

class TestApp : public AbstractApp, public QueueConfig {
 public:
  void Run() override {
    if (body) body();
  }
  void StopModules() override {
    ++stops;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "stop hook reached");
  }
  const QueueConfig* queue_config() override { return with_config ? this : nullptr; }
  uint64_t QueueThresholdMs() const override { return queue_ms; }
  uint64_t CalcThresholdMs() const override { return calc_ms; }
  bool ResyncOplogDelayIgnoreReadonlyIo() const override { return bypass; }

  std::function<void()> body;
  std::atomic<int> stops{0};
  bool with_config = false;
  uint64_t queue_ms = 500;
  uint64_t calc_ms = 1500;
  bool bypass = true;
};

// Runs a lambda as a module thread.
class FnThread : public Thread {
 public:
  FnThread(std::string name, std::function<void(FnThread*)> fn)
      : Thread(std::move(name)), fn_(std::move(fn)) {}
  void Run() override { fn_(this); }

 private:
  std::function<void(FnThread*)> fn_;
};
