#include "common/threading/Worker.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
  if (work_type_ != QueueWorkType::kNormal) {
    for (;;) {
      if (IsTerminating()) return;
      Work* work = queue->FetchDirectWork(stats_, pre_cidr_id, personal_.get());
      stats_.Clear();
      pre_cidr_id = work->GetCidrId();
      RunOne(work, false);
      delete work;
      if (finish_.load() && !IsTerminating()) TerminateSelf();
    }
  }
  // Works kept during a busy round, filed among the held ones by the queue at the next call.
  std::vector<Work*> kept;
  // However the loop ends, what is held goes back to the listeners (and counts no more).
  struct Leave {
    MultiWorkQueue& queue;
    PersonalWorkQueue* personal;
    std::vector<Work*>& kept;
    ~Leave() { queue.LeaveHolds(personal, &kept); }
  } leave{*queue, personal_.get(), kept};
  if (!personal_->EnableCalls()) {
    ORVU_LOG(LogTopic::kWorkqueues, kLogWarn,
             "No call descriptor for worker={}: it holds connections only while a colleague idles", name());
  }
  std::vector<struct pollfd> fds;
  std::vector<uint64_t> later;
  // False right after a fetched work: the held connections are looked at before the next one.
  bool may_take = true;
  for (;;) {
    if (IsTerminating()) return;
    const bool holding = !personal_->held.empty() || !kept.empty();
    // The last held connection may have ended in the request just served (its peer closed): what
    // this worker published it held counts no more while it waits for queued work, or the
    // process's share and holder count (FairHolds, BusyShare) kept it for as long as it waits.
    if (!holding) MultiWorkQueue::PublishHolds(0, &personal_->published_holds);
    bool follow = false;
    bool waiting = false;
    size_t idle = 0;
    Work* work = holding ? queue->FetchOrFollow(stats_, pre_cidr_id, personal_.get(), &kept, may_take,
                                                &follow, &waiting, &idle)
                         : queue->FetchWork(stats_, pre_cidr_id, personal_.get(), true);
    stats_.Clear();
    // Given a busy colleague's connections instead: waited on from the next round.
    if (work == nullptr && !holding) continue;
    if (work != nullptr) {
      pre_cidr_id = work->GetCidrId();
      Serve(work, &kept);
      may_take = false;
      if (finish_.load() && !IsTerminating()) TerminateSelf();
      continue;
    }
    may_take = true;
    // Nothing waits in the queue: the held connections are this worker's own until EndFollowUp.
    const int due_ms = TrimHeld(Work::NowNs());
    const int timeout_ms = waiting ? 0 : due_ms;
    if (!follow) {
      queue->LeaveHolds(personal_.get(), &kept);
      continue;
    }
    std::vector<PersonalWorkQueue::Held>& held = personal_->held;
    if (held.empty()) {
      queue->EndFollowUp(personal_.get(), false);
      continue;
    }
    fds.clear();
    for (const PersonalWorkQueue::Held& h : held) fds.push_back(pollfd{h.work->held_fd(), POLLIN, 0});
    fds.push_back(pollfd{personal_->call_fd(), POLLIN, 0});  // poll skips a negative one
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) n = 0;  // interrupted: the next round looks again
    // The first ready connection is served now; the other ready ones stay among the held ones,
    // in the order they were kept, until their turn, so that a colleague may take them over
    // should the first request be slow.
    Work* first = nullptr;
    later.clear();
    size_t handed = 0;
    if (n > 0) {
      size_t keep = 0;
      for (size_t i = 0; i < held.size(); ++i) {
        if (fds[i].revents == 0) {
          held[keep++] = held[i];
        } else if (first == nullptr) {
          first = held[i].work;
        } else if (handed < idle) {
          ++handed;
          // Several peers at once while colleagues idle: they go to them through the listener,
          // so that connections spread over the workers instead of queueing on one.
          delete held[i].work->TakeFollowUp(false);
          delete held[i].work;
        } else {
          later.push_back(held[i].id);
          held[keep++] = held[i];
        }
      }
      held.resize(keep);
    }
    // Called away: the next round fetches the queued work, after what the peers sent. What a
    // colleague lent meanwhile is among the held ones from here on.
    // Looked at while the held ones are still this worker's alone: past EndFollowUp colleagues
    // may let them go. What a colleague lent meanwhile is not counted; a request that keeps the
    // worker a while lends such connections on (Worker::LendHeldConnections).
    const bool sole = held.empty() && kept.empty();
    queue->EndFollowUp(personal_.get(), first != nullptr);
    if (first != nullptr) {
      first->set_sole_hold(sole);
      ServeReady(first, &kept);
    }
    for (uint64_t id : later) {
      // Gone when a colleague let it go meanwhile.
      if (Work* w = queue->Reclaim(personal_.get(), &kept, id); w != nullptr) ServeReady(w, &kept);
    }
    if (finish_.load() && !IsTerminating()) TerminateSelf();
  }
}

void Worker::ServeReady(Work* held, std::vector<Work*>* kept) {
  Work* next = held->TakeFollowUp(true);
  delete held;
  if (next != nullptr) Serve(next, kept);
}

int Worker::TrimHeld(uint64_t now) {
  std::vector<PersonalWorkQueue::Held>& held = personal_->held;
  const uint64_t idle_ns = uint64_t{kHeldIdleMs} * 1000000;
  // Past the count a worker holds, the longest idle go first.
  size_t cap = kMaxHeld;
  if (held.size() > MultiWorkQueue::kSharedHolds &&
      now - last_balance_ns_ >= uint64_t{MultiWorkQueue::kBalanceMs} * 1000000) {
    // The share counts what this worker holds now, not what it held at its last round.
    MultiWorkQueue::PublishHolds(held.size(), &personal_->published_holds);
    // On busy cores no lower than the busy share, which workers gather connections up to.
    const size_t fair = std::max(MultiWorkQueue::FairHolds(), MultiWorkQueue::BusyShare());
    // Down to the share. What goes lowers the share until a colleague holds it, so this may go
    // on at the next balance; it ends once no worker holds more than the share of what is held.
    if (fair != 0 && held.size() > fair) {
      cap = std::min(cap, std::max(fair, MultiWorkQueue::kSharedHolds));
      last_balance_ns_ = now;
    }
  }
  while (held.size() > cap) {
    Work* w = held.front().work;
    held.erase(held.begin());
    delete w->TakeFollowUp(false);
    delete w;
  }
  uint64_t first_due = 0;
  size_t keep = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    const uint64_t due = held[i].since_ns + idle_ns;
    if (due <= now) {
      delete held[i].work->TakeFollowUp(false);
      delete held[i].work;
      continue;
    }
    if (first_due == 0 || due < first_due) first_due = due;
    held[keep++] = held[i];
  }
  held.resize(keep);
  MultiWorkQueue::PublishHolds(held.size(), &personal_->published_holds);
  if (first_due == 0) return 0;
  return static_cast<int>((first_due - now + 999999) / 1000000);
}

void Worker::Serve(Work* work, std::vector<Work*>* kept) {
  const bool follow = !finish_.load() && !IsTerminating();
  RunOne(work, follow);
  if (follow && work->held_fd() >= 0) {
    kept->push_back(work);
    return;
  }
  delete work->TakeFollowUp(false);
  delete work;
}

void Worker::RunOne(Work* work, bool follow) {
  const QueueConfig* cfg = app() ? app()->queue_config() : nullptr;
  work->SetWorkInfo(work_info_);
  uint32_t queued_us = work->creation_time().ElapsedMicro();
  work->set_queued_time_us(queued_us);
  work->set_thresholds(cfg ? cfg->QueueThresholdMs() : 500, cfg ? cfg->CalcThresholdMs() : 1500);
  if (extra_buf_) work->set_extra_buf(extra_buf_, extra_buf_len_);
  work->set_follow_up(follow);
  {
    Work::QueuedAtScope queued_at(work->creation_ns());
    const uint64_t began_ns = Work::NowNs();
    work->Process(bufin_, static_cast<unsigned>(bufin_len_), bufout_, static_cast<unsigned>(bufout_len_));
    personal_->last_serve_ns = Work::NowNs() - began_ns;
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
}

bool Worker::FinishAndTerminal() {
  if (IsTerminating()) return false;
  return !finish_.exchange(true);
}

bool Worker::ResumeFinishAndTerminal() {
  if (IsTerminating()) return false;
  return finish_.exchange(false);
}

void Worker::LendHeldConnections() {
  auto* self = dynamic_cast<Worker*>(Thread::CurrentThread());
  if (self == nullptr || self->work_type_ != QueueWorkType::kNormal) return;
  if (std::shared_ptr<MultiWorkQueue> queue = self->queue_.lock()) queue->LendHeld(self->personal_.get());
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
