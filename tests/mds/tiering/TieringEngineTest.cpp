// The tiering engine's passes under a scripted clock, and the statistics classes of a rule.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <thread>

#include "mds/tiering/TieringEngine.h"
#include "tests/mds/tiering/TieringTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

using tieringtest::FakeTieringApp;

class TieringEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.delay_ms = kDelayMs;
    engine_ = std::make_unique<tiering::TieringEngine>(&app_, [this] { return now_ms_.load(); });
    app_.engine = engine_.get();
    app_.AddRule(7, 3600, "");
  }
  size_t Queued() { return app_.flush_queue->indirect_work_list_size(); }
  void Raise(uint32_t tid) { ASSERT_TRUE(app_.store.SetExecNowByTieringID(tid, 0)); }

  static constexpr uint32_t kDelayMs = 120000;
  LogCapture log_;
  std::atomic<int64_t> now_ms_{0};
  // Declared before the application: the scan works left in its flush queue refer to it.
  std::unique_ptr<tiering::TieringEngine> engine_;
  FakeTieringApp app_;
};

TEST_F(TieringEngineTest, FirstPassWaitsOutTheDelayAndKeepsTheFlag) {
  Raise(7);
  now_ms_ = kDelayMs;  // "at most the delay" still waits
  engine_->Iterate();
  EXPECT_EQ(Queued(), 0u);
  now_ms_ = kDelayMs + 1;
  engine_->Iterate();
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(engine_->IsRunning(7));
  EXPECT_FALSE(app_.store.GetAndResetExecNowByTieringID(7));  // taken by the pass
  EXPECT_TRUE(log_.Contains("Will scan tcfg=(tid=7"));
  EXPECT_TRUE(log_.Contains("Start flush tcfg=(tid=7"));
}

TEST_F(TieringEngineTest, BecomingMasterLateDelaysOnceAndLaterSwitchesNever) {
  app_.master = false;
  Raise(7);
  for (int64_t t = 0; t <= 3600000; t += 20000) {
    now_ms_ = t;
    engine_->Iterate();
  }
  EXPECT_EQ(Queued(), 0u);  // no pass off the master, whatever the time
  app_.master = true;
  now_ms_ = 3600000 + 20000;
  engine_->Iterate();  // the delay counts from here
  now_ms_ = 3600000 + 20000 + kDelayMs;
  engine_->Iterate();
  EXPECT_EQ(Queued(), 0u);
  now_ms_ = 3600000 + 20000 + kDelayMs + 1;
  engine_->Iterate();
  EXPECT_EQ(Queued(), 1u);

  app_.AddRule(8, 60, "");
  app_.master = false;
  now_ms_ += 20000;
  engine_->Iterate();
  app_.master = true;
  Raise(8);
  now_ms_ += 20000;
  engine_->Iterate();  // no second delay
  EXPECT_EQ(Queued(), 2u);
}

TEST_F(TieringEngineTest, ARuleInFlushGetsNoSecondScanUntilItEnds) {
  now_ms_ = kDelayMs + 1;
  Raise(7);
  engine_->Iterate();
  ASSERT_EQ(Queued(), 1u);
  Raise(7);
  Raise(7);  // several requests before one pass raise one flag
  engine_->Iterate();
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(log_.Count("Tiering=7 alread in flush"), 1u);
  // The request stays raised while the flush runs, and runs once the flush has ended.
  engine_->Iterate();
  EXPECT_EQ(log_.Count("Tiering=7 alread in flush"), 2u);
  EXPECT_EQ(Queued(), 1u);
  engine_->RemoveRunning(7);
  engine_->Iterate();
  EXPECT_EQ(Queued(), 2u);
  engine_->Iterate();
  EXPECT_EQ(log_.Count("Tiering=7 alread in flush"), 2u);
  EXPECT_EQ(Queued(), 2u);
}

TEST_F(TieringEngineTest, WakeEndsTheWaitOfTheRunningLoop) {
  app_.delay_ms = 0;
  engine_->Start();
  Raise(7);
  // The first wait of 20 s ends at the wake; the loop notes its start when it begins, so
  // wake until the pass is past a delay of 0 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Queued() == 0 && std::chrono::steady_clock::now() < deadline) {
    now_ms_ += 1;
    engine_->Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  engine_->TerminateSelf();
  engine_->Join();
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(log_.Contains("Module stopped"));
}

// ---- statistics classes ----

struct PolicyCase {
  const char* policy;
  std::list<std::pair<int64_t, int64_t>> classes;  // (size, cold), the default class last
  const char* message;                            // nullptr: nothing logged
};

TEST_F(TieringEngineTest, PoliciesGiveTheirClasses) {
  const PolicyCase cases[] = {
      {"1M:3600,1G:86400", {{1048576, 3600}, {1073741824, 86400}, {0, 500}}, nullptr},
      {"1M:3600,", {{0, 500}}, "Failed to analysis policy, can not ends up with comma"},
      {"1M:3600,2M", {{1048576, 3600}, {0, 500}}, "Failed to analysis policy, you must specify size,coldtime"},
      {"1M:0", {{0, 500}}, "Failed to analysis coldtime. min=1, max=315360000"},
      {"1M:315360001", {{0, 500}}, "Failed to analysis coldtime. min=1, max=315360000"},
      {"1M:0000000001", {{0, 500}}, "Failed to analysis coldtime. min=1, max=315360000"},
      {"1M:5,1M:6", {{1048576, 5}, {0, 500}}, "Failed to analysis policy, duplicate size found"},
      {"0:5", {{0, 500}}, "Failed to analysis policy, size must >= 0"},
      {"1K:1,2K:2,3K:3,4K:4,5K:5,6K:6", {{0, 500}}, nullptr},
      {"", {{0, 500}}, nullptr},
  };
  uint32_t tid = 100;
  for (const PolicyCase& c : cases) {
    LogCapture log;
    app_.AddRule(tid, 500, c.policy);
    engine_->ResetTieringFile(tid);
    for (bool s3 : {false, true}) {
      std::list<TieringFileStatisticCfg> got;
      ASSERT_TRUE(engine_->GetTieringFileStats(tid, s3, got)) << c.policy;
      std::list<std::pair<int64_t, int64_t>> classes;
      for (const auto& cls : got) {
        EXPECT_EQ(cls.tiering_id, tid);
        EXPECT_EQ(cls.nr_files, 0u);
        classes.emplace_back(cls.size, cls.cold_time);
      }
      EXPECT_EQ(classes, c.classes) << c.policy << " s3=" << s3;
    }
    const std::string text = log.Read();
    if (c.message != nullptr) {
      EXPECT_NE(text.find(c.message), std::string::npos) << c.policy << "\n" << text;
    } else {
      EXPECT_EQ(text.find("Failed to analysis"), std::string::npos) << c.policy << "\n" << text;
    }
    tid++;
  }
}

TEST_F(TieringEngineTest, CountsOnlyIntoTheClassBounds) {
  app_.AddRule(9, 100, "1M:3600");
  EXPECT_FALSE(engine_->IncTieringFile(9, 0, true));  // no list before the first reset
  engine_->ResetTieringFile(9);
  EXPECT_TRUE(engine_->IncTieringFile(9, 1048576, true));
  EXPECT_TRUE(engine_->IncTieringFile(9, 0, false));
  EXPECT_TRUE(engine_->IncTieringFile(9, 0, false));
  EXPECT_FALSE(engine_->IncTieringFile(9, 4096, true));  // not a class bound
  EXPECT_FALSE(engine_->IncTieringFile(10, 0, true));
  std::list<TieringFileStatisticCfg> s3, local;
  ASSERT_TRUE(engine_->GetTieringFileStats(9, true, s3));
  ASSERT_TRUE(engine_->GetTieringFileStats(9, false, local));
  EXPECT_EQ(s3.front().nr_files, 1u);
  EXPECT_EQ(s3.back().nr_files, 0u);
  EXPECT_EQ(local.front().nr_files, 0u);
  EXPECT_EQ(local.back().nr_files, 2u);

  // The filter sees the rule's parsed classes, and none for a rule whose policy is invalid.
  ASSERT_NE(engine_->GetTieringPolicy(9), nullptr);
  EXPECT_EQ(engine_->GetTieringPolicy(9)->at(1048576), 3600);
  app_.AddRule(11, 100, "1M:3600,2M");
  engine_->ResetTieringFile(11);
  ASSERT_NE(engine_->GetTieringPolicy(11), nullptr);
  EXPECT_TRUE(engine_->GetTieringPolicy(11)->empty());

  // A reset of an unknown rule leaves only a default class with cold time 0.
  engine_->ResetTieringFile(12);
  ASSERT_TRUE(engine_->GetTieringFileStats(12, true, s3));
  ASSERT_EQ(s3.size(), 1u);
  EXPECT_EQ(s3.front().cold_time, 0);

  engine_->CheckTieringFileMap({9});
  EXPECT_TRUE(engine_->GetTieringFileStats(9, true, s3));
  EXPECT_FALSE(engine_->GetTieringFileStats(11, false, local));
  EXPECT_EQ(engine_->GetTieringPolicy(11), nullptr);
}

}  // namespace
