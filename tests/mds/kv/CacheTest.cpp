/*
 * Runs the cache of a MetaKV on its real thread, with fakes for the server environment, the pinger
 * and the mirror peer. Changes enter through LogFileAppend and wait in the cache's queue. They are
 * dropped after enough successful pings, or written to the op log by a flush or a stop. Tests open
 * the store, queue changes, start the thread, wait for a visible effect and join the thread before
 * they read final counts. Results come from the op log, the in-flight count, the marks held by the
 * fake environment and the captured log text.
 */
#include "mds/kv/Cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "KvTestUtil.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/MirrorMarkReasons.h"

using kvtest::FakeEnv;
using kvtest::FakeMirrorPeer;
using kvtest::FakePinger;
using kvtest::TempDir;
using kvtest::WaitFor;

namespace {

// The store gets raw pointers to env_ and pinger_, so both are declared before kv_ and outlive it.
// dir_ comes first and is removed last, after the database in it is closed.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<kvtest::LogCapture>(dir_.path()); }
  void TearDown() override {
    // The thread must be joined before the store goes, and the log capture goes last so that
    // shutdown messages still reach it.
    Stop();
    kv_.reset();
    log_.reset();
  }
  void Open(std::chrono::milliseconds interval, std::chrono::milliseconds flushedWait = std::chrono::seconds(15)) {
    kv::MetaKVOptions options{dir_.path(), {interval, flushedWait}};
    kv_ = std::make_unique<MetaKV>(options, &env_, &pinger_);
    kv_->Init(dir_.Sub("meta.db"));
  }
  // Does nothing for a cache that was not started or is already joined, so tests may call it and
  // TearDown calls it again.
  void Stop() {
    if (kv_ && kv_->cache().started() && !kv_->cache().joined()) {
      // The cache thread waits for the workers before it ends; without this flag the Join below
      // would not return.
      env_.workers_terminated = true;
      kv_->cache().TerminateSelf();
      kv_->cache().Join();
    }
  }
  size_t OpLogSize() {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(kv::kCfOpLog, 100000, start, more, out, ""), OrvuErr::OK);
    return out.size();
  }
  // Every call numbers its paths from 0 again, so a second call repeats dentries/0. Repeats are
  // not merged: Queue(2) and then Queue(1) make three log entries.
  void Queue(int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(kv_->LogFileAppend("dentries/" + std::to_string(i), kv::FileType::kDentryName, false), OrvuErr::OK);
    }
  }

  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  FakeEnv env_;
  FakeMirrorPeer peer_;
  FakePinger pinger_{&peer_};
  std::unique_ptr<MetaKV> kv_;
};

}  // namespace

TEST_F(CacheTest, DropsAfterThirteenPingsAndClearsTheOldLogOnce) {
  Open(std::chrono::milliseconds(1));
  // Put goes straight to the op log, past the queue, so this entry is not in flight and the first
  // samples below are 3, not 4.
  ASSERT_EQ(kv_->Put(kv::kCfOpLog, kv::OpLogKey(77), "left by an earlier run"), OrvuErr::OK);
  Queue(3);
  std::mutex mutex;
  std::vector<size_t> inFlightAtPing;
  std::vector<int64_t> marksAtPing;
  // The hook runs on each ping before that pass drops anything, so a sample shows what the
  // previous pass left. The mutex guards the vectors, which the cache thread fills.
  pinger_.on_ping = [&](int) {
    std::lock_guard lock(mutex);
    inFlightAtPing.push_back(kv_->log_seq().in_flight_count());
    marksAtPing.push_back(kv_->cache().marks());
  };
  kv_->cache().Start();
  ASSERT_TRUE(WaitFor([&] { return pinger_.pings >= 16; }));
  Stop();
  std::lock_guard lock(mutex);
  ASSERT_GE(inFlightAtPing.size(), 14u);
  for (int i = 0; i < 13; i++) EXPECT_EQ(inFlightAtPing[i], 3u) << "ping " << i + 1;
  EXPECT_EQ(inFlightAtPing[13], 0u) << "the pass of the 13th ping dropped the changes";
  EXPECT_EQ(OpLogSize(), 0u) << "the first drop cleared the log of the earlier run";
  // Each good ping adds a mark. The 13th makes 13, the drop removes the changes up to the oldest
  // mark and leaves 12; from then on each pass adds one and drops one.
  EXPECT_EQ(marksAtPing[13], 12) << "the drop stopped with twelve marks left";
  EXPECT_EQ(marksAtPing[14], 12);
  EXPECT_TRUE(log_->Has("Ping mirror=2 ok"));
  EXPECT_TRUE(log_->Has("Failed to drop as we want to keep recent cache marks=(consecutive_ok_pings=12 marks=12)"));
  EXPECT_TRUE(log_->Has("Kvcache thread exit after all workers terminated disk_state=true"));
}

TEST_F(CacheTest, UnpairedServerDropsQuietlyWithoutPinging) {
  // The steady state of a server outside every mirror group: no ping, no peer lookup, and
  // the queue does not grow.
  Open(std::chrono::milliseconds(1));
  env_.paired = false;
  Queue(3);
  EXPECT_EQ(kv_->cache().queue_size(), 3u);
  kv_->cache().Start();
  // Both values are awaited, as the queue and the in-flight count need not reach zero at the same
  // moment.
  ASSERT_TRUE(WaitFor([&] { return kv_->cache().queue_size() == 0 && kv_->log_seq().in_flight_count() == 0; }));
  Queue(2);
  ASSERT_TRUE(WaitFor([&] { return kv_->cache().queue_size() == 0; })) << "later changes are dropped as well";
  Stop();
  EXPECT_EQ(pinger_.pings, 0);
  // The second wait looked at the queue alone; with the thread joined this count is final.
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  const std::string log = log_->Read();
  for (const char* noise : {"[WARN]", "[ERR]", "Cant find peer", "Failed to find the peer state"}) {
    EXPECT_EQ(log.find(noise), std::string::npos) << noise << " in\n" << log;
  }
}

TEST_F(CacheTest, FailedPingRestartsTheRunAndMarksAnIncrementalResync) {
  Open(std::chrono::milliseconds(1));
  Queue(1);
  std::mutex mutex;
  std::vector<size_t> inFlightAtPing;
  // Pings 1 to 12 succeed and 13 fails, so the run starts over at 14 and is full at 26. Ping 27,
  // index 26, is the first to see nothing in flight. If the failure did not reset the run, the
  // drop would already come with ping 14.
  pinger_.fail_ping = [](int n) { return n == 13; };
  pinger_.on_ping = [&](int) {
    std::lock_guard lock(mutex);
    inFlightAtPing.push_back(kv_->log_seq().in_flight_count());
  };
  kv_->cache().Start();
  ASSERT_TRUE(WaitFor([&] { return pinger_.pings >= 28; }));
  Stop();
  std::lock_guard lock(mutex);
  for (int i = 0; i < 26; i++) EXPECT_EQ(inFlightAtPing[i], 1u) << "ping " << i + 1;
  EXPECT_EQ(inFlightAtPing[26], 0u) << "dropped after 13 new successes";
  EXPECT_TRUE(log_->Has("Failed to ping and set needresync peer=2"));
  auto marks = env_.marks();
  ASSERT_EQ(marks.size(), 1u);
  // The reason names the failed ping: the App gives a secondary still starting its grace on it.
  EXPECT_EQ(marks[0], std::make_pair(false, std::string(kv::kReasonPingFailed)));
}

TEST_F(CacheTest, NoDropWhileThePeerIsNotUpAndClean) {
  Open(std::chrono::milliseconds(1));
  Queue(1);
  env_.peer_consistency = 1;
  kv_->cache().Start();
  // Twenty pings are well past the 13 that allow a drop, so only the peer's state can be holding
  // it back.
  ASSERT_TRUE(WaitFor([&] { return pinger_.pings >= 20; }));
  Stop();
  EXPECT_EQ(OpLogSize(), 1u) << "kept until the stop wrote it";
  EXPECT_TRUE(log_->Has("Failed to drop as mirror state. state=up/dirty"));
}

TEST_F(CacheTest, FlushWritesQueuedChangesAndNotifiesTheResync) {
  Open(std::chrono::hours(1));
  Queue(2);
  // A mark placed between changes must be passed over by the flush, not written.
  kv_->cache().WriteTail(0, kv::FileOp{"", kv::FileType::kEntryIdOrInode, kv::FileOpType::kMark});
  Queue(1);
  kv_->cache().Start();
  {
    // The resync's side of the protocol.
    std::unique_lock lock(kv_->cache().notify_mutex());
    // The flushed flag is set from construction, so without clearing it the wait would return at
    // once. Holding the mutex from here until the wait keeps a notification from slipping in
    // between.
    kv_->cache().ClearFlushedUnlocked();
    ASSERT_TRUE(kv_->cache().SetFlushSwitch(true, "CacheFlushAndWaitForNotify"));
    kv_->cache().TriggerFlushUnlocked();
    // The wait returns true on a timeout and false when the flushed flag is set.
    EXPECT_FALSE(kv_->cache().WaitForFlushedUnlocked(lock)) << "flushed, not timed out";
  }
  EXPECT_EQ(OpLogSize(), 3u) << "the mark is never written";
  EXPECT_EQ(kv_->cache().queue_size(), 0u);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  EXPECT_TRUE(log_->Has("Flush updated by CacheFlushAndWaitForNotify oldstate=1 newstate=2"));
  EXPECT_TRUE(log_->Has("Ignore a mark entry in file queue"));
  EXPECT_TRUE(log_->Has("Notify that cache has been all flushed"));
  // The flush count includes the mark: two changes, one mark and one change make 4, while the log
  // holds 3.
  EXPECT_TRUE(log_->Has("Finished flush flush_count=4 file_queue_size=0"));

  // From now on changes go to the log at once.
  Queue(1);
  EXPECT_EQ(OpLogSize(), 4u);
}

// The cache thread is not started here, so the state changes only through these calls.
// SetFlushSwitch returns true only if it changed the state; a pending full resync refuses the
// switch to flush.
TEST_F(CacheTest, FlushSwitchRules) {
  Open(std::chrono::hours(1));
  EXPECT_FALSE(kv_->cache().SetFlushSwitch(false, "same")) << "already in the drop state";
  EXPECT_FALSE(log_->Has("Flush updated by same"));
  env_.full_pending = true;
  EXPECT_FALSE(kv_->cache().SetFlushSwitch(true, "refused"));
  EXPECT_EQ(kv_->cache().flush_state(), kv::Cache::kFlushStateDrop);
  env_.full_pending = false;
  EXPECT_TRUE(kv_->cache().SetFlushSwitch(true, "x"));
  EXPECT_FALSE(kv_->cache().SetFlushSwitch(true, "x"));

  // No flush arrives: the resync's wait times out.
  kv::MetaKVOptions options{dir_.path(), {std::chrono::hours(1), std::chrono::milliseconds(10)}};
  // This store has no running thread, so nothing can set the flag again once it is cleared and the
  // 10 ms wait must run out.
  MetaKV other(options, &env_, &pinger_);
  std::unique_lock lock(other.cache().notify_mutex());
  EXPECT_FALSE(other.cache().WaitForFlushedUnlocked(lock)) << "flushed is set at construction";
  other.cache().ClearFlushedUnlocked();
  EXPECT_TRUE(other.cache().WaitForFlushedUnlocked(lock));
  EXPECT_TRUE(log_->Has("Resync waiting for flush timed out"));
}

TEST_F(CacheTest, NotificationInTheDropStateIsUnexpected) {
  Open(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  kv_->cache().Start();
  {
    // A resync asks for a notification while the state is drop; its wait times out.
    std::unique_lock lock(kv_->cache().notify_mutex());
    kv_->cache().ClearFlushedUnlocked();
    // The timeout leaves the flag cleared, so later passes still find a notification wanted while
    // the state is drop.
    EXPECT_TRUE(kv_->cache().WaitForFlushedUnlocked(lock));
  }
  ASSERT_TRUE(WaitFor([&] { return log_->Has("Unexpected state in notify round"); }));
  // Sampled after the first message; waiting for three messages proves that further passes ran
  // without a ping.
  int pings = pinger_.pings.load();
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Unexpected state in notify round") >= 3; }));
  EXPECT_EQ(pinger_.pings.load(), pings) << "neither drop nor flush in such a pass";
}

// With a good disk the stop writes what is queued. With a bad one it writes nothing and leaves a
// mark with the flag true instead, where a failed ping leaves false.
TEST_F(CacheTest, StopWritesTheQueueOnlyWithAGoodDisk) {
  Open(std::chrono::hours(1));
  Queue(2);
  env_.workers_terminated = true;
  kv_->cache().Start();
  // An hour-long wait ends at once on terminate.
  kv_->cache().TerminateSelf();
  kv_->cache().Join();
  EXPECT_EQ(OpLogSize(), 2u);

  // Declared before the second store, so that store is destroyed before its directory is removed.
  TempDir other;
  kv::MetaKVOptions options{other.path(), {std::chrono::hours(1), std::chrono::seconds(15)}};
  MetaKV bad(options, &env_, &pinger_);
  bad.Init(other.Sub("meta.db"));
  ASSERT_EQ(bad.LogFileAppend("x", kv::FileType::kEntryIdOrInode, false), OrvuErr::OK);
  env_.disk_good = false;
  bad.cache().Start();
  bad.cache().TerminateSelf();
  bad.cache().Join();
  std::string start;
  bool more = false;
  LocalKV::KeyValueList out;
  EXPECT_EQ(bad.GetBatch(kv::kCfOpLog, 10, start, more, out, ""), OrvuErr::OK);
  EXPECT_TRUE(out.empty());
  auto marks = env_.marks();
  // Both stores share env_, so a single mark also shows that the stop with the good disk left
  // none.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], std::make_pair(true, std::string("ignore")));
  EXPECT_TRUE(log_->Has("disk_state=false"));
}

TEST_F(CacheTest, ThreadWaitsForTheWorkersBeforeItEnds) {
  Open(std::chrono::milliseconds(1));
  env_.workers_terminated = false;
  env_.has_mapper = false;
  kv_->cache().Start();
  ASSERT_TRUE(WaitFor([&] { return log_->Has("Mirror ping group not constructed yet"); }));
  kv_->cache().TerminateSelf();
  // Termination was requested, but the thread stays alive while workers may still add changes.
  EXPECT_FALSE(kv_->cache().TimedJoin(50));
  Queue(1);  // a late request's change
  // Set only after the change is queued; the other way round the thread could end before it
  // arrived and the change would miss the log.
  env_.workers_terminated = true;
  kv_->cache().Join();
  EXPECT_EQ(OpLogSize(), 1u);
}

// No thread runs, so ClearAll alone empties the queue, and the discarded changes stop counting as
// in flight.
TEST_F(CacheTest, ClearAllEmptiesTheQueueAndResetsTheCounters) {
  Open(std::chrono::hours(1));
  Queue(3);
  kv_->cache().ClearAll("CacheDropAll");
  EXPECT_EQ(kv_->cache().queue_size(), 0u);
  EXPECT_EQ(kv_->cache().marks(), 0);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  EXPECT_EQ(kv_->cache().flush_state(), kv::Cache::kFlushStateDrop);
  EXPECT_TRUE(log_->Has("Clear all cache called by CacheDropAll"));
}
