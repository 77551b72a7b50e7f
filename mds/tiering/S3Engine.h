// The part shared by the tiering engine and the bucket-link engine: the module thread, the set
// of flush ids (tiering ids or link ids) whose flush runs, and the count of put works that the
// engine's scans queued and that have not finished. A scan work adds its id through the pass
// that creates it and removes it when it is destroyed, so one id never has two flushes.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/threading/Thread.h"

namespace tiering {

class TieringApp;

class S3Engine : public Thread {
 public:
  // app must outlive the engine.
  S3Engine(std::string name, TieringApp* app) : Thread(std::move(name)), app_(app) {}

  // Inserts id; false (nothing changed) when its flush already runs.
  bool AddRunning(uint32_t id);
  // Erases id; logs "Cant find running job={}" when it was not there.
  void RemoveRunning(uint32_t id);
  bool IsRunning(uint32_t id);

  std::atomic<int32_t>& nr_inflight() { return nr_inflight_; }
  TieringApp* tiering_app() const { return app_; }

 protected:
  TieringApp* app_;
  std::shared_mutex running_lock_;
  std::set<uint32_t> running_;
  std::atomic<int32_t> nr_inflight_{0};
};

}  // namespace tiering
