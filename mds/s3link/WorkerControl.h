// The work queue on which the chunk works of one bucket-link operation run, with the dynamic
// workers that serve it when the operation brings its own. Importing one linked file and a
// tiering flush wrap a queue the application (or the flush) owns and bring no workers; a
// link-level run builds its own queue and fills, starts and stops its "s3link<i>" workers.
// Works reach the workers as direct works (user id -1). Held by std::shared_ptr; the caller that
// fills the workers also starts and stops them, from one thread.
#pragma once

#include <list>
#include <memory>

class MultiWorkQueue;
class Worker;

namespace s3link {

class WorkerControl {
 public:
  // Dynamic workers have 1 MiB buffers each way (a worker's default is 4 MiB).
  static constexpr unsigned kWorkerBufLen = 1u << 20;

  WorkerControl() = default;
  explicit WorkerControl(std::shared_ptr<MultiWorkQueue> q) : queue(std::move(q)) {}
  // Stops the workers still running (a control released without StopWorkers must not leave
  // threads behind).
  ~WorkerControl();
  WorkerControl(const WorkerControl&) = delete;
  WorkerControl& operator=(const WorkerControl&) = delete;

  // Appends n workers named s3link1 ... s3link<n> that serve only the queue's direct works;
  // none is started.
  void FillWorkerList(unsigned n);
  // Starts every worker in list order.
  void StartWorkers();
  // Stops and joins every worker; they stay in the list. Without workers only logs the count.
  void StopWorkers();

  std::shared_ptr<MultiWorkQueue> queue;
  std::list<std::shared_ptr<Worker>> workers;
};

}  // namespace s3link
