// The resync waiter "s3m" driven with an injected clock and stop wait: completion rules, the
// master gate, the delay before the first pass and a stop during the wait for an unfinished run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>

#include "mds/tiering/BucketResyncMgr.h"
#include "tests/mds/tiering/TieringTestApp.h"

namespace {

// Counts every reach for the S3 store, whose resync times come from the test's clock.
class ResyncApp : public tieringtest::FakeTieringApp {
 public:
  S3Store* tiering_s3_store() override {
    ++store_calls;
    return &timed_store;
  }
  int64_t now_s = 1000;
  S3Store timed_store{[this] { return now_s; }};
  std::atomic<int> store_calls{0};
};

class BucketResyncMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.delay_ms = 120000;
    S3TieringCfg rule;
    rule.tid = 7;
    app_.timed_store.AddS3TieringCfg(7, rule);
  }
  // A running record with these counters.
  void Running(uint64_t total, uint64_t error, uint64_t success) {
    app_.timed_store.SetTieringResyncState(7, TieringResyncStatus::kRunning, false);
    const uint32_t epoch = app_.timed_store.GetTieringResyncEpoch(7);
    for (uint64_t i = 0; i < total; ++i) app_.timed_store.TieringResyncIncrease(7, epoch, true, false, false);
    for (uint64_t i = 0; i < error; ++i) app_.timed_store.TieringResyncIncrease(7, epoch, false, true, false);
    for (uint64_t i = 0; i < success; ++i) app_.timed_store.TieringResyncIncrease(7, epoch, false, false, true);
  }
  S3TieringResyncInfo Record() {
    S3TieringResyncInfo info;
    EXPECT_TRUE(app_.timed_store.GetTieringResyncInfo(7, info));
    return info;
  }

  ResyncApp app_;
  int64_t now_ms_ = 0;
  int waits_ = 0;
  tiering::BucketResyncMgr mgr_{&app_, [this] { return now_ms_; }, [this](int) {
                                  ++waits_;
                                  return false;
                                }};
};

TEST_F(BucketResyncMgrTest, CompleteRunsEndFinishedOrErrorAtOnce) {
  struct Case {
    uint64_t total, error, success;
    TieringResyncStatus status;
  } cases[] = {
      {10, 0, 10, TieringResyncStatus::kFinished},
      {10, 1, 3, TieringResyncStatus::kError},
      {0, 0, 0, TieringResyncStatus::kFinished},
  };
  app_.delay_ms = 0;
  mgr_.Iterate();  // starts the delay clock: the first pass needs more than the delay
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total * 100 + c.error * 10 + c.success);
    Running(c.total, c.error, c.success);
    app_.now_s += 50;
    now_ms_ += 1;
    waits_ = 0;
    mgr_.Iterate();
    EXPECT_EQ(waits_, 0) << "a complete run is ended without waiting";
    EXPECT_EQ(Record().status, c.status);
    EXPECT_EQ(static_cast<int64_t>(Record().end_time), app_.now_s);
  }
  // The same status written again keeps the end time.
  const uint64_t end = Record().end_time;
  app_.now_s += 50;
  mgr_.Iterate();
  EXPECT_EQ(Record().end_time, end);
}

TEST_F(BucketResyncMgrTest, NoPassWhileNotMasterAndOneDelayBeforeTheFirst) {
  Running(10, 0, 10);
  app_.master = false;
  mgr_.Iterate();  // the delay clock starts at 0
  now_ms_ = 60000;
  mgr_.Iterate();
  EXPECT_EQ(app_.store_calls.load(), 0);

  // First found master at 65 s: the delay counts from there.
  app_.master = true;
  now_ms_ = 65000;
  mgr_.Iterate();
  now_ms_ = 185000;
  mgr_.Iterate();
  EXPECT_EQ(app_.store_calls.load(), 0);
  EXPECT_EQ(Record().status, TieringResyncStatus::kRunning);
  now_ms_ = 185001;
  mgr_.Iterate();
  EXPECT_EQ(Record().status, TieringResyncStatus::kFinished);

  // After the first pass a role change delays nothing.
  Running(10, 0, 10);
  app_.master = false;
  now_ms_ = 190000;
  mgr_.Iterate();
  app_.master = true;
  now_ms_ = 195000;
  mgr_.Iterate();
  EXPECT_EQ(Record().status, TieringResyncStatus::kFinished);
}

TEST_F(BucketResyncMgrTest, UnfinishedRunIsPolledAndNotRunningIsLeftAlone) {
  app_.delay_ms = 0;
  app_.timed_store.SetTieringResyncState(8, TieringResyncStatus::kRunning, false);
  app_.timed_store.SetTieringResyncState(8, TieringResyncStatus::kNotRunning, false);
  Running(10, 0, 5);
  const uint32_t epoch = app_.timed_store.GetTieringResyncEpoch(7);
  tiering::BucketResyncMgr mgr(&app_, [this] { return ++now_ms_; }, [&](int ms) {
    EXPECT_EQ(ms, tiering::BucketResyncMgr::kFinishPollMs);
    ++waits_;
    app_.timed_store.TieringResyncIncrease(7, epoch, false, false, true);
    return false;
  });
  mgr.Iterate();
  EXPECT_EQ(waits_, 5);
  EXPECT_EQ(Record().status, TieringResyncStatus::kFinished);
  S3TieringResyncInfo other;
  ASSERT_TRUE(app_.timed_store.GetTieringResyncInfo(8, other));
  EXPECT_EQ(other.status, TieringResyncStatus::kNotRunning);
}

// The thread itself: a stop request during the 10 s wait for an unfinished run ends it.
TEST_F(BucketResyncMgrTest, StopEndsTheWaitForAnUnfinishedRun) {
  app_.delay_ms = 0;
  Running(10, 0, 5);
  std::mutex mutex;
  std::condition_variable cond;
  bool polling = false;
  tiering::BucketResyncMgr* self = nullptr;
  tiering::BucketResyncMgr mgr(&app_, {}, [&](int ms) {
    if (ms == tiering::BucketResyncMgr::kFinishPollMs) {
      std::lock_guard lock(mutex);
      polling = true;
      cond.notify_all();
    }
    // The pass waits are cut short; the poll wait is the real one.
    return self->WaitForTerminate(std::chrono::milliseconds(ms == tiering::BucketResyncMgr::kPassWaitMs ? 1 : ms));
  });
  self = &mgr;
  mgr.Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return polling; }));
  }
  mgr.TerminateSelf();
  EXPECT_TRUE(mgr.TimedJoin(5000));
  EXPECT_EQ(Record().status, TieringResyncStatus::kRunning);
}

}  // namespace
