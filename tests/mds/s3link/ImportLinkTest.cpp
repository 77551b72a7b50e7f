// ImportLink's own decisions against a scripted master mgr, with imports of scope "None" (no
// object is read): the bucket and ownership checks, the mgr refusing a step, the end of a run
// while the server shuts down, and what a good run sends. Runs inside the test network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/Node.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/importing/RunClock.h"
#include "mds/tiering/S3Store.h"
#include "tests/mds/s3link/LinkMgrPeer.h"

namespace {

using linktest::Answer;
using linktest::LinkReq;
using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;

constexpr uint32_t kBucket = 5;

class ImportLinkTest : public linktest::LinkMgrTest {
 protected:
  void SetUp() override {
    LinkMgrTest::SetUp();
    if (IsSkipped()) return;
    S3BucketCfg cfg;
    cfg.bucket_id = kBucket;
    cfg.bucket_name = "bkt";
    cfg.host = "127.0.0.1:1";
    store_.AddS3BucketCfg(kBucket, cfg);
    ops_.s3_store = &store_;
    ops_.local_node = std::make_shared<Node>("mds9", 9, 0);
    former_clock_ = s3link::importing::SetRunClock([this] { return clock_ms_.load(); });
  }
  void TearDown() override {
    s3link::importing::SetRunClock(former_clock_);
    LinkMgrTest::TearDown();
  }

  BucketLink Link() {
    BucketLink link;
    link.id = 11;
    link.dir = "/l11";
    link.state = BucketLinkState::kImported;
    link.import_cfg.bid = kBucket;
    link.import_cfg.scope = 4;
    link.import_cfg.threads = 1;
    return link;
  }
  // The (kind, sub-kind) pairs the mgr received, in order.
  std::vector<std::pair<int, int>> Sent() {
    std::vector<std::pair<int, int>> sent;
    for (const LinkReq& r : Requests()) sent.emplace_back(r.kind, r.sub_kind);
    return sent;
  }

  S3Store store_;
  std::atomic<uint64_t> clock_ms_{1000};
  s3link::importing::RunClock former_clock_;
};

TEST_F(ImportLinkTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    uint32_t bucket;
    bool owned;
    uint32_t agent;
    uint32_t me;
    OrvuErr result;
    const char* line;
  };
  const Case cases[] = {
      {"unknown bucket", 6, false, 0, 9, OrvuErr::InternalError, ""},
      {"agent link, no id here", kBucket, true, 0, 0, OrvuErr::PermissionDenied,
       "Failed to import as link is owned by agent. link="},
      {"another agent's link", kBucket, true, 4, 9, OrvuErr::InternalError,
       "Import failed as link is owned by agent=4 me=9 link="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ops_.local_node = std::make_shared<Node>("self", c.me, 0);
    BucketLink link = Link();
    link.import_cfg.bid = c.bucket;
    link.owned_by_agent = c.owned;
    link.agent = c.agent;
    ops_.Reset();
    EXPECT_EQ(ops_.ImportLink(link, false), c.result);
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(link.state, BucketLinkState::kImported);
    if (*c.line != '\0') {
      EXPECT_TRUE(log_.Contains(c.line));
    }
  }
}

// A good run of scope "None" on this agent's own link: state, history, the cleared import_all,
// the closing history. The clock moves only with the mgr's answers, so the run itself took no
// time and the filter time is lowered by the minute alone.
TEST_F(ImportLinkTest, AGoodRunSendsStateHistoryConfigAndHistory) {
  BucketLink link = Link();
  link.owned_by_agent = true;
  link.agent = 9;
  link.import_cfg.import_all = true;
  link.import_progress.filter_time = 200000;
  SetHandler([this](const LinkReq&) {
    clock_ms_ += 5000;
    return Answer(0);
  });
  ops_.Reset();
  ASSERT_EQ(ops_.ImportLink(link, false), OrvuErr::OK);
  const std::vector<std::pair<int, int>> expect = {{7, 2}, {7, 8}, {7, 2}, {7, 5}, {7, 8}};
  EXPECT_EQ(Sent(), expect);
  const std::vector<LinkReq> reqs = Requests();
  EXPECT_EQ(reqs[0].link.state, BucketLinkState::kImporting);
  EXPECT_EQ(reqs[1].link.history.state, BucketLinkState::kImporting);
  EXPECT_EQ(reqs[1].link.history.end_time, "--");
  EXPECT_EQ(reqs[1].link.history.agent, 9u);
  EXPECT_EQ(reqs[2].link.state, BucketLinkState::kImported);
  EXPECT_FALSE(reqs[3].link.import_cfg.import_all);
  EXPECT_EQ(reqs[4].link.history.state, BucketLinkState::kImported);
  EXPECT_NE(reqs[4].link.history.end_time, "--");
  EXPECT_EQ(link.import_progress.filter_time, 200000u - 60000u);
  EXPECT_TRUE(log_.Contains("Import finished elapsed_time_ms=0 link="));
  EXPECT_EQ(ops_.worker_control, nullptr);
}

// The mgr refusing a step: the state change's error ends the run before any history is sent;
// the closing state update's error is the result.
TEST_F(ImportLinkTest, TheMgrRefusingAStep) {
  SetHandler([](const LinkReq&) { return Answer(5); });
  BucketLink link = Link();
  ops_.Reset();
  EXPECT_EQ(ops_.ImportLink(link, false), OrvuErr::IoError);
  EXPECT_EQ(Sent(), (std::vector<std::pair<int, int>>{{7, 2}}));

  ClearRequests();
  std::atomic<int> n{0};
  SetHandler([&n](const LinkReq&) { return Answer(++n == 3 ? 16 : 0); });
  link = Link();
  ops_.Reset();
  EXPECT_EQ(ops_.ImportLink(link, false), OrvuErr::InUse);
  EXPECT_EQ(Sent(), (std::vector<std::pair<int, int>>{{7, 2}, {7, 8}, {7, 2}}));
  EXPECT_TRUE(log_.Contains("Import finished elapsed_time_ms="));
}

// A run that ends while the server shuts down fails the link: Abort when the mgr takes the
// failed state and history, else the mgr's error.
TEST_F(ImportLinkTest, ShutdownDuringTheRunFailsTheLink) {
  std::atomic<int> n{0};
  std::atomic<int> refuse_at{0};
  SetHandler([this, &n, &refuse_at](const LinkReq&) {
    // The second answer (the run's history) comes as the server is asked to stop.
    if (++n == 2) app_.TerminateSelf();
    return Answer(n == refuse_at ? 5 : 0);
  });
  BucketLink link = Link();
  ops_.Reset();
  EXPECT_EQ(ops_.ImportLink(link, false), OrvuErr::Abort);
  EXPECT_EQ(link.state, BucketLinkState::kImportFailed);
  EXPECT_EQ(link.history.state, BucketLinkState::kImportFailed);
  const std::vector<LinkReq> reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].link.state, BucketLinkState::kImportFailed);
  EXPECT_EQ(reqs[3].sub_kind, BucketLinkOp::kUpdateHistory);

  app_.ClearTerminate();
  ClearRequests();
  n = 0;
  refuse_at = 3;
  link = Link();
  ops_.Reset();
  EXPECT_EQ(ops_.ImportLink(link, false), OrvuErr::IoError);
  EXPECT_EQ(link.state, BucketLinkState::kImportFailed);
  EXPECT_EQ(RequestCount(), 3u);
}

}  // namespace
