// The managers driven pass by pass with the test's clock, over a real database.
#include <gtest/gtest.h>

#include <climits>

#include "mds/cleanup/GCMgr.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/KvConstants.h"
#include "tests/mds/cleanup/GcTestApp.h"

namespace {

using cleanup::GCMgr;

// Steps the cleanup manager by calling RunPass directly and moving the app's clock by hand, so
// delays and rate windows need no real waiting. The app object supplies the switches that a pass
// or an offer looks at, such as mastership, pause, queue length and limits, and its database holds
// the entries to scan. Accepted entries land on the app's chunk or S3 queue and stay in flight in
// the manager, which keeps a later scan from queueing them again. Only the GcTimer test runs in
// real time.
constexpr uint64_t kMs = 1'000'000;

DisposalEntry Entry(const std::string& eid, uint32_t layer = 0, uint32_t tiering = 0) {
  DisposalEntry e;
  e.eid = eid;
  e.peid = "root";
  e.layer = layer;
  e.tiering = tiering;
  e.osds = {101};
  e.pattern = 1;
  return e;
}

class GCMgrTest : public ::testing::Test {
 protected:
  LogCapture log_;
  gctest::GcTestApp app_;
};

TEST_F(GCMgrTest, FirstScanWaitsTheDelayAndAnEmptyQueue) {
  ASSERT_EQ(app_.db->DisposalAppend("E1", Entry("E1"), false), OrvuErr::OK);
  GCMgr mgr(false, "gcmgrw", &app_);
  mgr.BeginLoop();
  const uint64_t t0 = app_.now_ns;
  app_.now_ns = t0 + 3000 * kMs;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kDelayed);
  app_.now_ns = t0 + 120000 * kMs;  // not yet past the delay
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kDelayed);
  app_.now_ns = t0 + 120003 * kMs;
  app_.queue_len_override = 1;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kQueueBusy);
  app_.queue_len_override = -1;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kScanned);
  EXPECT_EQ(mgr.InflightCount(), 1u);
  EXPECT_EQ(app_.chunk_queue->indirect_work_list_size(), 1u);
  // The two delayed passes and the busy one did not count, only the scan did.
  EXPECT_EQ(mgr.pass_count(), 1);
  // Later passes do not wait, also after a change of mastership; the queued entry is not
  // queued twice.
  app_.queue_len_override = 0;
  // The queued work is still on the list; the override of 0 lets the passes below go ahead as if
  // the queue were empty.
  app_.master = false;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kNotMaster);
  app_.master = true;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kScanned);
  EXPECT_EQ(app_.chunk_queue->indirect_work_list_size(), 1u);
}

TEST_F(GCMgrTest, NotMasterBeforeTheFirstScanRestartsTheDelay) {
  app_.delay_ms = 1000;
  GCMgr mgr(false, "gcmgrw", &app_);
  mgr.BeginLoop();
  const uint64_t t0 = app_.now_ns;
  app_.master = false;
  app_.now_ns = t0 + 3000 * kMs;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kNotMaster);
  app_.master = true;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kDelayed);  // the delay counts from here
  app_.now_ns = t0 + 3500 * kMs;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kDelayed);
  // Mastership came back at 3000 ms, so the delay of 1000 ms ends at 4000 and 4001 is just past
  // it. Counted from BeginLoop it would have ended before the first pass.
  app_.now_ns = t0 + 4001 * kMs;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kScanned);
  // Paused: no scan.
  app_.paused = true;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kPaused);
}

TEST(GCMgrErrPassTest, IntervalSetting) {
  struct Case {
    int64_t interval;
    std::vector<int> err;
    std::vector<int> normal;
  };
  // The rows fit a period of interval / 3 passes, but at least 2: 3600 gives 1200, and 5 gives 1,
  // raised to 2. Integer division rounds toward zero, so -2 gives 0 and still means every second
  // pass, while -3 gives -1 and turns error passes off.
  const Case cases[] = {
      {3600, {1200, 2400}, {1, 2, 1199, 1201}},
      {5, {2, 4, 6}, {1, 3, 5}},
      {0, {2, 4}, {1, 3}},
      {-2, {2, 4}, {1, 3}},
      {-3, {}, {1, 2, 3, 4, 1200, INT_MAX}},
      {-3000, {}, {2, 1000, INT_MAX}},
  };
  for (const Case& c : cases) {
    for (int p : c.err) EXPECT_TRUE(GCMgr::IsErrPass(p, c.interval)) << c.interval << " pass " << p;
    for (int p : c.normal) EXPECT_FALSE(GCMgr::IsErrPass(p, c.interval)) << c.interval << " pass " << p;
  }
}

TEST_F(GCMgrTest, ErrorPassScansErrFamilyAndPassCounterWraps) {
  app_.delay_ms = 0;
  app_.err_interval = 6;  // every 2nd pass
  ASSERT_EQ(app_.db->DisposalAppend("N1", Entry("N1"), false), OrvuErr::OK);
  ASSERT_EQ(app_.db->DisposalMove(kv::kCfDisposal, kv::kCfErrDisposal, "X1", Entry("X1")), OrvuErr::OK);
  GCMgr mgr(false, "gcmgrw", &app_);
  mgr.BeginLoop();
  // The delay must be exceeded, not just reached, so even a delay of 0 needs the clock to move.
  app_.now_ns += 1 * kMs;
  app_.queue_len_override = 0;
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kScanned);
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kErrScanned);
  EXPECT_EQ(mgr.InflightCount(), 2u);
  // The counter restarts at 1 rather than overflowing, which for a signed int would be undefined
  // behaviour.
  mgr.set_pass_count(INT_MAX);
  EXPECT_EQ(mgr.RunPass(), GCMgr::Pass::kScanned);
  EXPECT_EQ(mgr.pass_count(), 1);
}

TEST_F(GCMgrTest, OfferAnswersAndQueueChoice) {
  GCMgr s3mgr(true, "gcs3mgrw", &app_);
  EXPECT_EQ(s3mgr.Offer(Entry("A", 4, 7), false), kv::kScanQueued);
  EXPECT_EQ(app_.s3_queue->indirect_work_list_size(), 1u);
  EXPECT_EQ(s3mgr.Offer(Entry("A", 4, 7), false), kv::kScanInFlight);
  // Layer 4 without a tiering id is a chunk work, still tied to the S3 manager.
  EXPECT_EQ(s3mgr.Offer(Entry("B", 4, 0), false), kv::kScanQueued);
  EXPECT_EQ(app_.chunk_queue->indirect_work_list_size(), 1u);
  // A queue at exactly the limit counts as full. Entry C is refused in each of the steps from
  // here, one condition at a time, and so never gets in flight.
  app_.queue_len_override = static_cast<long>(GCMgr::kQueueLimit);
  EXPECT_EQ(s3mgr.Offer(Entry("C"), false), kv::kScanQueueFull);
  app_.queue_len_override = -1;
  app_.paused = true;
  EXPECT_EQ(s3mgr.Offer(Entry("C"), false), kv::kScanPaused);
  app_.paused = false;
  app_.master = false;
  EXPECT_EQ(s3mgr.Offer(Entry("C"), false), kv::kScanStop);
  app_.master = true;
  s3mgr.TerminateSelf();
  EXPECT_EQ(s3mgr.Offer(Entry("C"), false), kv::kScanStop);
  s3mgr.RemoveInflight("A");
  s3mgr.RemoveInflight("A");
  EXPECT_TRUE(log_.Contains("Erase inflight eid=A count=0"));
}

TEST_F(GCMgrTest, RateLimitHoldsWorkNPlusOneToTheWindowEnd) {
  app_.max_per_second = 3;
  GCMgr mgr(false, "gcmgrw", &app_);
  app_.now_ns += 2000 * kMs;  // a fresh window opens at the first call
  const uint64_t start = app_.now_ns;
  for (int i = 0; i < 3; ++i) mgr.WaitUntil();
  EXPECT_TRUE(app_.sleeps.empty());
  app_.now_ns = start + 400 * kMs;
  mgr.WaitUntil();
  ASSERT_EQ(app_.sleeps.size(), 1u);
  // The window runs 1000 ms from start; at 400 ms there are 600 left, and the extra nanosecond
  // puts the wake-up past its end.
  EXPECT_EQ(app_.sleeps[0], 600 * kMs + 1);
  // The sleeper opened the next window: two more pass, the third waits again.
  mgr.WaitUntil();
  mgr.WaitUntil();
  EXPECT_EQ(app_.sleeps.size(), 1u);
  mgr.WaitUntil();
  EXPECT_EQ(app_.sleeps.size(), 2u);
  // A terminating manager lets every caller through.
  app_.max_per_second = 0;
  mgr.TerminateSelf();
  mgr.WaitUntil();
  EXPECT_EQ(app_.sleeps.size(), 2u);
}

TEST_F(GCMgrTest, SamplesKeepFiveWithDeltas) {
  GCMgr mgr(false, "gcmgrw", &app_);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < i; ++j) mgr.CountDeleted();
    mgr.Sample();
  }
  std::vector<cleanup::GcProgressSample> s = mgr.Samples();
  ASSERT_EQ(s.size(), 5u);
  // Totals 0,1,3,6,10,15,21: the last five, each with its step from the one before.
  EXPECT_EQ(s.front().deleted_total, 3u);
  EXPECT_EQ(s.front().deleted_delta, 2u);
  EXPECT_EQ(s.back().deleted_total, 21u);
  EXPECT_EQ(s.back().deleted_delta, 6u);
  mgr.ResetProgress();
  for (int j = 0; j < 4; ++j) mgr.CountDeleted();
  mgr.Sample();
  s = mgr.Samples();
  ASSERT_EQ(s.size(), 1u);
  // The reset dropped the older samples, and the first delta afterwards counts just the four
  // deletions since.
  EXPECT_EQ(s[0].deleted_delta, 4u);
}

TEST(GcTimerTest, PausedTimerRunsNoCallbackAndStopEndsIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> master{true};
  cleanup::GcTimer timer([&] { return master.load(); });
  timer.Start(std::chrono::milliseconds(5), [&] { calls++; });
  // Polls for up to about two seconds instead of sleeping a fixed time, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 2000 && calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(calls.load(), 2);
  timer.Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The count is taken 20 ms after the pause, so a callback already under way can finish; the next
  // 30 ms cover about six periods of 5 ms.
  const int held = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), held);
  timer.Resume();
  for (int i = 0; i < 2000 && calls.load() == held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(calls.load(), held);
  master = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int notMaster = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), notMaster);
  timer.Pause();
  timer.Stop();
  EXPECT_FALSE(timer.running());
}

}  // namespace
