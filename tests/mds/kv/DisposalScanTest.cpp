/*
 * Runs the disposal scan and the pending sweep of MetaKV on a real database in a temporary
 * directory and checks which entries reach the callback, in which batch and in what order. Two
 * scripted environments feed the database: one answers for mastership and server state, the other
 * for settings, queue lengths and sleeps. The Scan helper notes an offer together with the current
 * number of queue length calls, and ByBatch groups the notes by that number. A test sets its
 * script before it scans and resets queue_calls and offered before a further pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KvTestUtil.h"
#include "common/net/message/EntryInfo.h"
#include "common/threading/Thread.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"
#include "tests/support/DisposalEnvDefaults.h"

using kvtest::TempDir;

namespace {

class ScanMirrorEnv : public kvtest::FakeEnv {
 public:
  bool IsMasterServer() override { return master; }
  bool IsLocalUpAndClean() override { return up_clean; }
  bool master = true;
  bool up_clean = true;
};

// Settings, queue lengths and a clock the test drives. Each batch asks for the queue length
// once, so the number of those calls names the batch an entry was offered in.
class FakeDisposalEnv : public testsupport::DisposalEnvDefaults {
 public:
  unsigned scan_batch_size() override { return batch_size; }
  bool gc_work_pause() override { return pause; }
  uint64_t gc_pefer_projquota_id() override { return project; }
  // Counts before it answers, so the first batch sees call number 1. Without a script the queue is
  // empty and leaves room for a whole batch.
  size_t GcQueueLength(bool s3) override {
    queue_calls++;
    asked_s3 = s3;
    return queue ? queue(queue_calls) : 0;
  }
  kv::DisposalMetaStore* meta_store() override { return store; }
  uint64_t NowMs() override { return now_ms; }
  // Nothing really sleeps: the wait is noted and the clock moves on by the same amount, so waits
  // of a second cost no test time.
  void Sleep(std::chrono::milliseconds ms) override {
    sleeps.push_back(ms);
    now_ms += static_cast<uint64_t>(ms.count());
  }

  unsigned batch_size = 100000;
  bool pause = false;
  uint64_t project = 0;
  std::function<size_t(int)> queue;
  std::atomic<int> queue_calls{0};
  std::atomic<bool> asked_s3{false};
  kv::DisposalMetaStore* store = nullptr;
  uint64_t now_ms = 1000000;
  std::vector<std::chrono::milliseconds> sleeps;
};

// The zero padding makes byte order equal numeric order: k00000009 sorts before k00000010, while
// k9 would sort after k10. The order checks depend on it.
std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "k%08d", i);
  return buf;
}

DisposalEntry Entry(const std::string& eid, uint32_t layer = 0, uint64_t project = 0) {
  DisposalEntry e;
  e.eid = eid;
  e.peid = "root";
  e.layer = layer;
  e.project = project;
  return e;
}

std::string Encoded(const DisposalEntry& e) {
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{});
  return std::string(buf.get(), static_cast<size_t>(len));
}

class DisposalScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is installed before the database exists, so lines from Init are captured too.
    // TearDown goes the other way round and closes the database while the log is still there.
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
    kv_->set_disposal_env(&denv_);
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  // Stores n records under Key(0) to Key(n - 1), whatever eid make returns, in groups of 10000.
  // When n is a multiple of 10000 the last call gets an empty list, which answers OK. A failed
  // ASSERT leaves this helper but not the calling test.
  void Fill(kv::MdsCf cf, int n, const std::function<DisposalEntry(int)>& make = {}) {
    std::vector<LocalKV::BatchItem> items;
    for (int i = 0; i < n; i++) {
      DisposalEntry e = make ? make(i) : Entry(Key(i));
      items.emplace_back(cf, Key(i), Encoded(e));
      if (items.size() == 10000) {
        ASSERT_EQ(kv_->WriteBatch(items, false), OrvuErr::OK);
        items.clear();
      }
    }
    ASSERT_EQ(kv_->WriteBatch(items, false), OrvuErr::OK);
  }
  // Runs one pass over cf_disposal; `answer` decides each offer (default: queued).
  void Scan(bool s3, std::function<int(const DisposalEntry&)> answer = {}) {
    kv_->ScanDisposal(s3, false, [&](const DisposalEntry& e) {
      offered.emplace_back(denv_.queue_calls, e.eid);
      return answer ? answer(e) : kv::kScanQueued;
    });
  }
  // A batch that offered nothing has no element here. Indexing with operator[] would add it, so
  // FullQueueWaitsWithoutReading asks count() instead.
  std::map<int, std::vector<std::string>> ByBatch() {
    std::map<int, std::vector<std::string>> out;
    for (auto& [batch, eid] : offered) out[batch].push_back(eid);
    return out;
  }

  // Declared first and so destroyed last, after the database and the log that keep files in it.
  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  ScanMirrorEnv env_;
  FakeDisposalEnv denv_;
  std::unique_ptr<MetaKV> kv_;
  std::vector<std::pair<int, std::string>> offered;
};

}  // namespace

// With an empty queue and a batch size of 100000, 250000 records give batches of 100000, 100000
// and 50000, and the pass ends with the short one.
TEST_F(DisposalScanTest, EveryEntryOnceInBatchesOfScanBatchSize) {
  Fill(kv::kCfDisposal, 250000);
  Scan(false);
  ASSERT_EQ(offered.size(), 250000u);
  for (int i = 0; i < 250000; i++) ASSERT_EQ(offered[i].second, Key(i)) << "key order, once each";
  auto batches = ByBatch();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1].size(), 100000u);
  EXPECT_EQ(batches[2].size(), 100000u);
  EXPECT_EQ(batches[3].size(), 50000u);
  EXPECT_EQ(batches[2].front(), Key(100000)) << "the next batch starts at the resume key";
  EXPECT_EQ(log_->Count("Scanning disposal scanned="), 3u);
  EXPECT_TRUE(log_->Has("Start scaning disposal key=" + Key(200000)));
  EXPECT_TRUE(log_->Has("Finished disposal scan last key=(eid=" + Key(249999)));
  EXPECT_TRUE(log_->Has("Start to scan disposal is_disposal=true s3=false"));
  EXPECT_TRUE(log_->Has("Finish to scan disposal, elapsed_ms="));
  EXPECT_FALSE(denv_.asked_s3);
}

// The first answer of 80000 leaves room for 100000 - 80000 = 20000, and the batch takes one more,
// 20001. The second batch sees an empty queue and takes the remaining 9999.
TEST_F(DisposalScanTest, BatchCollectsOneMoreThanTheQueueHasRoomFor) {
  Fill(kv::kCfDisposal, 30000);
  denv_.queue = [](int call) { return call == 1 ? size_t{80000} : size_t{0}; };
  Scan(false);
  auto batches = ByBatch();
  ASSERT_EQ(batches[1].size(), 20001u);
  EXPECT_EQ(batches[2].front(), Key(20001)) << "first key not yet read";
  EXPECT_EQ(offered.size(), 30000u);
}

// At 90000 queued the room is 10000 and the scan waits; at 89999 it is 10001 and the scan reads
// 10001 + 1 = 10002 entries. The wait uses up call 1, so the first offers carry batch number 2 and
// the remaining 9998 number 3.
TEST_F(DisposalScanTest, FullQueueWaitsWithoutReading) {
  Fill(kv::kCfDisposal, 20000);
  denv_.queue = [](int call) { return call == 1 ? size_t{90000} : size_t{89999}; };
  Scan(false);
  EXPECT_EQ(log_->Count("Skip scan because que too full key="), 1u);
  ASSERT_EQ(denv_.sleeps.size(), 1u);
  EXPECT_EQ(denv_.sleeps[0], std::chrono::milliseconds(1000));
  auto batches = ByBatch();
  EXPECT_EQ(batches.count(1), 0u) << "nothing read while the queue was full";
  EXPECT_EQ(batches[2].size(), 10002u);
  EXPECT_EQ(offered.size(), 20000u);
}

TEST_F(DisposalScanTest, WhatCountsAndWhatIsOffered) {
  // k0 chunk p5, k1 undecodable, k2 S3 p5, k3 chunk p6, k4..k6 chunk p5.
  std::vector<std::string> values = {Encoded(Entry("e0", 0, 5)), "junk",          Encoded(Entry("e2", 4, 5)),
                                     Encoded(Entry("e3", 0, 6)), Encoded(Entry("e4", 0, 5)),
                                     Encoded(Entry("e5", 0, 5)), Encoded(Entry("e6", 0, 5))};
  for (size_t i = 0; i < values.size(); i++) ASSERT_EQ(kv_->Put(kv::kCfDisposal, Key(i), values[i]), OrvuErr::OK);
  denv_.batch_size = 3;
  denv_.project = 5;
  Scan(false);
  auto batches = ByBatch();
  // Batch 1 counts e0, e2 (the other collector's) and e4; junk and e3 do not count.
  EXPECT_EQ(batches[1], (std::vector<std::string>{"e0", "e4"}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{"e5", "e6"}));
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_TRUE(log_->Has("Failed to decode disopsal entry key=" + Key(1)));

  // Notes and call count start over for the second pass. Project 0 switches the filter off, so e2
  // is offered although its project is 5.
  offered.clear();
  denv_.queue_calls = 0;
  denv_.project = 0;
  Scan(true);
  EXPECT_TRUE(denv_.asked_s3);
  std::vector<std::string> s3;
  for (auto& [batch, eid] : offered) s3.push_back(eid);
  EXPECT_EQ(s3, (std::vector<std::string>{"e2"}));
}

TEST_F(DisposalScanTest, UncountedKeysStillEndEachBatch) {
  // 50 entries the filter skips before one it keeps: batches stop after ten visits per counted
  // entry, and the pass goes on to the end.
  Fill(kv::kCfDisposal, 51, [](int i) { return Entry(Key(i), 0, i == 50 ? 5 : 6); });
  // A batch size of 2 allows 2 * 10 = 20 visits: indexes 0 to 19, then 20 to 39, then 40 to 50,
  // where the one entry of project 5 is found.
  denv_.batch_size = 2;
  denv_.project = 5;
  Scan(false);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].second, Key(50));
  EXPECT_EQ(offered[0].first, 3) << "two batches of 20 visits, then the rest";
}

// A paused answer sleeps one second and offers the same entry again, without restarting the batch.
// Three pauses give Key(1) four offers and three sleeps, while Key(0) is offered once.
TEST_F(DisposalScanTest, PausedAnswerHoldsTheEntry) {
  Fill(kv::kCfDisposal, 3);
  int pauses = 0;
  Scan(false, [&](const DisposalEntry& e) {
    if (e.eid == Key(1) && pauses < 3) {
      pauses++;
      return kv::kScanPaused;
    }
    return kv::kScanQueued;
  });
  std::vector<std::string> seen;
  for (auto& [batch, eid] : offered) seen.push_back(eid);
  EXPECT_EQ(seen, (std::vector<std::string>{Key(0), Key(1), Key(1), Key(1), Key(1), Key(2)}));
  EXPECT_EQ(denv_.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
}

// The batch of ten is already read when Key(1) stops it, and the resume key stands at Key(10).
// Key(2) to Key(9) are therefore not offered in this pass, which makes 2 + 15 = 17 offers.
TEST_F(DisposalScanTest, StoppedAnswerDropsTheRestOfTheBatch) {
  Fill(kv::kCfDisposal, 25);
  denv_.batch_size = 10;
  bool stopped = false;
  Scan(false, [&](const DisposalEntry& e) {
    if (e.eid == Key(1) && !stopped) {
      stopped = true;
      return kv::kScanStop;
    }
    return kv::kScanQueued;
  });
  std::vector<std::string> seen;
  for (auto& [batch, eid] : offered) seen.push_back(eid);
  std::vector<std::string> expected = {Key(0), Key(1)};
  for (int i = 10; i < 25; i++) expected.push_back(Key(i));
  EXPECT_EQ(seen, expected) << "the pass goes on from the resume key";
}

TEST_F(DisposalScanTest, ChunkAndS3ScansAtTheSameTimeShareTheFamily) {
  // The 1000 entries whose index divides by 3 get layer 4 and belong to the S3 pass, the other
  // 2000 to the chunk pass.
  Fill(kv::kCfDisposal, 3000, [](int i) { return Entry(Key(i), i % 3 == 0 ? 4 : 1); });
  denv_.batch_size = 500;
  std::vector<std::string> chunk;
  std::vector<std::string> s3;
  // Each thread fills a vector of its own. The Scan helper would have both append to offered,
  // which has no lock.
  auto scan = [this](bool forS3, std::vector<std::string>* seen) {
    kv_->ScanDisposal(forS3, false, [seen, forS3](const DisposalEntry& e) {
      EXPECT_EQ(e.layer == DisposalEntry::kLayerS3Only, forS3);
      seen->push_back(e.eid);
      return kv::kScanQueued;
    });
  };
  std::thread a(scan, false, &chunk);
  std::thread b(scan, true, &s3);
  a.join();
  b.join();
  EXPECT_EQ(chunk.size(), 2000u);
  EXPECT_EQ(s3.size(), 1000u);
  std::set<std::string> all(chunk.begin(), chunk.end());
  all.insert(s3.begin(), s3.end());
  EXPECT_EQ(all.size(), 3000u);
}

// With the second argument true the pass works on family 8, kCfErrDisposal, and logs
// is_disposal=false. An empty family still goes through one batch, logged with scanned=0.
TEST_F(DisposalScanTest, EmptyFamilyIsCompactedAndThePassReturns) {
  kv_->ScanDisposal(false, true, [&](const DisposalEntry& e) {
    offered.emplace_back(0, e.eid);
    return kv::kScanQueued;
  });
  EXPECT_TRUE(offered.empty());
  EXPECT_TRUE(log_->Has("Start to compact cf=8"));
  EXPECT_TRUE(log_->Has("Start to scan disposal is_disposal=false s3=false"));
  EXPECT_EQ(log_->Count("Scanning disposal scanned=0"), 1u);
}

TEST_F(DisposalScanTest, NoPassWithoutMastershipCleanStateOrWhilePaused) {
  Fill(kv::kCfDisposal, 5);
  // A row breaks one of the three conditions and leaves the other two good. Zero queue calls show
  // that the pass ends before its first batch, not merely that nothing was offered.
  struct Case {
    const char* name;
    bool master;
    bool up_clean;
    bool pause;
  } cases[] = {
      {"not master", false, true, false},
      {"not up and clean", true, false, false},
      {"paused", true, true, true},
  };
  for (const Case& c : cases) {
    env_.master = c.master;
    env_.up_clean = c.up_clean;
    denv_.pause = c.pause;
    denv_.queue_calls = 0;
    offered.clear();
    Scan(false);
    EXPECT_TRUE(offered.empty()) << c.name;
    EXPECT_EQ(denv_.queue_calls, 0) << c.name;
  }
}

TEST_F(DisposalScanTest, StopFromTheCollectorThread) {
  // A module thread asked to stop leaves the pass once the current batch is fed.
  Fill(kv::kCfDisposal, 30);
  denv_.batch_size = 10;
  // The pass has to run inside a Thread here, so that the callback can call TerminateSelf on the
  // very thread that is scanning.
  class Collector : public Thread {
   public:
    explicit Collector(std::function<void(Collector&)> body) : Thread("gcmgrw"), body_(std::move(body)) {}
    void Run() override { body_(*this); }

   private:
    std::function<void(Collector&)> body_;
  };
  int count = 0;
  Collector collector([&](Collector& self) {
    kv_->ScanDisposal(false, false, [&](const DisposalEntry&) {
      if (++count == 5) self.TerminateSelf();
      return kv::kScanQueued;
    });
  });
  collector.Start();
  collector.Join();
  EXPECT_EQ(count, 10) << "the batch being fed is finished, the next one never read";
}

namespace {

// The count includes this reference: a file nobody has open reports 1, an open one 2, for its
// holder and this object.
class FakeRef : public kv::DisposalFileRef {
 public:
  explicit FakeRef(std::shared_ptr<int> inode) : inode_(std::move(inode)) {}
  long use_count() const override { return inode_.use_count(); }

 private:
  std::shared_ptr<int> inode_;
};

// Files by entry id; `disposal_only` ones are found only when the disposal flag is set. The
// store itself holds no reference: an open file's holder does (`open`).
class FakeStore : public kv::DisposalMetaStore {
 public:
  std::unique_ptr<kv::DisposalFileRef> RefFile(EntryInfo* entry, bool countUse, bool disposal, bool warnMissingDir,
                                               bool dentryOnly, bool rof) override {
    calls.push_back(*entry);
    EXPECT_FALSE(countUse);
    EXPECT_TRUE(warnMissingDir);
    EXPECT_FALSE(dentryOnly);
    EXPECT_FALSE(rof);
    const std::string& eid = entry->entry_id;
    if (!files.count(eid) || (disposal_only.count(eid) && !disposal)) return nullptr;
    // Indexing adds an empty weak_ptr for an unknown id, and lock then gives null, meaning not
    // open. This local copy is gone on return and does not raise the count the sweep reads.
    std::shared_ptr<int> inode = open[eid].lock();
    return std::make_unique<FakeRef>(inode ? inode : std::make_shared<int>(0));
  }
  std::set<std::string> files;
  std::map<std::string, std::weak_ptr<int>> open;
  std::set<std::string> disposal_only;
  std::vector<EntryInfo> calls;
};

}  // namespace

// Five pending records cover the outcomes: free and second have no holder and move, open has one
// and stays, gone has no file and stays, bad does not decode and stays. Since bad sorts first, its
// failure must not end the sweep.
TEST_F(DisposalScanTest, SweepMovesEntriesOfUnreferencedFiles) {
  EXPECT_EQ(kv_->MvUnrefPendingToDisposal(), OrvuErr::InternalError) << "no metadata store";

  FakeStore store;
  denv_.store = &store;
  for (const char* eid : {"free", "open", "gone", "second"}) {
    DisposalEntry e = Entry(eid);
    e.mirrored = std::string(eid) == "second";
    ASSERT_EQ(kv_->DisposalAppend(eid, e, true), OrvuErr::OK);
  }
  ASSERT_EQ(kv_->Put(kv::kCfPendingDisposal, "bad", "junk"), OrvuErr::OK);
  store.files = {"free", "second", "open"};
  // Found only with the disposal flag set, so the move of second proves that the sweep passes that
  // flag.
  store.disposal_only.insert("second");
  auto openFile = std::make_shared<int>(0);
  store.open["open"] = openFile;

  EXPECT_EQ(kv_->MvUnrefPendingToDisposal(), OrvuErr::OK);
  auto keys = [&](kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 100, start, more, out, ""), OrvuErr::OK);
    std::vector<std::string> k;
    for (auto& kvp : out) k.push_back(kvp.first);
    return k;
  };
  EXPECT_EQ(keys(kv::kCfDisposal), (std::vector<std::string>{"free", "second"}));
  EXPECT_EQ(keys(kv::kCfPendingDisposal), (std::vector<std::string>{"bad", "gone", "open"}));
  EXPECT_TRUE(log_->Has("Failed to decode pengding disopsal entry key=bad"));
  EXPECT_TRUE(log_->Has("Failed to ref file=gone during mv pending to disposal"));
  EXPECT_TRUE(log_->Has("Mv pending to disposal, eid=free err=OK"));
  bool sawMirrored = false;
  for (const EntryInfo& info : store.calls) {
    EXPECT_EQ(info.parent_entry_id, "root");
    EXPECT_EQ(info.owner_node_id, 0u);
    if (info.entry_id == "second") sawMirrored = info.IsMirrored();
  }
  EXPECT_TRUE(sawMirrored);

  openFile.reset();  // the file was closed
  // The weak_ptr has expired, so RefFile makes a new inode with a count of 1 and this sweep moves
  // the entry the first one left.
  EXPECT_EQ(kv_->MvUnrefPendingToDisposal(), OrvuErr::OK);
  EXPECT_EQ(keys(kv::kCfDisposal), (std::vector<std::string>{"free", "open", "second"}));
}
