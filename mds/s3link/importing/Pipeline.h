// What the threads of one import run share: the bounded queues between the stages, the limits
// of the run and the keep-going test. The queues, the link record and the operations context
// belong to the Control of the run and outlive every thread of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/threading/Thread.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/s3io/Context.h"

namespace s3link::importing {

constexpr uint32_t kQueueCapacity = 100000;
constexpr uint32_t kQueueWaitMs = 1000;  // every wait is cut in slices so stops are seen
constexpr uint32_t kListBatch = 1000;
constexpr unsigned kListRetries = 20;    // transient listing errors, per listing
constexpr unsigned kMaxAttempts = 21;    // creation and preload of one object
constexpr unsigned kMaxPauseS = 10;

// A stage queue whose stop also drops every later Add: once the run stops (quota used up, the
// operations stopped), what the producers still have is thrown away instead of being worked on.
// Items already queued are still handed out.
template <class T>
class StageQueue {
 public:
  StageQueue() : queue_(kQueueCapacity, kQueueWaitMs, kQueueWaitMs) {}
  StageQueue(const StageQueue&) = delete;
  StageQueue& operator=(const StageQueue&) = delete;

  void Add(T item) {
    if (stopped_.load()) return;
    queue_.Add(std::move(item), nullptr);
  }
  // One item, or false once the queue is empty and stopped or left by all its writers.
  bool Fetch(T* out) { return queue_.Take(out, nullptr); }
  void RegisterWriter() { queue_.RegisterProducer(); }
  void WriterDone() { queue_.ProducerDone(); }
  void Stop() {
    stopped_.store(true);
    queue_.Stop();
  }
  bool stopped() const { return stopped_.load(); }
  size_t Size() { return queue_.Size(); }

 private:
  std::atomic<bool> stopped_{false};
  ManyWriteManyReadQueue<T> queue_;
};

using ObjectQueue = StageQueue<tiering::ObjectMeta>;
using PathQueue = StageQueue<std::string>;

// The application thread whose shutdown the run watches; null when the operations have none.
inline Thread* AppThread(const BucketLinkOps& ops) { return dynamic_cast<Thread*>(ops.cluster_map.app); }

// The run goes on while the operations keep running and the application is there and not
// terminating.
inline bool KeepGoing(const BucketLinkOps& ops) {
  Thread* app = AppThread(ops);
  return ops.KeepRunning() && app != nullptr && !app->IsTerminating();
}

inline unsigned RetryPause(unsigned attempt) { return std::min(attempt, kMaxPauseS); }

}  // namespace s3link::importing
