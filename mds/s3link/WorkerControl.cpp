#include "mds/s3link/WorkerControl.h"

#include <string>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"

namespace s3link {

namespace {

constexpr unsigned kDirectUserId = static_cast<unsigned>(-1);

}  // namespace

WorkerControl::~WorkerControl() {
  bool running = false;
  for (const auto& w : workers) running = running || (w->started() && !w->joined());
  if (running) StopWorkers();
}

void WorkerControl::FillWorkerList(unsigned n) {
  for (unsigned i = 1; i <= n; ++i) {
    auto worker = std::make_shared<Worker>("s3link" + std::to_string(i), queue, QueueWorkType::kDirect);
    worker->set_bufin_len(kWorkerBufLen);
    worker->set_bufout_len(kWorkerBufLen);
    workers.push_back(std::move(worker));
  }
}

void WorkerControl::StartWorkers() {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start dynamic workers nr={}", workers.size());
  for (const auto& w : workers) w->Start();
}

void WorkerControl::StopWorkers() {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop dynamic workers nr={}", workers.size());
  if (workers.empty()) return;
  for (const auto& w : workers) w->TerminateSelf();
  // One wake-up per worker, so none stays blocked on an empty queue.
  if (queue) {
    for (size_t i = 0; i < workers.size(); ++i) {
      auto* wake = new DummyWork();
      wake->set_timing(false);
      queue->AddDirectWork(wake, kDirectUserId);
    }
  }
  for (const auto& w : workers) {
    if (w->started() && !w->joined()) w->Join();
  }
}

}  // namespace s3link
