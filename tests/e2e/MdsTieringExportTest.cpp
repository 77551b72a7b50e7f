// A file of tiering rule 7 that a client made and wrote (a newly created local file, layer 1) is
// exported whole on a real orvu-mds pair inside scripts/netns-run: the flush has the test oss
// send the file's chunks as the parts of one multipart upload into s3rver, through the server's
// own S3 I/O, instead of asking each target to put its chunks. The object under the file's
// tiering key holds the file's bytes; both members end with the file at layer 2 and its S3
// file-log status 2, and the chunk files are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/FileInode.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/S3rverBucket.h"
#include "tests/e2e/TieringRequests.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

constexpr const char* kDirId = "C3000177";
constexpr uint32_t kRule = 7;
constexpr uint32_t kBucketId = 5;
constexpr uint32_t kClientId = 78;
constexpr uint16_t kUnlinkChunk = 2011;

// Printable, so the object can be compared as text.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return s;
}

class MdsTieringExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    if (!e2e::S3rverBucket::Runs()) return;
    s3_ = std::make_unique<e2e::S3rverBucket>(kBucketId);
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.entry_ids = {kDirId};
    options.oss_targets = {101, 102, 103, 104};
    options.server_args.push_back("master_switch_delay_ms=1000");
    const S3BucketCfg bucket = s3_->cfg();
    options.mgr_setup = [bucket](testpeers::MgrCluster& c) {
      S3TieringCfg rule;
      rule.tid = kRule;
      rule.cold = 1;
      rule.eid = kDirId;
      rule.path = "/cold";
      rule.buckets = S3BucketInfo{kBucketId, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
      c.s3_tiering_rules = {rule};
      c.s3_bucket_ids = {kBucketId};
      c.s3_bucket_cfgs = {bucket};
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    cluster_->oss().SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_->io()));
  }
  void TearDown() override {
    if (cluster_) {
      cluster_->oss().SetBucket(nullptr);
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  int FromMgr(NetMessage& req) { return e2e::FromMgr(*cluster_, req, 1); }
  std::shared_ptr<TieringRecord> Stat(uint32_t tid) { return e2e::TieringStat(*cluster_, 1, tid); }

  // What a client wrote: the file, its targets in stripe order and its bytes.
  struct Written {
    EntryInfo file;
    std::vector<uint16_t> stripe;
    std::string data;
  };
  // A directory of rule 7 with one file `name` that a client made and wrote (layer 1).
  void WriteColdFile(const std::string& name, Written* out) {
    testpeers::TestClient::Options copts;
    copts.node_id = kClientId;
    testpeers::TestClient client(cluster_->addr(1), cluster_->tcp_port(1), copts);
    e2e::RuleFile f;
    std::string error;
    ASSERT_TRUE(e2e::OpenRuleFile(*cluster_, client, kClientId, kDirId, kRule, name, {101, 102}, &f, &error)) << error;
    out->file = f.file;
    const EntryInfo& file = out->file;
    out->stripe = f.stripe;
    const std::vector<uint16_t>& stripe = out->stripe;
    ASSERT_EQ(stripe.size(), 2u);
    const uint64_t chunk = f.chunk_size;
    ASSERT_GT(chunk, 0u);

    // The client wrote a full first chunk and the start of the second: two parts.
    out->data = Bytes(chunk + 1000);
    const std::string& data = out->data;
    testpeers::TestOss& oss = cluster_->oss();
    ASSERT_TRUE(oss.store().Write(file.entry_id, stripe[0], 0, std::vector<char>(data.begin(), data.begin() + chunk)));
    ASSERT_TRUE(oss.store().Write(file.entry_id, stripe[1], 0, std::vector<char>(data.begin() + chunk, data.end())));
    ASSERT_TRUE(e2e::CloseRuleFile(*cluster_, client, kClientId, f, 1, &error)) << error;
  }
  // Flushes rule 7 until a run that queued the file has finished; its record in *done.
  void FlushUntilQueued(std::shared_ptr<TieringRecord>* done) {
    // Cold after one second; the engine acts once the master's start-up delay is over.
    // A run that finds the file still warm ends at once, so the rounds are bounded by time, not
    // by count, and spaced so the file can cool between them.
    cluster_->oss().ClearRecords();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; !*done && std::chrono::steady_clock::now() < deadline; round++) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      S3FlushTieringCfgMsg flush;
      flush.tiering_id = kRule;
      flush.history_id = 4;
      flush.AddFeatureFlag(S3FlushTieringCfgMsg::kFlagHasHistoryId);
      std::vector<char> bytes = cluster_->mgr().PushStream(flush, cluster_->addr(1), cluster_->tcp_port(1), 5000);
      testpeers::ClientReply answer = testpeers::TestClient::Decode(bytes);
      ASSERT_NE(answer.As<SimpleIntMsg>(), nullptr);
      // The whole chunk travels through the bucket before the run ends: a few seconds per round.
      for (int i = 0; i < 1500; i++) {
        std::shared_ptr<TieringRecord> r = Stat(kRule);
        ASSERT_NE(r, nullptr);
        if (r->state.load() == TieringRecord::kFinished) {
          if (r->nr_queued.load() > 0) *done = r;
          break;
        }
        std::this_thread::sleep_for(e2e::kPoll);
      }
    }
  }

  std::unique_ptr<e2e::S3rverBucket> s3_;
  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(MdsTieringExportTest, ALayerOneFileOfARuleIsExportedWholeAndEndsAtLayerTwo) {
  Written w;
  ASSERT_NO_FATAL_FAILURE(WriteColdFile("whole", &w));
  const EntryInfo& file = w.file;
  const std::vector<uint16_t>& stripe = w.stripe;
  const std::string& data = w.data;
  testpeers::TestOss& oss = cluster_->oss();
  std::string error;
  std::shared_ptr<TieringRecord> done;
  ASSERT_NO_FATAL_FAILURE(FlushUntilQueued(&done));
  ASSERT_NE(done, nullptr) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_done.load(), 1u) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_failed.load(), 0u);

  // Whole: one upload-part request per chunk, none of the per-target puts.
  EXPECT_EQ(oss.Count(TieringCheckCleanMsg::kMsgType), 0u);
  std::vector<uint32_t> parts;
  for (const testpeers::OssRecord& r : oss.records(s3link::BucketLinkChunkOpMsg::kMsgType)) {
    const auto* m = r.As<s3link::BucketLinkChunkOpMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->op, s3link::BucketLinkChunkOpMsg::kOpUploadPart);
    EXPECT_EQ(m->put_bid, kBucketId);
    EXPECT_EQ(r.target(), stripe[m->partno % 2]);
    parts.push_back(m->partno);
  }
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<uint32_t>{0, 1}));

  const std::string key = "ec/" + StorageTk::GetFileChunkPath(1000, kDirId, file.entry_id);
  std::vector<char> back;
  testpeers::S3IOBucket reader(s3_->io());
  ASSERT_TRUE(reader.Read(key, 0, data.size(), &back));
  EXPECT_TRUE(std::string(back.begin(), back.end()) == data) << "the object is the file";
  ASSERT_TRUE(oss.WaitFor(kUnlinkChunk, 2, 10000));

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster_->meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    FileRefOut f = s->RefFile(file);
    ASSERT_NE(f.file, nullptr);
    {
      std::shared_lock lock(f.file->inode_lock());
      const DiskFileInode& rec = f.file->disk_inode();
      EXPECT_EQ(rec.tiering_layer, 2u);
      EXPECT_EQ(rec.stat.size, static_cast<int64_t>(data.size()));
      EXPECT_EQ(rec.s3_key, key);
    }
    std::string status;
    EXPECT_EQ(s->kv().Get(kv::kCfS3File, MetaKV::GenS3FileStatusKey(kv::S3FileId(file.entry_id, kRule, 0)), &status),
              OrvuErr::OK);
    EXPECT_EQ(status, "2");
  }
}

// The storage servers cannot send the parts: the run counts the file as failed, and the file
// stays what it was, local data and all, for a later run.
TEST_F(MdsTieringExportTest, AnExportThatFailsLeavesTheFileLocal) {
  Written w;
  ASSERT_NO_FATAL_FAILURE(WriteColdFile("kept", &w));
  testpeers::TestOss& oss = cluster_->oss();
  oss.SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, testpeers::TestOss::kAnyTarget,
                testpeers::OssAnswer::ChunkOp(OrvuErr::IoError));
  std::shared_ptr<TieringRecord> done;
  ASSERT_NO_FATAL_FAILURE(FlushUntilQueued(&done));
  ASSERT_NE(done, nullptr) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_failed.load(), 1u) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_done.load(), 0u);
  EXPECT_GT(oss.Count(s3link::BucketLinkChunkOpMsg::kMsgType), 0u);
  EXPECT_EQ(oss.Count(kUnlinkChunk), 0u) << "the chunk files stay";
  EXPECT_NE(e2e::Slurp(cluster_->log_path(1)).find("Failed to put tiering eid=" + w.file.entry_id), std::string::npos);
  tiering::Context head;
  head.key = "ec/" + StorageTk::GetFileChunkPath(1000, kDirId, w.file.entry_id);
  EXPECT_EQ(s3_->io()->HeadObject(head, false).code, tiering::kStatusS3NotFound) << "no object was completed";

  std::string error;
  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster_->meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    FileRefOut f = s->RefFile(w.file);
    ASSERT_NE(f.file, nullptr);
    std::shared_lock lock(f.file->inode_lock());
    EXPECT_EQ(f.file->disk_inode().tiering_layer, 1u);
    EXPECT_EQ(f.file->disk_inode().s3_key, "");
  }
}

}  // namespace
