// Parks a set of workers on one barrier: a BarrierWork goes last into each worker's personal list
// and the barrier has one party per worker plus the caller. The caller waits once to learn that
// every worker is parked (WaitParked) and once more to let them go (Release); it must make both
// waits before the object is destroyed, since each worker waits twice.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

class Worker;

class WorkerBarrier {
 public:
  // Workers whose queue is already gone are left out (they could never reach the barrier).
  static std::unique_ptr<WorkerBarrier> Park(const std::vector<Worker*>& workers);
  // The pools a repair or a full resync parks: normal ("w{}-") and direct ("dw{}-") workers.
  static bool IsParkedPoolName(const std::string& worker_name);

  ~WorkerBarrier();
  WorkerBarrier(const WorkerBarrier&) = delete;
  WorkerBarrier& operator=(const WorkerBarrier&) = delete;

  void WaitParked();
  void Release();
  unsigned parked_workers() const { return workers_; }

 private:
  explicit WorkerBarrier(unsigned workers);

  pthread_barrier_t barrier_;
  unsigned workers_;
};
