#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/threading/ListWorkContainer.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/UserWorkContainer.h"
#include "common/threading/Work.h"
#include "common/toolkit/NamedException.h"
#include "tests/common/threading/TestApp.h"
#include "tests/support/LogCapture.h"

namespace {
// A work with a name, a CIDR id and optional resync roles; records its deletion.
class NamedWork : public Work {
 public:
  explicit NamedWork(std::string name, int cidr = -1, std::atomic<int>* deleted = nullptr)
      : name_(std::move(name)), cidr_(cidr), deleted_(deleted) {}
  ~NamedWork() override {
    if (deleted_) ++*deleted_;
  }
  void Process(char*, unsigned, char*, unsigned) override {}
  int GetCidrId() override { return cidr_; }
  bool IsDelayFromResyncOplog() override { return delay; }
  bool CanSkipResyncOplogDelay() override { return can_skip; }
  const std::string& name() const { return name_; }
  bool delay = false;
  bool can_skip = false;

 private:
  std::string name_;
  int cidr_;
  std::atomic<int>* deleted_;
};

std::string NameOf(Work* w) {
  auto* n = dynamic_cast<NamedWork*>(w);
  std::string s = n ? n->name() : "?";
  delete w;
  return s;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>(kLogCtx);
    Thread::SetCurrentApp(&app_);
  }
  void TearDown() override {
    Thread::SetCurrentApp(nullptr);
    log_.reset();
  }
  std::string Log() { return log_->Read(); }
  std::string Fetch(bool direct = false) {
    return NameOf(direct ? q_.FetchDirectWork(stats_, -1, &personal_) : q_.FetchWork(stats_, -1, &personal_));
  }

  std::unique_ptr<LogCapture> log_;
  TestApp app_;
  MultiWorkQueue q_{0, 1000};
  HighResolutionCidrStatsMap stats_;
  PersonalWorkQueue personal_;
};
}  // namespace

TEST_F(QueueTest, NormalFetchAlternatesListsStartingWithIndirect) {
  q_.AddDirectWork(new NamedWork("d1"), 0);
  q_.AddDirectWork(new NamedWork("d2"), 0);
  q_.AddIndirectWork(new NamedWork("i1"), 0);
  q_.AddIndirectWork(new NamedWork("i2"), 0);
  EXPECT_EQ(Fetch(), "i1");
  EXPECT_EQ(Fetch(), "d1");
  EXPECT_EQ(Fetch(), "i2");
  EXPECT_EQ(Fetch(), "d2");
  EXPECT_EQ(q_.total_pending(), 0u);
}

TEST_F(QueueTest, EmptyListKeepsTheTurn) {
  for (const char* n : {"i1", "i2", "i3"}) q_.AddIndirectWork(new NamedWork(n), 0);
  EXPECT_EQ(Fetch(), "i1");
  EXPECT_EQ(Fetch(), "i2");
  q_.AddDirectWork(new NamedWork("d1"), 0);
  q_.AddDirectWork(new NamedWork("d2"), 0);
  EXPECT_EQ(Fetch(), "d1");  // the turn stood at the indirect list
  EXPECT_EQ(Fetch(), "i3");
  EXPECT_EQ(Fetch(), "d2");
}

TEST_F(QueueTest, PersonalWorksComeFirstForBothFetches) {
  q_.AddDirectWork(new NamedWork("d1"), 0);
  q_.AddIndirectWork(new NamedWork("i1"), 0);
  q_.AddPersonalWork(new NamedWork("p1"), &personal_);
  q_.AddPersonalWork(new NamedWork("p2"), &personal_);
  EXPECT_EQ(Fetch(false), "p1");
  EXPECT_EQ(Fetch(true), "p2");
  EXPECT_EQ(Fetch(true), "d1");
  EXPECT_EQ(q_.total_pending(), 1u);  // personal works were never counted
  EXPECT_EQ(Fetch(false), "i1");
}

TEST_F(QueueTest, DirectFetchNeverTakesIndirectWork) {
  q_.AddIndirectWork(new NamedWork("i1"), 0);
  std::atomic<bool> got{false};
  std::string name;
  std::thread t([&] {
    PersonalWorkQueue mine;
    HighResolutionCidrStatsMap st;
    name = NameOf(q_.FetchDirectWork(st, -1, &mine));
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  q_.AddDirectWork(new NamedWork("d1"), 0);
  t.join();
  EXPECT_EQ(name, "d1");
  EXPECT_EQ(q_.indirect_work_list_size(), 1u);
}

TEST_F(QueueTest, PersonalWorkWakesItsWaitingWorker) {
  PersonalWorkQueue a, b;
  std::string got_a, got_b;
  std::thread ta([&] {
    HighResolutionCidrStatsMap st;
    got_a = NameOf(q_.FetchWork(st, -1, &a));
  });
  std::thread tb([&] {
    HighResolutionCidrStatsMap st;
    got_b = NameOf(q_.FetchDirectWork(st, -1, &b));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q_.AddPersonalWork(new NamedWork("for-b"), &b);
  tb.join();
  q_.AddPersonalWork(new NamedWork("for-a"), &a);
  ta.join();
  EXPECT_EQ(got_a, "for-a");
  EXPECT_EQ(got_b, "for-b");
}

namespace {
// A queued work that, while the queue adds it (under the queue's lock, before any waiter is
// woken), slips a personal work into a waiting worker's queue: the worker about to be woken for
// this work finds a personal one when it runs.
class SlipPersonalWork : public NamedWork {
 public:
  SlipPersonalWork(PersonalWorkQueue* target, Work* personal) : NamedWork("queued"), target_(target), personal_(personal) {}
  int GetCidrId() override {
    if (target_) {
      target_->works.push_back(personal_);
      target_ = nullptr;
    }
    return -1;
  }

 private:
  PersonalWorkQueue* target_;
  Work* personal_;
};

bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// Oldest waiter A is woken for a queued work, then gets a personal work before it runs: the
// queued work must still go to idle waiter B at once, not wait for the next add.
TEST_F(QueueTest, WakeUpSpentOnPersonalWorkPassesToNextWaiter) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct fetch" : "normal fetch");
    MultiWorkQueue q(0, 1000);
    PersonalWorkQueue a, b;
    std::string got_a, got_b;
    std::atomic<bool> b_done{false};
    auto fetch = [&](PersonalWorkQueue* p) {
      HighResolutionCidrStatsMap st;
      return NameOf(direct ? q.FetchDirectWork(st, -1, p) : q.FetchWork(st, -1, p));
    };
    std::thread ta([&] { got_a = fetch(&a); });
    EXPECT_TRUE(WaitUntil([&] { return q.waiting_workers() == 1; }));
    std::thread tb([&] {
      got_b = fetch(&b);
      b_done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return q.waiting_workers() == 2; }));
    Work* queued = new SlipPersonalWork(&a, new NamedWork("for-a"));
    if (direct) {
      q.AddDirectWork(queued, 0);
    } else {
      q.AddIndirectWork(queued, 0);
    }
    bool served = WaitUntil([&] { return b_done.load(); });
    if (!served) q.AddDirectWork(new NamedWork("unblock"), 0);
    ta.join();
    tb.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(got_a, "for-a");
    EXPECT_EQ(got_b, "queued");
  }
}

TEST(SynchronizedCounterTest, WaitForCountReturnsOnceCountReached) {
  SynchronizedCounter counter;
  for (int i = 0; i < 3; ++i) counter.IncCount();
  counter.WaitForCount(2);  // already past: must not wait for an exact match
  counter.WaitForCount(3);
  std::thread t([&] {
    counter.IncCount();
    counter.IncCount();
  });
  counter.WaitForCount(4);
  t.join();
  EXPECT_EQ(counter.count(), 5u);
}

TEST(UserWorkContainerTest, UsersServedInTurnAndStats) {
  UserWorkContainer c;
  c.AddWork(new NamedWork("a1"), 5);
  c.AddWork(new NamedWork("a2"), 5);
  c.AddWork(new NamedWork("b1"), 7);
  c.AddWork(new NamedWork("c1"), 9);
  c.AddWork(new NamedWork("c2"), 9);
  c.AddWork(new NamedWork("x1"), 0xFFFFFFFFu);
  EXPECT_EQ(c.StatsToStr(),
            "QueueType=UserWorkContainer\nNrWorksTotal=6\nNrUserQueues=4\n"
            "* UserId=5 NrWorks=2\n* UserId=7 NrWorks=1\n* UserId=9 NrWorks=2\n* UserId=-1 NrWorks=1\n");
  std::vector<std::string> order;
  order.push_back(NameOf(c.GetAndPopNextWork()));  // a1
  c.AddWork(new NamedWork("b2"), 7);               // user 7 ahead of the cursor: this pass
  c.AddWork(new NamedWork("z1"), 1);               // behind the cursor: next pass
  EXPECT_EQ(dynamic_cast<NamedWork*>(c.PeekWork())->name(), "b1");
  while (!c.IsEmpty()) order.push_back(NameOf(c.GetAndPopNextWork()));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "x1", "z1", "a2", "b2", "c2"}));
  EXPECT_EQ(c.GetSize(), 0u);
  EXPECT_EQ(c.PeekWork(), nullptr);
}

TEST_F(QueueTest, UserFairnessThroughTheQueue) {
  q_.ReplaceIndirectWorkList(new UserWorkContainer());
  q_.AddIndirectWork(new NamedWork("a1"), 1);
  q_.AddIndirectWork(new NamedWork("a2"), 1);
  q_.AddIndirectWork(new NamedWork("b1"), 2);
  q_.AddIndirectWork(new NamedWork("c1"), 3);
  q_.AddIndirectWork(new NamedWork("c2"), 3);
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(Fetch());
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "c2"}));
  std::string ind, dir, cidr;
  q_.ConvertStatsToStr(ind, dir, cidr);
  EXPECT_EQ(ind, "QueueType=UserWorkContainer\nNrWorksTotal=0\nNrUserQueues=0\n");
  EXPECT_EQ(dir, "QueueType=ListWorkContainer\nQueueLen=0\n");
}

TEST_F(QueueTest, ContainersDeleteWorksStillQueued) {
  std::atomic<int> deleted{0};
  {
    MultiWorkQueue q(1, 1000);
    q.AddDirectWork(new NamedWork("d", -1, &deleted), 0);
    q.AddIndirectWork(new NamedWork("i", -1, &deleted), 0);
    q.ReplaceIndirectWorkList(new UserWorkContainer());  // deletes "i" with the old list
    EXPECT_EQ(deleted.load(), 1);
    q.AddIndirectWork(new NamedWork("u", -1, &deleted), 4);
  }
  EXPECT_EQ(deleted.load(), 3);
}

TEST(CombineIDsTest, Table) {
  struct Case {
    int id1, id2, expect;
  } cases[] = {
      {3, 1057, 31057},           {12, 0, 120},      {0, 7, 7}, {-1, 5, -1}, {2, -3, -1}, {300000, 1057, -1},
      {214748, 3647, 2147483647}, {214748, 3648, -1},
      // Far past the 64-bit range before any conversion (UBSan flags a float-cast overflow).
      {INT_MAX, 1000000000, -1},  {INT_MAX, 0, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(MultiWorkQueue::CombineIDs(c.id1, c.id2), c.expect) << c.id1 << "," << c.id2;
}

TEST_F(QueueTest, CanAddWorkLooksAtPendingAndBusyWorks) {
  EXPECT_TRUE(q_.CanAddWork(3, 1057));
  q_.AddDirectWork(new NamedWork("s3", 31057), 0xFFFFFFFFu);
  EXPECT_FALSE(q_.CanAddWork(3, 1057));
  EXPECT_TRUE(q_.CanAddWork(4, 1057));
  Work* first = q_.FetchWork(stats_, -1, &personal_);  // one busy worker: still admitted
  EXPECT_TRUE(q_.CanAddWork(3, 1057));
  q_.AddDirectWork(new NamedWork("s3b", 31057), 0);
  PersonalWorkQueue other;
  Work* second = q_.FetchWork(stats_, -1, &other);  // two busy
  EXPECT_FALSE(q_.CanAddWork(3, 1057));
  delete first;
  delete second;
  EXPECT_TRUE(q_.CanAddWork(-1, 5));  // tests id -1
  std::string log = Log();
  EXPECT_NE(log.find("cidr=31057 nr_pending=1"), std::string::npos);
  EXPECT_NE(log.find("cidr=31057 nr_busy=2"), std::string::npos);
  EXPECT_NE(log.find("CombineIDs:"), std::string::npos);
  EXPECT_NE(log.find("id1=-1 and id2=5 must be non-negative integers."), std::string::npos);
}

TEST_F(QueueTest, FetchMergesStatsAndReleasesBusySlot) {
  q_.IncNumWorkers();
  q_.AddIndirectWork(new NamedWork("w", 2), 0);
  q_.AddIndirectWork(new NamedWork("pending", 2), 0);
  q_.AddIndirectWork(new NamedWork("other", 6), 0);
  delete q_.FetchWork(stats_, -1, &personal_);  // first fetch releases the slot IncNumWorkers took
  stats_.stats[2].work_requests = 1;
  stats_.stats[2].bytes_read = 100;
  stats_.stats[2].bytes_written = 30;
  stats_.stats[2].net_bytes_sent = 7;
  delete q_.FetchWork(stats_, 2, &personal_);

  std::string ind, dir, cidr;
  q_.ConvertStatsToStr(ind, dir, cidr);
  EXPECT_EQ(cidr,
            "* Cidr= BusyWorkers=0 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n"
            "* Cidr= BusyWorkers=1 WorkReqsPerSec=1 BytesReadPerSec=100 BytesWrittenPerSec=30\n");
  EXPECT_NE(Log().find("Decrease busy workers pre_cidr_id=-1 busy_workers=1"), std::string::npos);

  HighResolutionCidrStatsMap taken;
  q_.TakeStats(&taken);
  EXPECT_EQ(taken.stats[2].busy_workers, 1u);
  EXPECT_EQ(taken.stats[2].queued_works, 0u);
  EXPECT_EQ(taken.stats[2].net_bytes_sent, 7u);
  EXPECT_EQ(taken.stats[6].queued_works, 1u);  // only pending: entry added
  HighResolutionCidrStatsMap again;
  q_.TakeStats(&again);
  // Reset by the first take; the network had waiting works, so it stays, with every count 0.
  ASSERT_EQ(again.stats.count(2), 1u);
  EXPECT_EQ(again.stats[2].queued_works, 0u);
  EXPECT_EQ(again.stats[2].busy_workers, 0u);
  EXPECT_EQ(again.stats[2].net_bytes_sent + again.stats[2].work_requests, 0u);
  // The collector's reset leaves nothing to release: the count stays at 0.
  delete q_.FetchWork(stats_, 2, &personal_);
  q_.TakeStats(&again);
  EXPECT_EQ(again.stats[2].busy_workers, 0u);
  EXPECT_EQ(again.stats[6].busy_workers, 1u);
}

namespace {
// A list that claims work but yields none: the queue must refuse, not crash.
class LyingContainer : public ListWorkContainer {
 public:
  Work* GetAndPopNextWork() override { return nullptr; }
  bool IsEmpty() override { return false; }
};
}  // namespace

TEST_F(QueueTest, InconsistentListsThrow) {
  q_.ReplaceIndirectWorkList(new LyingContainer());
  q_.AddIndirectWork(new NamedWork("lost"), 0);
  try {
    q_.FetchWork(stats_, -1, &personal_);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wont reach here: FetchWork got nothing");
  }
}

TEST_F(QueueTest, ResyncDelayBypass) {
  struct Case {
    bool setting, head_can_skip, direct;
    const char* expect;
  } cases[] = {
      {true, true, false, "req"}, {true, false, false, "delay"}, {false, true, false, "delay"},
      {true, true, true, "req"},  {false, true, true, "delay"},
  };
  for (const Case& c : cases) {
    app_.with_config = true;
    app_.bypass = c.setting;
    std::atomic<int> deleted{0};
    MultiWorkQueue q(0, 1000);
    auto* req = new NamedWork("req", -1, &deleted);
    req->can_skip = c.head_can_skip;
    if (c.direct) {
      q.AddDirectWork(req, 0);
    } else {
      q.AddIndirectWork(req, 0);
    }
    auto* delay = new NamedWork("delay", -1, &deleted);
    delay->delay = true;
    PersonalWorkQueue p;
    q.AddPersonalWork(delay, &p);
    HighResolutionCidrStatsMap st;
    std::string got = NameOf(c.direct ? q.FetchDirectWork(st, -1, &p) : q.FetchWork(st, -1, &p));
    EXPECT_EQ(got, c.expect) << c.setting << c.head_can_skip << c.direct;
    // The returned work, plus the delay work when a request overtook it.
    EXPECT_EQ(deleted.load(), got == "req" ? 2 : 1);
    EXPECT_EQ(q.total_pending(), got == "req" ? 0u : 1u);
  }
  app_.with_config = false;
}

TEST_F(QueueTest, SlowDirectFetchLoggedAtInfo) {
  MultiWorkQueue q(0, 0);  // any wait counts as slow
  q.AddDirectWork(new NamedWork("d"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  HighResolutionCidrStatsMap st;
  delete q.FetchDirectWork(st, -1, &personal_);
  std::string log = Log();
  size_t pos = log.find("Get dwork=0x");
  ASSERT_NE(pos, std::string::npos) << log;
  EXPECT_EQ(log.rfind("[INFO]", pos), log.rfind('\n', pos) + 1);
  EXPECT_NE(log.find("pending_works=0", pos), std::string::npos);
}

TEST_F(QueueTest, ManyProducersAndWorkersServeEveryWorkOnce) {
  constexpr int kProducers = 4, kWorkers = 4, kPerProducer = 500;
  std::atomic<int> deleted{0};
  std::vector<std::thread> workers;
  std::vector<std::unique_ptr<PersonalWorkQueue>> personals;
  for (int i = 0; i < kWorkers; ++i) personals.push_back(std::make_unique<PersonalWorkQueue>());
  std::atomic<int> served{0};
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      HighResolutionCidrStatsMap st;
      for (;;) {
        Work* w =
            i % 2 ? q_.FetchWork(st, -1, personals[i].get()) : q_.FetchDirectWork(st, -1, personals[i].get());
        bool stop = dynamic_cast<NamedWork*>(w)->name() == "stop";
        delete w;
        if (stop) return;
        ++served;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kPerProducer; ++k) {
        q_.AddDirectWork(new NamedWork("w", p, &deleted), 0);
        if (k % 2) q_.AddIndirectWork(new NamedWork("w", p, &deleted), 0);
      }
    });
  }
  for (auto& t : producers) t.join();
  int expected = kProducers * (kPerProducer + kPerProducer / 2);
  for (int spins = 0; served.load() < expected && spins < 20000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < kWorkers; ++i) q_.AddPersonalWork(new NamedWork("stop"), personals[i].get());
  for (auto& t : workers) t.join();
  EXPECT_EQ(served.load(), expected);
  EXPECT_EQ(deleted.load(), expected);
  EXPECT_EQ(q_.total_pending(), 0u);
}

namespace {

bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// A held connection's work as the queue sees it: only its deletion matters here.
class KeptWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
  int held_fd() override { return -1; }
};

}  // namespace

// A work queued while workers wait on their connections calls one of them, through its own
// descriptor; a called follower that is busy with its own peers passes the call on, and the
// last one called takes the work. A work of a follower's own calls that follower. Every call
// reaches a follower that is still waiting: none is lost, none wakes a second worker.
TEST_F(QueueTest, AQueuedWorkCallsOneFollowerAndABusyOnePassesTheCallOn) {
  PersonalWorkQueue f[3];
  std::vector<Work*> kept;
  bool follow = false, waiting = false;
  size_t idle = 0;
  for (PersonalWorkQueue& p : f) {
    ASSERT_TRUE(p.EnableCalls());
    EXPECT_EQ(q_.FetchOrFollow(stats_, -1, &p, &kept, true, &follow, &waiting, &idle), nullptr);
    ASSERT_TRUE(follow);
    EXPECT_FALSE(Readable(p.call_fd()));
  }
  const auto called = [&] {
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      if (Readable(f[i].call_fd())) out.push_back(i);
    }
    return out;
  };
  q_.AddIndirectWork(new NamedWork("queued"), 0);
  const std::vector<int> one = called();
  ASSERT_EQ(one.size(), 1u);
  // Busy with what its own connections brought: the call goes to another follower.
  EXPECT_FALSE(q_.EndFollowUp(&f[one[0]], true));
  const std::vector<int> two = called();
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NE(two[0], one[0]);
  EXPECT_TRUE(q_.EndFollowUp(&f[two[0]], false));
  EXPECT_FALSE(Readable(f[two[0]].call_fd()));
  EXPECT_EQ(NameOf(q_.FetchOrFollow(stats_, -1, &f[two[0]], &kept, true, &follow, &waiting, &idle)),
            "queued");
  const int third = 3 - one[0] - two[0];
  EXPECT_EQ(called(), std::vector<int>{});
  // A work of its own reaches the follower still waiting.
  q_.AddPersonalWork(new NamedWork("own"), &f[third]);
  EXPECT_EQ(called(), std::vector<int>{third});
  EXPECT_FALSE(q_.EndFollowUp(&f[third], false));
  EXPECT_EQ(NameOf(q_.FetchOrFollow(stats_, -1, &f[third], &kept, true, &follow, &waiting, &idle)), "own");
  // The busy one, following again, is called for the next work: nobody else waits.
  EXPECT_EQ(q_.FetchOrFollow(stats_, -1, &f[one[0]], &kept, true, &follow, &waiting, &idle), nullptr);
  ASSERT_TRUE(follow);
  q_.AddIndirectWork(new NamedWork("next"), 0);
  EXPECT_EQ(called(), std::vector<int>{one[0]});
  // Leaving without answering passes the call on; with nobody left, the work waits for the
  // next fetch.
  q_.LeaveHolds(&f[one[0]], nullptr);
  EXPECT_EQ(Fetch(), "next");
  for (PersonalWorkQueue& p : f) q_.LeaveHolds(&p, nullptr);
}

// What a busy worker lends goes to a worker idle in a fetch that adopts, which returns with it
// instead of a work; without one, to a worker waiting on connections of its own, called for
// it. Without either, the lender keeps it.
TEST_F(QueueTest, ABusyWorkersConnectionsGoToAnIdleOrFollowingColleague) {
  std::vector<Work*> kept;
  bool follow = false, waiting = false;
  size_t idle = 0;
  PersonalWorkQueue lender;
  ASSERT_TRUE(lender.EnableCalls());
  const auto hold = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) kept.push_back(new KeptWork());
    // Files them among the held ones; the lender then serves one of its peers (busy).
    EXPECT_EQ(q_.FetchOrFollow(stats_, -1, &lender, &kept, true, &follow, &waiting, &idle), nullptr);
    q_.EndFollowUp(&lender, true);
    EXPECT_EQ(lender.held.size(), n);
  };
  hold(2);
  EXPECT_FALSE(q_.LendHeld(&lender));  // nobody to take them
  EXPECT_EQ(lender.held.size(), 2u);

  PersonalWorkQueue idler;
  std::atomic<bool> back{false};
  Work* fetched = reinterpret_cast<Work*>(1);
  std::thread t([&] {
    HighResolutionCidrStatsMap st;
    fetched = q_.FetchWork(st, -1, &idler, true);
    back = true;
  });
  for (int i = 0; i < 2500 && q_.waiting_workers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(q_.waiting_workers(), 1u);
  EXPECT_TRUE(q_.LendHeld(&lender));
  t.join();  // bounded: the lend wakes it, else the join hangs and the test times out
  EXPECT_TRUE(back);
  EXPECT_EQ(fetched, nullptr);
  EXPECT_EQ(idler.held.size(), 2u);
  EXPECT_TRUE(lender.held.empty());

  PersonalWorkQueue follower;
  ASSERT_TRUE(follower.EnableCalls());
  EXPECT_EQ(q_.FetchOrFollow(stats_, -1, &follower, &kept, true, &follow, &waiting, &idle), nullptr);
  ASSERT_TRUE(follow);
  hold(3);
  EXPECT_TRUE(q_.LendHeld(&lender));
  EXPECT_TRUE(lender.held.empty());
  EXPECT_TRUE(Readable(follower.call_fd()));
  EXPECT_FALSE(q_.EndFollowUp(&follower, false));
  EXPECT_FALSE(Readable(follower.call_fd()));
  ASSERT_EQ(follower.held.size(), 3u);
  std::set<uint64_t> ids;
  for (const PersonalWorkQueue::Held& h : follower.held) ids.insert(h.id);
  EXPECT_EQ(ids.size(), 3u);
  for (PersonalWorkQueue* p : {&lender, &idler, &follower}) q_.LeaveHolds(p, nullptr);
}
