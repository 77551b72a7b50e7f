// The link-level operations that only talk to the mgr, against the test mgr's link store: what
// the operations send and take from the replies, and what the store keeps of it.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "mds/s3link/LinkReporter.h"
#include "tests/mds/s3link/LinkMgrPeer.h"
#include "tests/peers/TestMgr.h"

namespace linktest {
namespace {

using s3link::BucketLinkState;
using s3link::LinkHistory;
using testpeers::MgrLinkRequest;
using testpeers::TestMgr;

// Fixture with a test mgr on loopback that app_ lists as its mgr node, so what ops_ sends really
// goes over TCP to mgr_. The retry sleep is swapped for no_sleep_, so repeated requests cost no
// real time. ops_ points to app_ and is declared after it, so it is destroyed first.
class LinkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    former_sleep_ = SetRetrySleep(&no_sleep_);
    mgr_ = std::make_unique<TestMgr>("127.0.0.1");
    app_.SetMgr(s3linktest::LoopbackNode("mgr", 1, mgr_->tcp_port(), NodeType::kMgr));
    ops_.cluster_map.app = &app_;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when mgr_ is null and no sleep has been swapped.
    // Without the early return it would call through the null mgr_ and install the null
    // former_sleep_.
    if (!mgr_) return;
    mgr_->Stop();
    SetRetrySleep(former_sleep_);
  }

  // A missing link fails the test but yields an empty record, so the caller's checks go on without
  // reading an empty optional.
  BucketLink Stored(uint32_t id) {
    std::optional<BucketLink> link = mgr_->GetLink(id);
    EXPECT_TRUE(link.has_value()) << id;
    return link ? *link : BucketLink();
  }
  // The id comes from the store and is written into the returned record, so later operations on
  // that record address the stored link.
  BucketLink NewLink(const std::string& dir, uint8_t state = BucketLinkState::kNew) {
    BucketLink link;
    link.dir = dir;
    link.state = state;
    link.id = mgr_->PutLink(link);
    return link;
  }

  LogCapture log_{kLogDbg};
  s3linktest::LinkTestApp app_;
  NoSleep no_sleep_;
  RetrySleep* former_sleep_ = nullptr;
  std::unique_ptr<TestMgr> mgr_;
  s3link::BucketLinkOps ops_;
};

TEST_F(LinkStoreTest, UpdatesMergeAndHistoryRunsAreKept) {
  BucketLink link = NewLink("/a");
  link.state = BucketLinkState::kImporting;
  link.import_progress.files_created = 5;
  link.import_progress.marker = "k5";
  link.history.state = BucketLinkState::kImporting;
  link.history.start_time = "2026-01-01 10:00:00";
  link.export_cfg.bid = 77;  // not part of a progress update
  // Three updates go out from one local record, each naming the part to merge by its second kind.
  // The export bid of 77 belongs to none of them, so the stored value stays 0.
  EXPECT_EQ(ops_.UpdateLink(link, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState}, false), OrvuErr::OK);
  EXPECT_EQ(ops_.UpdateLink(link, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress}, false),
            OrvuErr::OK);
  EXPECT_EQ(ops_.UpdateLink(link, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateHistory}, false), OrvuErr::OK);
  BucketLink stored = Stored(link.id);
  EXPECT_EQ(stored.state, BucketLinkState::kImporting);
  EXPECT_EQ(stored.import_progress.files_created, 5u);
  EXPECT_EQ(stored.import_progress.marker, "k5");
  EXPECT_EQ(stored.export_cfg.bid, 0u);

  // The failed run replaces its own history entry; a second run adds one.
  link.history.state = BucketLinkState::kImportFailed;
  // The local state still says kImporting, yet the store has to end up with kImportFailed:
  // UpdateStateToFailed decides the state itself.
  link.state = BucketLinkState::kImporting;
  EXPECT_EQ(ops_.UpdateStateToFailed(link), OrvuErr::OK);
  // A history with another start time counts as a new run, while the failed one kept its start
  // time and so took the place of its entry.
  link.history = LinkHistory();
  link.history.start_time = "2026-01-02 10:00:00";
  link.history.listed = 9;
  EXPECT_EQ(ops_.UpdateLink(link, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateHistory}, false), OrvuErr::OK);
  std::deque<LinkHistory> runs = mgr_->LinkRuns(link.id);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].state, BucketLinkState::kImportFailed);
  EXPECT_EQ(runs[1].listed, 9u);
  EXPECT_EQ(Stored(link.id).state, BucketLinkState::kImportFailed);

  struct Case {
    bool all;
    size_t runs;
  };
  // Asking for the whole history brings both runs; asking without it brings one, the newest,
  // recognised by listed being 9.
  for (const Case& c : {Case{true, 2}, Case{false, 1}}) {
    BucketLink asked;
    asked.id = link.id;
    // Five dummy entries go in so that the sizes 2 and 1 show the list being replaced; appending
    // would give 7 and 6.
    std::deque<LinkHistory> history(5);
    EXPECT_EQ(ops_.HistoryLink(asked, history, c.all), OrvuErr::OK);
    EXPECT_EQ(history.size(), c.runs);
    EXPECT_EQ(history.back().listed, 9u);
    EXPECT_EQ(asked.dir, "/a");  // the record is refreshed
    EXPECT_EQ(mgr_->LinkRequests().back().all, c.all);
  }
}

TEST_F(LinkStoreTest, StatSubscribeAndCleanOfKnownAndUnknownLinks) {
  BucketLink link = NewLink("/s");
  // The store keeps the record of a Deleted link, so StatLink can return its contents along with
  // DontExist.
  BucketLink gone = NewLink("/gone", BucketLinkState::kDeleted);

  BucketLink asked;
  asked.id = link.id;
  EXPECT_EQ(ops_.StatLink(asked), OrvuErr::OK);
  EXPECT_EQ(asked.dir, "/s");
  // A Deleted link: DontExist, the record replaced all the same.
  BucketLink deleted;
  deleted.id = gone.id;
  EXPECT_EQ(ops_.StatLink(deleted), OrvuErr::DontExist);
  EXPECT_EQ(deleted.dir, "/gone");
  EXPECT_EQ(deleted.state, BucketLinkState::kDeleted);

  link.subscribe_cfg.sub_text1 = "t1";
  link.subscribe_cfg.sub_text2 = "queue";
  link.subscribe_cfg.sub_text3 = "endpoint";
  link.subscribe_cfg.sub_word = 3;
  EXPECT_EQ(ops_.SubscribeLink(link, true), OrvuErr::OK);
  MgrLinkRequest sent = mgr_->LinkRequests().back();
  EXPECT_EQ(sent.kind, BucketLinkOp::kSubscribeLink);
  EXPECT_EQ(sent.flags, BucketLinkOpMsg::kFlagSubscribe);
  EXPECT_EQ(sent.link.subscribe_cfg.sub_text2, "queue");
  EXPECT_EQ(sent.link.subscribe_cfg.sub_text3, "endpoint");
  BucketLink stored = Stored(link.id);
  EXPECT_EQ(stored.subscribe_cfg.subscribed, 1u);
  EXPECT_EQ(stored.subscribe_cfg.sub_text1, "t1");
  EXPECT_EQ(stored.subscribe_cfg.sub_text3, "endpoint");
  EXPECT_EQ(ops_.SubscribeLink(link, false), OrvuErr::OK);
  EXPECT_EQ(mgr_->LinkRequests().back().flags, 0);

  EXPECT_EQ(ops_.UnSubscribeLink(link), OrvuErr::OK);
  EXPECT_EQ(link.subscribe_cfg.subscribed, 0u);
  EXPECT_EQ(link.subscribe_cfg.sub_text1, "");
  EXPECT_EQ(link.subscribe_cfg.sub_word, 0u);
  stored = Stored(link.id);
  EXPECT_EQ(stored.subscribe_cfg.subscribed, 0u);
  EXPECT_EQ(stored.subscribe_cfg.sub_text1, "");
  EXPECT_EQ(ops_.CleanLink(link), OrvuErr::OK);
  EXPECT_EQ(mgr_->LinkRequestCount(BucketLinkOp::kCleanLink), 1u);

  // Unknown (or Deleted) links: the mgr's ENOENT, the subscription lines with its reply text.
  BucketLink unknown;
  unknown.id = 999;
  std::deque<LinkHistory> history;
  EXPECT_EQ(ops_.StatLink(unknown), OrvuErr::DontExist);
  EXPECT_EQ(ops_.HistoryLink(unknown, history, true), OrvuErr::DontExist);
  EXPECT_EQ(ops_.CleanLink(gone), OrvuErr::DontExist);
  EXPECT_EQ(ops_.UpdateLink(unknown, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState}, false),
            OrvuErr::DontExist);
  EXPECT_EQ(ops_.SubscribeLink(unknown, true), OrvuErr::DontExist);
  EXPECT_EQ(unknown.subscribe_cfg.subscribed, 1u);  // the record keeps its change
  EXPECT_EQ(ops_.UnSubscribeLink(unknown), OrvuErr::DontExist);
  EXPECT_EQ(log_.Count("Failed to subscribe bucketlink err=(link=999 err=2 msg='no such link' links=0)"), 1u);
  EXPECT_EQ(log_.Count("Failed to unsubscribe bucketlink err=(link=999 err=2 msg='no such link' links=0)"), 1u);
}

TEST_F(LinkStoreTest, ListingPagesThroughTheStore) {
  for (uint32_t i = 0; i < 8003; ++i) {
    BucketLink link;
    link.dir = "/p" + std::to_string(i);
    // One of the 8003 links is Deleted and sits past the first page, so the expected 8002 needs
    // the second page to be filtered as well.
    link.state = i == 8001 ? BucketLinkState::kDeleted : BucketLinkState::kNew;
    mgr_->PutLink(link);
  }
  std::map<uint32_t, BucketLink> links;
  EXPECT_EQ(ops_.ListLinks(links, 0), OrvuErr::OK);
  EXPECT_EQ(links.size(), 8002u);  // the Deleted link was on page 2
  EXPECT_EQ(mgr_->LinkRequestCount(BucketLinkOp::kListPartLinks), 1u);

  // A mgr that does not page answers everything at once and NotSupported to the page.
  mgr_->SetLinkPaging(false);
  // The page request is still sent and refused, raising its count to 2, and the refusal does not
  // fail the listing. The Deleted link is not left out of the unpaged answer, which makes 8003.
  EXPECT_EQ(ops_.ListLinks(links, 0), OrvuErr::OK);
  EXPECT_EQ(links.size(), 8003u);
  EXPECT_EQ(mgr_->LinkRequestCount(BucketLinkOp::kListPartLinks), 2u);

  // A page that fails otherwise fails the listing.
  mgr_->SetLinkPaging(true);
  // The scripted 5 is EIO for one request, whatever its sub kind, and has to come back as IoError
  // instead of being taken for a mgr that does not page.
  mgr_->ScriptLinkAnswer(BucketLinkOp::kListPartLinks, TestMgr::kAnySubKind, 5, 1);
  EXPECT_EQ(ops_.ListLinks(links, 0), OrvuErr::IoError);
}

TEST_F(LinkStoreTest, ScriptedAnswersComeBeforeTheStore) {
  BucketLink link = NewLink("/x", BucketLinkState::kImporting);
  // A mgr that is no longer master twice: the sender asks again and the third answer counts.
  mgr_->ScriptLinkAnswer(BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState, 130, 2);
  link.state = BucketLinkState::kImported;
  EXPECT_EQ(ops_.UpdateLink(link, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState}, false), OrvuErr::OK);
  // Two scripted refusals plus the answer from the store make three requests for one UpdateLink
  // call.
  EXPECT_EQ(mgr_->LinkRequestCount(BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState), 3u);
  EXPECT_EQ(Stored(link.id).state, BucketLinkState::kImported);

  // InUse for progress reports stops a reporter at its first report; the record is not merged.
  mgr_->ScriptLinkAnswer(BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress, 16);
  link.import_progress.files_created = 40;
  s3link::Reporter reporter(&ops_, &link, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress}, 5);
  // A wait that returns false lets the reporter go on, so nothing but the scripted InUse can end
  // its loop and let Join return.
  reporter.set_wait([](Thread&, std::chrono::seconds) { return false; });
  reporter.Start();
  reporter.Join();
  EXPECT_FALSE(ops_.KeepRunning());
  EXPECT_EQ(mgr_->LinkRequestCount(BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress), 1u);
  EXPECT_EQ(Stored(link.id).import_progress.files_created, 0u);

  // A link deleted at the mgr stops the run at the resyncer's next round.
  ops_.Reset();
  // Reset above makes KeepRunning true again, without which the last check would pass on the
  // reporter's stop. The scripts go so that they cannot answer the resyncer.
  mgr_->ClearLinkScripts();
  BucketLink at_mgr = Stored(link.id);
  at_mgr.state = BucketLinkState::kDeleted;
  mgr_->PutLink(at_mgr);
  int rounds = 0;
  s3link::StateResyncer resyncer(&ops_, &link, 5);
  // The wait lets one round through and ends the thread at a second, so a resyncer that missed the
  // deletion would fail the KeepRunning check instead of hanging.
  resyncer.set_wait([&](Thread&, std::chrono::seconds) { return ++rounds > 1; });
  resyncer.Start();
  resyncer.Join();
  EXPECT_FALSE(ops_.KeepRunning());
  EXPECT_EQ(mgr_->LinkRequestCount(BucketLinkOp::kListLinks), 1u);
}

}  // namespace
}  // namespace linktest
