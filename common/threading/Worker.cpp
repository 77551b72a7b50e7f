#include "common/threading/Worker.h"

#include <unistd.h>

#include <cstdlib>

#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/QueueConfig.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Time.h"

Worker::Worker(std::string name, std::weak_ptr<MultiWorkQueue> queue, QueueWorkType type)
    : Thread(std::move(name)),
      queue_(std::move(queue)),
      work_type_(type),
      personal_(std::make_unique<PersonalWorkQueue>()) {}

Worker::~Worker() {
  free(bufin_);
  free(bufout_);
  free(extra_buf_);
}

void Worker::Run() {
  try {
    int type = static_cast<int>(work_type_);
    if (type > 1 || type < 0) throw ModuleInitException("Invalid worktype=" + std::to_string(type));
    Thread::RegSignalHandler();
    InitBuffers();
    auto queue = queue_.lock();
    work_info_ = std::make_shared<WorkInfo>();
    work_info_->queue_id = queue ? queue->id() : 0;
    work_info_->worker_name = name();
    work_info_->start_time.SetToNow();
    if (app()) app()->AddWorkInfo(work_info_);
    queue.reset();
    RunLoop();
  } catch (std::exception& e) {
    if (app()) {
      app()->HandleModuleException(e);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Thread {} encountered an unrecoverable error: {}", name(),
               e.what());
    }
  }
}

void Worker::InitBuffers() {
  static const long kPageSize = sysconf(_SC_PAGESIZE);
  size_t align = kPageSize > 0 ? static_cast<size_t>(kPageSize) : 4096;
  struct Buf {
    uint64_t len;
    char** ptr;
    const char* what;
  } bufs[] = {{bufin_len_, &bufin_, "bufin_len"},
              {bufout_len_, &bufout_, "bufout_len"},
              {extra_buf_len_, &extra_buf_, "extra_buf_len"}};
  bool failed = false;
  for (Buf& b : bufs) {
    if (b.len == 0 || *b.ptr) continue;
    void* mem = nullptr;
    if (posix_memalign(&mem, align, b.len) != 0) {
      ORVU_LOG(LogTopic::kWorkqueues, kLogWarn, "Failed to posix_memalign {}={}", b.what, b.len);
      failed = true;
      continue;
    }
    *b.ptr = static_cast<char*>(mem);
  }
  // A null buffer with its full size would be handed to every work, crashing the first request
  // that uses it; refuse to serve instead.
  if (failed) throw ModuleInitException("Failed to allocate the buffers of worker " + name());
}

void Worker::RunLoop() {
  ORVU_LOG(LogTopic::kWorkqueues, kLogDbg, "Ready thread={} worktype={}", gettid(),
           static_cast<int>(work_type_));
  std::shared_ptr<MultiWorkQueue> queue = queue_.lock();
  if (!queue) return;
  queue->IncNumWorkers();
  int pre_cidr_id = -1;
  for (;;) {
    if (IsTerminating()) return;
    Work* work = work_type_ == QueueWorkType::kNormal
                     ? queue->FetchWork(stats_, pre_cidr_id, personal_.get())
                     : queue->FetchDirectWork(stats_, pre_cidr_id, personal_.get());
    stats_.Clear();
    pre_cidr_id = work->GetCidrId();
    // A request's follow-up (the same connection's next request) runs here at once, without a
    // round through a listener and the queue, while other workers idle for everyone else. It
    // serves the same connection, and so counts for the same network.
    for (unsigned round = 0; work != nullptr; ++round) {
      Work* next = RunOne(work, work_type_ == QueueWorkType::kNormal && round < kMaxFollowUps, *queue);
      delete work;
      work = next;
    }
    if (finish_.load() && !IsTerminating()) TerminateSelf();
  }
}

Work* Worker::RunOne(Work* work, bool follow, MultiWorkQueue& queue) {
  const QueueConfig* cfg = app() ? app()->queue_config() : nullptr;
  work->SetWorkInfo(work_info_);
  uint32_t queued_us = work->creation_time().ElapsedMicro();
  work->set_queued_time_us(queued_us);
  work->set_thresholds(cfg ? cfg->QueueThresholdMs() : 500, cfg ? cfg->CalcThresholdMs() : 1500);
  if (extra_buf_) work->set_extra_buf(extra_buf_, extra_buf_len_);
  work->set_follow_up(follow);
  work->Process(bufin_, static_cast<unsigned>(bufin_len_), bufout_, static_cast<unsigned>(bufout_len_));

  ++stats_.stats[work->GetCidrId()].work_requests;
  for (const auto& [cidr, entry] : work->cidr_stats()) stats_.stats[cidr].AddTraffic(entry);
  work_info_->busy.exchange(false);

  if (work->timing()) {
    uint32_t compute_us = work_info_->start_time.ElapsedMicro();
    uint32_t total_us = compute_us + queued_us;
    int level = total_us <= 2000000 ? kLogCtx : kLogInfo;
    ORVU_LOG(LogTopic::kGeneral, level, "Work queued={} compute={} total={}", Time::Print(queued_us),
             Time::Print(compute_us), Time::Print(total_us));
  }
  if (!follow) return nullptr;
  const bool may_wait = !finish_.load() && !IsTerminating() && queue.HasSpareWorker(personal_.get());
  return work->TakeFollowUp(may_wait);
}

bool Worker::FinishAndTerminal() {
  if (IsTerminating()) return false;
  return !finish_.exchange(true);
}

bool Worker::ResumeFinishAndTerminal() {
  if (IsTerminating()) return false;
  return finish_.exchange(false);
}

bool Worker::AddPersonalWork(Work* work) {
  std::shared_ptr<MultiWorkQueue> queue = queue_.lock();
  if (!queue) {
    delete work;
    return false;
  }
  queue->AddPersonalWork(work, personal_.get());
  return true;
}
