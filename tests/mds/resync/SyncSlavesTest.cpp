#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "mds/kv/MetaKV.h"
#include "mds/resync/LogSyncers.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/TreeSyncers.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/resync/ResyncNetFixture.h"

using resynctest::ResyncTestApp;

namespace fs = std::filesystem;

namespace {

class FakeJob : public ResyncJobCtl {
 public:
  void Abort() override { aborts++; }
  bool workers_stopped() const override { return false; }
  std::atomic<int> aborts{0};
};

// The sets are driven without a secondary: "Content" directories that no longer exist are
// counted done by a tree syncer without a request, which gives the threads figures to keep.
class SyncSlavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("syncslaves_" + std::to_string(getpid()));
    fs::create_directories(root_ / "replica");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    app_ = std::make_unique<ResyncTestApp>();
  }
  void TearDown() override {
    app_.reset();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Feed(int from, int to) {
    for (int i = from; i < to; ++i) queue_.Add({"dentries/1/2/gone" + std::to_string(i), TreeDirType::kContent}, nullptr);
  }
  template <class Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  LogCapture log_;
  fs::path root_;
  fs::path old_cwd_;
  std::unique_ptr<ResyncTestApp> app_;
  FakeJob job_;
  ManyWriteManyReadQueue<TreeDir> queue_{100000, 5, 5};
};

TEST_F(SyncSlavesTest, JoinFollowsTheSettingAndKeepsRetiredFigures) {
  app_->treesync_threads = 6;
  TreeSyncers set(&queue_, resynctest::kSecondaryId, &job_);
  set.set_join_step_ms(5);
  ASSERT_EQ(set.size(), 6u);
  ASSERT_TRUE(set.Start());
  Feed(0, 60);
  ASSERT_TRUE(WaitFor([&] { return set.CollectFigures()[0] == 60; }));

  ResyncTestApp* app = app_.get();
  std::thread joiner([&set, app] {
    Thread::SetCurrentApp(app);
    set.Join();
  });
  app_->treesync_threads = 2;
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("SyncSlaves shrinked from 6 to 2"); }));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.CollectFigures()[0], 60u) << "figures of the removed syncers were lost";

  app_->treesync_threads = 4;
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("SyncSlaves extended from 2 to 4"); }));
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set.slave(2)->name(), "resynctree_2");
  EXPECT_EQ(set.slave(3)->name(), "resynctree_3");
  EXPECT_EQ(set.slave(3)->index(), 3);
  Feed(60, 80);
  ASSERT_TRUE(WaitFor([&] { return set.CollectFigures()[0] == 80; }));

  set.SetOnlyTerminateIfIdle(true);
  joiner.join();
  EXPECT_EQ(set.CollectFigures()[0], 80u);
  EXPECT_EQ(log_.Count("SyncSlaves shrinked"), 1u);
  EXPECT_EQ(log_.Count("SyncSlaves extended"), 1u);
  EXPECT_EQ(job_.aborts, 0);
}

TEST_F(SyncSlavesTest, ResizeToTheSameSizeLogsNothing) {
  app_->treesync_threads = 3;
  TreeSyncers set(&queue_, resynctest::kSecondaryId, &job_);
  ASSERT_TRUE(set.Start());
  set.Resize(3);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_FALSE(log_.Contains("SyncSlaves"));
  set.SetOnlyTerminateIfIdle(false);
  set.Join();
}

TEST_F(SyncSlavesTest, SizeFromTheSetting) {
  const struct {
    unsigned setting;
    unsigned size;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {6, 6}};
  for (const auto& c : cases) {
    app_->treesync_threads = c.setting;
    TreeSyncers set(&queue_, resynctest::kSecondaryId, &job_);
    EXPECT_EQ(set.size(), c.size) << c.setting;
    EXPECT_EQ(set.slave(0)->name(), "resynctree_0") << c.setting;
    app_->logsync_threads = c.setting;
    LogSyncers logs(nullptr, resynctest::kSecondaryId, &job_);
    EXPECT_EQ(logs.size(), c.size) << c.setting;
    EXPECT_FALSE(logs.resizable());
  }
}

TEST_F(SyncSlavesTest, FailedStartEmptiesTheSet) {
  app_->treesync_threads = 4;
  TreeSyncers set(&queue_, resynctest::kSecondaryId, &job_);
  std::vector<TreeSyncer*> started;
  set.set_start_fn([&started](TreeSyncer& t) {
    if (t.index() == 2) throw std::system_error(EAGAIN, std::generic_category(), "Failed to pthread_create");
    t.Start();
    started.push_back(&t);
  });
  EXPECT_FALSE(set.Start());
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(log_.Contains("Failed to start the thread err="));
}

TEST_F(SyncSlavesTest, FailedStartWhileGrowingKeepsWhatStarted) {
  app_->treesync_threads = 2;
  TreeSyncers set(&queue_, resynctest::kSecondaryId, &job_);
  set.set_start_fn([](TreeSyncer& t) {
    if (t.index() == 3) throw std::system_error(EAGAIN, std::generic_category(), "Failed to pthread_create");
    t.Start();
  });
  ASSERT_TRUE(set.Start());
  set.Resize(5);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(log_.Contains("Failed to extend SyncSlaves from 2 to 5"));
  EXPECT_TRUE(log_.Contains("SyncSlaves extended from 2 to 5"));
  set.SetOnlyTerminateIfIdle(false);
  set.Join();
}

TEST_F(SyncSlavesTest, IdleFlagLetsSyncersDrainTheQueue) {
  app_->treesync_threads = 2;
  TreeSyncers set(&queue_, resynctest::kSecondaryId, &job_);
  // Queued before the threads run: with the flag set they still take every item.
  Feed(0, 500);
  set.SetOnlyTerminateIfIdle(true);
  ASSERT_TRUE(set.Start());
  set.Join();
  EXPECT_EQ(set.CollectFigures()[0], 500u);
  EXPECT_TRUE(queue_.Empty());
}

TEST_F(SyncSlavesTest, TheLogSetNeverResizes) {
  app_->logsync_threads = 0;
  LogSyncers logs(nullptr, resynctest::kSecondaryId, &job_);
  app_->logsync_threads = 3;
  logs.Resize(3);
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_FALSE(log_.Contains("SyncSlaves"));
}

TEST_F(SyncSlavesTest, LogBacklogByBothFormulas) {
  const struct {
    uint64_t seq, first, last;
    bool running;
    uint64_t backlog;
  } cases[] = {
      {10, 4, 7, true, 6}, {3, 4, 7, true, 0}, {10, 4, 7, false, 3}, {10, 7, 4, false, 0}, {0, 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogSyncers::Backlog(c.seq, c.first, c.last, c.running), c.backlog)
        << c.seq << " " << c.first << " " << c.last << " " << c.running;
  }

  kvtest::TempDir dir;
  kvtest::FakeEnv env;
  MetaKV kv(kv::MetaKVOptions{dir.path(), {}}, &env);
  kv.Init(dir.Sub("meta.db"));
  for (int i = 0; i < 3; ++i) kv.log_seq().ReleaseSeqID(kv.log_seq().GenNextSeqID());
  kv.log_seq().AddLogGaps(2);
  LogSyncers logs(&kv, resynctest::kSecondaryId, &job_);
  app_->resync_running = true;
  LogSyncers::Stats running = logs.CollectStats();
  EXPECT_EQ(running.backlog, kv.log_seq().seq_id() - kv.log_seq().stats_first_log_seq());
  EXPECT_GE(running.backlog, 3u);
  EXPECT_EQ(running.gaps, 2u);
  app_->resync_running = false;
  LogSyncers::Stats ended = logs.CollectStats();
  EXPECT_EQ(ended.backlog, kv.log_seq().stats_last_log_seq() - kv.log_seq().stats_first_log_seq());
  EXPECT_EQ(ended.synced, 0u);
  EXPECT_EQ(ended.errors, 0u);
}

}  // namespace
