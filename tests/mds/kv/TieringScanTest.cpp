/*
 * Checks which entries the tiering scans of MetaKV hand to a callback, how the scans split into
 * batches, and what ends them. Tests store entries under a rule id, run a scan, then check the
 * entry ids seen, the log lines, the recorded sleeps or the stored space counters. They steer a
 * scan through the callback's return value, through config_ and through env_, whose mastership and
 * clean flags can change before or during it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "S3KvTestUtil.h"
#include "common/threading/Thread.h"

using kvtest::I64;

namespace {

class TieringScanTest : public kvtest::S3KvTest {
 protected:
  void SetUp() override {
    S3KvTest::SetUp();
    store_.AddRule(7, 100, "");
    // With 1 here a batch takes ten entries, so an eleventh entry already needs a second batch.
    config_.scan_batch_size.value = 1;
    config_.s3_scan_wait_sec.value = 2;
  }
  // `n` cold entries of rule 7, named e00, e01, ...
  void PutColdEntries(int n) {
    for (int i = 0; i < n; i++) PutEntry(7, Name(i), static_cast<uint64_t>(now() - 1000), 0, 10);
  }
  // Two digits keep key order equal to numeric order up to e99; unpadded, e10 would sort before
  // e2.
  static std::string Name(int i) { return fmt::format("e{:02}", i); }
  // Runs the upload scan of rule 7; `answer` maps each offered entry id to the callback result.
  std::vector<std::string> Scan(const std::function<int(const std::string&)>& answer = {}) {
    std::vector<std::string> seen;
    // The colon ends the rule id, so keys of rule 70 do not match. Without an `answer` each entry
    // gets 0, which lets the scan go on.
    kv_->IterateAndQueueS3File("7:", [&](const kv::S3FileLogEntry& e) {
      seen.push_back(e.s3f.eid);
      return answer ? answer(e.s3f.eid) : 0;
    });
    return seen;
  }
  static std::vector<std::string> Names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(Name(i));
    return out;
  }
};

TEST_F(TieringScanTest, BatchesHoldTenTimesTheBatchSize) {
  PutColdEntries(10);
  PutEntry(70, "x", 0, 0, 10);  // another rule, outside the prefix
  EXPECT_EQ(Scan(), Names(10));
  EXPECT_EQ(log_->Count("Start to scan prefix=7: seek="), 1u);

  PutColdEntries(11);
  EXPECT_EQ(Scan(), Names(11));
  // The count runs over both scans: one batch for ten entries, then two for eleven.
  EXPECT_EQ(log_->Count("Start to scan prefix=7: seek="), 3u);
  EXPECT_TRUE(log_->Has("Start to scan prefix=7: seek=7:e10:a"));
  EXPECT_TRUE(log_->Has("Finished scan pos=7:e10:a cnt=11 handled=11"));
}

TEST_F(TieringScanTest, CallbackResultsSteerTheScan) {
  config_.scan_batch_size.value = 100;
  PutColdEntries(5);

  // 4: the queue is full; after the wait the same entry is offered again.
  bool full = true;
  std::vector<std::string> seen = Scan([&](const std::string& eid) {
    if (eid == "e02" && full) {
      full = false;
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"e00", "e01", "e02", "e02", "e03", "e04"}));
  // The configured two seconds are slept in steps of one second.
  EXPECT_EQ(sleeps,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_TRUE(log_->Has("Tiering queue is full, seek_pos=7:e02:a and wait time=2sec"));

  // 3: the batch ends and the next one starts at the following entry.
  seen = Scan([](const std::string& eid) { return eid == "e01" ? 3 : 0; });
  // No entry is repeated: e01 ended its batch but counts as done, unlike after a 4.
  EXPECT_EQ(seen, Names(5));
  EXPECT_TRUE(log_->Has("Start to scan prefix=7: seek=7:e02:a"));

  // 5: the scan ends.
  seen = Scan([](const std::string& eid) { return eid == "e01" ? 5 : 0; });
  EXPECT_EQ(seen, (std::vector<std::string>{"e00", "e01"}));
  EXPECT_TRUE(log_->Has("Abort scan seek_pos=7:e01:a"));
}

TEST_F(TieringScanTest, QueueFullWaitEndsWhenMastershipIsLost) {
  config_.s3_scan_wait_sec.value = 50;
  PutColdEntries(2);
  // Mastership goes during the third of up to fifty one-second sleeps, so the wait must notice it
  // between steps and not offer e00 again.
  on_sleep = [&] {
    if (sleeps.size() == 3) env_.master = false;
  };
  std::vector<std::string> seen = Scan([](const std::string&) { return 4; });
  EXPECT_EQ(seen, (std::vector<std::string>{"e00"}));
  EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(TieringScanTest, OnlyColdCompleteEntriesAreOffered) {
  config_.scan_batch_size.value = 100;
  PutColdEntries(3);
  // Each of the next three steps rules out one entry: e01 by its status, "hot" by its time, e02 by
  // its missing :p record.
  ASSERT_EQ(kv_->TieringAppendStatusSwitch(kv::S3FileId("e01", 7, 0), 2), OrvuErr::OK);
  PutEntry(7, "hot", static_cast<uint64_t>(now()), 0, 10);
  ASSERT_EQ(kv_->Delete(kv::kCfS3File, "7:e02:p", false), OrvuErr::OK);
  EXPECT_EQ(Scan(), (std::vector<std::string>{"e00"}));
  // All four entries were handled, but only e00 was offered, hence cnt=1.
  EXPECT_TRUE(log_->Has("Finished scan pos=7:hot:a cnt=1 handled=4"));
}

TEST_F(TieringScanTest, StatisticsScanReplacesTheSpaceCounters) {
  PutEntry(7, "a", 0, 2, 100);
  PutEntry(7, "b", 0, 3, 50);
  PutEntry(7, "c", 0, 0, 1000);
  PutEntry(7, "d", 0, 2, 7);
  ASSERT_EQ(kv_->Delete(kv::kCfS3File, "7:d:a", false), OrvuErr::OK);  // incomplete, still counted
  PutEntry(70, "e", 0, 2, 5000);
  for (int i = 0; i < 8; i++) PutEntry(7, Name(i), 0, 1, 1);  // spans batches of ten
  // The scan must overwrite these values; adding to them would give 1156 and 712.
  ASSERT_EQ(kv_->AddS3Space(7, 999, 555), OrvuErr::OK);

  kv_->ScanTieringStats(7);
  // 100 + 50 + 7 = 157: only entries put with 2 or 3 add their size, so c and the eight small ones
  // are left out, though cnt=12 includes them.
  EXPECT_EQ(Value(kv::kCfS3Space, "7:o"), I64(157));
  EXPECT_EQ(Value(kv::kCfS3Space, "7:c"), I64(157));
  EXPECT_TRUE(log_->Has("Finished scan. tiering_id=7 cnt=12 total_size=157"));
  EXPECT_EQ(log_->Count("Start to scan. tiering_id=7 prefix=7: seek="), 2u);
}

// Runs a scan on a module thread that was asked to terminate.
class TerminatingScan : public Thread {
 public:
  explicit TerminatingScan(std::function<void()> scan) : Thread("scan"), scan_(std::move(scan)) {}
  void Run() override {
    // The request has to be in place before the scan starts, and on the thread that runs it.
    TerminateSelf();
    scan_();
  }

 private:
  std::function<void()> scan_;
};

TEST_F(TieringScanTest, NoScanRunsOffTheMasterOrWhileNotUpAndClean) {
  PutColdEntries(2);
  PutEntry(7, "s3", 0, 2, 100);
  ASSERT_EQ(kv_->BucketLinkAdd(3, 100, "E", "P", 5), OrvuErr::OK);
  auto runAll = [&](int& calls) {
    // The comma expression counts the call and then returns 0 as the callback's answer.
    kv_->IterateAndQueueS3File("7:", [&](const kv::S3FileLogEntry&) { return ++calls, 0; });
    kv_->ScanTieringStats(7);
    kv_->ScanLinkKeyAndPreload(
        [&](std::string, std::string, std::string, unsigned long) { return ++calls, 1; });
  };
  struct Case {
    const char* name;
    bool master;
    bool clean;
    bool terminating;
  };
  // Each case breaks a single condition; the terminating one is master and clean, so nothing but
  // the thread's request can stop it.
  for (const Case& c : {Case{"secondary", false, true, false}, Case{"not clean", true, false, false},
                        Case{"terminating", true, true, true}}) {
    SCOPED_TRACE(c.name);
    env_.master = c.master;
    env_.up_clean = c.clean;
    int calls = 0;
    if (c.terminating) {
      TerminatingScan thread([&] { runAll(calls); });
      thread.Start();
      // `calls` is written by the thread through a reference, so it may be read only after the
      // join.
      thread.Join();
    } else {
      runAll(calls);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(All(kv::kCfS3Space).empty()) << "the statistics scan stored nothing";
  }
  EXPECT_FALSE(log_->Has("Start to scan"));
}

TEST_F(TieringScanTest, UploadScanEndsWhenMastershipIsLostInABatch) {
  // All four entries fit in one batch, so stopping after e00 shows that mastership is checked
  // between entries, not just between batches.
  config_.scan_batch_size.value = 100;
  PutColdEntries(4);
  std::vector<std::string> seen = Scan([&](const std::string&) {
    env_.master = false;
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"e00"}));
}

TEST(TieringScanNoDbTest, ScansEndWhenNoDatabaseIsOpen) {
  kvtest::TempDir dir;
  kvtest::LogCapture log(dir.path());
  kvtest::S3FakeEnv env;
  // The store is constructed but never opened. It keeps a pointer to env, which is declared
  // earlier and so outlives it.
  MetaKV closed(kv::MetaKVOptions{dir.path(), {}}, &env);
  int calls = 0;
  closed.IterateAndQueueS3File("7:", [&](const kv::S3FileLogEntry&) { return ++calls, 0; });
  closed.ScanTieringStats(7);
  closed.ScanLinkKeyAndPreload(
      [&](std::string, std::string, std::string, unsigned long) { return ++calls, 1; });
  EXPECT_FALSE(closed.IsFullEntry("E", 7));
  EXPECT_EQ(calls, 0);
  // One line for each of the three scans and one for IsFullEntry.
  EXPECT_EQ(log.Count("DB is not available"), 4u);
}

}  // namespace
