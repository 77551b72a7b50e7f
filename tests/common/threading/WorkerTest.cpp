#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/ScopeGuard.h"
#include "tests/common/threading/TestApp.h"
#include "tests/support/LogCapture.h"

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
    // The cases on shared connections are about busy cores unless they say otherwise; measured,
    // the verdict would follow whatever else runs beside the test.
    MultiWorkQueue::ForceCoresBusy(1);
    // ... and of more cores than they have workers, unless they say otherwise: the busy share
    // stays kSharedHolds, whatever machine runs them.
    MultiWorkQueue::ForceCores(64);
  }
  void TearDown() override {
    MultiWorkQueue::ForceCores(0);
    MultiWorkQueue::ForceCoresBusy(-1);
    Time::SetClockSource(nullptr);
    Thread::SetCurrentApp(nullptr);
    log_.reset();
  }
  std::string Log() { return log_->Read(); }
  // A worker of queue_, or of `queue`.
  std::unique_ptr<Worker> MakeWorker(const std::string& name, QueueWorkType type = QueueWorkType::kNormal,
                                     std::shared_ptr<MultiWorkQueue> queue = nullptr) {
    auto w = std::make_unique<Worker>(name, queue ? queue : queue_, type);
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

  // Workers started by a case, stopped when it ends, also when an assertion leaves early: a
  // running worker outlives the case otherwise.
  struct Running {
    WorkerTest* test;
    std::vector<std::unique_ptr<Worker>> workers;
    ~Running() {
      for (auto& w : workers) test->Stop(w.get());
    }
    void Start(const std::string& name, std::shared_ptr<MultiWorkQueue> queue = nullptr) {
      workers.push_back(test->MakeWorker(name, QueueWorkType::kNormal, std::move(queue)));
      workers.back()->Start();
    }
  };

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

// A peer's connection as a worker keeps it: an eventfd (a semaphore) the test makes readable
// for each of the peer's requests. Records who served it and when it was let go.
struct FakeConn {
  FakeConn() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {}
  ~FakeConn() { close(fd); }
  void Send() {
    const uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  }
  int fd;
  std::atomic<int> served{0};
  std::atomic<int> let_go{0};
  std::atomic<bool> slow{false};  // the next request blocks until released
  std::atomic<bool> release{false};
  std::atomic<bool> lend{false};     // ... after lending the worker's other connections
  std::atomic<bool> blocked{false};  // a slow request is waiting to be released
  // Set before the request: a slow request also goes on once this holds (looked at every ms).
  std::function<bool()> until;
  // The next request goes on this long after it counted itself served (a worker preempted on
  // its way back to its fetch).
  std::atomic<int> linger_ms{0};
  // The next request keeps its core this long before it counts itself served.
  std::atomic<int> spin_us{0};
  // Work::sole_hold as the last ready TakeFollowUp saw it (-1: none yet).
  std::atomic<int> sole{-1};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::string>* order = nullptr;  // with the test's mutex
  std::mutex* order_mutex = nullptr;
  std::string name;
};

// One request of a FakeConn; kept by a worker that marked it, like a stream connection.
class ConnWork : public Work {
 public:
  explicit ConnWork(FakeConn* conn) : conn_(conn) {}
  void Process(char*, unsigned, char*, unsigned) override {
    {
      std::lock_guard<std::mutex> lock(conn_->mutex);
      conn_->threads.push_back(std::this_thread::get_id());
    }
    if (conn_->order != nullptr) {
      std::lock_guard<std::mutex> lock(*conn_->order_mutex);
      conn_->order->push_back(conn_->name);
    }
    // Bounded: a request never released ends after 10 s and the test fails on its figures.
    if (conn_->slow.exchange(false)) {
      if (conn_->lend) Worker::LendHeldConnections();
      conn_->blocked = true;
      if (conn_->until) {
        for (int i = 0; i < 10000 && !conn_->release && !conn_->until(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        for (int i = 0; i < 1000 && !conn_->release; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      conn_->blocked = false;
    }
    if (const int us = conn_->spin_us.exchange(0); us > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    ++conn_->served;
    if (const int ms = conn_->linger_ms.exchange(0); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    held_ = follow_up();
    if (!held_) ++conn_->let_go;  // given back at once, as an unmarked request's connection is
  }
  int GetCidrId() override { return 6; }
  int held_fd() override { return held_ ? conn_->fd : -1; }
  Work* TakeFollowUp(bool ready) override {
    if (!held_) return nullptr;
    held_ = false;
    uint64_t one = 0;
    if (ready) conn_->sole = sole_hold() ? 1 : 0;
    if (ready && read(conn_->fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)))
      return new ConnWork(conn_);
    ++conn_->let_go;
    return nullptr;
  }

 private:
  FakeConn* conn_;
  bool held_ = false;
};

// b's first request was served by another worker than a's first; its second by a's worker when
// b was handed over to it, else by b's own.
void ExpectHandedOver(FakeConn& a, FakeConn& b, bool handed) {
  // One connection's mutex at a time: cases lock theirs in other orders.
  const auto threads = [](FakeConn& c) {
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.threads;
  };
  const std::vector<std::thread::id> at = threads(a), bt = threads(b);
  ASSERT_EQ(bt.size(), 2u);
  ASSERT_FALSE(at.empty());
  EXPECT_NE(bt[0], at[0]);
  EXPECT_EQ(bt[1], handed ? at[0] : bt[0]);
}

// Waits (bounded, 5 s) until pred holds.
template <typename Pred>
bool HeldEventually(Pred pred) {
  for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

}  // namespace

// A normal worker keeps the connections it served and serves whichever brings the next request,
// and a queued work besides, without letting any go; each counts as a request. A direct worker
// lets go of a connection at once.
TEST_F(WorkerTest, AWorkerServesEveryConnectionItHoldsAndQueuedWork) {
  for (const QueueWorkType type : {QueueWorkType::kNormal, QueueWorkType::kDirect}) {
    const bool normal = type == QueueWorkType::kNormal;
    SCOPED_TRACE(normal ? "normal worker" : "direct worker");
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    auto w = MakeWorker("w3-0", type);
    w->Start();
    FakeConn a, b;
    const auto add = [&](Work* work) {
      if (normal) {
        queue_->AddIndirectWork(work, 0);
      } else {
        queue_->AddDirectWork(work, 0);
      }
    };
    add(new ConnWork(&a));
    add(new ConnWork(&b));
    ASSERT_TRUE(HeldEventually([&] { return a.served == 1 && b.served == 1; }));
    if (!normal) {
      EXPECT_TRUE(HeldEventually([&] { return a.let_go == 1 && b.let_go == 1; }));
      Stop(w.get());
      continue;
    }
    constexpr int kRounds = 20;
    SynchronizedCounter queued;
    for (int i = 0; i < kRounds; ++i) {
      (i % 2 == 0 ? a : b).Send();
      if (i % 5 == 0) {
        // Both at once, and a queued work among them.
        (i % 2 == 0 ? b : a).Send();
        add(new FnWork(nullptr, &queued, 6));
      }
      ASSERT_TRUE(HeldEventually([&] { return a.served + b.served == 2 + i + 1 + (i / 5 + 1); })) << i;
    }
    queued.WaitForCount(kRounds / 5);
    EXPECT_EQ(a.let_go, 0);
    EXPECT_EQ(b.let_go, 0);
    const int served = a.served + b.served + kRounds / 5;
    uint64_t requests = 0;
    ASSERT_TRUE(HeldEventually([&] {
      HighResolutionCidrStatsMap stats;
      queue_->TakeStats(&stats);
      requests += stats.stats[6].work_requests;
      return requests >= static_cast<uint64_t>(served) - 1;  // the last one is merged at the next round
    }));
    Stop(w.get());
    // Stopped, it gives both back.
    EXPECT_EQ(a.let_go, 1);
    EXPECT_EQ(b.let_go, 1);
    for (FakeConn* c : {&a, &b}) {
      std::lock_guard<std::mutex> lock(c->mutex);
      for (const std::thread::id& t : c->threads) EXPECT_EQ(t, a.threads.front());
    }
  }
}

// The worker tells a ready connection whether it keeps any other (a request that keeps it busy
// a while is taken as a follow-up only then): alone, yes; beside a second one, no.
TEST_F(WorkerTest, AReadyConnectionLearnsWhetherItIsTheWorkersOnlyOne) {
  auto w = MakeWorker("w3-0");
  w->Start();
  FakeConn a, b;
  queue_->AddIndirectWork(new ConnWork(&a), 0);
  ASSERT_TRUE(HeldEventually([&] { return a.served == 1 && queue_->following_workers() == 1; }));
  a.Send();
  ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
  EXPECT_EQ(a.sole, 1);
  queue_->AddIndirectWork(new ConnWork(&b), 0);
  ASSERT_TRUE(HeldEventually([&] { return b.served == 1 && queue_->following_workers() == 1; }));
  a.Send();
  ASSERT_TRUE(HeldEventually([&] { return a.served == 3; }));
  EXPECT_EQ(a.sole, 0);
  b.Send();
  ASSERT_TRUE(HeldEventually([&] { return b.served == 2; }));
  EXPECT_EQ(b.sole, 0);
  Stop(w.get());
  EXPECT_EQ(a.let_go + b.let_go, 2);
}

// A worker that serves queued works in a row still serves its own connections between two of
// them: a held peer waits for one queued work at most, not for the queue to empty.
TEST_F(WorkerTest, AHeldConnectionIsServedBetweenQueuedWorks) {
  auto w = MakeWorker("w3-0");
  w->Start();
  std::mutex order_mutex;
  std::vector<std::string> order;
  FakeConn a;
  a.name = "a";
  a.order = &order;
  a.order_mutex = &order_mutex;
  queue_->AddIndirectWork(new ConnWork(&a), 0);
  ASSERT_TRUE(HeldEventually([&] { return a.served == 1; }));
  // The worker is busy with the first queued work while the rest and the peer's request arrive.
  std::atomic<bool> go{false};
  std::atomic<bool> started{false};
  SynchronizedCounter done;
  constexpr int kQueued = 10;
  for (int i = 0; i < kQueued; ++i) {
    queue_->AddIndirectWork(new FnWork(
                                [&, i](FnWork*, char*, unsigned, char*, unsigned) {
                                  if (i == 0) started = true;
                                  for (int r = 0; i == 0 && r < 1000 && !go; ++r) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  }
                                  std::lock_guard<std::mutex> lock(order_mutex);
                                  order.push_back("q");
                                },
                                &done),
                            0);
  }
  ASSERT_TRUE(HeldEventually([&] { return started.load(); }));
  a.Send();
  go = true;
  done.WaitForCount(kQueued);
  ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
  Stop(w.get());
  std::lock_guard<std::mutex> lock(order_mutex);
  ASSERT_EQ(order.size(), 2u + kQueued);
  // "a", then the queued work that was running, then the peer's request at once.
  EXPECT_EQ(order[2], "a") << ::testing::PrintToString(order);
}

// A worker waiting on its connections is called away by a work queued while no colleague idles,
// serves it and keeps its connections; an idle colleague takes such a work instead. A work of
// the worker's own reaches it while it waits.
TEST_F(WorkerTest, AWorkerWaitingOnItsConnectionsServesAWorkNoIdleWorkerTakes) {
  for (const unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    std::vector<std::unique_ptr<Worker>> pool;
    pool.push_back(MakeWorker("w3-0"));
    pool.back()->Start();
    FakeConn a;
    queue_->AddIndirectWork(new ConnWork(&a), 0);
    ASSERT_TRUE(HeldEventually([&] { return a.served == 1; }));
    if (workers == 2) {
      pool.push_back(MakeWorker("w3-1"));
      pool.back()->Start();
      ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 1; }));
    }
    SynchronizedCounter done;
    std::thread::id ran_on;
    queue_->AddIndirectWork(
        new FnWork([&](FnWork*, char*, unsigned, char*, unsigned) { ran_on = std::this_thread::get_id(); },
                   &done),
        0);
    done.WaitForCount(1);
    a.Send();
    ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
    // A work of its own reaches it while it waits on the connection, which it still holds.
    std::atomic<int> let_go_then{-1};
    pool.front()->AddPersonalWork(
        new FnWork([&](FnWork*, char*, unsigned, char*, unsigned) { let_go_then = a.let_go.load(); }, &done));
    done.WaitForCount(2);
    EXPECT_EQ(let_go_then.load(), 0);
    for (auto& w : pool) Stop(w.get());
    EXPECT_EQ(a.let_go, 1);  // only when stopped
    std::lock_guard<std::mutex> lock(a.mutex);
    EXPECT_EQ(a.threads[1], a.threads[0]);
    EXPECT_EQ(ran_on == a.threads[0], workers == 1);
  }
}

// A connection goes back to its listener once idle for kHeldIdleMs, and beyond kMaxHeld the
// longest idle goes; while its worker is stuck in a slow request, an idle colleague gives the
// others it holds back, so that their peers are served elsewhere.
TEST_F(WorkerTest, HeldConnectionsGoBackWhenIdleBeyondTheCountOrBehindASlowRequest) {
  {
    SCOPED_TRACE("idle and count");
    auto w = MakeWorker("w3-0");
    w->Start();
    std::vector<std::unique_ptr<FakeConn>> conns;
    for (size_t i = 0; i < Worker::kMaxHeld + 1; ++i) {
      conns.push_back(std::make_unique<FakeConn>());
      queue_->AddIndirectWork(new ConnWork(conns.back().get()), 0);
      ASSERT_TRUE(HeldEventually([&] { return conns.back()->served == 1; }));
    }
    EXPECT_TRUE(HeldEventually([&] { return conns.front()->let_go == 1; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(HeldEventually([&] {
      for (auto& c : conns) {
        if (c->let_go != 1) return false;
      }
      return true;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(Worker::kHeldIdleMs / 2));
    Stop(w.get());
  }
  {
    SCOPED_TRACE("slow request");
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    auto first = MakeWorker("w3-0");
    first->Start();
    FakeConn a, b;
    queue_->AddIndirectWork(new ConnWork(&a), 0);
    queue_->AddIndirectWork(new ConnWork(&b), 0);
    ASSERT_TRUE(HeldEventually([&] { return a.served == 1 && b.served == 1; }));
    auto second = MakeWorker("w3-1");
    second->Start();
    ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 1; }));
    a.slow = true;
    a.Send();
    ASSERT_TRUE(HeldEventually([&] { return b.let_go == 1; }));
    EXPECT_EQ(a.served, 1);  // still in its slow request
    a.release = true;
    ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
    Stop(first.get());
    Stop(second.get());
    EXPECT_EQ(a.let_go, 1);
    EXPECT_EQ(b.let_go, 1);
  }
}

// A worker about to wait for a peer lends the other connections it holds: a colleague serves
// their requests while it waits, whether that colleague idled in a fetch or waited on
// connections of its own. Kept, such a request would wait out the whole wait (the 50 ms stall
// rule only lets the connection go, unserved, to a listener).
TEST_F(WorkerTest, AWorkerWaitingForAPeerLendsItsOtherConnectionsToAColleague) {
  for (const bool colleague_holds : {false, true}) {
    SCOPED_TRACE(colleague_holds ? "colleague waits on its own connection" : "colleague idles");
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    auto first = MakeWorker("w3-0");
    first->Start();
    FakeConn a, b, c;
    queue_->AddIndirectWork(new ConnWork(&a), 0);
    queue_->AddIndirectWork(new ConnWork(&b), 0);
    ASSERT_TRUE(HeldEventually([&] { return a.served == 1 && b.served == 1; }));
    auto second = MakeWorker("w3-1");
    second->Start();
    ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 1; }));
    if (colleague_holds) {
      c.linger_ms = 50;
      queue_->AddIndirectWork(new ConnWork(&c), 0);  // the idle colleague's
      // Served is counted inside the request: the colleague waits on c (both workers wait on
      // what they hold) only once it is back in its fetch, and a lender that finds nobody
      // waiting keeps b (the stall rule then lets it go unserved).
      ASSERT_TRUE(HeldEventually([&] {
        return c.served == 1 && queue_->waiting_workers() == 0 && queue_->following_workers() == 2;
      }));
    }
    a.lend = true;
    a.slow = true;
    a.Send();
    ASSERT_TRUE(HeldEventually([&] { return a.blocked.load(); }));
    b.Send();
    EXPECT_TRUE(HeldEventually([&] { return b.served == 2; }));
    EXPECT_TRUE(a.blocked);
    EXPECT_EQ(b.let_go, 0);
    a.release = true;
    ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
    // The lent connection stays with its new worker.
    b.Send();
    EXPECT_TRUE(HeldEventually([&] { return b.served == 3; }));
    Stop(first.get());
    Stop(second.get());
    EXPECT_EQ(b.let_go, 1);  // only when stopped
    std::lock_guard<std::mutex> lock(b.mutex);
    ASSERT_EQ(b.threads.size(), 3u);
    EXPECT_EQ(b.threads[0], a.threads[0]);
    EXPECT_NE(b.threads[1], b.threads[0]);
    EXPECT_EQ(b.threads[2], b.threads[1]);
    if (colleague_holds) {
      EXPECT_EQ(b.threads[1], c.threads[0]);
    }
  }
}

// A worker that keeps no connection gives the one it just served to a colleague keeping fewer
// than kSharedHolds, which then serves both; with none left with room it keeps it. One worker
// per connection slept after every request.
TEST_F(WorkerTest, AWorkerKeepingNoConnectionGivesItToAColleagueWithRoom) {
  static_assert(MultiWorkQueue::kSharedHolds == 2, "the case gives the first worker two connections");
  std::vector<std::unique_ptr<Worker>> pool;
  for (int i = 0; i < 3; ++i) {
    pool.push_back(MakeWorker("w3-" + std::to_string(i)));
    pool.back()->Start();
  }
  ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 3; }));
  FakeConn a, b, c;
  a.linger_ms = 50;
  queue_->AddIndirectWork(new ConnWork(&a), 0);
  // Its worker waits on a (it can be given b) only once back in its fetch.
  ASSERT_TRUE(HeldEventually(
      [&] { return a.served == 1 && queue_->waiting_workers() == 2 && queue_->following_workers() == 1; }));
  // Served by an idle colleague, which goes back to idle without it.
  queue_->AddIndirectWork(new ConnWork(&b), 0);
  ASSERT_TRUE(HeldEventually([&] { return b.served == 1; }));
  EXPECT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 2; }));
  b.Send();
  a.Send();
  ASSERT_TRUE(HeldEventually([&] { return b.served == 2 && a.served == 2; }));
  // The first worker keeps two: the third connection stays with whoever served it.
  queue_->AddIndirectWork(new ConnWork(&c), 0);
  ASSERT_TRUE(HeldEventually([&] { return c.served == 1 && queue_->waiting_workers() == 1; }));
  c.Send();
  ASSERT_TRUE(HeldEventually([&] { return c.served == 2; }));
  for (auto& w : pool) Stop(w.get());
  EXPECT_EQ(a.let_go + b.let_go + c.let_go, 3);  // only when stopped
  std::lock_guard<std::mutex> la(a.mutex), lb(b.mutex), lc(c.mutex);
  EXPECT_EQ(a.threads[1], a.threads[0]);
  EXPECT_NE(b.threads[0], a.threads[0]);
  EXPECT_EQ(b.threads[1], a.threads[0]);
  EXPECT_NE(c.threads[0], a.threads[0]);
  EXPECT_EQ(c.threads[1], c.threads[0]);
}

// On busy cores a worker keeping one connection gives it to a colleague busy with a request of the
// one connection it keeps, which waits on both from its next fetch; the giver idles. Left to
// followers alone, two workers keeping one each were seldom both following at once, and ran
// beside one keeping two: more workers than busy cores can run. With cores to spare, or a
// colleague that waits for a peer, it keeps it; a colleague whose request stalls lets it go as
// it would its own.
TEST_F(WorkerTest, OnBusyCoresAWorkerGivesItsOneConnectionToAColleagueServingItsOne) {
  enum Outcome { kHanded, kKept, kLetGo };
  struct Case {
    const char* what;
    int busy;
    bool lend;
    Outcome outcome;
  } cases[] = {
      {"busy cores", 1, false, kHanded},
      {"idle cores", 0, false, kKept},
      {"the colleague waits for a peer", 1, true, kKept},
      {"the colleague's request stalls", 1, false, kLetGo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultiWorkQueue::ForceCoresBusy(c.busy);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    FakeConn a, b;
    {
      Running running{this, {}};
      running.Start("w3-0");
      running.Start("w3-1");
      ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 2; }));
      queue_->AddIndirectWork(new ConnWork(&a), 0);
      ASSERT_TRUE(HeldEventually([&] {
        return a.served == 1 && queue_->waiting_workers() == 1 && queue_->following_workers() == 1;
      }));
      // a's next request lasts until b's worker is back in its fetch, having given b away (idle)
      // or kept it (following); a stalled one until b is let go.
      a.until = [&] {
        if (b.served != 1) return false;
        switch (c.outcome) {
          case kHanded:
            return queue_->waiting_workers() == 1;
          case kKept:
            return queue_->following_workers() == 1;
          case kLetGo:
            return b.let_go == 1;
        }
        return false;
      };
      a.lend = c.lend;
      a.slow = true;
      a.Send();
      ASSERT_TRUE(HeldEventually([&] { return a.blocked.load(); }));
      queue_->AddIndirectWork(new ConnWork(&b), 0);
      ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
      if (c.outcome == kLetGo) {
        EXPECT_EQ(b.let_go, 1);
        continue;
      }
      // Handed: one worker waits on both and the other idles. (Kept, b stays where it is; a
      // may then go either way.)
      if (c.outcome == kHanded) {
        ASSERT_TRUE(HeldEventually(
            [&] { return queue_->following_workers() == 1 && queue_->waiting_workers() == 1; }));
      }
      b.Send();
      ASSERT_TRUE(HeldEventually([&] { return b.served == 2; }));
      EXPECT_EQ(a.let_go + b.let_go, 0);
    }
    ExpectHandedOver(a, b, c.outcome == kHanded);
  }
}

// The listeners spread requests over an application's normal queues in turn, so two peers'
// connections may be kept in different queues: a worker of one queue gives its one connection to
// a follower with room in another queue of the group, as it would to one of its own queue. Not
// grouped, each keeps its own (two workers on one connection each, as two cores served four
// peers 25-35% slower than as two pairs).
TEST_F(WorkerTest, AWorkerGivesItsOneConnectionToAFollowerOfAnotherQueueOfItsGroup) {
  for (const bool grouped : {true, false}) {
    SCOPED_TRACE(grouped ? "grouped" : "not grouped");
    queue_ = std::make_shared<MultiWorkQueue>(0, 1000);
    auto other = std::make_shared<MultiWorkQueue>(1, 1000);
    if (grouped) MultiWorkQueue::ShareHolds({queue_.get(), other.get()});
    FakeConn a, b;
    {
      Running running{this, {}};
      running.Start("w0-0");
      running.Start("w1-0", other);
      ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 1 && other->waiting_workers() == 1; }));
      a.linger_ms = 50;
      queue_->AddIndirectWork(new ConnWork(&a), 0);
      ASSERT_TRUE(HeldEventually([&] { return a.served == 1 && queue_->following_workers() == 1; }));
      other->AddIndirectWork(new ConnWork(&b), 0);
      // Given away, b's worker idles again; kept, it waits on b.
      ASSERT_TRUE(HeldEventually([&] {
        return b.served == 1 && other->waiting_workers() == (grouped ? 1u : 0u) &&
               other->following_workers() == (grouped ? 0u : 1u);
      }));
      b.Send();
      ASSERT_TRUE(HeldEventually([&] { return b.served == 2; }));
      a.Send();
      ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
      EXPECT_EQ(a.let_go + b.let_go, 0);
    }
    ExpectHandedOver(a, b, grouped);
    std::lock_guard<std::mutex> la(a.mutex);
    EXPECT_EQ(a.threads[1], a.threads[0]);
  }
}

// On busy cores the connections held gather on as many workers as the process has cores, each
// keeping up to its share (the held ones over the cores, at most kMaxHeld): a worker keeping fewer
// gives them to colleagues keeping as many or more, and idles. With more cores than workers they
// stay spread, no worker keeping more than two. None goes back to the listeners meanwhile (a share
// past kMaxHeld was let go as soon as it was gathered).
TEST_F(WorkerTest, OnBusyCoresHeldConnectionsGatherOnAsManyWorkersAsCores) {
  struct Case {
    unsigned cores;
    size_t conns;         // one worker each to begin with
    size_t most_workers;  // serving them at the end
    size_t least_workers;
  } cases[] = {{1, 4, 1, 1}, {2, 4, 2, 2}, {8, 4, 4, 2}, {1, Worker::kMaxHeld + 4, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.conns << " connections");
    MultiWorkQueue::ForceCores(c.cores);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    std::vector<std::unique_ptr<FakeConn>> conns(c.conns);
    for (auto& conn : conns) conn = std::make_unique<FakeConn>();
    {
      Running running{this, {}};
      for (size_t i = 0; i < c.conns; ++i) running.Start("w3-" + std::to_string(i));
      ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == c.conns; }));
      // Each kept by a worker of its own to begin with: every first request waits until all four
      // are in one.
      for (auto& conn : conns) {
        conn->slow = true;
        queue_->AddIndirectWork(new ConnWork(conn.get()), 0);
      }
      ASSERT_TRUE(HeldEventually([&] {
        return std::all_of(conns.begin(), conns.end(), [](const auto& conn) { return conn->blocked.load(); });
      }));
      for (auto& conn : conns) conn->release = true;
      std::map<std::thread::id, int> last;
      for (int round = 1; round <= 60; ++round) {
        for (auto& conn : conns) {
          if (round > 1) conn->Send();
        }
        for (auto& conn : conns) {
          ASSERT_TRUE(HeldEventually([&] { return conn->served == round; })) << round << " let go " << conn->let_go;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (auto& conn : conns) {
        std::lock_guard<std::mutex> lock(conn->mutex);
        ++last[conn->threads.back()];
        EXPECT_EQ(conn->let_go, 0);
      }
      EXPECT_LE(last.size(), c.most_workers);
      EXPECT_GE(last.size(), c.least_workers);
      const size_t share = std::min(Worker::kMaxHeld, std::max<size_t>(2, (c.conns + c.cores - 1) / c.cores));
      for (const auto& [thread, n] : last) EXPECT_LE(static_cast<size_t>(n), share);
    }
  }
}

// With cores to spare a worker keeps the connection of a long request to itself while a colleague
// idles: given to a colleague that keeps one already, the two peers' requests would wait for each
// other while a core idles. A create or an unlink is long in this sense (about 35 us of its own
// core). With no colleague idle it gives it away as on busy cores, which frees it for what the
// listeners queue. A short request is worth sharing whatever the load (the case above, busy
// cores).
TEST_F(WorkerTest, WithIdleCoresAWorkerKeepsTheConnectionOfALongRequestWhileAColleagueIdles) {
  MultiWorkQueue::ForceCoresBusy(0);
  struct Case {
    const char* what;
    int workers;
    int linger_ms;
    int spin_us;
    bool keeps;
  } cases[] = {
      {"a long request, a colleague idles", 3, 5, 0, true},
      {"a long request, none idles", 2, 5, 0, false},
      {"a create's length, a colleague idles", 3, 0, 35, true},
  };
  for (const Case& c : cases) {
    const int workers = c.workers;
    const bool keeps = c.keeps;
    SCOPED_TRACE(c.what);
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    std::vector<std::unique_ptr<Worker>> pool;
    ScopeGuard stop([&] {
      for (auto& w : pool) Stop(w.get());
    });
    for (int i = 0; i < workers; ++i) {
      pool.push_back(MakeWorker("w3-" + std::to_string(i)));
      pool.back()->Start();
    }
    ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == static_cast<size_t>(workers); }));
    FakeConn a, b;
    a.linger_ms = 50;
    queue_->AddIndirectWork(new ConnWork(&a), 0);
    ASSERT_TRUE(HeldEventually([&] {
      return a.served == 1 && queue_->waiting_workers() == static_cast<size_t>(workers - 1) &&
             queue_->following_workers() == 1;
    }));
    static_assert(MultiWorkQueue::kShortServeNs < 35000, "a create's length is past the short requests");
    b.linger_ms = c.linger_ms;  // 5 ms: far past kShortServeNs
    b.spin_us = c.spin_us;
    queue_->AddIndirectWork(new ConnWork(&b), 0);
    // Kept, b's worker waits on it beside the one waiting on a; given away, it idles again.
    ASSERT_TRUE(HeldEventually([&] {
      return b.served == 1 && queue_->waiting_workers() == 1 &&
             queue_->following_workers() == (keeps ? 2u : 1u);
    }));
    // One at a time: two ready at once on one worker would be spread over the idle colleague.
    b.Send();
    ASSERT_TRUE(HeldEventually([&] { return b.served == 2; }));
    a.Send();
    ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
    stop.Dismiss();
    for (auto& w : pool) Stop(w.get());
    EXPECT_EQ(a.let_go + b.let_go, 2);  // only when stopped
    std::lock_guard<std::mutex> la(a.mutex), lb(b.mutex);
    EXPECT_EQ(a.threads[1], a.threads[0]);
    EXPECT_NE(b.threads[0], a.threads[0]);
    EXPECT_EQ(b.threads[1], keeps ? b.threads[0] : a.threads[0]);
  }
}

// Whether the cores are busy, from the process's CPU over a window: busy from kBusyPercent of
// the cores, idle below kIdlePercent, and in between what it was. An idle process is found idle.
TEST_F(WorkerTest, CoresAreBusyFromTheProcessCpuWithAMarginBetweenTheVerdicts) {
  constexpr uint64_t kWall = 20'000'000;
  struct Case {
    bool was_busy;
    uint64_t used_ns;
    unsigned cores;
    bool busy;
  } cases[] = {
      {false, kWall * 4 * MultiWorkQueue::kBusyPercent / 100, 4, true},
      {false, kWall * 4 * MultiWorkQueue::kBusyPercent / 100 - 1, 4, false},
      {true, kWall * 4 * MultiWorkQueue::kIdlePercent / 100, 4, true},
      {true, kWall * 4 * MultiWorkQueue::kIdlePercent / 100 - 1, 4, false},
      {false, kWall * 85 / 100, 1, false},
      {true, kWall * 85 / 100, 1, true},
      {false, kWall * 2, 2, true},
      {true, 0, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "was_busy=" << c.was_busy << " used=" << c.used_ns << " cores=" << c.cores);
    EXPECT_EQ(MultiWorkQueue::BusyAfter(c.was_busy, c.used_ns, kWall, c.cores), c.busy);
  }
  MultiWorkQueue::ForceCoresBusy(-1);
  bool busy = true;
  for (int i = 0; i < 50 && busy; ++i) {
    busy = MultiWorkQueue::CoresBusy();
    std::this_thread::sleep_for(std::chrono::milliseconds(MultiWorkQueue::kLoadWindowMs + 5));
  }
  EXPECT_FALSE(busy);
}

// A worker whose requests wait for a peer (a mirror member's forward) lends what it holds before
// each wait, so sharing with it would move a connection away and back on every request: it keeps
// what it serves, and a colleague's connection is not given to it. Once its requests no longer
// wait, it shares again.
TEST_F(WorkerTest, AWorkerThatWaitsForPeersNeitherGivesNorTakesConnections) {
  FakeConn a, b;
  a.lend = true;
  a.release = true;  // each waiting request goes on at once
  auto forward = [&a] {
    a.slow = true;
    a.Send();
  };
  {
    Running running{this, {}};
    running.Start("w3-0");
    queue_->AddIndirectWork(new ConnWork(&a), 0);
    ASSERT_TRUE(HeldEventually([&] { return a.served == 1; }));
    forward();
    ASSERT_TRUE(HeldEventually([&] { return a.served == 2; }));
    running.Start("w3-1");
    ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 1; }));
    // The colleague serves b and keeps it: the first worker has room but waits for peers.
    queue_->AddIndirectWork(new ConnWork(&b), 0);
    ASSERT_TRUE(HeldEventually([&] { return b.served == 1 && queue_->waiting_workers() == 0; }));
    // The first worker keeps a, though the colleague holding b has room for it.
    forward();
    ASSERT_TRUE(HeldEventually([&] { return a.served == 3; }));
    b.linger_ms = 50;
    b.Send();
    // Back waiting on b, the colleague can be given a.
    ASSERT_TRUE(HeldEventually([&] { return b.served == 2 && queue_->following_workers() == 2; }));
    // A request that does not wait: a goes to the colleague with room.
    a.Send();
    ASSERT_TRUE(HeldEventually([&] { return a.served == 4; }));
    a.Send();
    ASSERT_TRUE(HeldEventually([&] { return a.served == 5; }));
  }
  std::lock_guard<std::mutex> la(a.mutex), lb(b.mutex);
  ASSERT_EQ(a.threads.size(), 5u);
  ASSERT_EQ(b.threads.size(), 2u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(a.threads[i], a.threads[0]) << i;
  EXPECT_NE(b.threads[0], a.threads[0]);
  EXPECT_EQ(b.threads[1], b.threads[0]);
  EXPECT_EQ(a.threads[4], b.threads[0]);
}

// Many works queued while every worker waits on connections of its own: each work calls one
// worker, and every one of them is served, in bounded time, also while the called workers
// are busy with their own peers and pass the calls on.
TEST_F(WorkerTest, EveryWorkQueuedWhileAllWorkersFollowIsServed) {
  constexpr int kWorkers = 3;
  std::vector<std::unique_ptr<Worker>> pool;
  std::vector<std::unique_ptr<FakeConn>> conns;
  for (int i = 0; i < kWorkers; ++i) {
    pool.push_back(MakeWorker("w3-" + std::to_string(i)));
    pool.back()->Start();
  }
  ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == kWorkers; }));
  // Connections until every worker waits on some of its own (a worker given one gives it to a
  // colleague with room, so it takes more than one each).
  for (size_t i = 0; i < 2 * kWorkers && queue_->waiting_workers() != 0; ++i) {
    conns.push_back(std::make_unique<FakeConn>());
    queue_->AddIndirectWork(new ConnWork(conns.back().get()), 0);
    ASSERT_TRUE(HeldEventually([&] { return conns.back()->served == 1; }));
    // Time for the worker that served it to wait on it, or to idle again without it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 0; }));
  constexpr int kRounds = 200;
  SynchronizedCounter done;
  for (int r = 0; r < kRounds; ++r) {
    queue_->AddIndirectWork(new FnWork(nullptr, &done), 0);
    conns[r % conns.size()]->Send();  // busy with its peer when called, now and then
  }
  // Bounded: a call answered by nobody would leave its work queued for good while the workers
  // wait on their connections.
  const auto start = std::chrono::steady_clock::now();
  while (done.count() < kRounds && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(done.count(), kRounds);
  int served = 0;
  for (auto& c : conns) served += c->served;
  EXPECT_TRUE(HeldEventually([&] {
    int s = 0;
    for (auto& c : conns) s += c->served;
    return s == static_cast<int>(conns.size()) + kRounds;
  })) << served;
  for (auto& w : pool) Stop(w.get());
}

// Connections pile up on the worker that served them first: alone, one worker kept six, and a
// colleague started later took one or two of its own. Both busy with their peers, the first lets
// go of what it holds past the fair share, so that neither serves more than one past half of the
// connections still held; held, the first worker's peers would each get a sixth of its time or
// less while the colleague's got half of its or more. The colleague lets go of none.
TEST_F(WorkerTest, AWorkerHoldingPastItsShareLetsTheRestGo) {
  static_assert(MultiWorkQueue::kSharedHolds == 2, "the colleague keeps two without being given more");
  ASSERT_EQ(MultiWorkQueue::FairHolds(), 0u);  // no worker of an earlier case still counts
  std::vector<std::unique_ptr<FakeConn>> conns;  // outlives the workers
  Running running{this, {}};
  running.Start("w3-0");
  auto add = [&] {
    conns.push_back(std::make_unique<FakeConn>());
    queue_->AddIndirectWork(new ConnWork(conns.back().get()), 0);
    return HeldEventually([&] { return conns.back()->served == 1; });
  };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(add());
  // Alone it holds the share: all six stay.
  ASSERT_TRUE(HeldEventually([&] { return MultiWorkQueue::FairHolds() == 6; }))
      << MultiWorkQueue::FairHolds();
  running.Start("w3-1");
  ASSERT_TRUE(HeldEventually([&] { return queue_->waiting_workers() == 1; }));
  ASSERT_TRUE(add());
  ASSERT_TRUE(add());
  std::thread::id colleague;
  {
    std::lock_guard<std::mutex> lock(conns[6]->mutex);
    colleague = conns[6]->threads[0];
  }
  // Every peer sends well within kHeldIdleMs, so that none goes back for being idle.
  auto send_all = [&] {
    for (auto& c : conns) {
      if (c->let_go == 0) c->Send();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  for (int round = 0; round < 40; ++round) send_all();
  // Served where they are held now: count each worker's.
  std::vector<int> before;
  for (auto& c : conns) before.push_back(c->served);
  for (int round = 0; round < 10; ++round) send_all();
  std::map<std::thread::id, int> held_by;
  int live = 0, colleague_let_go = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    FakeConn& c = *conns[i];
    if (c.let_go != 0) {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.threads.back() == colleague && i >= 6) ++colleague_let_go;
      continue;
    }
    ASSERT_TRUE(HeldEventually([&] { return c.served >= before[i] + 10; })) << i;
    std::lock_guard<std::mutex> lock(c.mutex);
    ++held_by[c.threads.back()];
    ++live;
  }
  // Each let go stays gone here (no listener takes it back), so the share falls with them; no
  // worker goes below kSharedHolds, and the colleague keeps its own.
  ASSERT_GE(live, 3);
  for (const auto& [thread, n] : held_by) EXPECT_LE(n, (live + 1) / 2 + 1) << live;
  EXPECT_EQ(colleague_let_go, 0);
}
