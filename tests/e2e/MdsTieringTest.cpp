// Tiering runs of a real orvu-mds pair inside scripts/netns-run: rule 7 comes from the test
// management node at start-up, three cold files of its directory are seeded into the master's
// S3 file log, and the flush-now (1157), abort (1184) and run-record (1182) requests drive and
// show the runs. The secondary's engine never acts (the root is mirrored), so its records stay
// requested until aborted.
// A second case tiers one file made by a client: a 3 MiB file on three of the oss's four targets
// is put by the storage server, switched to S3 on both members and loses its chunk files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/FileInode.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/TieringRequests.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;

constexpr const char* kDirId = "tier-dir";

std::string SeedRuleDir(unsigned n, const std::string& meta) {
  if (n != 1) return {};
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 1, &error);
  if (!s) return error;
  testsupport::DirSeed d;
  d.id = kDirId;
  d.mirrored = true;
  if (s->MakeDir(d) != OrvuErr::OK) return "seed of the rule's directory failed";
  for (const char* name : {"f1", "f2", "f3"}) {
    testsupport::FileSeed f;
    f.dir_id = kDirId;
    f.dir_mirrored = true;
    f.name = name;
    f.size = 10;
    auto [err, entry] = s->MakeFile(f);
    if (err != OrvuErr::OK) return std::string("seed of file failed: ") + name;
    // Untouched since long ago: due for rule 7.
    if (s->kv().TieringAppend(kv::S3FileId(entry.entry_id, 7, 0), kDirId, 1000, 1000, 1000, 0, 10) != OrvuErr::OK) {
      return "seed of the S3 file log failed";
    }
  }
  return {};
}

S3TieringCfg Rule(uint32_t tid) {
  S3TieringCfg rule;
  rule.tid = tid;
  rule.cold = 1;
  rule.eid = kDirId;
  rule.path = "/tier";
  rule.nr_threads_s3_scan = 2;
  return rule;
}

class MdsTieringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.root_mirrored = true;
    options.root_id = 1;
    options.server_args.push_back("log_level=4");
    options.server_args.push_back("master_switch_delay_ms=1000");
    options.seed = SeedRuleDir;
    options.mgr_setup = [](testpeers::MgrCluster& c) { c.s3_tiering_rules = {Rule(7), Rule(8)}; };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  // The reply value of a flush or abort sent from the test mgr's own connection.
  int FromMgr(NetMessage& req, unsigned n) { return e2e::FromMgr(*cluster_, req, n); }
  int Flush(unsigned n, uint32_t tid, uint32_t history) {
    S3FlushTieringCfgMsg req;
    req.tiering_id = tid;
    req.history_id = history;
    req.AddFeatureFlag(S3FlushTieringCfgMsg::kFlagHasHistoryId);
    return FromMgr(req, n);
  }
  int Abort(unsigned n, uint32_t tid, bool all) {
    AbortTieringMsg req;
    req.tiering_id = tid;
    req.abort_all = all;
    req.AddFeatureFlag(AbortTieringMsg::kFlagHasAbortAll);
    return FromMgr(req, n);
  }
  // The current record of tid on server n, as a client sees it.
  std::shared_ptr<TieringRecord> Stat(unsigned n, uint32_t tid) { return e2e::TieringStat(*cluster_, n, tid); }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(MdsTieringTest, FlushNowRunsTheRuleAndAbortEndsRequestedRuns) {
  // The master: each flush-now opens a record in state 2 and wakes the engine, whose first pass
  // comes once the start-up delay is over; a run then ends in state 3 with its three files
  // queued, each counted by its put work.
  std::shared_ptr<TieringRecord> done;
  for (int round = 0; round < 15 && !done; round++) {
    ASSERT_EQ(Flush(1, 7, 12), 0) << cluster_->Diagnostics(1);
    for (int i = 0; i < 100; i++) {
      std::shared_ptr<TieringRecord> r = Stat(1, 7);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->history_id, 12u);
      if (r->state.load() == TieringRecord::kFinished) {
        done = r;
        break;
      }
      std::this_thread::sleep_for(e2e::kPoll);
    }
  }
  ASSERT_NE(done, nullptr) << Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_queued.load(), 3u);
  // Each queued file ends with an outcome of its put work.
  EXPECT_EQ(done->nr_done.load() + done->nr_failed.load() + done->nr_skipped.load() + done->nr_deferred.load(), 3u);
  EXPECT_GT(done->end_time.load(), 0);
  // A finished run is not aborted.
  EXPECT_EQ(Abort(1, 0, true), 0);
  EXPECT_EQ(Stat(1, 7)->state.load(), TieringRecord::kFinished);

  // The secondary keeps its requested records: only the running or requested ones change.
  ASSERT_EQ(Flush(2, 7, 12), 0);
  std::shared_ptr<TieringRecord> requested = Stat(2, 7);
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->history_id, 12u);
  EXPECT_EQ(requested->state.load(), TieringRecord::kRequested);
  EXPECT_EQ(Abort(2, 7, false), 0);
  std::shared_ptr<TieringRecord> aborted = Stat(2, 7);
  EXPECT_EQ(aborted->state.load(), TieringRecord::kAborted);
  EXPECT_GT(aborted->end_time.load(), 0);
  EXPECT_EQ(Abort(2, 7, false), 0);
  EXPECT_EQ(Stat(2, 7)->end_time.load(), aborted->end_time.load());
  EXPECT_EQ(e2e::Count(Slurp(cluster_->log_path(2)), "tiering aborted tiering_id=7"), 1u);
  ASSERT_EQ(Flush(2, 8, 1), 0);
  EXPECT_EQ(Abort(2, 0, true), 0);
  EXPECT_EQ(Stat(2, 8)->state.load(), TieringRecord::kAborted);
  EXPECT_EQ(Stat(2, 7)->end_time.load(), aborted->end_time.load());
  EXPECT_EQ(Abort(2, 5, false), 7);  // never ran

  // Not a management node: refused, nothing changes.
  testpeers::TestClient client(cluster_->addr(2), cluster_->tcp_port(2));
  S3FlushTieringCfgMsg req;
  req.tiering_id = 7;
  testpeers::ClientReply reply = client.Request(req);
  ASSERT_NE(reply.As<SimpleIntMsg>(), nullptr) << reply.ToStr();
  EXPECT_EQ(reply.As<SimpleIntMsg>()->value(), 24u);
  EXPECT_EQ(Stat(2, 7)->state.load(), TieringRecord::kAborted);
}


constexpr const char* kFileDirId = "C3000166";
constexpr uint32_t kBucketId = 5;
constexpr uint32_t kFileClientId = 77;
// The opening client understands files with S3 data, as a client of a rule's directory must.

S3BucketCfg RuleBucket() {
  S3BucketCfg cfg;
  cfg.ver = 2;
  cfg.bucket_id = kBucketId;
  cfg.host = "s3a.test,s3b.test";
  cfg.bucket_name = "cold-bkt";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access.Assign("ACCESSKEY7");
  cfg.secret.Assign("SECRETKEY7");
  cfg.region = "r1";
  cfg.type = 0;
  cfg.is_valid = true;
  // Distinct bytes, each within the bounds a record is checked against.
  cfg.sfile_size = 0x0000000102030405;
  cfg.file_executor_nr = 9;
  cfg.sfile_buffer_size = 0x00A0B0C0;
  cfg.multi_executor_nr = 11;
  cfg.client_max_connections = 12;
  cfg.opaque_u32_a = 13;
  cfg.opaque_u32_b = 14;
  return cfg;
}

// The payload of a recorded request (after the header and, when announced, the compat word).
std::string PayloadOf(const testpeers::OssRecord& r) {
  size_t at = 40;
  if ((r.header.compat_flags & kCompatFlagLeadingWord) != 0) at += 4;
  return at <= r.bytes.size() ? std::string(r.bytes.begin() + static_cast<long>(at), r.bytes.end()) : std::string();
}

class MdsTieringFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.entry_ids = {kFileDirId};
    options.oss_targets = {101, 102, 103, 104};
    options.server_args.push_back("master_switch_delay_ms=1000");
    options.mgr_setup = [](testpeers::MgrCluster& c) {
      S3TieringCfg rule;
      rule.tid = 7;
      rule.cold = 1;
      rule.eid = kFileDirId;
      rule.path = "/cold";
      rule.buckets = S3BucketInfo{kBucketId, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
      c.s3_tiering_rules = {rule};
      c.s3_bucket_ids = {kBucketId};
      c.s3_bucket_cfgs = {RuleBucket()};
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  int FromMgr(NetMessage& req) { return e2e::FromMgr(*cluster_, req, 1); }
  std::shared_ptr<TieringRecord> Stat(uint32_t tid) { return e2e::TieringStat(*cluster_, 1, tid); }

  // A file of the rule's directory SM/cold with 3 MiB on the first of its three targets, closed
  // and set hot by the import's setter (layer 3: its data on its targets, due for the bucket).
  void MakeColdFile(EntryInfo* made_file, std::vector<uint16_t>* made_stripe) {
    testpeers::TestClient::Options copts;
    copts.node_id = kFileClientId;
    testpeers::TestClient client(cluster_->addr(1), cluster_->tcp_port(1), copts);
    e2e::RuleFile f;
    std::string error;
    ASSERT_TRUE(e2e::OpenRuleFile(*cluster_, client, kFileClientId, kFileDirId, 7, "big", {101, 102, 103}, &f, &error))
        << error;
    const EntryInfo& file = f.file;
    *made_file = file;
    *made_stripe = f.stripe;
    ASSERT_EQ(f.stripe.size(), 3u);
    // The client writes 3 MiB (all in the first target's chunk) and closes: the server learns the
    // size from the targets' close answers.
    ASSERT_TRUE(cluster_->oss().store().SetSize(file.entry_id, f.stripe[0], 3 << 20));
    ASSERT_TRUE(e2e::CloseRuleFile(*cluster_, client, kFileClientId, f, 2, &error)) << error;

    SetFileHotSizeMsg hot;
    hot.ei = file;
    hot.hot_size = 3 << 20;
    ASSERT_EQ(FromMgr(hot), 0) << cluster_->Diagnostics();
  }

  // Flushes rule 7 at server 1 until its run finished with a file queued; null when it never did.
  // Cold after one second; the engine acts once the master's start-up delay is over.
  std::shared_ptr<TieringRecord> FlushUntilFinished() {
    cluster_->oss().ClearRecords();
    std::shared_ptr<TieringRecord> done;
    for (int round = 0; round < 15 && !done; round++) {
      S3FlushTieringCfgMsg flush;
      flush.tiering_id = 7;
      flush.history_id = 3;
      flush.AddFeatureFlag(S3FlushTieringCfgMsg::kFlagHasHistoryId);
      std::vector<char> bytes =
          cluster_->mgr().PushStream(flush, cluster_->addr(1), cluster_->tcp_port(1), 5000);
      EXPECT_NE(testpeers::TestClient::Decode(bytes).As<SimpleIntMsg>(), nullptr);
      for (int i = 0; i < 100; i++) {
        std::shared_ptr<TieringRecord> r = Stat(7);
        if (r == nullptr) return nullptr;
        if (r->state.load() == TieringRecord::kFinished && r->nr_queued.load() > 0) {
          done = r;
          break;
        }
        std::this_thread::sleep_for(e2e::kPoll);
      }
    }
    return done;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

// The file is made by a client, which makes it a newly created local file (layer 1): such a
// file of a rule is exported whole, not put by its storage targets. The hot-size setter, as the
// import of a file's chunks sends it, puts the file at layer 3 (its data both on its targets and
// due for the bucket) and writes its S3 file-log entry; from there the put goes target by target.
TEST_F(MdsTieringFileTest, AFileOnThreeTargetsEndsOnS3OnBothMembers) {
  std::string error;
  EntryInfo file;
  std::vector<uint16_t> stripe;
  ASSERT_NO_FATAL_FAILURE(MakeColdFile(&file, &stripe));
  const std::shared_ptr<TieringRecord> done = FlushUntilFinished();
  ASSERT_NE(done, nullptr) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_queued.load(), 1u);
  EXPECT_EQ(done->nr_done.load(), 1u) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(done->nr_failed.load(), 0u);

  // One check-clean per target, laid out byte by byte, before the chunk files go.
  testpeers::TestOss& oss = cluster_->oss();
  ASSERT_TRUE(oss.WaitFor(2011, 3, 10000));
  std::vector<uint16_t> targets;
  const std::vector<testpeers::OssRecord> all = oss.records();
  size_t last_check = 0;
  size_t first_unlink = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].type() == TieringCheckCleanMsg::kMsgType) last_check = i;
    if (all[i].type() == 2011 && first_unlink == all.size()) first_unlink = i;
  }
  EXPECT_LT(last_check, first_unlink);
  const S3BucketCfg b = RuleBucket();
  for (const testpeers::OssRecord& r : oss.records(TieringCheckCleanMsg::kMsgType)) {
    const auto* m = r.As<TieringCheckCleanMsg>();
    ASSERT_NE(m, nullptr);
    targets.push_back(m->target);
    const std::string expected = WireBuilder()
                                     .u32(0)  // op: every target puts its chunk data
                                     .str1(file.entry_id)
                                     .u32(1000)  // the directory's owner, from the file's path data
                                     .str4(kFileDirId)
                                     .u16(1)  // the master's node id
                                     .u16(m->target)
                                     .u32(b.ver)
                                     .u32(b.bucket_id)
                                     .str1(b.host)
                                     .str1(b.bucket_name)
                                     .u8(b.protocol)
                                     .u8(b.uri)
                                     .str1("ACCESSKEY7")
                                     .str1("SECRETKEY7")
                                     .str1("")
                                     .str1(b.region)
                                     .u8(b.type)
                                     .u8(1)  // is_valid
                                     .u64(0x0000000102030405)
                                     .u32(9)
                                     .u64(0x00A0B0C0)
                                     .u32(11)
                                     .u32(12)
                                     .u32(13)  // the two words after client_max_connections
                                     .u32(14)
                                     .u32(7)  // tiering id
                                     .u32(kBucketId)
                                     .u32(0)
                                     .u8(S3BucketInfo::kUp)
                                     .u8(S3BucketInfo::kClean)
                                     .u32(8 + 2 * 3)
                                     .u32(3)
                                     .u16(stripe[0])  // in the pattern's order
                                     .u16(stripe[1])
                                     .u16(stripe[2])
                                     .u8(1)  // all_targets: layer 3, and a rule's directory allows S3 seek
                                     .bytes();
    EXPECT_EQ(PayloadOf(r), expected) << m->target;
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<uint16_t>{101, 102, 103}));
  std::vector<uint16_t> unlinked;
  for (const testpeers::OssRecord& r : oss.records(2011)) unlinked.push_back(r.target());
  std::sort(unlinked.begin(), unlinked.end());
  EXPECT_EQ(unlinked, (std::vector<uint16_t>{101, 102, 103}));
  // The credentials travel to the storage server only.
  EXPECT_EQ(e2e::Count(cluster_->Diagnostics(), "SECRETKEY7"), 0u);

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
      EXPECT_EQ(rec.stat.size, 3 << 20);
      EXPECT_EQ(rec.s3_size, uint64_t{3} << 20);
      EXPECT_EQ(rec.hot_size, 0u);
      EXPECT_EQ(rec.s3_key, "ec/" + StorageTk::GetFileChunkPath(1000, kFileDirId, file.entry_id));
    }
    std::string status;
    EXPECT_EQ(s->kv().Get(kv::kCfS3File, MetaKV::GenS3FileStatusKey(kv::S3FileId(file.entry_id, 7, 0)), &status),
              OrvuErr::OK);
    EXPECT_EQ(status, "2");
  }
  // The secondary took the switch itself, not through a resync.
  const std::string master_log = e2e::Slurp(cluster_->log_path(1));
  EXPECT_EQ(e2e::Count(master_log, "Failed to update inode peer"), 0u);
  EXPECT_EQ(e2e::Count(master_log, "Failed to communicate with peer"), 0u);
}


// The rule's run at a master whose view lagged behind the switch that made its secondary master
// (its downloads answered from the picture before it): the file went to the bucket, its new
// layer went to the secondary, which refused it as master, and the report that the secondary
// lacks it was refused too; the chunk files were deleted all the same, while the new master
// keeps the file at layer 3, its data on those targets. They now stay while the secondary has
// neither the new layer nor a mark that it lacks it.
TEST_F(MdsTieringFileTest, ARunAtAMasterThatLostItsGroupLeavesTheChunksItsSuccessorReads) {
  EntryInfo file;
  std::vector<uint16_t> stripe;
  ASSERT_NO_FATAL_FAILURE(MakeColdFile(&file, &stripe));
  e2e::mirror3::FollowConsistencyReports(*cluster_);
  std::vector<std::string> lagging = {cluster_->addr(1)};
  if (!cluster_->addr2(1).empty()) lagging.push_back(cluster_->addr2(1));
  cluster_->mgr().ServeStalePicture(lagging);
  e2e::mirror3::SetMdsState(cluster_->mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(*cluster_, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(*cluster_, 2, "Switch to master")) << cluster_->Diagnostics(2);

  const std::shared_ptr<TieringRecord> done = FlushUntilFinished();
  ASSERT_NE(done, nullptr) << e2e::Slurp(cluster_->log_path(1));
  EXPECT_TRUE(cluster_->oss().records(2011).empty()) << "the lagging master deleted the chunk files";
  EXPECT_TRUE(cluster_->oss().store().Get(file.entry_id, stripe[0]).has_value());
  cluster_->mgr().ServeStalePicture({});

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster_->meta_dir(2), 2, 1, &error);
  ASSERT_NE(s, nullptr) << error;
  FileRefOut f = s->RefFile(file);
  ASSERT_NE(f.file, nullptr);
  std::shared_lock lock(f.file->inode_lock());
  EXPECT_NE(f.file->disk_inode().tiering_layer, 2u) << "the new master has the file in the bucket";
}

}  // namespace
