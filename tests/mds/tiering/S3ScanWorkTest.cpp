// Flushes of a tiering rule or a bucket link over a real S3 file log: the run record, the walk's
// callback results, the pools and an abort that races the put works.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/net/message/TieringRecord.h"
#include "common/threading/Work.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/mds/kv/S3KvTestUtil.h"
#include "tests/mds/tiering/TieringTestApp.h"

namespace {

using tieringtest::FakeTieringApp;

// Holds every put work at its start until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    arrived_++;
    cond_.notify_all();
    cond_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int arrived_ = 0;
  bool open_ = false;
};

// The engine as the walk's environment, with a hook before every file the walk counts.
class HookedEnv : public kv::TieringEnv {
 public:
  explicit HookedEnv(tiering::TieringEngine* engine) : engine_(engine) {}
  bool GetS3TieringCfg(uint32_t id, S3TieringCfg& cfg) override { return engine_->GetS3TieringCfg(id, cfg); }
  bool GetS3LinkCfg(uint32_t id, S3LinkCfg& cfg) override { return engine_->GetS3LinkCfg(id, cfg); }
  bool GetBucketInfo(uint32_t id, S3BucketInfo& info) override { return engine_->GetBucketInfo(id, info); }
  std::shared_ptr<const kv::TieringPolicy> GetTieringPolicy(uint32_t id) override {
    return engine_->GetTieringPolicy(id);
  }
  bool IncTieringFile(uint32_t id, int64_t size, bool s3) override {
    if (on_count) on_count();
    return engine_->IncTieringFile(id, size, s3);
  }
  std::function<void()> on_count;

 private:
  tiering::TieringEngine* engine_;
};

class S3ScanWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kvtest::g_wall_now = 1700000000;
    Time::SetClockSource(&kvtest::WallClock);
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
    app_.kv = kv_.get();
    engine_ = std::make_unique<tiering::TieringEngine>(&app_);
    app_.engine = engine_.get();
    kv_->SetS3Env(engine_.get(), &config_);
    app_.AddRule(7, 100, "");
  }
  void TearDown() override {
    kv_->SetS3Env(nullptr, nullptr);
    Time::SetClockSource(nullptr);
  }

  // A cold entry of rule tid (or of link `link` when tid is 0).
  void Seed(uint32_t tid, const std::string& eid, uint32_t link = 0) {
    const uint64_t cold = static_cast<uint64_t>(kvtest::g_wall_now.load() - 1000);
    ASSERT_EQ(kv_->TieringAppend(kv::S3FileId(eid, tid, link), "P", cold, cold, cold, 0, 10), OrvuErr::OK);
  }
  // A scan of rule 7 as the engine's pass makes it.
  std::unique_ptr<tiering::S3ScanWork> Scan(uint32_t tid = 7) {
    EXPECT_TRUE(engine_->AddRunning(tid));
    S3TieringCfg rule;
    EXPECT_TRUE(app_.store.GetS3TieringCfg(tid, rule));
    auto work = std::make_unique<tiering::S3ScanWork>(engine_.get());
    work->SetTieringCfg(rule);
    return work;
  }
  std::shared_ptr<TieringRecord> Record(uint32_t tid = 7) {
    engine_->recorder()->AddTieringRecord(tid, 12);
    return engine_->recorder()->GetTieringRecord(tid);
  }
  static kv::S3FileLogEntry Entry(const std::string& eid) {
    kv::S3FileLogEntry e;
    e.s3f = kv::S3FileId(eid, 7, 0);
    return e;
  }

  kvtest::TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  kvtest::S3FakeEnv env_;
  MetaConfig config_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<tiering::TieringEngine> engine_;
  FakeTieringApp app_;
};

TEST_F(S3ScanWorkTest, NoDueFileFinishesTheRecord) {
  const uint64_t hot = static_cast<uint64_t>(kvtest::g_wall_now.load());
  ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("hot", 7, 0), "P", hot, hot, hot, 0, 10), OrvuErr::OK);
  auto record = Record();
  auto scan = Scan();
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(scan->nr_queued(), 0u);
  EXPECT_EQ(record->state.load(), TieringRecord::kFinished);
  EXPECT_GT(record->end_time.load(), 0);
  EXPECT_TRUE(log_->Has("Finished flush cfg=(tid=7"));
  // The reset made the rule's lists, and the walk counted the hot file on the local side.
  std::list<TieringFileStatisticCfg> local;
  ASSERT_TRUE(engine_->GetTieringFileStats(7, false, local));
  EXPECT_EQ(local.back().nr_files, 1u);
  scan.reset();
  EXPECT_FALSE(engine_->IsRunning(7));
}

TEST_F(S3ScanWorkTest, AnAbortedRecordWalksNothing) {
  Seed(7, "a");
  auto record = Record();
  record->state = TieringRecord::kAborted;
  auto scan = Scan();
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(scan->nr_queued(), 0u);
  EXPECT_EQ(record->state.load(), TieringRecord::kAborted);
  EXPECT_FALSE(log_->Has("Finished flush"));
  std::list<TieringFileStatisticCfg> lists;
  EXPECT_FALSE(engine_->GetTieringFileStats(7, true, lists));  // no reset either
}

TEST_F(S3ScanWorkTest, PutsCountIntoTheirScansRecord) {
  for (const char* eid : {"a", "b", "c"}) Seed(7, eid);
  Seed(70, "other");  // another rule, outside the prefix
  auto record = Record();
  auto scan = Scan();
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(scan->nr_queued(), 3u);
  EXPECT_EQ(record->nr_queued.load(), 3u);
  EXPECT_EQ(record->nr_failed.load(), 3u);  // this application has no metadata store
  EXPECT_EQ(record->state.load(), TieringRecord::kFinished);
  EXPECT_EQ(engine_->nr_inflight().load(), 0);
  EXPECT_EQ(log_->Count("Handled tiering eid="), 3u);
}

TEST_F(S3ScanWorkTest, InterruptedWhileQueuedStaysInterrupted) {
  for (const char* eid : {"a", "b"}) Seed(7, eid);
  auto record = Record();
  // The mastership goes away while the first put work runs.
  app_.on_put = [&] { record->state.exchange(TieringRecord::kStopped); };
  auto scan = Scan();
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_GE(scan->nr_queued(), 1u);
  EXPECT_EQ(record->state.load(), TieringRecord::kStopped);
  EXPECT_EQ(record->end_time.load(), 0);
}

TEST_F(S3ScanWorkTest, CallbackResults) {
  app_.nr_scan = 1;
  Gate gate;
  app_.on_put = [&] { gate.Wait(); };
  auto record = Record();
  auto scan = Scan();
  ASSERT_TRUE(scan->PrepareQueueAndWorkers());
  ASSERT_TRUE(scan->BeginRecord());
  EXPECT_EQ(record->state.load(), TieringRecord::kRunning);
  EXPECT_EQ(scan->QueueEntry(Entry("a")), tiering::S3ScanWork::kQueued);
  ASSERT_TRUE(gate.WaitArrived(1));
  // A file whose put work still runs is not queued twice.
  EXPECT_EQ(scan->QueueEntry(Entry("a")), tiering::S3ScanWork::kInFlight);
  EXPECT_EQ(scan->nr_queued(), 1u);

  // A full scan queue pauses the walk at the entry.
  for (uint64_t i = 0; i < tiering::S3ScanWork::kScanQueueCap; i++) {
    scan->scan_queue()->AddDirectWork(new DummyWork(), 0);
  }
  EXPECT_EQ(scan->QueueEntry(Entry("b")), tiering::S3ScanWork::kQueueFull);
  EXPECT_TRUE(log_->Has("Work queue reach threshold max=100000"));

  record->state = TieringRecord::kAborted;
  EXPECT_EQ(scan->QueueEntry(Entry("b")), tiering::S3ScanWork::kAbort);
  app_.master = false;
  EXPECT_EQ(scan->QueueEntry(Entry("b")), tiering::S3ScanWork::kNextBatch);
  EXPECT_EQ(record->state.load(), TieringRecord::kStopped);
  EXPECT_EQ(scan->nr_queued(), 1u);
  EXPECT_EQ(record->nr_queued.load(), 1u);
  gate.Open();
  // The destructor stops the pools whatever they still hold.
}

TEST_F(S3ScanWorkTest, AFullQueueResumesAtTheSameEntry) {
  for (const char* eid : {"a", "b", "c"}) Seed(7, eid);
  app_.nr_scan = 1;
  Gate gate;
  tiering::S3ScanWork* scan_ptr = nullptr;
  // The one scan worker holds at the first put work; when the walk examines the second entry
  // the queue is filled to the cap behind it.
  app_.on_put = [&] { gate.Wait(); };
  HookedEnv hooked(engine_.get());
  int examined = 0;
  hooked.on_count = [&] {
    if (++examined != 2) return;
    for (uint64_t i = 0; i < tiering::S3ScanWork::kScanQueueCap; i++) {
      scan_ptr->scan_queue()->AddDirectWork(new DummyWork(), 0);
    }
  };
  kv_->SetS3Env(&hooked, &config_);
  // The walk's wait lets the worker go on, and returns once it drained below the cap.
  int sleeps = 0;
  kv_->SetScanSleep([&](std::chrono::milliseconds) {
    sleeps++;
    gate.Open();
    for (int i = 0; i < 1000 && scan_ptr->scan_queue()->direct_work_list_size() >= tiering::S3ScanWork::kScanQueueCap;
         i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto record = Record();
  auto scan = Scan();
  scan_ptr = scan.get();
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(log_->Count("Work queue reach threshold max=100000"), 1u);
  EXPECT_GE(sleeps, 1);
  EXPECT_EQ(examined, 4);  // "b" twice: the walk resumed at it
  EXPECT_EQ(scan->nr_queued(), 3u);
  EXPECT_EQ(record->nr_queued.load(), 3u);
  EXPECT_EQ(record->state.load(), TieringRecord::kFinished);
}

TEST_F(S3ScanWorkTest, ARulesFlushAsksForAnExportContextOfTheRulesBucket) {
  S3TieringCfg rule;
  ASSERT_TRUE(app_.store.GetS3TieringCfg(7, rule));
  rule.buckets.default_bucket_id = 5;
  app_.store.AddS3TieringCfg(7, rule);
  S3BucketCfg bucket;
  bucket.bucket_id = 5;
  bucket.bucket_name = "cold";
  app_.store.AddS3BucketCfg(5, bucket);
  auto record = Record();
  auto scan = Scan();
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(app_.flush_exports, 1);
  EXPECT_EQ(app_.flush_export_bucket, 5u);
  EXPECT_EQ(app_.flush_export_queue, scan->put_queue()) << "its chunk works run on the flush's put pool";
  EXPECT_EQ(app_.flush_export_record, record) << "an abort of the run reaches the export";
  EXPECT_EQ(scan->flush_export(), nullptr);

  // An aborted run asks for nothing.
  scan.reset();
  record->state = TieringRecord::kAborted;
  auto aborted = Scan();
  aborted->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(app_.flush_exports, 1);
}

TEST_F(S3ScanWorkTest, ALinkFlushWalksItsPrefixWithoutRecordOrReset) {
  S3LinkCfg link;
  link.link_id = 3;
  link.cold = 100;
  app_.store.SyncS3InfoFromList({}, {}, {}, {}, {link});
  Seed(0, "x", 3);
  Seed(7, "y");
  engine_->recorder()->AddTieringRecord(3, 1);  // a rule's record of the same number is not the link's
  ASSERT_TRUE(engine_->AddRunning(3));
  auto scan = std::make_unique<tiering::S3ScanWork>(engine_.get());
  scan->SetS3LinkCfg(link);
  EXPECT_EQ(scan->Prefix(), "s3lf3:");
  EXPECT_EQ(scan->CfgText(), "s3link3");
  scan->Process(nullptr, 0, nullptr, 0);
  EXPECT_EQ(scan->nr_queued(), 1u);
  EXPECT_EQ(scan->record(), nullptr);
  EXPECT_EQ(engine_->recorder()->GetTieringRecord(3)->nr_queued.load(), 0u);
  std::list<TieringFileStatisticCfg> lists;
  EXPECT_FALSE(engine_->GetTieringFileStats(3, true, lists));
  EXPECT_TRUE(log_->Has("Start flush s3link=s3link3"));
  EXPECT_TRUE(log_->Has("Finished flush cfg=s3link3"));
  EXPECT_EQ(app_.flush_exports, 0) << "a link's files are put by their targets";
  scan.reset();
  EXPECT_FALSE(engine_->IsRunning(3));
}

TEST_F(S3ScanWorkTest, PoolSizes) {
  struct Case {
    uint32_t rule_put, rule_scan, cfg_put, cfg_scan;
    uint32_t put, scan;
  };
  const Case cases[] = {{3, 0, 0, 10, 3, 10}, {0, 2, 5, 10, 5, 2}, {0, 0, 0, 1, 1, 1}};
  for (const Case& c : cases) {
    app_.nr_put = c.cfg_put;
    app_.nr_scan = c.cfg_scan;
    app_.AddRule(20, 100, "", c.rule_put, c.rule_scan);
    auto scan = Scan(20);
    ASSERT_TRUE(scan->PrepareQueueAndWorkers());
    std::list<std::string> want;
    for (uint32_t i = 1; i <= c.put; i++) want.push_back("s3put" + std::to_string(i));
    for (uint32_t i = 1; i <= c.scan; i++) want.push_back("s3scan" + std::to_string(i));
    EXPECT_EQ(scan->WorkerNames(), want);
  }
  // A put pool of 0 becomes 1, said once per flush.
  EXPECT_EQ(log_->Count("No put worker configured, using one"), 1u);
}

TEST_F(S3ScanWorkTest, AbortRacesEightPutWorks) {
  for (int i = 0; i < 200; i++) Seed(7, "e" + std::to_string(1000 + i));
  app_.nr_scan = 8;
  auto record = Record();
  // Eight put works run at once when the abort comes; they go on together with it.
  std::atomic<int> puts{0};
  Gate gate;
  app_.on_put = [&] {
    if (puts.fetch_add(1) < 8) gate.Wait();
  };
  auto scan = Scan();
  std::thread flush([&] { scan->Process(nullptr, 0, nullptr, 0); });
  ASSERT_TRUE(gate.WaitArrived(8));
  std::thread release([&] { gate.Open(); });
  // What the abort request does to a running record.
  uint8_t state = record->state.load();
  if (state == TieringRecord::kRunning || state == TieringRecord::kRequested) {
    record->state.exchange(TieringRecord::kAborted);
    record->end_time.store(TieringRecord::NowNs());
  }
  release.join();
  flush.join();
  EXPECT_EQ(record->state.load(), TieringRecord::kAborted);
  EXPECT_GT(record->end_time.load(), 0);
  // Every queued work finished and left the in-flight set; those that saw the abort count
  // nowhere, the others deferred their file.
  EXPECT_EQ(record->nr_queued.load(), scan->nr_queued());
  EXPECT_LE(record->nr_deferred.load(), record->nr_queued.load());
  EXPECT_EQ(engine_->nr_inflight().load(), 0);
}

}  // namespace
