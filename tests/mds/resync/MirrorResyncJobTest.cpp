// The master's resync job: its holder (start, reap, shutdown), the operation-log dispatch over a
// real database (cursor, gaps, deletion, distribution, throttle, the committed position) and the
// throttling delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mds/kv/KvConstants.h"
#include "mds/kv/LogSeq.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/OpLogDecode.h"
#include "mds/kv/OpLogRecords.h"
#include "mds/resync/DelayWork.h"
#include "mds/resync/LogSyncers.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/ResyncApp.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ResyncAppDefaults.h"

namespace {

class JobApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  MetaKV* resync_meta_kv() override { return kv; }
  LocalKV* resync_kv() override { return kv; }
  unsigned nr_threads_logsync() override { return log_syncers; }
  long sync_batch_size() override { return batch; }
  bool enable_throttle_logsync() override { return throttle; }
  // Asked once for each entry the pass hands over while it is above the gap.
  uint64_t resync_oplog_check_interval_nr() override {
    if (on_entry) on_entry();
    return interval;
  }
  uint64_t resync_oplog_distance_diff() override { return diff; }
  unsigned resync_oplog_delay_io_ms() override { return delay_ms; }
  void DelayAllWorkers(unsigned ms) override {
    delays++;
    std::lock_guard lock(delays_mutex);
    delays_ms.push_back(ms);
  }
  bool mirror_resync_running() override { return running.load(); }
  MirrorResyncer* mirror_resyncer() override { return holder; }

  MetaKV* kv = nullptr;
  unsigned log_syncers = 1;
  long batch = 200000;
  bool throttle = true;
  uint64_t interval = 50000;
  uint64_t diff = 10000;
  std::atomic<int> delays{0};
  std::mutex delays_mutex;
  std::vector<unsigned> delays_ms;
  std::atomic<bool> running{false};
  MirrorResyncer* holder = nullptr;
  std::function<void()> on_entry;
  unsigned delay_ms = 100;
};

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string FileOpValue(const std::string& path) {
  kv::OpLogValue v(kv::LogType::kFileOp);
  kv::FileOp op;
  op.path = path;
  kv::EncodeFileOp(op, v);
  return v.data();
}

// A path below the hashed trees whose fifth piece is id.
std::string PathOf(const std::string& id) { return "replica/dentries/1A/2B/" + id + "/name"; }

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}});
    db_->Init(dir_.Sub("meta.db"));
    app_.kv = db_.get();
  }
  // Entries under the given sequence numbers; ids are issued up to the highest and all of them
  // committed unless `inFlightFrom` names the first one still in flight.
  void Fill(const std::vector<uint64_t>& keys, uint64_t inFlightFrom = 0) {
    uint64_t top = 0;
    for (uint64_t k : keys) {
      ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(k), FileOpValue(PathOf("E" + std::to_string(k)))), OrvuErr::OK);
      top = std::max(top, k);
    }
    for (uint64_t id = db_->log_seq().seq_id() + 1; id <= top; ++id) {
      ASSERT_EQ(db_->log_seq().GenNextSeqID(), id);
      if (inFlightFrom == 0 || id < inFlightFrom) db_->log_seq().ReleaseSeqID(id);
    }
  }
  std::vector<std::string> LogKeys() {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(db_->GetBatch(kv::kCfOpLog, 1000, start, more, out, ""), OrvuErr::OK);
    std::vector<std::string> keys;
    for (auto& p : out) keys.push_back(p.first);
    return keys;
  }
  std::unique_ptr<MirrorResyncJob> RunningJob() {
    auto job = std::make_unique<MirrorResyncJob>(false);
    job->set_state_for_test(MirrorResyncJob::kRunning);
    return job;
  }
  // 100 logged entries and delays of 10 ms; for 300 ms from the first entry the pass hands over,
  // every entry takes 1 ms and brings per_entry new ones (and still takes 1 ms later when
  // slow_after). The window starts there, not here: on a loaded machine starting the job may take
  // a good part of it. Answers a time before the load started.
  std::chrono::steady_clock::time_point LoadWhileHandingOver(int per_entry, bool slow_after) {
    std::vector<uint64_t> logged;
    for (uint64_t k = 1; k <= 100; ++k) logged.push_back(k);
    Fill(logged);
    app_.delay_ms = 10;
    const auto t0 = std::chrono::steady_clock::now();
    auto ends = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    app_.on_entry = [this, per_entry, slow_after, ends] {
      const auto now = std::chrono::steady_clock::now();
      if (!*ends) *ends = now + std::chrono::milliseconds(300);
      const bool on = now < **ends;
      if (!on && !slow_after) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; on && i < per_entry; ++i) {
        const uint64_t id = db_->log_seq().GenNextSeqID();
        ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(id), FileOpValue(PathOf("W" + std::to_string(id)))),
                  OrvuErr::OK);
        db_->log_seq().ReleaseSeqID(id);
      }
    };
    return t0;
  }
  size_t Queued(MirrorResyncJob& job) {
    size_t n = 0;
    for (unsigned i = 0; i < job.log_syncers()->size(); ++i) n += job.log_syncers()->slave(i)->queue_size();
    return n;
  }

  LogCapture log_{kLogDbg};
  kvtest::TempDir dir_;
  std::unique_ptr<MetaKV> db_;
  JobApp app_;
};

TEST_F(DispatchTest, CursorGapsAndDeletionUpToTheHighestEntry) {
  Fill({5, 6, 9});
  auto job = RunningJob();
  uint64_t cursor = 5;
  EXPECT_EQ(job->DispatchLogs(cursor, 0), 0);
  EXPECT_EQ(cursor, 10u);
  EXPECT_EQ(db_->log_seq().log_gaps(), 2u);
  EXPECT_EQ(Queued(*job), 3u);
  // Nothing handed over stays for the next job, the highest entry included.
  EXPECT_TRUE(LogKeys().empty());
  EXPECT_TRUE(log_.Contains("Dispatch done cur_log_seq_no=10 gap=0 seqid=9"));
  EXPECT_TRUE(log_.Contains("Dispatch reached end"));
}

TEST_F(DispatchTest, GapsCountFromTheEntryBeforeTheCursor) {
  // Starting at 5, the first entry 7 shows 5 and 6 missing.
  Fill({7, 8});
  auto job = RunningJob();
  uint64_t cursor = 5;
  EXPECT_EQ(job->DispatchLogs(cursor, 0), 0);
  EXPECT_EQ(db_->log_seq().log_gaps(), 2u);
}

TEST_F(DispatchTest, EmptyLogAndSmallBatches) {
  {
    auto job = RunningJob();
    uint64_t cursor = 1;
    EXPECT_EQ(job->DispatchLogs(cursor, 0), 0);
    EXPECT_EQ(cursor, 1u);
    EXPECT_TRUE(log_.Contains("Dipsatch delete oplog range is wrong start_seq_no="));
  }
  // Batches of two over seven entries: every batch deleted whole, all handed over.
  Fill({1, 2, 3, 4, 5, 6, 7});
  app_.batch = 2;
  auto job = RunningJob();
  uint64_t cursor = 1;
  EXPECT_EQ(job->DispatchLogs(cursor, 0), 0);
  EXPECT_EQ(cursor, 8u);
  EXPECT_EQ(Queued(*job), 7u);
  EXPECT_TRUE(LogKeys().empty());
}

TEST_F(DispatchTest, StopsAtTheCommittedPositionAndBeforeABadEntry) {
  // Ids 4 and 5 are still in flight: their entries (and any below them) may still appear.
  Fill({1, 2, 3, 4, 5}, 4);
  auto job = RunningJob();
  uint64_t cursor = 1;
  EXPECT_EQ(job->DispatchLogs(cursor, 0), 0);
  EXPECT_EQ(cursor, 4u);
  EXPECT_EQ(LogKeys(), (std::vector<std::string>{kv::OpLogKey(4), kv::OpLogKey(5)}));
  db_->log_seq().ReleaseSeqID(4);
  db_->log_seq().ReleaseSeqID(5);

  // A damaged entry ends the pass with InvalidArgument in front of it.
  ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(6), std::string("\x09garbage", 8)), OrvuErr::OK);
  Fill({7});
  EXPECT_EQ(job->DispatchLogs(cursor, 0), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(cursor, 6u);
  EXPECT_EQ(LogKeys(), (std::vector<std::string>{kv::OpLogKey(6), kv::OpLogKey(7)}));
  EXPECT_TRUE(log_.Contains("Failed to decode for dispatch key=" + kv::OpLogKey(6)));
}

TEST_F(DispatchTest, StoppedJobHandsNothingOver) {
  Fill({1, 2});
  auto job = RunningJob();
  job->Abort();
  uint64_t cursor = 1;
  EXPECT_EQ(job->DispatchLogs(cursor, 0), 1);
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(LogKeys().size(), 2u);
}

TEST_F(DispatchTest, ThrottleComparesTheBacklogOfTwoEvaluations) {
  struct Case {
    const char* name;
    uint64_t interval;
    uint64_t gap;
    bool throttle;
    int delays;
  };
  // Thirty entries from cursor 0 and a required shrink of more than 10: a backlog of 30 that is
  // 25 at the first evaluation slows the workers down once; one that is 15 does not.
  const Case cases[] = {
      {"30 to 25", 5, 21, true, 1},
      {"30 to 15", 15, 1, true, 0},
      {"throttle off", 5, 21, false, 0},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir.path(), {}});
    db_->Init(dir.Sub("meta.db"));
    app_.kv = db_.get();
    std::vector<uint64_t> keys;
    for (uint64_t k = 1; k <= 30; ++k) keys.push_back(k);
    Fill(keys);
    app_.interval = c.interval;
    app_.diff = 10;
    app_.throttle = c.throttle;
    app_.delays = 0;
    auto job = RunningJob();
    uint64_t cursor = 0;
    EXPECT_EQ(job->DispatchLogs(cursor, c.gap), 0) << c.name;
    EXPECT_EQ(app_.delays.load(), c.delays) << c.name;
    job.reset();
    db_.reset();
  }
  EXPECT_TRUE(log_.Contains("Slowdown ios dist=30 newdist=25 logseq=5"));
}

TEST_F(DispatchTest, FirstPassGoesOnWhileTheWorkersKeepTheHeadBeyondTheGap) {
  // The workers append while the pass hands entries over: each of the first `appended` entries
  // handed over brings one more, so every batch's view of the head is stale when it ends. The
  // pass may leave only the gap for the parked tail, whatever the batch size.
  struct Case {
    long batch;
    uint64_t gap;
    int appended;
  };
  const Case cases[] = {{200000, 5, 40}, {4, 5, 40}, {3, 1, 25}, {7, 16, 100}};
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir.path(), {}});
    db_->Init(dir.Sub("meta.db"));
    app_.kv = db_.get();
    std::vector<uint64_t> logged;
    for (uint64_t k = 1; k <= 30; ++k) logged.push_back(k);
    Fill(logged);
    app_.batch = c.batch;
    int added = 0;
    app_.on_entry = [&] {
      if (added >= c.appended) return;
      ++added;
      const uint64_t id = db_->log_seq().GenNextSeqID();
      ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(id), FileOpValue(PathOf("W" + std::to_string(id)))), OrvuErr::OK);
      db_->log_seq().ReleaseSeqID(id);
    };
    auto job = RunningJob();
    uint64_t cursor = 1;
    EXPECT_EQ(job->DispatchLogs(cursor, c.gap), 0) << c.batch << "/" << c.gap;
    app_.on_entry = nullptr;
    const uint64_t head = db_->log_seq().committed_seq_id();
    EXPECT_EQ(head, 30u + static_cast<uint64_t>(c.appended));
    EXPECT_LE(head + 1 - cursor, c.gap) << c.batch << "/" << c.gap << " cursor=" << cursor;
    // What was handed over is gone from the log; the rest waits for the tail.
    EXPECT_EQ(LogKeys().size(), head + 1 - cursor) << c.batch << "/" << c.gap;
    EXPECT_EQ(Queued(*job), cursor - 1) << c.batch << "/" << c.gap;
    job.reset();
    db_.reset();
  }
}

TEST_F(DispatchTest, FirstPassSlowsAWorkloadThatKeepsPaceWithItByTimeNotOnlyByCount) {
  // Workers that append as fast as the pass hands over: the distance never shrinks, and the
  // count-based look (every 50,000 entries) never comes. The pass looks every two delays
  // instead, one delay to the workers each time, until the load stops and it catches up.
  const auto t0 = LoadWhileHandingOver(1, false);
  auto job = RunningJob();
  uint64_t cursor = 1;
  EXPECT_EQ(job->DispatchLogs(cursor, 16), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  app_.on_entry = nullptr;
  // About one look every 20 ms over the 300 ms the load ran, never more often.
  EXPECT_GE(app_.delays.load(), 3) << ms << " ms";
  EXPECT_LE(app_.delays.load(), ms / 20 + 1) << ms << " ms";
  EXPECT_LE(db_->log_seq().committed_seq_id() + 1 - cursor, 16u);
}

TEST_F(DispatchTest, FirstPassDelaysTheWorkersLongerWhileTheLogOutrunsIt) {
  // For 300 ms every entry handed over brings two new ones: the log grows however often the
  // workers sleep one delay, and its tail would be replayed with them parked. Each look that
  // finds it longer doubles the delays, up to eight; once the load ends and the pass gains on
  // the log, each look halves them again.
  LoadWhileHandingOver(2, true);
  auto job = RunningJob();
  uint64_t cursor = 1;
  EXPECT_EQ(job->DispatchLogs(cursor, 16), 0);
  app_.on_entry = nullptr;
  std::vector<unsigned> seen;
  {
    std::lock_guard lock(app_.delays_mutex);
    seen = app_.delays_ms;
  }
  std::string text;
  for (unsigned ms : seen) text += std::to_string(ms) + " ";
  ASSERT_GE(seen.size(), 4u) << text;
  // The first look comes two delays after the pass starts: it finds the log longer unless
  // reading the first batch took that long (a loaded machine), and then it finds it unchanged.
  EXPECT_TRUE(seen.front() == 20u || seen.front() == 10u) << text;
  const auto top = std::find(seen.begin(), seen.end(), 80u);
  EXPECT_NE(top, seen.end()) << text;
  // Never more than eight delays, never more than twice or less than half the last look's.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i], 80u) << text;
    if (i > 0) {
      EXPECT_TRUE(seen[i] == seen[i - 1] || seen[i] == 2 * seen[i - 1] || 2 * seen[i] == seen[i - 1]) << text;
    }
  }
  // Back down once the pass gains on the log.
  EXPECT_LT(seen.back(), 80u) << text;
  EXPECT_LE(db_->log_seq().committed_seq_id() + 1 - cursor, 16u);
}

TEST(LogSyncerChoiceTest, DistributionKeyOfEachKind) {
  struct Case {
    kv::LogType type;
    std::string field;  // path or key
    std::string dist;   // expected distribution key; empty: none
  };
  const Case cases[] = {
      {kv::LogType::kFileOp, "replica/dentries/1A/2B/D-1/f", "D-1"},
      {kv::LogType::kFileOp, " replica// inodes/1A/ 2B / I-2 ", "I-2"},
      {kv::LogType::kFileOp, "replica/inodes/1A/2B", ""},
      {kv::LogType::kTieringOp, "7:E-3:a", "E-3"},
      {kv::LogType::kTieringOp, "E-4", "E-4"},
      {kv::LogType::kTieringOp, "", ""},
      {kv::LogType::kDisposalOp, "E-5", "E-5"},
      {kv::LogType::kRedoLogOp, "rmdir:P-6:E-6", "E-6"},
      {kv::LogType::kRedoLogOp, "rmdir:P-7", "rmdir:P-7"},
      {kv::LogType::kRecycleOp, "R-8", "R-8"},
      {kv::LogType::kExportLinkOp, "L-9", "L-9"},
  };
  constexpr unsigned kMany = 1000003;
  for (const Case& c : cases) {
    kv::LogEntry e;
    e.type = c.type;
    e.file_op.path = c.field;
    e.tiering_op.key = e.disposal_op.key = e.redo_log_op.key = e.recycle_op.key = e.export_link_op.key = c.field;
    const int want = c.dist.empty() ? -1 : static_cast<int>(std::hash<std::string>{}(c.dist) % kMany);
    EXPECT_EQ(MirrorResyncJob::ChooseLogSyncer(e, kMany), want) << c.field;
  }
}

TEST_F(DispatchTest, SameDistributionKeyReachesOneSyncerInOrder) {
  app_.log_syncers = 4;
  for (uint64_t k = 1; k <= 8; ++k) {
    ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(k), FileOpValue(PathOf(k % 2 ? "SAME" : "E" + std::to_string(k)))),
              OrvuErr::OK);
  }
  // A path without a fifth piece is passed over; the next entry still goes.
  ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(9), FileOpValue("replica/a/b/c")), OrvuErr::OK);
  ASSERT_EQ(db_->Put(kv::kCfOpLog, kv::OpLogKey(10), FileOpValue(PathOf("SAME"))), OrvuErr::OK);
  for (uint64_t id = 1; id <= 10; ++id) {
    ASSERT_EQ(db_->log_seq().GenNextSeqID(), id);
    db_->log_seq().ReleaseSeqID(id);
  }
  auto job = RunningJob();
  ASSERT_EQ(job->log_syncers()->size(), 4u);
  uint64_t cursor = 1;
  EXPECT_EQ(job->DispatchLogs(cursor, 0), 0);
  EXPECT_EQ(Queued(*job), 9u);
  kv::LogEntry same;
  same.file_op.path = PathOf("SAME");
  const int target = MirrorResyncJob::ChooseLogSyncer(same, 4);
  EXPECT_GE(job->log_syncers()->slave(static_cast<unsigned>(target))->queue_size(), 5u);
  EXPECT_TRUE(log_.Contains("Invalid oplog path=replica/a/b/c"));
}

// A job whose thread reports running until released, then ends as done.
class HeldJob : public MirrorResyncJob {
 public:
  explicit HeldJob(bool full, bool endLate = false) : MirrorResyncJob(full), end_late_(endLate) {}
  ~HeldJob() override { Release(); }
  void Run() override {
    if (!end_late_) set_state_for_test(kRunning);
    std::unique_lock lock(mutex_);
    if (end_late_) set_state_for_test(kDone);
    cond_.wait(lock, [this] { return released_ || state() == kInterrupted; });
    if (state() == kRunning) set_state_for_test(kDone);
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }
  void Abort() override {
    MirrorResyncJob::Abort();
    Release();
  }

 private:
  const bool end_late_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
};

class ResyncerTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.holder = &holder_; }
  HeldJob* Current() {
    HeldJob* job = nullptr;
    holder_.WithJob([&job](MirrorResyncJob* j) { job = static_cast<HeldJob*>(j); });
    return job;
  }
  LogCapture log_{kLogInfo};
  JobApp app_;
  MirrorResyncer holder_;
};

TEST_F(ResyncerTest, OneJobAtATimeThenReapedAndNoneAfterShutdown) {
  bool endLate = false;
  holder_.set_job_factory([&endLate](bool full) { return std::make_unique<HeldJob>(full, endLate); });
  EXPECT_EQ(holder_.job_state(), -1);
  ASSERT_EQ(holder_.StartResync(true), OrvuErr::OK);
  ASSERT_TRUE(WaitFor([this] { return holder_.job_state() == MirrorResyncJob::kRunning; }));
  HeldJob* first = Current();
  EXPECT_EQ(holder_.StartResync(false), OrvuErr::InUse);
  EXPECT_EQ(Current(), first);

  first->Release();
  ASSERT_TRUE(WaitFor([this] { return holder_.job_state() == MirrorResyncJob::kDone; }));
  // The ended job's thread is reaped within the start's short join and a new job runs.
  ASSERT_TRUE(WaitFor([this] { return holder_.StartResync(false) == OrvuErr::OK; }));
  EXPECT_NE(Current(), nullptr);
  EXPECT_FALSE(Current()->full());

  holder_.Shutdown();
  EXPECT_EQ(holder_.job_state(), -1);
  EXPECT_EQ(holder_.StartResync(true), OrvuErr::Interrupted);
  EXPECT_EQ(holder_.job_state(), -1);
}

TEST_F(ResyncerTest, EndedJobWhoseThreadStillRunsIsInUse) {
  holder_.set_job_factory([](bool full) { return std::make_unique<HeldJob>(full, true); });
  holder_.set_reap_join_ms(1);
  ASSERT_EQ(holder_.StartResync(true), OrvuErr::OK);
  ASSERT_TRUE(WaitFor([this] { return holder_.job_state() == MirrorResyncJob::kDone; }));
  EXPECT_EQ(holder_.StartResync(true), OrvuErr::InUse);
  Current()->Release();
  ASSERT_TRUE(WaitFor([this] { return holder_.StartResync(true) == OrvuErr::OK; }));
}

TEST_F(ResyncerTest, AbortOfAFinishedJobReportsInterrupted) {
  holder_.set_job_factory([](bool full) { return std::make_unique<HeldJob>(full); });
  ASSERT_EQ(holder_.StartResync(true), OrvuErr::OK);
  ASSERT_TRUE(WaitFor([this] { return holder_.job_state() == MirrorResyncJob::kRunning; }));
  Current()->Release();
  ASSERT_TRUE(WaitFor([this] { return holder_.job_state() == MirrorResyncJob::kDone; }));
  holder_.Abort();
  EXPECT_EQ(holder_.job_state(), MirrorResyncJob::kInterrupted);
  MdsResyncJobStats stats;
  holder_.WithJob([&stats](MirrorResyncJob* j) { stats = j->job_stats(); });
  EXPECT_EQ(stats.state, 3u);
  EXPECT_EQ(stats.full_resync, 1u);
}

TEST_F(ResyncerTest, UnknownBuddyRefusesTheStartWithoutParking) {
  ASSERT_EQ(holder_.StartResync(false), OrvuErr::OK);
  ASSERT_TRUE(WaitFor([this] { return holder_.job_state() == MirrorResyncJob::kRefused; }));
  MdsResyncJobStats stats;
  holder_.WithJob([&stats](MirrorResyncJob* j) { stats = j->job_stats(); });
  EXPECT_EQ(stats.state, 4u);
  EXPECT_NE(stats.start_time, 0);
  EXPECT_GE(stats.end_time, stats.start_time);
  EXPECT_TRUE(log_.Contains("Failed to ref node=0"));
  EXPECT_FALSE(log_.Contains("Pause all workers"));
}

TEST(DelayWorkTest, SleepsOnlyWhileTheResyncRuns) {
  JobApp app;
  std::vector<unsigned> slept;
  DelayWork late(600000, [&slept](unsigned ms) { slept.push_back(ms); });
  EXPECT_TRUE(late.IsDelayFromResyncOplog());
  late.Process(nullptr, 0, nullptr, 0);
  EXPECT_TRUE(slept.empty());
  app.running = true;
  DelayWork now(100, [&slept](unsigned ms) { slept.push_back(ms); });
  now.Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(slept, (std::vector<unsigned>{100}));
}

}  // namespace
