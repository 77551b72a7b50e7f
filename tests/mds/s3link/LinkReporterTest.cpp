// The link reporter and the state resyncer against a scripted mgr: rounds are granted one by
// one through the injected wait, so nothing sleeps for the real interval.
#include "mds/s3link/LinkReporter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tests/mds/s3link/LinkMgrPeer.h"

namespace linktest {
namespace {

using s3link::BucketLinkState;
using s3link::Reporter;
using s3link::StateResyncer;

// Rounds for a watcher: each wait blocks until the test grants a round or ends the thread.
class Rounds {
 public:
  s3link::WatcherWait Wait() {
    return [this](Thread&, std::chrono::seconds interval) {
      std::unique_lock lock(mutex_);
      seen_interval_ = interval;
      ++waits_;
      cond_.notify_all();
      // Bounded: a test that forgets to grant ends the thread after 10 s.
      cond_.wait_for(lock, std::chrono::seconds(10), [this] { return granted_ > 0 || end_; });
      if (granted_ == 0) return true;
      --granted_;
      return false;
    };
  }
  void Grant(int n = 1) {
    std::lock_guard lock(mutex_);
    granted_ += n;
    cond_.notify_all();
  }
  void End() {
    std::lock_guard lock(mutex_);
    end_ = true;
    cond_.notify_all();
  }
  // True once the watcher waits for the n-th time (bounded).
  bool WaitingFor(int n) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= n; });
  }
  std::chrono::seconds interval() {
    std::lock_guard lock(mutex_);
    return seen_interval_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int granted_ = 0;
  int waits_ = 0;
  bool end_ = false;
  std::chrono::seconds seen_interval_{0};
};

class WatcherTest : public LinkMgrTest {
 protected:
  void SetUp() override {
    LinkMgrTest::SetUp();
    if (IsSkipped()) return;
    link_.id = 12;
    link_.dir = "/linked";
    link_.state = BucketLinkState::kImporting;
  }
  BucketLink link_;
  Rounds rounds_;
};

const BucketLinkOp kImportProgress{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress};

TEST_F(WatcherTest, ReporterStopsTheRunAtTheFirstInUse) {
  SetHandler([](const LinkReq&) { return Answer(16); });
  Reporter reporter(&ops_, &link_, kImportProgress, 5);
  reporter.set_wait(rounds_.Wait());
  reporter.Start();
  rounds_.Grant(3);  // more rounds than it takes
  reporter.Join();
  EXPECT_FALSE(ops_.KeepRunning());
  EXPECT_EQ(RequestCount(), 1u);
  EXPECT_EQ(rounds_.interval(), std::chrono::seconds(5));
  EXPECT_EQ(log_.Count("Start reporter interval=5 link=(ver=6 id=12 dir=/linked"), 1u);
  EXPECT_EQ(log_.Count("Stopped reporter interval=5 link="), 1u);
}

TEST_F(WatcherTest, ReporterSendsOneLastReportAfterStop) {
  // Other failures are ignored: the reporter goes on.
  SetHandler([](const LinkReq&) { return Answer(5); });
  Reporter reporter(&ops_, &link_, kImportProgress, 5);
  reporter.set_wait(rounds_.Wait());
  reporter.Start();
  rounds_.Grant(2);
  ASSERT_TRUE(rounds_.WaitingFor(3));
  EXPECT_EQ(RequestCount(), 2u);
  {
    std::unique_lock lock(link_.link_lock);
    link_.import_progress.files_created = 900;
    link_.import_progress.objects_counted = 1000;
  }
  reporter.stop = true;
  rounds_.Grant();
  reporter.Join();
  EXPECT_TRUE(ops_.KeepRunning());
  std::vector<LinkReq> reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const LinkReq& r : reqs) {
    EXPECT_EQ(r.kind, BucketLinkOp::kUpdateLink);
    EXPECT_EQ(r.sub_kind, BucketLinkOp::kUpdateImportProgress);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.link.id, 12u);
  }
  // The last report carries the run's final counters.
  EXPECT_EQ(reqs[2].link.import_progress.files_created, 900u);
  EXPECT_EQ(reqs[2].link.import_progress.objects_counted, 1000u);
}

TEST_F(WatcherTest, ARunThatEndsWhileAReportIsUnderWayStillReportsItsFinalCounters) {
  // The run's last file is counted and stop is set while the first report is at the mgr, after
  // the reporter copied the record: the report that follows must carry the final counters.
  const BucketLinkOp export_progress{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateExportProgress};
  {
    std::unique_lock lock(link_.link_lock);
    link_.export_progress.export_total = 3;
    link_.export_progress.exported = 2;
  }
  Reporter reporter(&ops_, &link_, export_progress, 5);
  SetHandler([&](const LinkReq&) {
    if (!reporter.stop.load()) {
      {
        std::unique_lock lock(link_.link_lock);
        link_.export_progress.exported = 3;
      }
      reporter.stop = true;
    }
    return Answer(0);
  });
  reporter.set_wait(rounds_.Wait());
  reporter.Start();
  rounds_.Grant(3);  // more rounds than it takes
  reporter.Join();
  std::vector<LinkReq> reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].link.export_progress.exported, 2u);
  EXPECT_EQ(reqs[1].sub_kind, BucketLinkOp::kUpdateExportProgress);
  EXPECT_EQ(reqs[1].link.export_progress.exported, 3u);
  EXPECT_EQ(reqs[1].link.export_progress.export_total, 3u);
}

TEST_F(WatcherTest, TerminateEndsTheRealWaitAtOnce) {
  // An hour's interval: a join that returns shows the wait was cut short, with nothing sent.
  Reporter reporter(&ops_, &link_, kImportProgress, 3600);
  StateResyncer resyncer(&ops_, &link_, 3600);
  reporter.Start();
  resyncer.Start();
  reporter.TerminateSelf();
  resyncer.TerminateSelf();
  EXPECT_TRUE(reporter.TimedJoin(10000));
  EXPECT_TRUE(resyncer.TimedJoin(10000));
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_EQ(log_.Count("Stopped resync interval=3600 link="), 1u);
}

TEST_F(WatcherTest, ReporterCopiesTheRecordWhileCountersMove) {
  // A pipeline thread moves both counters together under the lock; every report shows a pair
  // that was true at one moment.
  std::atomic<bool> done{false};
  std::thread pipeline([&] {
    while (!done.load()) {
      std::unique_lock lock(link_.link_lock);
      ++link_.import_progress.objects_counted;
      ++link_.import_progress.files_created;
      link_.import_progress.marker = "key-" + std::to_string(link_.import_progress.files_created);
    }
  });
  Reporter reporter(&ops_, &link_, kImportProgress, 5);
  reporter.set_wait(rounds_.Wait());
  reporter.Start();
  rounds_.Grant(40);
  ASSERT_TRUE(WaitForRequests(40, 20000));
  reporter.stop = true;
  rounds_.End();
  reporter.Join();
  done = true;
  pipeline.join();
  uint64_t last = 0;
  for (const LinkReq& r : Requests()) {
    const auto& p = r.link.import_progress;
    EXPECT_EQ(p.objects_counted, p.files_created);
    EXPECT_EQ(p.marker, p.files_created == 0 ? "" : "key-" + std::to_string(p.files_created));
    EXPECT_GE(p.files_created, last);
    last = p.files_created;
  }
}

TEST_F(WatcherTest, ResyncerStopsTheRunWhenTheLinkIsGone) {
  struct Case {
    const char* what;
    bool listed;
    uint8_t state;
    int32_t err;
    bool keeps_running;
    size_t failed_lines;
  };
  const Case cases[] = {
      {"importing", true, BucketLinkState::kImporting, 0, true, 0},
      {"missing", false, 0, 0, false, 0},
      {"deleting", true, BucketLinkState::kDeleting, 0, false, 0},
      {"deleted", true, BucketLinkState::kDeleted, 0, false, 0},
      {"listing fails", true, BucketLinkState::kDeleted, 5, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(kLogDbg);
    ClearRequests();
    ops_.Reset();
    SetHandler([&](const LinkReq&) {
      std::map<uint32_t, BucketLink> links = Links(11, 1);
      if (c.listed) {
        links[12].id = 12;
        links[12].state = c.state;
      }
      return Answer(c.err, links);
    });
    Rounds rounds;
    StateResyncer resyncer(&ops_, &link_, 5);
    resyncer.set_wait(rounds.Wait());
    resyncer.Start();
    rounds.Grant(3);
    // The resyncer keeps watching after it stopped the run: every round asks again.
    ASSERT_TRUE(rounds.WaitingFor(4));
    rounds.End();
    resyncer.Join();
    EXPECT_EQ(ops_.KeepRunning(), c.keeps_running);
    std::vector<LinkReq> reqs = Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].kind, BucketLinkOp::kListLinks);
    EXPECT_EQ(reqs[0].link.id, 12u);
    EXPECT_EQ(log.Count("Failed to list links"), c.failed_lines);
    EXPECT_EQ(log.Count("Start resync link state interval=5 link=(ver=6 id=12"), 1u);
    EXPECT_EQ(log.Count("Stopped resync interval=5 link="), 1u);
  }
}

TEST_F(WatcherTest, LongNamesAreCutForTheKernelOnly) {
  std::string kernel_name;
  StateResyncer resyncer(&ops_, &link_, 5);
  resyncer.set_wait([&](Thread&, std::chrono::seconds) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    kernel_name = name;
    return true;
  });
  resyncer.Start();
  resyncer.Join();
  EXPECT_EQ(resyncer.name(), "s3link_state_resyncer");
  EXPECT_EQ(kernel_name, "s3link_state_re");
}

TEST_F(WatcherTest, ResyncerSendsNothingOnceStoppedOrWhenTheAppEnds) {
  SetHandler([](const LinkReq&) { return Answer(0); });
  {
    StateResyncer resyncer(&ops_, &link_, 5);
    resyncer.set_wait(rounds_.Wait());
    resyncer.stop = true;
    resyncer.Start();
    rounds_.Grant();
    resyncer.Join();
  }
  {
    Rounds rounds;
    app_.TerminateSelf();
    StateResyncer resyncer(&ops_, &link_, 5);
    resyncer.set_wait(rounds.Wait());
    resyncer.Start();
    rounds.Grant();
    resyncer.Join();
    app_.ClearTerminate();
  }
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(ops_.KeepRunning());
}

}  // namespace
}  // namespace linktest
