// Whole export runs of a link and its admin requests, through BucketLinkOps with its own object
// I/O: s3rver behind the recording proxy is the bucket, the test storage server sends the parts
// of files with data, scripted metadata servers (the masters of mirror groups 1 and 2) keep the
// namespace and the link-export records, and a scripted mgr records the link's state, history
// and progress. The watchers' pauses and every retry pause are shortened or recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/Log.h"
#include "mds/s3link/exporting/Control.h"
#include "tests/mds/s3link/ExportPeers.h"
#include "tests/mds/s3link/ProxiedS3rver.h"

namespace exporttest {
namespace {

using s3link::BucketLinkAdminOp;
using s3link::BucketLinkExportHint;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;

class ExportRunTest : public ExportFixture {
 protected:
  static void SetUpTestSuite() { s3linktest::ProxiedS3rver::StartSuite(); }
  static void TearDownTestSuite() { s3linktest::ProxiedS3rver::StopSuite(); }

  void SetUp() override {
    ExportFixture::SetUp();
    if (IsSkipped()) return;
    s3_.Open(kBucketId);
    if (IsSkipped() || HasFatalFailure()) return;
    store_.AddS3BucketCfg(kBucketId, s3_.cfg);
    oss_->SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_.io));
    ops_.s3_store = &store_;
    ops_.client_pool = s3_.pool.get();
    former_wait_ = s3link::exporting::Control::SetWatcherWait(
        [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(20)); });
    wait_installed_ = true;

    link_.export_cfg.scope = 2;  // All
    link_.export_cfg.threads = 2;
    link_.export_cfg.strips = 2;
    link_.state = BucketLinkState::kImported;
    ns_.Add("/link", DirEntryType::kDirectory, 1);
  }
  void TearDown() override {
    if (wait_installed_) s3link::exporting::Control::SetWatcherWait(former_wait_);
    s3_.Stop();
    ExportFixture::TearDown();
  }

  // A file of the link with data on the test storage server.
  EntryInfo FileWithData(const std::string& path, uint32_t owner, const std::string& data) {
    EntryInfo e = ns_.AddFile(path, owner, kLinkId, 1, data.size());
    EXPECT_TRUE(oss_->store().Write(e.entry_id, kOsd, 0, std::vector<char>(data.begin(), data.end())));
    return e;
  }
  size_t LinkKvRequests(uint32_t op) {
    size_t n = 0;
    for (const Seen& s : ns_.Requests(LinkKvMsg::kMsgType)) n += Decode<LinkKvMsg>(s.msg).op == op;
    return n;
  }
  OrvuErr FullExport() {
    BucketLinkExportHint hint;
    hint.change_state = true;
    ops_.Reset();
    return ops_.ExportLink(link_, hint, false);
  }

  s3linktest::ProxiedS3rver s3_;
  S3Store store_;
  s3link::WatcherWait former_wait_;
  bool wait_installed_ = false;
};

TEST_F(ExportRunTest, AFullExportGoesThroughExportingToExportedWithItsCounts) {
  const std::string data(5000, 'q');
  ns_.Add("/link/d", DirEntryType::kDirectory, 2);
  ns_.AddFile("/link/a", 1, kLinkId);
  FileWithData("/link/d/b", 1, data);
  ns_.AddFile("/link/sym", 1, kLinkId, 1, 0, DirEntryType::kSymlink);
  ns_.AddFile("/link/busy", 1, kLinkId);
  ns_.SetFileOpResult("busy", BucketLinkFileOpMsg::kOpCheckFileUnused, OrvuErr::InUse);
  ns_.AddRecord(1, "5:2026-01-01 00:00:00:E1#P#old", "/link/old");
  ns_.AddRecord(2, "5:2026-01-02 00:00:00:E2#P#old", "/link/old2");
  ns_.AddRecord(2, "55:2026-01-02 00:00:00:E2#P#x", "/link55/x");
  link_.export_progress.exported = 7;
  link_.export_progress.export_total = 9;
  link_.history.start_time.clear();

  ASSERT_EQ(FullExport(), OrvuErr::OK);

  EXPECT_TRUE(log_.Contains("Last export done=7 total=9 link=5"));
  EXPECT_EQ(link_.state, BucketLinkState::kExported);
  EXPECT_EQ(link_.history.state, BucketLinkState::kExported);
  EXPECT_NE(link_.history.start_time, "");
  EXPECT_NE(link_.history.end_time, "--");
  EXPECT_EQ(link_.export_progress.export_total, 4u);  // a, b, the symlink and the busy file
  EXPECT_EQ(link_.history.listed, 4u);
  EXPECT_EQ(link_.export_progress.exported, 3u);
  EXPECT_EQ(link_.history.preloaded, 2u);
  EXPECT_EQ(link_.history.preload_failed, 1u);
  EXPECT_EQ(link_.history.existing, 1u);
  EXPECT_EQ(link_.history.created + link_.history.create_failed, 0u);

  std::string got;
  ASSERT_TRUE(s3_.Read("d/b", data.size(), &got));
  EXPECT_EQ(got, data);
  EXPECT_TRUE(s3_.Read("a", 0, &got));
  EXPECT_FALSE(s3_.Read("sym", 0, &got));
  EXPECT_FALSE(s3_.Read("busy", 0, &got));

  // The mgr saw the run start and end, with progress reports between.
  std::vector<uint8_t> updates = mgr_.Updates();
  ASSERT_GE(updates.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(updates.begin(), updates.begin() + 2),
            (std::vector<uint8_t>{BucketLinkOp::kUpdateState, BucketLinkOp::kUpdateHistory}));
  EXPECT_EQ(std::vector<uint8_t>(updates.end() - 2, updates.end()),
            (std::vector<uint8_t>{BucketLinkOp::kUpdateState, BucketLinkOp::kUpdateHistory}));
  EXPECT_NE(std::find(updates.begin(), updates.end(), BucketLinkOp::kUpdateExportProgress), updates.end());
  std::vector<LinkMgr::Req> reqs = mgr_.Requests();
  EXPECT_EQ(reqs.front().link.state, BucketLinkState::kExporting);
  EXPECT_EQ(reqs.back().link.history.state, BucketLinkState::kExported);
  // The last progress report carries the final counts.
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    if (it->kind == BucketLinkOp::kUpdateLink && it->sub_kind == BucketLinkOp::kUpdateExportProgress) {
      EXPECT_EQ(it->link.export_progress.exported, 3u);
      break;
    }
  }

  // Records of earlier runs went first; without removal mode nothing was listed or keyed.
  EXPECT_TRUE(ns_.Records(1).empty());
  EXPECT_EQ(ns_.Records(2).size(), 1u);  // the other link's
  EXPECT_EQ(LinkKvRequests(kDeleteLinkRange), 2u);
  EXPECT_EQ(LinkKvRequests(kListLinkBatch), 0u);
  for (const Seen& s : ns_.Requests(SetFileS3InfoMsg::kMsgType)) {
    EXPECT_FALSE(Decode<SetFileS3InfoMsg>(s.msg).IsFeatureFlagSet(SetFileS3InfoMsg::kFlagKey));
  }
  EXPECT_TRUE(log_.Contains("Start dynamic workers nr=2"));
  EXPECT_TRUE(log_.Contains("Stop the dynamic work after export"));
}

TEST_F(ExportRunTest, RemovalModeUnlinksTheExportedFilesOfEveryGroupButNeverTheLinkDirectory) {
  link_.subscribe_cfg.subscribe_byte1 = 1;
  link_.subscribe_cfg.subscribe_byte2 = 2;
  ns_.Add("/link/x", DirEntryType::kDirectory, 1);
  ns_.Add("/link/y", DirEntryType::kDirectory, 2);
  ns_.AddFile("/link/x/f1", 1, kLinkId);
  ns_.AddFile("/link/x/theirs", 1, 9);
  ns_.AddFile("/link/y/f2", 2, kLinkId);
  FileWithData("/link/z", 2, std::string(100, 'z'));

  ASSERT_EQ(FullExport(), OrvuErr::OK);

  for (const char* gone : {"/link/x/f1", "/link/y/f2", "/link/y", "/link/z"}) EXPECT_FALSE(ns_.Has(gone)) << gone;
  for (const char* kept : {"/link", "/link/x", "/link/x/theirs"}) EXPECT_TRUE(ns_.Has(kept)) << kept;
  std::string got;
  EXPECT_TRUE(s3_.Read("z", 100, &got));
  EXPECT_EQ(got, std::string(100, 'z'));
  // Each owner kept the records of its files until the run dropped them.
  std::set<uint32_t> keyed_on;
  for (const Seen& s : ns_.Requests(SetFileS3InfoMsg::kMsgType)) {
    auto m = Decode<SetFileS3InfoMsg>(s.msg);
    EXPECT_TRUE(m.key.starts_with(RunPrefix())) << m.key;
    keyed_on.insert(s.server);
  }
  EXPECT_EQ(keyed_on, (std::set<uint32_t>{1, 2}));
  EXPECT_TRUE(ns_.Records(1).empty());
  EXPECT_TRUE(ns_.Records(2).empty());
  std::set<uint32_t> listed_on;
  for (const Seen& s : ns_.Requests(LinkKvMsg::kMsgType)) {
    if (Decode<LinkKvMsg>(s.msg).op == kListLinkBatch) listed_on.insert(s.server);
  }
  EXPECT_EQ(listed_on, (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(LinkKvRequests(kDeleteLinkRange), 4u);  // the link's at the start, the run's at the end
  EXPECT_EQ(link_.history.preloaded, 3u);
  EXPECT_EQ(link_.history.preload_failed, 1u);
  EXPECT_EQ(log_.Count("Stop FileDeleter id="), 2u);
}

TEST_F(ExportRunTest, ScopeNoneEndsExportedWithNothingAndADeletedLinkStopsTheRun) {
  link_.export_cfg.scope = 1;
  ns_.AddFile("/link/a", 1, kLinkId);
  ASSERT_EQ(FullExport(), OrvuErr::OK);
  EXPECT_EQ(link_.state, BucketLinkState::kExported);
  EXPECT_EQ(link_.export_progress.export_total, 0u);
  EXPECT_EQ(link_.export_progress.exported, 0u);
  EXPECT_TRUE(ns_.Requests(ListDirFromOffsetMsg::kMsgType).empty());

  // The link is being deleted at the mgr while the walk waits for a listing.
  link_.export_cfg.scope = 2;
  mgr_.set_listed_state(BucketLinkState::kDeleting);
  ns_.SetDelay(ListDirFromOffsetMsg::kMsgType, 500);
  EXPECT_EQ(FullExport(), OrvuErr::Interrupted);
  EXPECT_EQ(link_.state, BucketLinkState::kExportFailed);
  EXPECT_EQ(mgr_.Requests().back().link.history.state, BucketLinkState::kExportFailed);
  EXPECT_EQ(link_.export_progress.exported, 0u);

  // A link that is not in a state to export is refused before anything is sent.
  const size_t sent = mgr_.Requests().size();
  link_.state = BucketLinkState::kDeleting;
  EXPECT_EQ(FullExport(), OrvuErr::NotSupported);
  EXPECT_TRUE(log_.Contains("It is invalid to export in state="));
  EXPECT_EQ(mgr_.Requests().size(), sent);
  // An unknown bucket is refused without a word.
  link_.export_cfg.bid = 77;
  link_.state = BucketLinkState::kImported;
  EXPECT_EQ(FullExport(), OrvuErr::InternalError);
  EXPECT_EQ(mgr_.Requests().size(), sent);
}

TEST_F(ExportRunTest, AShutdownCutsTheRunShortAsAnAbortedExport) {
  ns_.AddFile("/link/a", 1, kLinkId);
  ns_.AddFile("/link/b", 1, kLinkId);
  // The first file's check waits long enough for the shutdown to come first.
  ns_.SetDelay(BucketLinkFileOpMsg::kMsgType, 300);
  std::thread stopper([this] {
    ASSERT_TRUE(WaitFor([this] { return !ns_.Requests(BucketLinkFileOpMsg::kMsgType).empty(); }));
    app_.TerminateSelf();
  });
  const OrvuErr result = FullExport();
  stopper.join();
  EXPECT_EQ(result, OrvuErr::Abort);
  EXPECT_EQ(link_.state, BucketLinkState::kExportFailed);
  EXPECT_EQ(mgr_.Requests().back().link.history.state, BucketLinkState::kExportFailed);
  // What the putters held when the shutdown came counts as failed, never as exported.
  EXPECT_EQ(link_.history.preloaded, 0u);
  EXPECT_TRUE(ns_.Requests(SetFileS3InfoMsg::kMsgType).empty());
}

TEST_F(ExportRunTest, AdminRequests) {
  BucketLinkAdminOp op;
  op.op = BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState};
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::NotSupported);
  op.op = BucketLinkOp{BucketLinkOp::kAdmin, 3};
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::NotSupported);
  EXPECT_TRUE(log_.Contains("Unexpected condition Unsuported admin op"));

  // Listing stops taking names at max_files, however many the tree holds.
  ns_.Add("/link/d", DirEntryType::kDirectory, 2);
  for (const char* f : {"/link/f1", "/link/f2", "/link/d/f3", "/link/d/f4", "/link/d/f5"}) ns_.AddFile(f, 1, kLinkId);
  op.op = BucketLinkOp{BucketLinkOp::kAdmin, BucketLinkOp::kAdminListFiles};
  op.max_files = 3;
  op.limit = -1;
  op.files = {"stale"};
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::OK);
  EXPECT_EQ(op.files, (std::vector<std::string>{"/link/f1", "/link/f2", "/link/d/f3"}));
  EXPECT_EQ(op.scan_list_a.size(), 3u);  // the listing's values of the names taken
  EXPECT_EQ(op.scan_list_b.size(), 3u);
  // With a limit the scan ends once the names fill the queue.
  op.scan_list_a.clear();
  op.scan_list_b.clear();
  op.max_files = 2;
  op.limit = 2;
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::OK);
  EXPECT_EQ(op.files, (std::vector<std::string>{"/link/f1", "/link/f2"}));
  op.limit = -1;
  op.max_files = 0;
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::OK);
  EXPECT_TRUE(op.files.empty());

  // Exporting one file: its S3 state, the drop, hot size 0; the link's state and counters stay.
  link_.state = BucketLinkState::kExported;
  link_.export_progress.exported = 4;
  link_.export_progress.export_total = 4;
  op.op = BucketLinkOp{BucketLinkOp::kAdmin, BucketLinkOp::kAdminExportFile};
  op.files = {"/link/f1"};
  ops_.Reset();
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::OK);
  EXPECT_EQ(ns_.Layer("/link/f1"), 2u);
  EXPECT_EQ(ns_.Requests(SetFileHotSizeMsg::kMsgType).size(), 1u);
  EXPECT_EQ(link_.state, BucketLinkState::kExported);
  const std::vector<uint8_t> updates = mgr_.Updates();
  EXPECT_EQ(std::count(updates.begin(), updates.end(), BucketLinkOp::kUpdateState), 0);
  EXPECT_EQ(link_.export_progress.exported, 4u);
  EXPECT_EQ(link_.history.preloaded, 0u);
  std::string got;
  EXPECT_FALSE(s3_.Read("f1", 0, &got));  // nothing is written for it

  // On an Imported link a failed drop is an error the link cannot be failed for.
  link_.state = BucketLinkState::kImported;
  ns_.SetFileOpResult("f2", BucketLinkFileOpMsg::kOpDropFileData, OrvuErr::IoError);
  op.files = {"/link/f2"};
  ops_.Reset();
  link_.export_progress.export_error = 0;
  EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::FatalError);

  // One path inside the link, no other.
  for (std::vector<std::string> files : {std::vector<std::string>{}, {"/link/f1", "/link/f2"}, {"/other/f"},
                                         {"/link/../etc/f"}}) {
    op.files = files;
    EXPECT_EQ(ops_.AdminLink(link_, op), OrvuErr::InvalidArgument);
  }
}

}  // namespace
}  // namespace exporttest
