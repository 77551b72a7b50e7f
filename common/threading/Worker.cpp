#include "common/threading/Worker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdlib>

#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/QueueConfig.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Time.h"

namespace {

// Slow works come in bursts (a collection pass after a large removal queues thousands at
// once), so their INFO line is written at most once a second, process-wide, with the count of
// the ones not shown since the last line.
std::atomic<int64_t> g_slow_work_next_ms{0};
std::atomic<uint64_t> g_slow_work_unshown{0};
constexpr int64_t kSlowWorkLineMs = 1000;

// Whether this slow work's line is written; *unshown receives the count it summarises.
bool TakeSlowWorkLine(uint64_t* unshown) {
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  int64_t next = g_slow_work_next_ms.load(std::memory_order_relaxed);
  // A clock that reads earlier than the last line (a replaced clock source) starts afresh.
  const bool too_soon = now < next && now >= next - kSlowWorkLineMs;
  if (too_soon || !g_slow_work_next_ms.compare_exchange_strong(next, now + kSlowWorkLineMs)) {
    g_slow_work_unshown.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *unshown = g_slow_work_unshown.exchange(0, std::memory_order_relaxed);
  return true;
}

// A follower's call back from its queue.
class QueueFollowUpWait final : public FollowUpWait {
 public:
  explicit QueueFollowUpWait(MultiWorkQueue& queue) : queue_(queue) {}
  int wake_fd() const override { return queue_.follow_up_fd(); }
  bool Wanted() override { return queue_.FollowUpWanted(); }

 private:
  MultiWorkQueue& queue_;
};

size_t PageSize() {
  static const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// A worker's buffer is a mapping of its own between two inaccessible pages: a work that runs
// past either end faults at once instead of spoiling what lies beside it. Most buffers are never
// touched (a pool's idle workers) and a mapping costs nothing until used, also under the memory
// checkers of the test builds, which write and scan megabytes for every heap block this size.
// Null when the mapping fails; *mapped is what UnmapBuffer takes back.
char* MapBuffer(uint64_t len, uint64_t* mapped) {
  const size_t page = PageSize();
  const uint64_t body = (len + page - 1) / page * page;
  const uint64_t total = body + 2 * page;
  void* base = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  char* buf = static_cast<char*>(base) + page;
  if (mprotect(buf, body, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, total);
    return nullptr;
  }
  *mapped = total;
  return buf;
}

void UnmapBuffer(char* buf, uint64_t mapped) {
  if (buf != nullptr) munmap(buf - PageSize(), mapped);
}

}  // namespace

Worker::Worker(std::string name, std::weak_ptr<MultiWorkQueue> queue, QueueWorkType type)
    : Thread(std::move(name)),
      queue_(std::move(queue)),
      work_type_(type),
      personal_(std::make_unique<PersonalWorkQueue>()) {}

Worker::~Worker() {
  UnmapBuffer(bufin_, bufin_mapped_);
  UnmapBuffer(bufout_, bufout_mapped_);
  UnmapBuffer(extra_buf_, extra_buf_mapped_);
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
  struct Buf {
    uint64_t len;
    char** ptr;
    uint64_t* mapped;
    const char* what;
  } bufs[] = {{bufin_len_, &bufin_, &bufin_mapped_, "bufin_len"},
              {bufout_len_, &bufout_, &bufout_mapped_, "bufout_len"},
              {extra_buf_len_, &extra_buf_, &extra_buf_mapped_, "extra_buf_len"}};
  bool failed = false;
  for (Buf& b : bufs) {
    if (b.len == 0 || *b.ptr) continue;
    *b.ptr = MapBuffer(b.len, b.mapped);
    if (*b.ptr == nullptr) {
      ORVU_LOG(LogTopic::kWorkqueues, kLogWarn, "Failed to posix_memalign {}={}", b.what, b.len);
      failed = true;
    }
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
    // round through a listener and the queue, while no queued work waits for a worker (one
    // queued meanwhile calls a follower away). It serves the same connection, and so counts
    // for the same network.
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
  {
    Work::QueuedAtScope queued_at(work->creation_ns());
    work->Process(bufin_, static_cast<unsigned>(bufin_len_), bufout_, static_cast<unsigned>(bufout_len_));
  }

  ++stats_.stats[work->GetCidrId()].work_requests;
  for (const auto& [cidr, entry] : work->cidr_stats()) stats_.stats[cidr].AddTraffic(entry);
  work_info_->busy.exchange(false);

  if (work->timing()) {
    uint32_t compute_us = work_info_->start_time.ElapsedMicro();
    uint32_t total_us = compute_us + queued_us;
    if (total_us <= 2000000) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Work queued={} compute={} total={}", Time::Print(queued_us),
               Time::Print(compute_us), Time::Print(total_us));
    } else if (uint64_t unshown = 0; ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo) && TakeSlowWorkLine(&unshown)) {
      if (unshown == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Work queued={} compute={} total={}", Time::Print(queued_us),
                 Time::Print(compute_us), Time::Print(total_us));
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Work queued={} compute={} total={} (and {} more slow works unshown)",
                 Time::Print(queued_us), Time::Print(compute_us), Time::Print(total_us), unshown);
      }
    }
  }
  if (!follow) return nullptr;
  if (finish_.load() || IsTerminating() || !queue.BeginFollowUp(personal_.get())) {
    return work->TakeFollowUp(nullptr);
  }
  QueueFollowUpWait wait(queue);
  Work* next = work->TakeFollowUp(&wait);
  queue.EndFollowUp();
  return next;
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
