// The walk and the putters of a link's export run against scripted metadata servers, the test
// storage server (the chunk marks) and an object store double that keeps the keys it was asked
// to write: what the walk queues and counts, how each path ends in the link's counters, the
// retries of an export that times out, the S3 state and records at the file's owner, and the
// order of a single file's release (state first, then the drop, then the hot size).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mds/s3link/exporting/FilePutter.h"
#include "mds/s3link/exporting/FilesLister.h"
#include "tests/mds/s3link/ExportPeers.h"

namespace exporttest {
namespace {

using s3link::exporting::FilePutter;
using s3link::exporting::FilesLister;

// An object store that writes nothing: no object exists, every put succeeds with an ETag named
// after its key.
class KeyRecorder : public s3linktest::UnsupportedS3IO {
 public:
  tiering::Status HeadObject(tiering::Context&, bool) override { return tiering::kStatusS3NotFound; }
  tiering::Status PutObject(tiering::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    puts_.insert(ctx.key);
    ctx.etag = "etag-" + ctx.key;
    return 0;
  }
  tiering::Status AbortMultipartUpload(const std::string&, const std::string&) override { return 0; }
  std::set<std::string> Puts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return puts_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> puts_;
};

class PutterTest : public ExportFixture {
 protected:
  void SetUp() override {
    ExportFixture::SetUp();
    if (IsSkipped()) return;
    io_ = std::make_shared<KeyRecorder>();
    ops_.s3io = io_;
    StartWorkers(2);
    ns_.Add("/link", DirEntryType::kDirectory, 1);
  }
  // Runs n putters over paths until the queue is done.
  void Put(const std::vector<std::string>& paths, const s3link::BucketLinkExportHint& hint, int n) {
    ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
    queue.RegisterProducer();
    for (const std::string& p : paths) queue.Add(p, nullptr);
    queue.ProducerDone();
    std::vector<std::unique_ptr<FilePutter>> putters;
    for (int i = 0; i < n; ++i) putters.push_back(std::make_unique<FilePutter>(i, &ops_, &link_, hint, &queue, ops_.dfs));
    for (auto& p : putters) p->Start();
    for (auto& p : putters) p->Join();
  }
  std::vector<SetFileS3InfoMsg> S3States() {
    std::vector<SetFileS3InfoMsg> out;
    for (const Seen& s : ns_.Requests(SetFileS3InfoMsg::kMsgType)) out.push_back(Decode<SetFileS3InfoMsg>(s.msg));
    return out;
  }

  std::shared_ptr<KeyRecorder> io_;
};

TEST_F(PutterTest, EveryPathEndsOnceInTheCountersAndOnlyExportedOnesAreRecorded) {
  ns_.Add("/link/d", DirEntryType::kDirectory, 2);
  ns_.AddFile("/link/ok1", 1, kLinkId);
  ns_.AddFile("/link/d/ok2", 1, kLinkId);
  ns_.AddFile("/link/busy", 1, kLinkId);
  ns_.AddFile("/link/other", 1, 9);
  ns_.AddFile("/link/d/slow", 2, kLinkId);
  ns_.SetFileOpResult("busy", BucketLinkFileOpMsg::kOpCheckFileUnused, OrvuErr::InUse);
  // Every file-information request of the slow file's owner times out.
  ns_.FailNext(2, GetEntryInfoMsg::kMsgType, OrvuErr::RpcTimedout, 1000);

  Put({"/link/ok1", "/link/d/ok2", "/link/busy", "/link/other", "/link/d/slow"}, {}, 2);

  EXPECT_EQ(link_.export_progress.exported, 5u);
  EXPECT_EQ(link_.history.preloaded, 2u);
  EXPECT_EQ(link_.history.preload_failed, 3u);
  EXPECT_EQ(link_.export_progress.export_error, 0u);
  EXPECT_EQ(io_->Puts(), (std::set<std::string>{"ok1", "d/ok2"}));

  std::vector<SetFileS3InfoMsg> states = S3States();
  ASSERT_EQ(states.size(), 2u);
  std::set<std::string> recorded;
  for (const SetFileS3InfoMsg& m : states) {
    recorded.insert(m.path);
    EXPECT_EQ(m.layer, 2u);
    EXPECT_EQ(m.feature_flags(), SetFileS3InfoMsg::kFlagPath);  // no record key outside removal mode
    EXPECT_TRUE(m.key.empty());
    EXPECT_EQ(m.etag, "etag-" + m.s3_key);
    EXPECT_EQ(m.ei.file_name, m.path.substr(m.path.rfind('/') + 1));
  }
  EXPECT_EQ(recorded, (std::set<std::string>{"/link/ok1", "/link/d/ok2"}));
  for (const Seen& s : ns_.Requests(SetFileS3InfoMsg::kMsgType)) EXPECT_EQ(s.server, 1u);  // the files' owner
  // The upload marks of the two exported files went to their target.
  EXPECT_EQ(oss_->Count(s3link::BucketLinkChunkOpMsg::kMsgType), 2u);

  EXPECT_TRUE(log_.Contains("File is in use f=/link/busy"));
  EXPECT_TRUE(log_.Contains("Invalid linkid="));
  EXPECT_EQ(log_.Count("Export failed link="), 21u);
  EXPECT_TRUE(log_.Contains("f=/link/d/slow err=RpcTimedout retried=20"));
  EXPECT_EQ(log_.Count("Stop retry to export link="), 1u);
  std::vector<unsigned> expected;
  for (unsigned i = 1; i <= 20; ++i) expected.push_back(std::min(i, 10u));
  EXPECT_EQ(sleep_.Pauses(), expected);  // 155 s in all
  EXPECT_EQ(log_.Count("Stop FilePutter id="), 2u);
}

TEST_F(PutterTest, RemovalModeLeavesTheRunsRecordOnTheOwner) {
  link_.subscribe_cfg.subscribe_byte1 = 1;
  link_.subscribe_cfg.subscribe_byte2 = 2;
  EntryInfo r = ns_.AddFile("/link/r", 2, kLinkId);
  Put({"/link/r"}, {}, 1);
  std::vector<SetFileS3InfoMsg> states = S3States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].feature_flags(), SetFileS3InfoMsg::kFlagPath | SetFileS3InfoMsg::kFlagKey);
  const std::string key = RunPrefix() + r.entry_id + "#" + r.parent_entry_id + "#r";
  EXPECT_EQ(states[0].key, key);
  EXPECT_EQ(ns_.Records(2), (std::map<std::string, std::string>{{key, "/link/r"}}));
  EXPECT_EQ(link_.history.preloaded, 1u);
}

TEST_F(PutterTest, ASingleFileIsRecordedInS3BeforeItsDataIsDroppedAndOnlyThenLosesItsHotSize) {
  s3link::BucketLinkExportHint hint;
  hint.single_file = true;
  hint.skip_upload = true;
  hint.path = "/link/one";
  ns_.AddFile("/link/one", 1, kLinkId);
  Put({"/link/one"}, hint, 1);
  EXPECT_EQ(ns_.ChangeOrder(), (std::vector<uint16_t>{BucketLinkFileOpMsg::kMsgType, SetFileS3InfoMsg::kMsgType,
                                                      BucketLinkFileOpMsg::kMsgType, SetFileHotSizeMsg::kMsgType}));
  auto ops = ns_.Requests(BucketLinkFileOpMsg::kMsgType);
  EXPECT_EQ(Decode<BucketLinkFileOpMsg>(ops[0].msg).op, BucketLinkFileOpMsg::kOpCheckFileUnused);
  EXPECT_EQ(Decode<BucketLinkFileOpMsg>(ops[1].msg).op, BucketLinkFileOpMsg::kOpDropFileData);
  auto hot = Decode<SetFileHotSizeMsg>(ns_.Requests(SetFileHotSizeMsg::kMsgType).at(0).msg);
  EXPECT_EQ(hot.hot_size, 0);
  EXPECT_EQ(hot.ei.file_name, "one");
  auto state = S3States().at(0);
  EXPECT_EQ(state.layer, 2u);
  EXPECT_TRUE(state.etag.empty());  // nothing was written: the stored ETag and key stay
  EXPECT_TRUE(state.s3_key.empty());
  EXPECT_EQ(ns_.Layer("/link/one"), 2u);
  EXPECT_TRUE(io_->Puts().empty());
  // The file read as lying in the bucket, so its upload mark was cleared before the drop.
  EXPECT_EQ(oss_->Count(s3link::BucketLinkChunkOpMsg::kMsgType), 1u);
  // The link's counters are not the single file's.
  EXPECT_EQ(link_.export_progress.exported, 0u);
  EXPECT_EQ(link_.history.preloaded + link_.history.preload_failed, 0u);
  EXPECT_EQ(link_.export_progress.export_error, 0u);
}

TEST_F(PutterTest, AFailedDropKeepsTheHotSizeAndAForeignFileIsLeftAlone) {
  s3link::BucketLinkExportHint hint;
  hint.single_file = true;
  hint.skip_upload = true;
  ns_.AddFile("/link/two", 1, kLinkId);
  ns_.SetFileOpResult("two", BucketLinkFileOpMsg::kOpDropFileData, OrvuErr::IoError);
  Put({"/link/two"}, hint, 1);
  EXPECT_TRUE(ns_.Requests(SetFileHotSizeMsg::kMsgType).empty());
  EXPECT_EQ(ns_.Requests(BucketLinkFileOpMsg::kMsgType).size(), 1u + 21u);  // the check, then 21 drops
  EXPECT_EQ(log_.Count("Stop retry to delete f=/link/two"), 1u);
  EXPECT_TRUE(log_.Contains("Failed to CleanOne fpath=/link/two err=IoError"));
  // A single file's failure is the run's error, so the export does not read as done.
  EXPECT_EQ(link_.export_progress.export_error, static_cast<uint32_t>(OrvuErr::IoError));
  EXPECT_EQ(link_.export_progress.exported, 0u);

  link_.export_progress.export_error = 0;
  ns_.ClearRequests();
  ns_.AddFile("/link/theirs", 1, 9, /*layer=*/1);
  Put({"/link/theirs"}, hint, 1);
  EXPECT_EQ(ns_.ChangeOrder(), std::vector<uint16_t>{BucketLinkFileOpMsg::kMsgType});  // the check alone
  EXPECT_EQ(ns_.Layer("/link/theirs"), 1u);
  EXPECT_EQ(link_.export_progress.export_error, static_cast<uint32_t>(OrvuErr::NotSupported));
}

class ListerTest : public PutterTest {
 protected:
  std::vector<std::string> Walk() {
    ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
    FilesLister lister(&ops_, ops_.dfs, &link_, &queue, false);
    lister.Start();
    lister.Join();
    std::vector<std::string> out;
    std::string path;
    while (queue.Take(&path, nullptr)) out.push_back(path);
    return out;
  }
};

TEST_F(ListerTest, QueuesFilesInScopeAndCountsSymlinksWithoutQueuingThem) {
  ns_.Add("/link/d", DirEntryType::kDirectory, 2);
  ns_.Add("/link/d/e", DirEntryType::kDirectory, 1);
  ns_.AddFile("/link/top", 1, kLinkId);                // outside the prefix: ignored
  ns_.AddFile("/link/d/f2", 1, kLinkId);
  ns_.AddFile("/link/d/e/f3", 1, kLinkId);
  ns_.AddFile("/link/d/sym", 1, kLinkId, 1, 0, DirEntryType::kSymlink);
  ns_.AddFile("/link/d/lost", 2, kLinkId);             // its information cannot be had
  ns_.FailNext(2, GetEntryInfoMsg::kMsgType, OrvuErr::IoError, 1000);
  link_.export_cfg.scope = 5;  // Prefix
  link_.export_cfg.prefix = "d/";
  link_.export_progress.export_total = 99;

  EXPECT_EQ(Walk(), (std::vector<std::string>{"/link/d/f2", "/link/d/e/f3"}));
  EXPECT_EQ(link_.export_progress.export_total, 3u);
  EXPECT_EQ(link_.history.listed, 3u);
  EXPECT_EQ(link_.history.existing, 1u);
  EXPECT_TRUE(log_.Contains("Skip symlink file=/link/d/sym"));
  EXPECT_TRUE(log_.Contains("Failed to fill file info ignored fpath=/link/d/lost"));
  EXPECT_TRUE(log_.Contains("Finished to walk link="));
  EXPECT_TRUE(log_.Contains("export_total=3"));

  // Scope "None" walks nothing and leaves the totals at 0.
  ns_.ClearRequests();
  link_.export_cfg.scope = 1;
  EXPECT_TRUE(Walk().empty());
  EXPECT_TRUE(ns_.Requests(ListDirFromOffsetMsg::kMsgType).empty());
  EXPECT_EQ(link_.export_progress.export_total, 0u);
  EXPECT_EQ(link_.history.listed, 0u);
}

}  // namespace
}  // namespace exporttest
