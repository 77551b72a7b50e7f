// The statistics collector over a real work queue with its wall clock injected: what one sample
// holds, the bounded history and the queries since a time, and the stop during the wait.
#include "common/nodes/StatsCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"

namespace {

// Takes samples from a work queue with a hand-driven clock, so that every stamp is known in
// advance. Most tests call GatherStats directly and never start the collector's thread; the last
// one runs the real loop. Samples come back newest first, and a query walks from the newest until
// it meets one that is not newer than the given time. The clock is atomic because the loop's
// thread reads it while the test advances it.
std::atomic<uint64_t> g_now_ms{1000};
uint64_t FakeNow() { return g_now_ms.load(); }

class CidrWork : public Work {
 public:
  CidrWork(int cidr, std::shared_future<void> release = {}) : cidr_(cidr), release_(std::move(release)) {}
  int GetCidrId() override { return cidr_; }
  void Process(char*, unsigned, char*, unsigned) override {
    // Without a future the work finishes at once; with one it keeps its worker busy until the test
    // sets the promise.
    if (release_.valid()) release_.wait();
  }

 private:
  int cidr_;
  std::shared_future<void> release_;
};

class StatsCollectorTest : public ::testing::Test {
 protected:
  // The clock is global, so each test has to put it back to the start.
  void SetUp() override { g_now_ms = 1000; }
  // Samples stamped 1000, 1010, 1020, ...
  void Gather(StatsCollector& c, int n) {
    for (int i = 0; i < n; ++i) {
      c.GatherStats();
      // Advances after the sample: 60 samples from 1000 carry 1000 to 1590 and leave the clock at
      // 1600 for the next.
      g_now_ms += 10;
    }
  }
  std::list<HighResolutionCidrStatsMap> Since(StatsCollector& c, unsigned long ms) {
    std::vector<std::list<HighResolutionCidrStatsMap>> out;
    c.GatherStatsSince(ms, out);
    EXPECT_EQ(out.size(), 1u);
    // The expectation above does not stop the test, so an empty result must not reach front().
    return out.empty() ? std::list<HighResolutionCidrStatsMap>{} : out.front();
  }
  static std::vector<uint64_t> Stamps(const std::list<HighResolutionCidrStatsMap>& l) {
    std::vector<uint64_t> v;
    for (const auto& s : l) v.push_back(s.stats_time_ms);
    return v;
  }

  // Collectors get only the raw pointer; they are locals of the test bodies and are gone before
  // the fixture drops the queue.
  std::shared_ptr<MultiWorkQueue> queue = std::make_shared<MultiWorkQueue>(0, 1000);
};

TEST_F(StatsCollectorTest, SampleTakesBusyAndWaitingCountsAndResetsTheQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Worker worker("sw0", queue, QueueWorkType::kNormal);
  worker.set_bufin_len(0);
  worker.set_bufout_len(0);
  worker.Start();
  queue->AddDirectWork(new CidrWork(5, released), 0xFFFFFFFF);
  // Waits up to about a second for the worker to take the blocking work. The three works added
  // afterwards then stay queued, because the only worker is occupied.
  for (int i = 0; i < 200 && queue->total_pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(queue->total_pending(), 0u) << "the worker took the blocking work";
  for (int i = 0; i < 3; ++i) queue->AddDirectWork(new CidrWork(9), 0xFFFFFFFF);

  StatsCollector collector(1000, 60, queue.get());
  collector.set_wall_clock(&FakeNow);
  collector.GatherStats();
  g_now_ms = 2000;
  collector.GatherStats();
  // Only after both samples: released earlier, the worker could take the waiting works and the
  // second sample would no longer find three.
  release.set_value();
  worker.TerminateSelf();
  // Wakes the worker if it is already waiting in a fetch, so that it notices the stop and the join
  // returns.
  worker.AddPersonalWork(new DummyWork());
  worker.Join();

  auto all = Since(collector, 0);
  ASSERT_EQ(all.size(), 2u);
  const HighResolutionCidrStatsMap& second = all.front();
  const HighResolutionCidrStatsMap& first = all.back();
  EXPECT_EQ(first.stats_time_ms, 1000u);
  EXPECT_EQ(second.stats_time_ms, 2000u);
  ASSERT_TRUE(first.stats.count(5));
  EXPECT_EQ(first.stats.at(5).busy_workers, 1u);
  ASSERT_TRUE(first.stats.count(9)) << "a network with only waiting works is in the sample";
  const HighResolutionStats& waiting = first.stats.at(9);
  EXPECT_EQ(waiting.queued_works, 3u);
  EXPECT_EQ(waiting.busy_workers, 0u);
  EXPECT_EQ(waiting.work_requests, 0u);
  EXPECT_EQ(waiting.bytes_read + waiting.bytes_written + waiting.net_bytes_sent + waiting.net_bytes_received, 0u);
  // The first sample emptied the queue's counters; the network had a waiting work, so it stays.
  ASSERT_TRUE(second.stats.count(5));
  // The worker was still blocked in this work when the second sample was taken. The count is 0
  // because the first sample reset it, and it is not worked out anew.
  EXPECT_EQ(second.stats.at(5).busy_workers, 0u);
  EXPECT_EQ(second.stats.at(5).queued_works, 0u);
  ASSERT_TRUE(second.stats.count(9));
  EXPECT_EQ(second.stats.at(9).queued_works, 3u) << "waiting works are a state, read again";
}

TEST_F(StatsCollectorTest, HistoryKeepsTheNewestAndQueriesStopAtTheGivenTime) {
  StatsCollector collector(1000, 60, queue.get());
  collector.set_wall_clock(&FakeNow);
  Gather(collector, 60);
  auto all = Since(collector, 0);
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.back().stats_time_ms, 1000u);
  Gather(collector, 1);  // the 61st, stamped 1600
  all = Since(collector, 0);
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().stats_time_ms, 1600u);
  EXPECT_EQ(all.back().stats_time_ms, 1010u) << "the oldest went";

  EXPECT_TRUE(Since(collector, 1600).empty()) << "nothing is newer than the newest";
  EXPECT_TRUE(Since(collector, 99999).empty());
  EXPECT_EQ(Stamps(Since(collector, 1590)), (std::vector<uint64_t>{1600}));
  // 1570 is the first stamp not newer than 1575 and ends the walk.
  EXPECT_EQ(Stamps(Since(collector, 1575)), (std::vector<uint64_t>{1600, 1590, 1580}));
}

TEST_F(StatsCollectorTest, AfterTheClockWentBackTheQueryStopsAtTheFirstOlderSample) {
  StatsCollector collector(1000, 60, queue.get());
  collector.set_wall_clock(&FakeNow);
  Gather(collector, 3);  // 1000, 1010, 1020
  g_now_ms = 500;
  Gather(collector, 2);  // 500, 510
  EXPECT_EQ(Stamps(Since(collector, 0)), (std::vector<uint64_t>{510, 500, 1020, 1010, 1000}));
  EXPECT_EQ(Stamps(Since(collector, 505)), (std::vector<uint64_t>{510})) << "later stamps behind 500 are not reached";
  // The newest sample, 510, is already older than 1005, so the walk ends at once although 1010 and
  // 1020 are in the history.
  EXPECT_TRUE(Since(collector, 1005).empty());
}

TEST_F(StatsCollectorTest, ZeroHistoryLengthKeepsNothing) {
  // With a length of 0 even the sample just taken is not kept.
  StatsCollector collector(1000, 0, queue.get());
  collector.set_wall_clock(&FakeNow);
  Gather(collector, 3);
  EXPECT_TRUE(Since(collector, 0).empty());
}

TEST_F(StatsCollectorTest, LoopSamplesEachPeriodAndAStopDuringTheWaitEndsIt) {
  {
    StatsCollector collector(1, 60, queue.get());
    collector.set_wall_clock(&FakeNow);
    collector.Start();
    for (int i = 0; i < 2000; ++i) {
      g_now_ms += 1;
      // Queries from this thread while the collector's thread is adding samples. The loop gives up
      // after 2000 rounds, and the check on the count below then fails.
      if (Since(collector, 0).size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    collector.TerminateSelf();
    ASSERT_TRUE(collector.TimedJoin(10000));
    // Counted after the join, when no further sample can arrive.
    size_t taken = Since(collector, 0).size();
    EXPECT_GE(taken, 3u);
  }
  // A period far longer than the test: the stop must end the wait, and no sample follows it.
  StatsCollector collector(3600 * 1000, 60, queue.get());
  collector.set_wall_clock(&FakeNow);
  collector.Start();
  // Gives the thread time to enter its wait of one hour.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  collector.TerminateSelf();
  ASSERT_TRUE(collector.TimedJoin(10000)) << "the stop did not end the wait";
  // Empty also shows that the loop waits a period before its first sample.
  EXPECT_TRUE(Since(collector, 0).empty());
}

}  // namespace
