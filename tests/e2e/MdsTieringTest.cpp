// Tiering runs of a real orvu-mds pair inside scripts/netns-run: rule 7 comes from the test
// management node at start-up, three cold files of its directory are seeded into the master's
// S3 file log, and the flush-now (1157), abort (1184) and run-record (1182) requests drive and
// show the runs. The secondary's engine never acts (the root is mirrored), so its records stay
// requested until aborted.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringRunMsgs.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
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
  int FromMgr(NetMessage& req, unsigned n) {
    std::vector<char> bytes = cluster_->mgr().PushStream(req, cluster_->addr(n), cluster_->tcp_port(n), 5000);
    testpeers::ClientReply reply = testpeers::TestClient::Decode(bytes);
    const auto* resp = reply.As<SimpleIntMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }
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
  std::shared_ptr<TieringRecord> Stat(unsigned n, uint32_t tid) {
    testpeers::TestClient client(cluster_->addr(n), cluster_->tcp_port(n));
    S3TieringStatMsg req;
    req.op = 1;
    req.tiering_id = tid;
    testpeers::ClientReply reply = client.Request(req);
    const auto* resp = reply.As<S3TieringStatRespMsg>();
    if (resp == nullptr || resp->result != 0 || resp->records.size() != 1) return nullptr;
    return resp->records.front();
  }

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

}  // namespace
