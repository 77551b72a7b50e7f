#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/LogCapture.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "tests/common/threading/TestApp.h"

// Buffer allocation failures must be seen as failures, not as a sanitizer abort.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {
std::atomic<int64_t> g_fake_ns{0};
void FakeClock(clockid_t, struct timespec* ts) {
  int64_t ns = g_fake_ns.load();
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
}

// Runs a function as its Process; counts its deletion.
class FnWork : public Work {
 public:
  using Fn = std::function<void(FnWork*, char*, unsigned, char*, unsigned)>;
  FnWork(Fn fn, SynchronizedCounter* done, int cidr = -1) : fn_(std::move(fn)), done_(done), cidr_(cidr) {}
  ~FnWork() override {
    if (done_) done_->IncCount();
  }
  void Process(char* in, unsigned inLen, char* out, unsigned outLen) override {
    if (fn_) fn_(this, in, inLen, out, outLen);
  }
  int GetCidrId() override { return cidr_; }

 private:
  Fn fn_;
  SynchronizedCounter* done_;
  int cidr_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>(kLogCtx);
    Thread::SetCurrentApp(&app_);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
  }
  void TearDown() override {
    Time::SetClockSource(nullptr);
    Thread::SetCurrentApp(nullptr);
    log_.reset();
  }
  std::string Log() { return log_->Read(); }
  std::unique_ptr<Worker> MakeWorker(const std::string& name, QueueWorkType type = QueueWorkType::kNormal) {
    auto w = std::make_unique<Worker>(name, queue_, type);
    w->set_bufin_len(4096);
    w->set_bufout_len(8192);
    return w;
  }
  void Stop(Worker* w) {
    w->TerminateSelf();
    auto* wake = new DummyWork();
    wake->set_timing(false);
    w->AddPersonalWork(wake);
    w->Join();
  }

  std::unique_ptr<LogCapture> log_;
  TestApp app_;
  std::shared_ptr<MultiWorkQueue> queue_;
};
}  // namespace

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

TEST_F(WorkerTest, LogsTimingAtCtxOrInfoPastTwoSeconds) {
  g_fake_ns = 100'000'000'000;
  Time::SetClockSource(FakeClock);
  SynchronizedCounter done;
  auto w = MakeWorker("w0-0");
  w->Start();
  struct Case {
    int64_t queued_ns, compute_ns;
    bool timing;
  } cases[] = {
      {1'200'000'000, 500'000'000, true}, {1'500'000'000, 600'000'000, true}, {700'000'000, 0, false}};
  uint32_t n = 0;
  for (const Case& c : cases) {
    auto* work =
        new FnWork([&c](FnWork*, char*, unsigned, char*, unsigned) { g_fake_ns += c.compute_ns; }, &done);
    work->set_timing(c.timing);
    g_fake_ns += c.queued_ns;
    queue_->AddIndirectWork(work, 0);
    done.WaitForCount(++n);
  }
  Stop(w.get());
  std::string log = Log();
  size_t ctx = log.find("Work queued=1.2s compute=500ms total=1.7s\n");
  size_t info = log.find("Work queued=1.5s compute=600ms total=2.1s\n");
  ASSERT_NE(ctx, std::string::npos) << log;
  ASSERT_NE(info, std::string::npos) << log;
  EXPECT_EQ(log.compare(log.rfind('\n', ctx) + 1, 5, "[CTX]"), 0);
  EXPECT_EQ(log.compare(log.rfind('\n', info) + 1, 6, "[INFO]"), 0);
  EXPECT_EQ(log.find("queued=700ms"), std::string::npos);
  EXPECT_NE(log.find(" w0-0 RunLoop:"), std::string::npos);
}

// A burst of slow works writes one INFO line a second, the next one counting those not shown.
TEST_F(WorkerTest, SlowWorkLinesAreSummarisedOncePerSecond) {
  g_fake_ns = 500'000'000'000;
  Time::SetClockSource(FakeClock);
  SynchronizedCounter done;
  auto w = MakeWorker("w0-0");
  w->Start();
  // Works made now and run 3 s later, all at that same instant: one line for the lot.
  std::vector<FnWork*> burst;
  for (int i = 0; i < 41; ++i) {
    burst.push_back(new FnWork([](FnWork*, char*, unsigned, char*, unsigned) {}, &done));
    burst.back()->set_timing(true);
  }
  g_fake_ns += 3'000'000'000;
  for (FnWork* work : burst) queue_->AddIndirectWork(work, 0);
  done.WaitForCount(41);
  // One more, 2.5 s later: its line counts the 40 not shown.
  auto* late = new FnWork([](FnWork*, char*, unsigned, char*, unsigned) {}, &done);
  late->set_timing(true);
  g_fake_ns += 2'500'000'000;
  queue_->AddIndirectWork(late, 0);
  done.WaitForCount(42);
  Stop(w.get());
  const std::string log = Log();
  EXPECT_EQ(CountOccurrences(log, "[INFO]"), 2u) << log;
  EXPECT_EQ(CountOccurrences(log, "Work queued="), 2u) << log;
  EXPECT_NE(log.find("Work queued=2.5s compute=0us total=2.5s (and 40 more slow works unshown)\n"), std::string::npos) << log;
}

TEST_F(WorkerTest, HandsBuffersThresholdsAndInfoToWorks) {
  app_.with_config = true;
  app_.queue_ms = 42;
  app_.calc_ms = 4242;
  SynchronizedCounter done;
  auto w = MakeWorker("w0-1");
  w->set_extra_buf_len(1 << 20);
  std::string seen;
  queue_->AddDirectWork(
      new FnWork(
          [&](FnWork* self, char* in, unsigned inLen, char* out, unsigned outLen) {
            long page = sysconf(_SC_PAGESIZE);
            in[inLen - 1] = 1;
            out[outLen - 1] = 1;
            seen = std::to_string(inLen) + "," + std::to_string(outLen) + "," +
                   std::to_string(reinterpret_cast<uintptr_t>(in) % page) + "," +
                   std::to_string(self->extra_buf_len()) + "," + std::to_string(self->queue_threshold_ms()) +
                   "," + std::to_string(self->calc_threshold_ms()) + "," + self->work_info()->worker_name +
                   "," + std::to_string(self->work_info()->queue_id) + "," +
                   std::to_string(self->work_info()->busy.load());
          },
          &done),
      0);
  w->Start();
  done.WaitForCount(1);
  Stop(w.get());
  EXPECT_EQ(seen, "4096,8192,0,1048576,42,4242,w0-1,3,1");
  auto infos = app_.work_infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.front()->worker_name, "w0-1");
  EXPECT_FALSE(infos.front()->busy.load());
}

// A handler learns when its request was queued, not when a worker took it up: a change that
// reached the node before some event is told apart however long it waited. Outside a work the
// time is 0.
TEST_F(WorkerTest, AWorkSeesWhenItWasQueued) {
  Time::SetClockSource(&FakeClock);
  g_fake_ns = 5'000'000'000;
  SynchronizedCounter done;
  uint64_t queued_at = 0;
  uint64_t now = 0;
  queue_->AddDirectWork(new FnWork(
                            [&](FnWork*, char*, unsigned, char*, unsigned) {
                              queued_at = Work::RunningQueuedAtNs();
                              now = Work::NowNs();
                            },
                            &done),
                        0);
  g_fake_ns = 9'000'000'000;
  auto w = MakeWorker("w0-1");
  w->Start();
  done.WaitForCount(1);
  Stop(w.get());
  EXPECT_EQ(queued_at, 5'000'000'000u);
  EXPECT_EQ(now, 9'000'000'000u);
  EXPECT_EQ(Work::RunningQueuedAtNs(), 0u);
}

// A work that runs past either end of a buffer faults at once: the byte beside it is never
// another worker's buffer or heap data. 5000 bytes: the end of a size that is no page multiple
// is guarded from the next page on.
TEST_F(WorkerTest, ABufferEndsAtPagesThatFaultWhenTouched) {
  SynchronizedCounter done;
  auto w = MakeWorker("w0-4");
  w->set_bufout_len(5000);
  char* in = nullptr;
  char* out = nullptr;
  queue_->AddDirectWork(new FnWork(
                            [&](FnWork*, char* i, unsigned, char* o, unsigned) {
                              in = i;
                              out = o;
                              i[0] = 1;
                              i[4095] = 1;
                              o[4999] = 1;
                            },
                            &done),
                        0);
  w->Start();
  done.WaitForCount(1);
  Stop(w.get());
  ASSERT_NE(in, nullptr);
  const long page = sysconf(_SC_PAGESIZE);
  struct Touch {
    char* at;
    const char* what;
  } touches[] = {{in - 1, "before bufin"}, {in + 4096, "after bufin"}, {out - 1, "before bufout"},
                 {out + 2 * page, "after bufout"}};
  for (const Touch& t : touches) {
    volatile char* at = t.at;
    EXPECT_DEATH(*at = 1, "") << t.what;
  }
}

TEST_F(WorkerTest, ZeroSizedBuffersAreNullWithSizeZero) {
  SynchronizedCounter done;
  auto w = MakeWorker("w0-2");
  w->set_bufin_len(0);
  w->set_bufout_len(0);
  bool ok = false;
  queue_->AddDirectWork(new FnWork(
                            [&](FnWork* self, char* in, unsigned inLen, char* out, unsigned outLen) {
                              ok = !in && !out && inLen == 0 && outLen == 0 && !self->extra_buf();
                            },
                            &done),
                        0);
  w->Start();
  done.WaitForCount(1);
  Stop(w.get());
  EXPECT_TRUE(ok);
}

TEST_F(WorkerTest, StartFailuresGoToTheFailureHook) {
  struct Case {
    int type;
    uint64_t bufout;
    const char* message;
  } cases[] = {
      {2, 4096, "encountered an unrecoverable error: Invalid worktype=2"},
      {1, uint64_t{1} << 60,
       "encountered an unrecoverable error: Failed to allocate the buffers of worker bad"},
  };
  int stops = 0;
  for (const Case& c : cases) {
    Worker w("bad", queue_, static_cast<QueueWorkType>(c.type));
    w.set_bufin_len(4096);
    w.set_bufout_len(c.bufout);
    w.Start();
    w.Join();
    EXPECT_EQ(app_.stops.load(), ++stops);
    EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
  }
  EXPECT_NE(Log().find("Failed to posix_memalign bufout_len=1152921504606846976"), std::string::npos);
  EXPECT_TRUE(app_.work_infos().empty());
}

TEST_F(WorkerTest, FinishStopsOnlyAfterAWakeUpWork) {
  auto a = MakeWorker("w0-3");
  EXPECT_TRUE(a->FinishAndTerminal());
  EXPECT_FALSE(a->FinishAndTerminal());
  EXPECT_TRUE(a->ResumeFinishAndTerminal());  // withdrawn before it ran anything
  EXPECT_FALSE(a->ResumeFinishAndTerminal());
  a->Start();
  SynchronizedCounter done;
  queue_->AddIndirectWork(new FnWork(nullptr, &done), 0);
  done.WaitForCount(1);
  EXPECT_FALSE(a->IsTerminating());
  Stop(a.get());
  EXPECT_FALSE(a->FinishAndTerminal());  // already terminating
  EXPECT_FALSE(a->ResumeFinishAndTerminal());

  auto b = MakeWorker("w0-4");
  EXPECT_TRUE(b->FinishAndTerminal());
  b->Start();
  EXPECT_FALSE(b->TimedJoin(30));  // waits for work; the request alone does not stop it
  b->AddPersonalWork(new DummyWork());
  EXPECT_TRUE(b->TimedJoin(10000));
  EXPECT_TRUE(b->IsTerminating());
}

TEST_F(WorkerTest, DirectWorkerLeavesIndirectWork) {
  SynchronizedCounter done;
  auto w = MakeWorker("dw0-0", QueueWorkType::kDirect);
  queue_->AddIndirectWork(new FnWork(nullptr, nullptr), 0);
  queue_->AddDirectWork(new FnWork(nullptr, &done), 0);
  w->Start();
  done.WaitForCount(1);
  Stop(w.get());
  EXPECT_EQ(queue_->indirect_work_list_size(), 1u);
}

TEST_F(WorkerTest, WorkTrafficReachesTheQueueOnTheNextFetch) {
  SynchronizedCounter done;
  auto w = MakeWorker("w0-4");
  w->Start();
  queue_->AddIndirectWork(new FnWork(
                              [](FnWork* self, char*, unsigned, char*, unsigned) {
                                self->cidr_stats()[5].bytes_read = 100;
                                self->cidr_stats()[5].bytes_written = 7;
                              },
                              &done, 5),
                          0);
  done.WaitForCount(1);
  queue_->AddIndirectWork(new FnWork(nullptr, &done), 0);
  done.WaitForCount(2);
  Stop(w.get());
  HighResolutionCidrStatsMap stats;
  queue_->TakeStats(&stats);
  EXPECT_EQ(stats.stats[5].bytes_read, 100u);
  EXPECT_EQ(stats.stats[5].bytes_written, 7u);
  EXPECT_EQ(stats.stats[5].work_requests, 1u);
  EXPECT_EQ(stats.stats[5].busy_workers, 0u);
}

TEST_F(WorkerTest, BarrierParksAndNotifyCountsEveryWorker) {
  constexpr int kWorkers = 4;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(MakeWorker("w0-" + std::to_string(10 + i)));
    workers.back()->Start();
  }
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, kWorkers + 1);
  for (auto& w : workers) w->AddPersonalWork(new BarrierWork(&barrier));
  pthread_barrier_wait(&barrier);
  pthread_barrier_wait(&barrier);
  auto counter = std::make_shared<BlockNotifyCounter>();
  for (auto& w : workers) w->AddPersonalWork(new BlockNotifyWork(counter));
  {
    std::unique_lock<std::mutex> lock(counter->mutex);
    counter->cond.wait(lock, [&] { return counter->count == kWorkers; });
  }
  for (auto& w : workers) Stop(w.get());
  pthread_barrier_destroy(&barrier);
  EXPECT_NE(Log().find("Unblock done"), std::string::npos);
}

namespace {

// A work that brings `left` follow-ups along; each records the thread it ran on, whether its
// worker marked it for a follow-up, and whether the worker let it wait.
class ChainWork : public Work {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<bool> marked;
    std::vector<bool> waits;
  };
  ChainWork(int left, Record* record, SynchronizedCounter* done)
      : left_(left), record_(record), done_(done) {}
  ~ChainWork() override { done_->IncCount(); }
  void Process(char*, unsigned, char*, unsigned) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->threads.push_back(std::this_thread::get_id());
    record_->marked.push_back(follow_up());
  }
  int GetCidrId() override { return 6; }
  Work* TakeFollowUp(FollowUpWait* wait) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->waits.push_back(wait != nullptr);
    return wait != nullptr && left_ > 0 ? new ChainWork(left_ - 1, record_, done_) : nullptr;
  }

 private:
  int left_;
  Record* record_;
  SynchronizedCounter* done_;
};

// A work whose follow-up waits, like a connection's for its peer, until its worker is called
// away or the test lets it go.
class HoldWork : public Work {
 public:
  struct State {
    std::atomic<bool> waiting{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> waited{false};
    std::atomic<bool> called{false};
    std::thread::id thread;
  };
  explicit HoldWork(State* state) : state_(state) {}
  void Process(char*, unsigned, char*, unsigned) override { state_->thread = std::this_thread::get_id(); }
  Work* TakeFollowUp(FollowUpWait* wait) override {
    state_->waited = wait != nullptr;
    if (wait == nullptr) return nullptr;
    state_->waiting = true;
    struct pollfd pfd {};
    pfd.fd = wait->wake_fd();
    pfd.events = POLLIN;
    // Bounded: a worker never called back lets go after 10 s and the test fails on its flags.
    for (int i = 0; i < 1000 && !state_->let_go; ++i) {
      if (poll(&pfd, 1, 10) == 1 && wait->Wanted()) {
        state_->called = true;
        break;
      }
    }
    state_->waiting = false;
    return nullptr;
  }

 private:
  State* state_;
};

}  // namespace

// A normal worker runs a work's follow-ups itself while no queued work waits, at most
// kMaxFollowUps in a row; each counts as a request. A direct worker lets go at once.
TEST_F(WorkerTest, FollowUpsRunOnTheSameWorkerWhileNoWorkIsQueued) {
  constexpr int kChain = 100;
  constexpr size_t kRun = Worker::kMaxFollowUps + 1;
  struct Case {
    const char* name;
    std::vector<QueueWorkType> workers;
    size_t runs;
    std::vector<bool> waits;
  };
  const Case cases[] = {
      {"two normal workers",
       {QueueWorkType::kNormal, QueueWorkType::kNormal},
       kRun,
       std::vector<bool>(Worker::kMaxFollowUps, true)},
      {"one normal worker", {QueueWorkType::kNormal}, kRun, std::vector<bool>(Worker::kMaxFollowUps, true)},
      {"a direct worker", {QueueWorkType::kDirect}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    std::vector<std::unique_ptr<Worker>> workers;
    for (QueueWorkType type : c.workers) {
      workers.push_back(MakeWorker("w3-" + std::to_string(workers.size()), type));
      workers.back()->Start();
    }
    for (int i = 0; i < 500 && queue_->waiting_workers() < workers.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(queue_->waiting_workers(), workers.size());
    ChainWork::Record record;
    SynchronizedCounter done;
    if (c.workers.front() == QueueWorkType::kDirect) {
      queue_->AddDirectWork(new ChainWork(kChain, &record, &done), 0);
    } else {
      queue_->AddIndirectWork(new ChainWork(kChain, &record, &done), 0);
    }
    done.WaitForCount(static_cast<uint32_t>(c.runs));
    // A worker hands its figures to the queue at its next fetch, which may come after the last
    // run reported done: taken while the workers still run, bounded.
    uint64_t requests = 0;
    for (int i = 0; i < 500 && requests < c.runs; ++i) {
      HighResolutionCidrStatsMap stats;
      queue_->TakeStats(&stats);
      requests += stats.stats[6].work_requests;
      if (requests < c.runs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& w : workers) Stop(w.get());
    EXPECT_EQ(requests, c.runs);
    std::lock_guard<std::mutex> lock(record.mutex);
    ASSERT_EQ(record.threads.size(), c.runs);
    for (size_t i = 0; i < c.runs; ++i) EXPECT_EQ(record.threads[i], record.threads[0]) << i;
    EXPECT_EQ(record.waits, c.waits);
  }
}

// A worker waiting with its connection is called away by a work queued while no other worker
// idles, and serves it; an idle colleague takes such a work instead, and the waiting worker is
// left alone; with a work already queued a worker does not wait at all.
TEST_F(WorkerTest, AWaitingFollowUpLetsGoForAWorkNoIdleWorkerTakes) {
  struct Case {
    const char* name;
    unsigned workers;
    bool queued_before_start;  // both works queued before any worker runs
    bool waited;
    bool called;
    bool same_thread;  // the second work ran on the first one's worker
  };
  const Case cases[] = {
      {"lone worker", 1, false, true, true, true},
      {"an idle colleague", 2, false, true, false, false},
      {"a work already queued", 1, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    HoldWork::State state;
    SynchronizedCounter done;
    std::thread::id second_thread;
    auto* second = new FnWork(
        [&](FnWork*, char*, unsigned, char*, unsigned) { second_thread = std::this_thread::get_id(); },
        &done);
    if (c.queued_before_start) {
      queue_->AddIndirectWork(new HoldWork(&state), 0);
      queue_->AddIndirectWork(second, 0);
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < c.workers; ++i) {
      workers.push_back(MakeWorker("w3-" + std::to_string(i)));
      workers.back()->Start();
    }
    if (!c.queued_before_start) {
      queue_->AddIndirectWork(new HoldWork(&state), 0);
      for (int i = 0; i < 1000 && !state.waiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(state.waiting);
      // The colleague must be idle in its fetch for the work to be its.
      for (int i = 0; i < 1000 && queue_->waiting_workers() + 1 < c.workers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      queue_->AddIndirectWork(second, 0);
    }
    done.WaitForCount(1);
    const bool called = state.called;
    state.let_go = true;
    for (auto& w : workers) Stop(w.get());
    EXPECT_EQ(state.waited, c.waited);
    EXPECT_EQ(called, c.called);
    EXPECT_EQ(second_thread == state.thread, c.same_thread);
  }
}
