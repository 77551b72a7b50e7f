/*
 * Runs a TieringSyncer on its own thread against a scripted secondary and compares three views of
 * the run: the stream the peer recorded, the syncer's counters, and the aborts a fake job
 * received. Records go into a scratch MetaKV under kCfS3File, and the syncer turns them into
 * batches that the peer's script answers one by one. The peer has to be up before the syncer
 * starts, and counters are read after the thread has been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/net/message/ResyncKVMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/TieringSyncer.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/resync/ResyncNetFixture.h"

using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace {

class FakeJob : public ResyncJobCtl {
 public:
  void Abort() override { aborts++; }
  bool workers_stopped() const override { return false; }
  std::atomic<int> aborts{0};
};

// The offset keeps the number at three digits for i up to 899, so byte order equals numeric order:
// Key(4) is "s3f104". The order check on received keys relies on this.
std::string Key(int i) { return "s3f" + std::to_string(100 + i); }

class TieringSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
    app_ = std::make_unique<ResyncTestApp>();
    app_->kv = kv_.get();
    app_->batch_size = 2;
  }
  void TearDown() override {
    // Torn down against the order of creation: the peer was started on the app, and the app holds
    // a raw pointer to the store. After a skipped SetUp all three are null and reset does nothing.
    peer_.reset();
    app_.reset();
    kv_.reset();
  }
  void Fill(int n) {
    // Clears the previous case's records; otherwise the case of 4 would still find the fifth
    // record of the case of 5.
    kv_->DeleteRange(kv::kCfS3File, "", "\xff");
    for (int i = 0; i < n; ++i) ASSERT_EQ(kv_->Put(kv::kCfS3File, Key(i), "state" + std::to_string(i)), OrvuErr::OK);
  }
  // Runs the syncer's thread to its end and returns its one stream.
  SecondaryStream Run(TieringSyncer& syncer) {
    syncer.Start();
    syncer.Join();
    EXPECT_TRUE(peer_->WaitForStreams(1, 5000));
    auto streams = peer_->streams();
    return streams.empty() ? SecondaryStream() : streams.at(0);
  }
  void Restart(TestSecondary::AckScript script = {}) {
    // A new peer has an empty stream list, so the stream Run() picks at index 0 belongs to the
    // current run.
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
    peer_ = resynctest::StartSecondary(*app_, std::move(script));
  }

  kvtest::TempDir dir_;
  LogCapture log_;
  kvtest::FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<ResyncTestApp> app_;
  std::unique_ptr<TestSecondary> peer_;
  FakeJob job_;
};

TEST_F(TieringSyncerTest, StreamsTheFamilyInBatchesOfTheBatchSize) {
  const struct {
    int records;
    // With a batch size of 2, five records split into 2, 2 and 1; four leave no trailing empty
    // batch; none still sends one empty batch.
    std::vector<size_t> batches;
  } cases[] = {{5, {2, 2, 1}}, {4, {2, 2}}, {0, {0}}};
  for (const auto& c : cases) {
    Fill(c.records);
    Restart();
    TieringSyncer syncer(kv_.get(), &job_, resynctest::kSecondaryId);
    SecondaryStream s = Run(syncer);
    const std::string what = std::to_string(c.records) + " records";
    EXPECT_EQ(s.type, ResyncKVMsg::kMsgType) << what;
    EXPECT_EQ(s.cf, kv::kCfS3File) << what;
    EXPECT_EQ(s.header.feature_flags, 0) << what;
    EXPECT_TRUE(s.ended) << what;
    EXPECT_EQ(s.final_result, 0) << what;
    ASSERT_EQ(s.packets.size(), c.batches.size()) << what;
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      EXPECT_EQ(s.packets[i].pairs.size(), c.batches[i]) << what << " batch " << i;
      for (const auto& kv : s.packets[i].pairs) keys.push_back(kv.first);
    }
    if (c.records == 0) {
      EXPECT_EQ(s.packets[0].pack_size, 8u) << "an empty batch is its total and count";
    }
    std::vector<std::string> want;
    for (int i = 0; i < c.records; ++i) want.push_back(Key(i));
    EXPECT_EQ(keys, want) << what;
    EXPECT_EQ(syncer.records_synced(), static_cast<uint64_t>(c.records)) << what;
    EXPECT_EQ(syncer.records_failed(), 0u) << what;
  }
  EXPECT_EQ(job_.aborts, 0);
  EXPECT_EQ(log_.Count("Started thread resynctier1"), 3u);
  EXPECT_EQ(log_.Count("Finished thread resynctier1"), 3u);
}

TEST_F(TieringSyncerTest, TerminateEndsTheStreamAfterTheBatchInFlight) {
  Fill(5);
  std::atomic<TieringSyncer*> current{nullptr};
  Restart([&current](const SecondaryStream&, size_t index) {
    // The stop is requested before batch 0 is acknowledged, so its two records still count and no
    // second batch follows.
    if (index == 0) current.load()->TerminateSelf();
    return SecondaryAck::Ok();
  });
  TieringSyncer syncer(kv_.get(), &job_, resynctest::kSecondaryId);
  current = &syncer;
  SecondaryStream s = Run(syncer);
  EXPECT_EQ(s.packets.size(), 1u);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.final_result, 0);
  EXPECT_EQ(syncer.records_synced(), 2u);
  EXPECT_EQ(job_.aborts, 0);
}

TEST_F(TieringSyncerTest, BatchAnsweredNonZeroAbortsAndStillEndsTheStream) {
  Fill(5);
  Restart([](const SecondaryStream&, size_t index) {
    return index == 1 ? SecondaryAck::Fail(static_cast<int32_t>(OrvuErr::IoError)) : SecondaryAck::Ok();
  });
  TieringSyncer syncer(kv_.get(), &job_, resynctest::kSecondaryId);
  SecondaryStream s = Run(syncer);
  EXPECT_EQ(s.packets.size(), 2u);
  EXPECT_TRUE(s.ended) << "the end marker must follow a failed batch";
  EXPECT_EQ(syncer.records_synced(), 2u);
  // The failed batch's two records, and one for the request the secondary then failed.
  EXPECT_EQ(syncer.records_failed(), 3u);
  EXPECT_GE(job_.aborts, 1);
  EXPECT_TRUE(log_.Contains("Failed to resync the data. err=IoError"));
  EXPECT_TRUE(log_.Contains("Abort tiering syncer"));
}

TEST_F(TieringSyncerTest, UnreachableSecondaryCountsOneFailure) {
  Fill(3);
  TieringSyncer syncer(kv_.get(), &job_, 99);  // no such node
  // Run() is not usable here because no peer was started and it dereferences peer_.
  syncer.Start();
  syncer.Join();
  // The failure is counted once for the request, not once for each of the three records.
  EXPECT_EQ(syncer.records_failed(), 1u);
  EXPECT_EQ(syncer.records_synced(), 0u);
  EXPECT_EQ(job_.aborts, 1);
  EXPECT_TRUE(log_.Contains("Failed to comm with slave. err="));
}

}  // namespace
