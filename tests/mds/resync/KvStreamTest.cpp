/*
 * Streams column families of a real database in a temporary directory to a test secondary and
 * checks the packets, the counters and how the stream ends. A test fills a family and starts the
 * secondary, whose script answers each batch; the resyncer then reads, sends and waits for that
 * answer before going on. KVColumnFamilyResyncer finds its database and batch size through the
 * app, while DisposalSyncer is handed the database and a job to abort. The secondary must be up
 * before a sync starts, and both it and its node entry must go before another one takes the same
 * id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/ResyncKVMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/DisposalSyncer.h"
#include "mds/resync/KVColumnFamilyResyncer.h"
#include "mds/resync/SyncSlaveBase.h"
#include "mds/resync/ResyncJobCtl.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/resync/ResyncNetFixture.h"

using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace {

// Stands in for the job and counts the aborts. The counter is atomic because the syncer's thread
// may raise it.
class FakeJob : public ResyncJobCtl {
 public:
  void Abort() override { aborts++; }
  bool workers_stopped() const override { return true; }
  std::atomic<int> aborts{0};
};

// The zero padding makes byte order equal to number order: k00009 sorts before k00010, while k9
// would sort after k10. The order checks on the streams rest on this.
std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "k%05d", i);
  return buf;
}

class KvStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
    app_ = std::make_unique<ResyncTestApp>();
    app_->kv = kv_.get();
    app_->batch_size = 8;  // 4 pairs a batch
  }
  // The app holds a plain pointer to the database, so the database is released last.
  void TearDown() override {
    peer_.reset();
    app_.reset();
    kv_.reset();
  }
  // Every third value, beginning with key 0, is empty, so the first pair of a filled family always
  // tests a zero-length value.
  void Fill(kv::MdsCf cf, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(kv_->Put(cf, Key(i), i % 3 == 0 ? "" : "v" + Key(i)), OrvuErr::OK);
  }
  void Start(TestSecondary::AckScript script = {}) { peer_ = resynctest::StartSecondary(*app_, std::move(script)); }
  // Joins the packets in the order received, so the result also shows the order of the stream.
  static std::vector<std::string> Keys(const SecondaryStream& s) {
    std::vector<std::string> keys;
    for (const auto& p : s.packets) {
      for (const auto& kv : p.pairs) keys.push_back(kv.first);
    }
    return keys;
  }

  kvtest::TempDir dir_;
  LogCapture log_;
  kvtest::FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<ResyncTestApp> app_;
  std::unique_ptr<TestSecondary> peer_;
};

TEST_F(KvStreamTest, BatchesOfHalfTheBatchSize) {
  // A batch is half of batch_size, so 8 gives 4 pairs: 5 pairs travel as 4 and 1, 9 as 4, 4 and 1.
  // Sizes 1 and -5 would give no usable half and fall back to one pair a batch. An empty family
  // still sends one packet.
  const struct {
    int pairs;
    long batch_size;
    size_t packets;
  } cases[] = {{0, 8, 1}, {4, 8, 1}, {5, 8, 2}, {9, 8, 3}, {3, 1, 3}, {3, -5, 3}};
  kv::MdsCf cf = kv::kCfProjectQuota;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.pairs) + " pairs, sync_batch_size " + std::to_string(c.batch_size);
    // Clears the previous round's pairs; every key begins with k and so sorts below the 0xff end.
    kv_->DeleteRange(cf, "", "\xff");
    Fill(cf, c.pairs);
    app_->batch_size = c.batch_size;
    Start();
    KVColumnFamilyResyncer r(resynctest::kSecondaryId, cf, "cf_project_quota");
    r.DoSync();
    EXPECT_FALSE(r.failed()) << name;
    EXPECT_EQ(r.read_count(), static_cast<uint64_t>(c.pairs)) << name;
    EXPECT_EQ(r.synced_count(), static_cast<uint64_t>(c.pairs)) << name;
    ASSERT_TRUE(peer_->WaitForStreams(1, 5000)) << name;
    SecondaryStream s = peer_->streams().at(0);
    EXPECT_EQ(s.cf, cf) << name;
    EXPECT_EQ(s.header.feature_flags, 0) << name;
    EXPECT_TRUE(s.ended) << name;
    EXPECT_EQ(s.packets.size(), c.packets) << name;
    // Eight bytes are the total and a count of zero, with no pairs.
    if (c.pairs == 0) {
      EXPECT_EQ(s.packets.at(0).pack_size, 8u) << name;
    }
    std::vector<std::string> want;
    for (int i = 0; i < c.pairs; ++i) want.push_back(Key(i));
    EXPECT_EQ(Keys(s), want) << name;
    // A zero-length value travels as its length and NUL.
    if (c.pairs > 0) {
      EXPECT_EQ(s.packets[0].pairs[0].second, "") << name;
    }
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
}

TEST_F(KvStreamTest, WriterBetweenBatchesNeitherRepeatsNorSkips) {
  kv::MdsCf cf = kv::kCfRecycle;
  // Even keys first; while each batch waits for its ack, odd keys appear on both sides of it.
  for (int i = 0; i < 40; i += 2) ASSERT_EQ(kv_->Put(cf, Key(i), "v"), OrvuErr::OK);
  MetaKV* kv = kv_.get();
  std::atomic<int> next{1};
  // The script runs while the resyncer waits for the ack, so the order of writes and reads is
  // fixed. After k00000 to k00006 it adds k00001, k00003 and k00005; a reader that resumed by
  // counting four pairs would then send k00004 again.
  Start([kv, &next](const SecondaryStream&, size_t) {
    for (int j = 0; j < 3 && next < 40; ++j, next += 2) kv->Put(kv::kCfRecycle, Key(next), "w");
    return SecondaryAck::Ok();
  });
  KVColumnFamilyResyncer r(resynctest::kSecondaryId, cf, "cf_recycle");
  r.DoSync();
  ASSERT_TRUE(peer_->WaitForStreams(1, 5000));
  std::vector<std::string> keys = Keys(peer_->streams().at(0));
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size()) << "a key was sent twice";
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Only the even keys, present from the start, are required. An odd key written behind the
  // reading position may rightly be absent.
  for (int i = 0; i < 40; i += 2) EXPECT_TRUE(unique.count(Key(i))) << Key(i) << " skipped";
  EXPECT_EQ(r.read_count(), keys.size());
}

// Ten pairs go out in fours and the second batch gets the bad answer: 8 were read, 4 are
// acknowledged, and the last 2 are never sent. The control reply leaves the final result at 0, so
// the failure must be taken from the ack itself.
TEST_F(KvStreamTest, FailedOrForeignAckSetsFailedAndStillEndsTheStream) {
  Fill(kv::kCfS3Space, 10);
  const struct {
    const char* name;
    SecondaryAck ack;
    int32_t final_result;
  } cases[] = {
      {"non-zero ack", SecondaryAck::Fail(31), 31},
      {"control reply", SecondaryAck::Of(SecondaryAck::kControl), 0},
  };
  for (const auto& c : cases) {
    SecondaryAck ack = c.ack;
    Start([ack](const SecondaryStream&, size_t i) { return i == 1 ? ack : SecondaryAck::Ok(); });
    KVColumnFamilyResyncer r(resynctest::kSecondaryId, kv::kCfS3Space, "cf_s3_space");
    r.DoSync();
    EXPECT_TRUE(r.failed()) << c.name;
    EXPECT_EQ(r.read_count(), 8u) << c.name;
    EXPECT_EQ(r.synced_count(), 4u) << c.name;
    ASSERT_TRUE(peer_->WaitForStreams(1, 5000)) << c.name;
    SecondaryStream s = peer_->streams().at(0);
    EXPECT_EQ(s.packets.size(), 2u) << c.name;
    EXPECT_TRUE(s.final_sent) << c.name;
    EXPECT_EQ(s.final_result, c.final_result) << c.name;
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
}

TEST_F(KvStreamTest, UnreadableFamilyStillClosesTheStream) {
  // The resyncer reaches this database through the app, the syncer gets it directly.
  MetaKV closed;  // never opened: every batch read fails
  app_->kv = &closed;
  Start();
  KVColumnFamilyResyncer r(resynctest::kSecondaryId, kv::kCfS3Mirror, "cf_s3_mirror");
  r.DoSync();
  EXPECT_TRUE(r.failed());
  FakeJob job;
  DisposalSyncer syncer(resynctest::kSecondaryId, &closed, &job);
  syncer.Start();
  syncer.Join();
  // A failed read aborts the job once but adds nothing to the error count, unlike a refused batch.
  EXPECT_EQ(syncer.errors(), 0u);
  EXPECT_EQ(job.aborts.load(), 1);
  ASSERT_TRUE(peer_->WaitForStreams(2, 5000));
  for (const SecondaryStream& s : peer_->streams()) {
    EXPECT_TRUE(s.packets.empty());
    EXPECT_TRUE(s.ended);
    EXPECT_TRUE(s.final_sent);
  }
  // closed ends with this test, but the app lives until TearDown.
  app_->kv = kv_.get();
}

TEST_F(KvStreamTest, SilentSecondaryIsATransportFailure) {
  Fill(kv::kCfS3Quota, 2);
  Start([](const SecondaryStream&, size_t) { return SecondaryAck::Of(SecondaryAck::kSilence); });
  KVColumnFamilyResyncer r(resynctest::kSecondaryId, kv::kCfS3Quota, "cf_s3_quota");
  // DoSync blocks on an ack that never comes, so it needs its own thread while this one stops the
  // peer. The current app is set by hand because a plain std::thread starts without it.
  std::thread t([&] {
    Thread::SetCurrentApp(app_.get());
    r.DoSync();
  });
  // Stopping only after the stream has arrived makes this a break during the wait and not a failed
  // connection.
  ASSERT_TRUE(peer_->WaitForStreams(1, 10000));
  peer_->Stop();
  t.join();
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(log_.Contains("Failed to send cf=cf_s3_quota err="));
}

TEST_F(KvStreamTest, AckWaitEndsASilentStreamOnItsOwn) {
  Fill(kv::kCfS3Quota, 2);
  Start([](const SecondaryStream&, size_t) { return SecondaryAck::Of(SecondaryAck::kSilence); });
  // Shortens the wait to 200 ms so that the timeout, with the peer still up, ends the stream. The
  // old value is put back before the checks, so a failure here cannot change the wait for later
  // tests.
  const int old = resyncpkt::SetAckWaitMs(200);
  KVColumnFamilyResyncer r(resynctest::kSecondaryId, kv::kCfS3Quota, "cf_s3_quota");
  r.DoSync();
  resyncpkt::SetAckWaitMs(old);
  EXPECT_EQ(old, resyncpkt::kAckWaitMs);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.synced_count(), 0u);
}

TEST_F(KvStreamTest, DisposalSyncerCountsAndAbortsTheJob) {
  Fill(kv::kCfDisposal, 10);
  struct Case {
    const char* name;
    int fail_at;  // -1: none
    bool terminate;
    uint64_t synced;
    uint64_t errors;
    int aborts;
    size_t packets;
  };
  // Ten pairs make batches of 4, 4 and 2. When the second is refused, 4 pairs are synced and the
  // job is aborted twice. A syncer stopped beforehand still sends its first batch, counts one
  // error and does not abort the job.
  const Case cases[] = {
      {"complete", -1, false, 10, 0, 0, 3},
      // The failing batch counts, and the final reply carrying the failure counts once more.
      {"failing ack", 1, false, 4, 4 + 1, 2, 2},
      {"terminated", -1, true, 4, 1, 0, 1},
  };
  for (const Case& c : cases) {
    int failAt = c.fail_at;
    // The value -1 matches no batch index, so every batch is acknowledged.
    Start([failAt](const SecondaryStream&, size_t i) {
      return static_cast<int>(i) == failAt ? SecondaryAck::Fail(31) : SecondaryAck::Ok();
    });
    FakeJob job;
    DisposalSyncer syncer(resynctest::kSecondaryId, kv_.get(), &job);
    EXPECT_EQ(syncer.name(), "disposalsyncer1");
    // Asking for the stop before Start fixes the outcome at one batch, whatever the thread timing.
    if (c.terminate) syncer.TerminateSelf();
    syncer.Start();
    // The counters are final only once the thread has ended.
    syncer.Join();
    EXPECT_FALSE(syncer.running()) << c.name;
    EXPECT_EQ(syncer.synced(), c.synced) << c.name;
    EXPECT_EQ(syncer.errors(), c.errors) << c.name;
    EXPECT_EQ(job.aborts.load(), c.aborts) << c.name;
    ASSERT_TRUE(peer_->WaitForStreams(1, 5000)) << c.name;
    SecondaryStream s = peer_->streams().at(0);
    EXPECT_EQ(s.cf, kv::kCfDisposal) << c.name;
    EXPECT_EQ(s.packets.size(), c.packets) << c.name;
    EXPECT_TRUE(s.final_sent) << c.name;
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
  // The log gathers all three rounds, so these lines may come from any of them.
  EXPECT_TRUE(log_.Contains("Abort disposal syncer"));
  EXPECT_TRUE(log_.Contains("Started thread disposalsyncer1"));
}

}  // namespace
