// The server's statistics collector over real work queues and workers, with the wall clock set
// through Time::SetClockSource: the five groups and their order, the bounded histories and the
// queries since a time, the merge of the normal queues, the levels that stay at 0, the entries
// of works without a network, and the module loop.
#include "mds/stats/MetaStatsCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Time.h"

namespace {

// Wall-clock milliseconds handed to the collector; other clocks stay real.
std::atomic<uint64_t> g_wall_ms{1000};

void FakeClock(clockid_t id, struct timespec* ts) {
  if (id != CLOCK_REALTIME) {
    clock_gettime(id, ts);
    return;
  }
  const uint64_t ms = g_wall_ms.load();
  ts->tv_sec = static_cast<time_t>(ms / 1000);
  ts->tv_nsec = static_cast<long>((ms % 1000) * 1000000 + 999999);  // sub-millisecond part is dropped
}

// A work of one network that counts its traffic as a request work does, optionally held until
// released.
class NetWork : public Work {
 public:
  NetWork(int cidr, uint64_t sent, uint64_t received, std::shared_future<void> hold = {})
      : cidr_(cidr), sent_(sent), received_(received), hold_(std::move(hold)) {
    set_timing(false);
  }
  int GetCidrId() override { return cidr_; }
  void Process(char*, unsigned, char*, unsigned) override {
    if (hold_.valid()) hold_.wait();
    if (sent_ != 0 || received_ != 0) {
      HighResolutionStats& s = cidr_stats()[cidr_];
      s.net_bytes_sent += sent_;
      s.net_bytes_received += received_;
    }
  }

 private:
  int cidr_;
  uint64_t sent_;
  uint64_t received_;
  std::shared_future<void> hold_;
};

// Workers of one queue, stopped and joined on destruction.
class Pool {
 public:
  Pool(std::shared_ptr<MultiWorkQueue> queue, int n) {
    for (int i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>("w" + std::to_string(i), queue, QueueWorkType::kNormal));
      workers_.back()->set_bufin_len(0);
      workers_.back()->set_bufout_len(0);
      workers_.back()->Start();
    }
  }
  ~Pool() {
    for (auto& w : workers_) {
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
  }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Bounded wait for a condition the workers bring about.
template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class MetaStatsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wall_ms = 1000;
    Time::SetClockSource(&FakeClock);
    for (int i = 0; i < 2; ++i) normal_[static_cast<unsigned short>(i)] = std::make_shared<MultiWorkQueue>(i, 1000);
    queues_.normal = &normal_;
    queues_.unlink = unlink_.get();
    queues_.s3_get = s3_get_.get();
    queues_.s3_put = s3_put_.get();
    queues_.comm = comm_.get();
  }
  void TearDown() override { Time::SetClockSource(nullptr); }

  static std::vector<std::list<HighResolutionCidrStatsMap>> Since(MetaStatsCollector& c, unsigned long ms) {
    std::vector<std::list<HighResolutionCidrStatsMap>> out;
    c.GatherStatsSince(ms, out);
    return out;
  }
  static bool FiveEmpty(const std::vector<std::list<HighResolutionCidrStatsMap>>& lists) {
    if (lists.size() != 5) return false;
    for (const auto& l : lists) {
      if (!l.empty()) return false;
    }
    return true;
  }
  // The newest sample of a group.
  static HighResolutionCidrStatsMap Newest(MetaStatsCollector& c, size_t group) {
    auto lists = Since(c, 0);
    EXPECT_EQ(lists.size(), 5u);
    if (lists.size() <= group || lists[group].empty()) return {};
    return lists[group].front();
  }

  MetaStatsCollector::QueueMap normal_;
  std::shared_ptr<MultiWorkQueue> unlink_ = std::make_shared<MultiWorkQueue>(0, 1000);
  std::shared_ptr<MultiWorkQueue> s3_get_ = std::make_shared<MultiWorkQueue>(0, 1000);
  std::shared_ptr<MultiWorkQueue> s3_put_ = std::make_shared<MultiWorkQueue>(0, 1000);
  std::shared_ptr<MultiWorkQueue> comm_ = std::make_shared<MultiWorkQueue>(0, 1000);
  MetaStatsCollector::Queues queues_;
};

TEST_F(MetaStatsCollectorTest, FiveGroupsInOrderWithBoundedHistoriesAndStrictlyNewerQueries) {
  // A waiting work marks each group: network 10 in normal queue 1, 11 unlink, 12 S3 get, 13 S3 put;
  // the comm queue stays idle.
  normal_[1]->AddIndirectWork(new NetWork(10, 0, 0), 0);
  unlink_->AddDirectWork(new NetWork(11, 0, 0), 0);
  s3_get_->AddDirectWork(new NetWork(12, 0, 0), 0);
  s3_put_->AddDirectWork(new NetWork(13, 0, 0), 0);
  MetaStatsCollector collector(1000, 60, queues_);

  EXPECT_TRUE(FiveEmpty(Since(collector, 0))) << "nothing sampled yet";
  collector.GatherStats();
  auto lists = Since(collector, 0);
  ASSERT_EQ(lists.size(), 5u);
  const int marks[] = {10, 11, 12, 13};
  for (size_t g = 0; g < 4; ++g) {
    ASSERT_EQ(lists[g].size(), 1u) << g;
    const HighResolutionCidrStatsMap& s = lists[g].front();
    EXPECT_EQ(s.stats_time_ms, 1000u);
    ASSERT_EQ(s.stats.size(), 1u) << g;
    ASSERT_TRUE(s.stats.count(marks[g])) << g;
    EXPECT_EQ(s.stats.at(marks[g]).queued_works, 1u);
  }
  ASSERT_EQ(lists[4].size(), 1u) << "an idle queue still takes a place in the history";
  EXPECT_TRUE(lists[4].front().stats.empty());
  EXPECT_EQ(lists[4].front().stats_time_ms, 1000u);

  // Samples stamped 1000, 1010, ... 1600: 61 passes keep 60, the first gone.
  for (int i = 1; i <= 60; ++i) {
    g_wall_ms = 1000 + 10 * i;
    collector.GatherStats();
  }
  lists = Since(collector, 0);
  ASSERT_EQ(lists.size(), 5u);
  for (const auto& l : lists) {
    ASSERT_EQ(l.size(), 60u);
    EXPECT_EQ(l.front().stats_time_ms, 1600u);
    EXPECT_EQ(l.back().stats_time_ms, 1010u);
  }
  EXPECT_TRUE(FiveEmpty(Since(collector, 1600))) << "nothing is newer than the newest";
  lists = Since(collector, 1585);
  for (const auto& l : lists) {
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l.back().stats_time_ms, 1590u);
  }

  // The lists are appended: a caller's vector grows by exactly five.
  std::vector<std::list<HighResolutionCidrStatsMap>> out(2);
  collector.GatherStatsSince(1590, out);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[2].size(), 1u);
}

TEST_F(MetaStatsCollectorTest, NormalQueuesSumTrafficAndTakeLevelsFromTheHighestQueue) {
  {
    Pool pool0(normal_[0], 2);
    Pool pool1(normal_[1], 1);
    // Destroyed before the pools, so a failed check still lets the held workers go.
    struct Release {
      std::promise<void> p;
      ~Release() { p.set_value(); }
    } release;
    std::shared_future<void> held = release.p.get_future().share();
    // Queue 0: two finished works of network 3, then both workers held on network 3 with five
    // more waiting: levels busy 2, queued 5.
    normal_[0]->AddIndirectWork(new NetWork(3, 10, 20), 0);
    normal_[0]->AddIndirectWork(new NetWork(3, 10, 20), 0);
    ASSERT_TRUE(WaitFor([&] { return normal_[0]->total_pending() == 0; }));
    normal_[0]->AddIndirectWork(new NetWork(3, 0, 0, held), 0);
    normal_[0]->AddIndirectWork(new NetWork(3, 0, 0, held), 0);
    ASSERT_TRUE(WaitFor([&] { return normal_[0]->total_pending() == 0 && normal_[0]->waiting_workers() == 0; }));
    for (int i = 0; i < 5; ++i) normal_[0]->AddIndirectWork(new NetWork(3, 0, 0), 0);
    // Queue 1: one finished work of network 3, its worker held on network 3 with two waiting:
    // levels busy 1, queued 2. A work of no network ran there too.
    normal_[1]->AddIndirectWork(new NetWork(-1, 7, 0), 0);
    normal_[1]->AddIndirectWork(new NetWork(3, 100, 40), 0);
    ASSERT_TRUE(WaitFor([&] { return normal_[1]->total_pending() == 0; }));
    normal_[1]->AddIndirectWork(new NetWork(3, 0, 0, held), 0);
    ASSERT_TRUE(WaitFor([&] { return normal_[1]->total_pending() == 0 && normal_[1]->waiting_workers() == 0; }));
    normal_[1]->AddIndirectWork(new NetWork(3, 0, 0), 0);
    normal_[1]->AddIndirectWork(new NetWork(3, 0, 0), 0);

    MetaStatsCollector collector(1000, 60, queues_);
    collector.GatherStats();
    HighResolutionCidrStatsMap merged = Newest(collector, 0);
    ASSERT_TRUE(merged.stats.count(3));
    const HighResolutionStats& net3 = merged.stats.at(3);
    EXPECT_EQ(net3.work_requests, 3u);
    EXPECT_EQ(net3.net_bytes_sent, 120u);
    EXPECT_EQ(net3.net_bytes_received, 80u);
    EXPECT_EQ(net3.busy_workers, 1u) << "queue 1 decides, not the sum 3 nor queue 0's 2";
    EXPECT_EQ(net3.queued_works, 2u) << "queue 1 decides, not the sum 7 nor queue 0's 5";
    ASSERT_TRUE(merged.stats.count(-1)) << "works of no network count under -1";
    EXPECT_EQ(merged.stats.at(-1).work_requests, 1u);
    EXPECT_EQ(merged.stats.at(-1).net_bytes_sent, 7u);

    // The sample emptied the queues' counts: the next one has only the levels of waiting works.
    g_wall_ms = 2000;
    collector.GatherStats();
    merged = Newest(collector, 0);
    EXPECT_EQ(merged.stats_time_ms, 2000u);
    ASSERT_TRUE(merged.stats.count(3));
    EXPECT_EQ(merged.stats.at(3).work_requests, 0u);
    EXPECT_EQ(merged.stats.at(3).net_bytes_sent, 0u);
    EXPECT_EQ(merged.stats.at(3).queued_works, 2u);
    EXPECT_EQ(merged.stats.at(3).busy_workers, 0u) << "busy levels restart with the emptied record";
  }
}

TEST_F(MetaStatsCollectorTest, NetworkWhoseWaitingWorksWereTakenStaysAtZeroAndFreshWorkersShowUnderMinusOne) {
  unlink_->AddDirectWork(new NetWork(4, 0, 0), 0);
  unlink_->AddDirectWork(new NetWork(4, 0, 0), 0);
  unlink_->IncNumWorkers();  // a worker that started and has not fetched yet
  MetaStatsCollector collector(1000, 60, queues_);
  collector.GatherStats();
  HighResolutionCidrStatsMap s = Newest(collector, 1);
  ASSERT_TRUE(s.stats.count(4));
  EXPECT_EQ(s.stats.at(4).queued_works, 2u);
  ASSERT_TRUE(s.stats.count(-1));
  EXPECT_EQ(s.stats.at(-1).busy_workers, 1u);

  {
    Pool pool(unlink_, 1);
    ASSERT_TRUE(WaitFor([&] { return unlink_->total_pending() == 0 && unlink_->waiting_workers() == 1; }));
  }
  for (int pass = 0; pass < 3; ++pass) {
    g_wall_ms += 1000;
    collector.GatherStats();
    s = Newest(collector, 1);
    ASSERT_TRUE(s.stats.count(4)) << "pass " << pass << ": the network stays in every later sample";
    EXPECT_EQ(s.stats.at(4).queued_works, 0u);
  }
}

TEST_F(MetaStatsCollectorTest, QueriesWhileSamplingSeeWholeBoundedHistories) {
  MetaStatsCollector collector(1000, 60, queues_);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    for (int i = 0; i < 300; ++i) {
      g_wall_ms += 1;
      collector.GatherStats();
    }
    done = true;
  });
  Pool pool(normal_[0], 2);
  bool whole = true;
  for (int i = 0; !done.load() && whole && i < 100000; ++i) {
    normal_[0]->AddIndirectWork(new NetWork(1, 1, 1), 0);
    auto lists = Since(collector, 0);
    whole = lists.size() == 5;
    for (const auto& l : lists) whole = whole && l.size() <= 60;
  }
  sampler.join();
  EXPECT_TRUE(whole);
}

TEST_F(MetaStatsCollectorTest, ModuleSamplesOnePeriodAfterItsStartAndStopsAtOnce) {
  MetaStatsCollector fast(1, 60, queues_);
  fast.Start();
  ASSERT_TRUE(WaitFor([&] {
    g_wall_ms += 1;
    return Since(fast, 0)[4].size() >= 3;
  }));
  fast.TerminateSelf();
  ASSERT_TRUE(fast.TimedJoin(10000));

  // A period far longer than the test: no sample before it, and the stop ends the wait.
  MetaStatsCollector slow(3600 * 1000, 60, queues_);
  slow.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  slow.TerminateSelf();
  ASSERT_TRUE(slow.TimedJoin(10000)) << "the stop did not end the wait";
  EXPECT_TRUE(FiveEmpty(Since(slow, 0)));
}

}  // namespace
