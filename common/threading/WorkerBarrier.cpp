/*
 * Holds a set of worker threads at a pthread barrier by queueing one BarrierWork to each live
 * worker, so that the caller can act while they stand still.
 */
#include "common/threading/WorkerBarrier.h"

#include <cctype>
#include <system_error>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"

std::unique_ptr<WorkerBarrier> WorkerBarrier::Park(const std::vector<Worker*>& workers) {
  std::vector<Worker*> live;
  for (Worker* w : workers) {
    if (w != nullptr && !w->queue().expired()) live.push_back(w);
  }
  std::unique_ptr<WorkerBarrier> barrier(new WorkerBarrier(static_cast<unsigned>(live.size())));
  for (Worker* w : live) w->AddPersonalWork(new BarrierWork(&barrier->barrier_));
  return barrier;
}

bool WorkerBarrier::IsParkedPoolName(const std::string& worker_name) {
  // Index of the first character after the prefix, 0 for no match: "w3-" gives 1, "dw3-" gives 2,
  // while "worker" fails for want of a digit.
  size_t digit = worker_name.compare(0, 1, "w") == 0 ? 1 : (worker_name.compare(0, 2, "dw") == 0 ? 2 : 0);
  return digit != 0 && digit < worker_name.size() && isdigit(static_cast<unsigned char>(worker_name[digit]));
}

WorkerBarrier::WorkerBarrier(unsigned workers) : workers_(workers) {
  // The caller's extra party also keeps the count above zero when no worker is live;
  // pthread_barrier_init refuses zero.
  const int err = pthread_barrier_init(&barrier_, nullptr, workers + 1);
  if (err != 0) throw std::system_error(err, std::generic_category(), "Failed to pthread_barrier_init");
}

WorkerBarrier::~WorkerBarrier() { pthread_barrier_destroy(&barrier_); }

void WorkerBarrier::WaitParked() { pthread_barrier_wait(&barrier_); }

void WorkerBarrier::Release() { pthread_barrier_wait(&barrier_); }
