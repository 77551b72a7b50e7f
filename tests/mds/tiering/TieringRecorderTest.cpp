// The tiering recorder: current runs and their history in memory, as the server uses it with an
// empty etcd holder, and saving and loading against a real etcd member (those cases run only
// inside the test network namespace).
#include "mds/tiering/TieringRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/ETCDClient.h"
#include "common/etcd/Client.h"
#include "common/net/sock/NetApp.h"
#include "common/threading/AbstractApp.h"
#include "tests/peers/EtcdProcess.h"
#include "tests/support/LogCapture.h"

namespace {

using RecordPtr = TieringRecorder::RecordPtr;

RecordPtr Record(uint32_t tiering, uint32_t history, uint8_t state, uint64_t done) {
  auto r = std::make_shared<TieringRecord>(tiering, history, 1000 + history);
  r->end_time = 2000 + history;
  r->state = state;
  r->nr_done = done;
  return r;
}

std::vector<uint32_t> HistoryIds(const TieringRecorder::History& h) {
  std::vector<uint32_t> ids;
  for (const auto& r : h) ids.push_back(r->history_id);
  return ids;
}

TEST(TieringRecorderTest, CurrentRecordsInMemory) {
  LogCapture log(kLogDbg);
  TieringRecorder rec(nullptr);

  EXPECT_EQ(rec.GetTieringRecord(42), nullptr);
  EXPECT_TRUE(log.Contains("there is no tiering record tiering_id=42"));

  rec.AddTieringRecord(7, 1);
  RecordPtr first = rec.GetTieringRecord(7);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state.load(), TieringRecord::kRequested);
  EXPECT_EQ(first->history_id, 1u);
  EXPECT_EQ(first->end_time.load(), 0);
  EXPECT_GT(first->start_time, 0);

  // A second flush makes a new current record; a holder of the first still counts on its own.
  first->state = TieringRecord::kRunning;
  rec.AddTieringRecord(7, 2);
  first->nr_done++;
  RecordPtr second = rec.GetTieringRecord(7);
  ASSERT_NE(second, first);
  EXPECT_EQ(second->state.load(), TieringRecord::kRequested);
  EXPECT_EQ(second->history_id, 2u);
  EXPECT_GE(second->start_time, first->start_time);
  EXPECT_EQ(second->nr_done.load(), 0u);
  EXPECT_EQ(first->nr_done.load(), 1u);
  EXPECT_TRUE(rec.GetTieringHistory(7).empty());  // the replaced record does not go there
  EXPECT_TRUE(log.Contains("no tiering history tiering_id=7"));

  // Finished, aborted and stopped runs are listed as well.
  const uint8_t states[] = {TieringRecord::kFinished, TieringRecord::kAborted, TieringRecord::kStopped};
  for (uint32_t id = 1; id <= 3; ++id) {
    rec.AddTieringRecord(id, 0);
    rec.GetTieringRecord(id)->state = states[id - 1];
  }
  std::vector<RecordPtr> active = rec.GetActiveTieringRecord();
  EXPECT_EQ(active.size(), 4u);
  std::vector<int> seen(6, 0);
  for (const RecordPtr& r : active) seen[r->state.load()]++;
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 1}));
}

TEST(TieringRecorderTest, WithoutEtcdTheMapsStillChange) {
  for (bool with_holder : {false, true}) {
    SCOPED_TRACE(with_holder);
    LogCapture log(kLogDbg);
    TieringRecorder rec(with_holder ? std::make_shared<etcd::ETCDClient>() : nullptr);
    rec.UpdateCurrent(5, Record(5, 1, TieringRecord::kFinished, 3));
    EXPECT_EQ(rec.GetTieringRecord(5)->nr_done.load(), 3u);
    EXPECT_EQ(HistoryIds(rec.GetTieringHistory(5)), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(log.Contains("tiering recorder has no etcd client"));
    EXPECT_EQ(rec.LoadFromEtcd(), 1);
    EXPECT_EQ(rec.LoadLatestFromEtcd(), 1);
    EXPECT_NE(rec.GetTieringRecord(5), nullptr);  // nothing to load from: nothing is lost
    rec.DeleteRecord(5);
    EXPECT_EQ(rec.GetTieringRecord(5), nullptr);
    EXPECT_TRUE(rec.GetTieringHistory(5).empty());
  }
}

TEST(TieringRecorderTest, HistoryBoundAndFrontUpdates) {
  TieringRecorder rec(nullptr);
  for (uint32_t h = 1; h <= 11; ++h) rec.UpdateHistory(3, Record(3, h, TieringRecord::kFinished, h));
  EXPECT_EQ(HistoryIds(rec.GetTieringHistory(3)), (std::vector<uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

  // The same run again: its front entry takes state and counters and keeps its own times.
  RecordPtr front = rec.GetTieringHistory(3).front();
  RecordPtr again = Record(3, 11, TieringRecord::kAborted, 50);
  again->start_time = 1;
  again->end_time = 1;
  again->nr_skipped = 6;
  rec.UpdateHistory(3, again);
  auto history = rec.GetTieringHistory(3);
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front(), front);
  EXPECT_EQ(front->state.load(), TieringRecord::kAborted);
  EXPECT_EQ(front->nr_done.load(), 50u);
  EXPECT_EQ(front->nr_skipped.load(), 6u);
  EXPECT_EQ(front->start_time, 1011);
  EXPECT_EQ(front->end_time.load(), 2011);

  // UpdateCurrent sends every state but running and requested to the history first.
  struct Case {
    uint8_t state;
    bool to_history;
  };
  const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {4, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state));
    TieringRecorder r(nullptr);
    RecordPtr run = Record(9, 4, c.state, 1);
    r.UpdateCurrent(9, run);
    EXPECT_EQ(r.GetTieringRecord(9), run);
    EXPECT_EQ(r.GetTieringHistory(9).size(), c.to_history ? 1u : 0u);
  }
}

TEST(TieringRecorderTest, KeyIds) {
  LogCapture log(kLogDbg);
  EXPECT_EQ(TieringRecorder::GenLatestKey(12), "/tesk/mgmt/datadir/tieringlatest/12");
  EXPECT_EQ(TieringRecorder::GenHistoryKey(0), "/tesk/mgmt/datadir/tieringhistory/0");
  struct Case {
    const char* key;
    unsigned id;
  };
  const Case cases[] = {{"/tesk/mgmt/datadir/tieringlatest/12", 12}, {"/a/12abc", 12}, {"/a/abc", 0},
                        {"/a/", 0}, {"/a/4294967295", 4294967295u}};
  for (const Case& c : cases) {
    EXPECT_EQ(TieringRecorder::GetLatestID(c.key), c.id) << c.key;
    EXPECT_EQ(TieringRecorder::GetHistoryID(c.key), c.id) << c.key;
  }
  EXPECT_FALSE(log.Contains("unknown tiering history key"));
  EXPECT_EQ(TieringRecorder::GetHistoryID("12"), 0u);
  EXPECT_TRUE(log.Contains("unknown tiering history key=12"));
}

// Flushes, lookups and counting from several threads at once, as handlers and works do.
TEST(TieringRecorderTest, ParallelFlushesAndCounting) {
  TieringRecorder rec(nullptr);
  rec.AddTieringRecord(1, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (RecordPtr r = rec.GetTieringRecord(1)) {
          r->nr_done++;
          counted++;
        }
        for (const RecordPtr& r : rec.GetActiveTieringRecord()) r->nr_queued++;
      }
    });
  }
  for (uint32_t i = 0; i < 2000; ++i) rec.AddTieringRecord(1 + i % 4, i);
  // On a loaded machine the adds can end before a reader ran at all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counted.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.GetActiveTieringRecord().size(), 4u);
  EXPECT_GT(counted.load(), 0u);
}

class EtcdApp : public AbstractApp, public NetApp {
 public:
  EtcdApp() { Thread::SetCurrentApp(this); }
  ~EtcdApp() override { Thread::SetCurrentApp(nullptr); }
  void Run() override {}
  void StopModules() override {}
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return nics_; }

 private:
  std::shared_ptr<std::list<NicAddress>> nics_ = std::make_shared<std::list<NicAddress>>();
};

class TieringRecorderEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* in = std::getenv("ORVU_IN_NETNS"); in == nullptr || std::strcmp(in, "1") != 0) {
      GTEST_SKIP() << "needs the test network namespace";
    }
    if (testpeers::EtcdBinary().empty()) {
      if (testpeers::EtcdRequired()) FAIL() << "etcd is not installed (CI)";
      GTEST_SKIP() << "etcd is not installed";
    }
    etcd_ = std::make_unique<testpeers::EtcdCluster>(testpeers::EtcdCluster::Options{});
    client_ = std::make_shared<etcd::Client>(&app_, etcd_->client_urls(), 2, 3, "/mgmt/master", "mgr1");
    ASSERT_TRUE(client_->Init());
    ASSERT_TRUE(client_->SimpleSet("/mgmt/master", "mgr1", 0, true).ok());
    holder_ = std::make_shared<etcd::ETCDClient>(client_);
  }

  // The stored bytes of a key; "<code>" when it cannot be read.
  std::string Value(const std::string& key) {
    auto [status, bytes] = client_->Get(key, true);
    return status.ok() ? std::string(bytes.begin(), bytes.end()) : "<" + std::to_string(status.code) + ">";
  }
  TieringRecorder::History StoredHistory(unsigned id) {
    std::string bytes = Value(TieringRecorder::GenHistoryKey(id));
    TieringRecorder::History h;
    Decoder dec(bytes.data(), bytes.size());
    dec % encdec::Collection<true>(h);
    EXPECT_TRUE(dec.Good());
    return h;
  }

  LogCapture log_{kLogDbg};
  EtcdApp app_;
  std::unique_ptr<testpeers::EtcdCluster> etcd_;
  std::shared_ptr<etcd::Client> client_;
  std::shared_ptr<etcd::ETCDClient> holder_;
};

TEST_F(TieringRecorderEtcdTest, HistorySavesFollowTheRules) {
  TieringRecorder rec(holder_);
  for (uint32_t h = 1; h <= 11; ++h) rec.UpdateHistory(4, Record(4, h, TieringRecord::kFinished, h));
  EXPECT_EQ(HistoryIds(StoredHistory(4)), (std::vector<uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

  // The same run with equal counters writes nothing (the removed key stays away).
  ASSERT_TRUE(client_->SimpleRemove(TieringRecorder::GenHistoryKey(4), false, true).ok());
  rec.UpdateHistory(4, Record(4, 11, TieringRecord::kFinished, 11));
  EXPECT_EQ(Value(TieringRecorder::GenHistoryKey(4)), "<100>");

  // With other counters the front keeps its times and the whole history is written again.
  rec.UpdateHistory(4, Record(4, 11, TieringRecord::kAborted, 99));
  TieringRecorder::History stored = StoredHistory(4);
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored.front()->nr_done.load(), 99u);
  EXPECT_EQ(stored.front()->state.load(), TieringRecord::kAborted);
  EXPECT_EQ(stored.front()->start_time, 1011);

  // UpdateCurrent saves the current record in record form, the history only for final states.
  rec.UpdateCurrent(6, Record(6, 1, TieringRecord::kRunning, 2));
  EXPECT_EQ(Value(TieringRecorder::GenLatestKey(6)).size(), 65u);
  EXPECT_EQ(Value(TieringRecorder::GenHistoryKey(6)), "<100>");
  rec.UpdateCurrent(6, Record(6, 1, TieringRecord::kNew, 3));
  EXPECT_EQ(HistoryIds(StoredHistory(6)), (std::vector<uint32_t>{1}));

  // Another node holds the master key: the writes are refused, the maps keep the update.
  ASSERT_TRUE(client_->SimpleSet("/mgmt/master", "mgr2", 0, true).ok());
  rec.UpdateCurrent(6, Record(6, 2, TieringRecord::kFinished, 4));
  EXPECT_TRUE(log_.Contains("save tiering latest failed tiering_id=6"));
  EXPECT_TRUE(log_.Contains("save tiering history failed tiering_id=6"));
  EXPECT_EQ(HistoryIds(rec.GetTieringHistory(6)), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(rec.GetTieringRecord(6)->history_id, 2u);
  ASSERT_TRUE(client_->SimpleSet("/mgmt/master", "mgr1", 0, true).ok());

  rec.DeleteRecord(4);
  EXPECT_EQ(Value(TieringRecorder::GenHistoryKey(4)), "<100>");
  EXPECT_EQ(rec.GetTieringHistory(4).size(), 0u);
  EXPECT_EQ(Value(TieringRecorder::GenLatestKey(6)).size(), 65u);
}

TEST_F(TieringRecorderEtcdTest, LoadReadsBackWhatWasSaved) {
  {
    TieringRecorder none(holder_);
    EXPECT_EQ(none.LoadFromEtcd(), 0);  // no key at all is a success
    EXPECT_TRUE(log_.Contains("load tiering history size=0"));
    EXPECT_TRUE(log_.Contains("load tiering latest size=0"));
  }
  TieringRecorder saver(holder_);
  for (uint32_t h = 1; h <= 3; ++h) saver.UpdateCurrent(12, Record(12, h, TieringRecord::kFinished, h * 10));
  saver.UpdateCurrent(13, Record(13, 7, TieringRecord::kRunning, 5));

  TieringRecorder loader(holder_);
  loader.AddTieringRecord(99, 1);  // replaced by what etcd holds
  ASSERT_EQ(loader.LoadFromEtcd(), 0);
  EXPECT_EQ(loader.GetTieringRecord(99), nullptr);
  ASSERT_NE(loader.GetTieringRecord(12), nullptr);
  EXPECT_EQ(loader.GetTieringRecord(12)->history_id, 3u);
  EXPECT_EQ(loader.GetTieringRecord(12)->nr_done.load(), 30u);
  EXPECT_EQ(loader.GetTieringRecord(13)->state.load(), TieringRecord::kRunning);
  EXPECT_EQ(HistoryIds(loader.GetTieringHistory(12)), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(loader.GetTieringHistory(12).back()->end_time.load(), 2001);
  EXPECT_TRUE(loader.GetTieringHistory(13).empty());

  // Keys that do not give an id, and values that do not decode, are skipped; the rest loads.
  std::string record(65, '\0');
  std::string latest = TieringRecorder::kLatestPrefix;
  ASSERT_TRUE(client_->Set(latest + "/abc", record, 0).ok());
  ASSERT_TRUE(client_->Set(latest + "/14", record.substr(0, 64), 0).ok());
  ASSERT_TRUE(client_->Set(latest + "/15", record + "extra", 0).ok());
  TieringRecorder partial(holder_);
  EXPECT_EQ(partial.LoadLatestFromEtcd(), 1);
  EXPECT_TRUE(log_.Contains("decode tiering latest failed key=" + latest + "/14"));
  EXPECT_FALSE(log_.Contains("decode tiering latest failed key=" + latest + "/abc"));
  EXPECT_EQ(partial.GetTieringRecord(0), nullptr);
  EXPECT_EQ(partial.GetTieringRecord(14), nullptr);
  EXPECT_NE(partial.GetTieringRecord(15), nullptr);
  EXPECT_NE(partial.GetTieringRecord(12), nullptr);

  // A history value that does not decode fails the histories, and then no current record loads.
  std::string bad = std::string("\x09\x00\x00\x00\x00\x00\x00\x00", 8);
  ASSERT_TRUE(client_->Set(TieringRecorder::GenHistoryKey(16), bad, 0).ok());
  TieringRecorder failing(holder_);
  EXPECT_EQ(failing.LoadFromEtcd(), 1);
  EXPECT_TRUE(log_.Contains("decode tiering history failed key=" + TieringRecorder::GenHistoryKey(16)));
  EXPECT_EQ(HistoryIds(failing.GetTieringHistory(12)), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(failing.GetTieringRecord(12), nullptr);

  // A listing that fails leaves the history map empty and gives 1.
  etcd_->Stop(0);
  EXPECT_EQ(failing.LoadFromEtcd(), 1);
  EXPECT_TRUE(log_.Contains("load tiering history failed. err=("));
  EXPECT_TRUE(failing.GetTieringHistory(12).empty());
}

}  // namespace
