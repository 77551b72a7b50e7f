// The operations context's chunk operations against the test storage server, through the chunk
// work, the request client and the server's own reply factory: batches of an import, the
// per-target checks, the merge of replies, and stops before and during a batch. The worker
// control's own workers serve the queue. The exchanges run only inside the test network
// namespace; the worker control's cases run anywhere.
#include "mds/s3link/BucketLinkOps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestOss.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"

using s3link::BucketLink;
using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkFileOp;
using s3link::BucketLinkOps;
using s3link::WorkerControl;
using testpeers::OssAnswer;
using testpeers::TestOss;

namespace {

constexpr uint32_t kOssNode = 6;
constexpr uint16_t kFirstOsd = 101;
constexpr uint32_t kChunk = 4096;
constexpr uint16_t kOp = BucketLinkChunkOpMsg::kMsgType;

using s3linktest::InNetns;
using s3linktest::LoopbackNode;

// An object store that only records the aborted uploads.
class AbortRecorder : public s3linktest::UnsupportedS3IO {
 public:
  tiering::Status AbortMultipartUpload(const std::string& key, const std::string& upload_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    aborted.push_back(key + "/" + upload_id);
    return 0;
  }
  std::vector<std::string> Aborted() {
    std::lock_guard<std::mutex> lock(mutex);
    return aborted;
  }

  std::mutex mutex;
  std::vector<std::string> aborted;
};

std::string ObjectBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / kChunk) % 26);
  return s;
}

TEST(WorkerControlTest, FilledWorkersAreNamedAndIdleUntilStarted) {
  LogCapture log(kLogInfo);
  s3linktest::LinkTestApp app;
  auto control = std::make_shared<WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
  control->StopWorkers();
  EXPECT_TRUE(log.Contains("Stop dynamic workers nr=0"));
  control->FillWorkerList(0);
  EXPECT_TRUE(control->workers.empty());

  control->FillWorkerList(3);
  std::vector<std::string> names;
  for (const auto& w : control->workers) {
    names.push_back(w->name());
    EXPECT_FALSE(w->started());
    EXPECT_EQ(w->work_type(), QueueWorkType::kDirect);
    EXPECT_EQ(w->bufin_len(), 1u << 20);
    EXPECT_EQ(w->bufout_len(), 1u << 20);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"s3link1", "s3link2", "s3link3"}));

  // Started, they serve direct works; stopped, every one is joined although the queue is empty.
  control->StartWorkers();
  EXPECT_TRUE(log.Contains("Start dynamic workers nr=3"));
  SynchronizedCounter done;
  class Count : public Work {
   public:
    explicit Count(SynchronizedCounter* c) : c_(c) {}
    void Process(char*, unsigned, char*, unsigned) override { c_->IncCount(); }

   private:
    SynchronizedCounter* c_;
  };
  for (int i = 0; i < 5; ++i) control->queue->AddDirectWork(new Count(&done), static_cast<unsigned>(-1));
  EXPECT_TRUE(done.TimedWaitForCount(5, std::chrono::seconds(30)));
  control->StopWorkers();
  for (const auto& w : control->workers) EXPECT_TRUE(w->joined());
  EXPECT_EQ(control->workers.size(), 3u);
  EXPECT_TRUE(log.Contains("Stop dynamic workers nr=3"));
}

// Storage server 6 holds targets 101..104, all up and clean; a file over n of them, chunk 4 KiB;
// the worker control brings four workers of its own.
class BucketLinkOpsTest : public ::testing::Test {
 protected:
  BucketLinkOpsTest() : osds_(nullptr) {
    for (uint16_t osd = kFirstOsd; osd < kFirstOsd + 4; ++osd) {
      osds_.MapOsd(osd, kOssNode, 1, nullptr);
      states_.SetState(osd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    }
  }
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    oss_ = std::make_unique<TestOss>("127.0.0.1");
    bucket_ = std::make_shared<testpeers::MemoryBucket>();
    oss_->SetBucket(bucket_);
    oss_nodes_.AddNode(LoopbackNode("oss", kOssNode, oss_->port(), NodeType::kOss));
    ops_.cluster_map.app = &app_;
    ops_.cluster_map.oss_nodes = &oss_nodes_;
    ops_.cluster_map.osd_mapper = &osds_;
    ops_.cluster_map.osd_states = &states_;
    ops_.worker_control = std::make_shared<WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    ops_.worker_control->FillWorkerList(4);
    ops_.worker_control->StartWorkers();
  }
  void TearDown() override {
    if (ops_.worker_control) ops_.worker_control->StopWorkers();
    if (oss_) oss_->Stop();
  }

  // A file of size bytes over the first n targets, its object key "obj/<eid>".
  DFS::FileInfo File(const std::string& eid, int64_t size, unsigned n = 4, uint64_t project = 0) {
    DFS::FileInfo info;
    info.entry = EntryInfo(1, "P", eid, eid, DirEntryType::kRegularFile, 0);
    auto pattern = std::make_unique<Raid0Pattern>(kChunk, 1, n);
    for (unsigned t = 0; t < n; ++t) pattern->MutableStripeOsds().push_back(static_cast<uint16_t>(kFirstOsd + t));
    info.pattern = std::move(pattern);
    info.path_info = PathInfo{3, "P"};
    info.size = size;
    info.proj = project;
    info.s3_info.key = "obj/" + eid;
    info.s3_info.strip = kChunk;
    info.s3_info.link_id = 9;
    return info;
  }
  // Requests of one batch: OperateFileChunks from chunk start, with the requests it sent.
  size_t Batch(DFS::FileInfo& info, BucketLinkFileOp& op) {
    const size_t before = oss_->Count(kOp);
    ops_.OperateFileChunks(link_, info, op);
    return oss_->Count(kOp) - before;
  }

  LogCapture log_{kLogDbg};
  s3linktest::LinkTestApp app_;
  NodeStoreServers oss_nodes_{NodeType::kOss, false};
  OsdMapper osds_;
  OsdStateStore states_{NodeType::kOss};
  std::unique_ptr<TestOss> oss_;
  std::shared_ptr<testpeers::MemoryBucket> bucket_;
  BucketLinkOps ops_;
  BucketLink link_;
};

TEST_F(BucketLinkOpsTest, ImportBatchesFollowTheStripCountUntilEof) {
  struct Case {
    const char* what;
    int64_t size;
    std::vector<size_t> batches;  // requests per batch; eof comes with the last one
  } cases[] = {
      {"empty file", 0, {0}},
      {"3 chunks", 3 * kChunk, {3}},
      {"a part of a chunk", 10, {1}},
      {"exactly 16 chunks", 16 * kChunk, {16, 0}},
      {"40 chunks", 40 * kChunk, {16, 16, 8}},
      {"17 chunks and a bit", 17 * kChunk + 1, {16, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DFS::FileInfo info = File(std::string("E") + std::to_string(c.size), c.size);
    BucketLinkFileOp op;
    op.chunk_count = 16;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      EXPECT_EQ(Batch(info, op), c.batches[b]) << "batch " << b;
      // The bucket holds none of these objects: every chunk asked fails.
      EXPECT_EQ(op.err, c.batches[b] > 0 ? OrvuErr::IoError : OrvuErr::OK) << "batch " << b;
      EXPECT_EQ(op.eof, b + 1 == c.batches.size() ? 1 : 0) << "batch " << b;
      EXPECT_EQ(op.eof_upload, op.eof);
      op.err = OrvuErr::OK;
      op.chunk_start += op.chunk_count;
    }
  }
}

TEST_F(BucketLinkOpsTest, ImportFillsEveryChunkWithItsPartOfTheObject) {
  const int64_t size = 10 * kChunk + 100;
  const std::string object = ObjectBytes(size);
  bucket_->PutObject("obj/F", object);
  DFS::FileInfo info = File("F", size, 3, 77);
  link_.import_cfg.strips = 4;
  link_.export_cfg.bid = 12;
  ASSERT_EQ(ops_.ImportFile(link_, info), OrvuErr::OK);

  // Chunk i lies on target i mod 3 as that target's chunk i div 3.
  for (uint16_t t = 0; t < 3; ++t) {
    std::string expect;
    for (int64_t i = t; i * kChunk < size; i += 3) expect += object.substr(i * kChunk, kChunk);
    auto chunk = oss_->store().Get("F", static_cast<uint16_t>(kFirstOsd + t));
    ASSERT_TRUE(chunk) << t;
    EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), expect) << t;
  }
  // 11 chunks in batches of 4: 4, 4, 3 and eof.
  const auto recs = oss_->records(kOp);
  ASSERT_EQ(recs.size(), 11u);
  std::map<uint32_t, int> seen;
  for (const auto& r : recs) {
    const auto* m = r.As<BucketLinkChunkOpMsg>();
    ASSERT_NE(m, nullptr);
    ++seen[m->partno];
    EXPECT_EQ(m->op, 1u);
    EXPECT_EQ(m->header().feature_flags, BucketLinkChunkOpMsg::kFeatureImport | BucketLinkChunkOpMsg::kFeatureProjectId);
    EXPECT_EQ(m->project_id, 77u);
    EXPECT_EQ(m->s3i.s3off, static_cast<int64_t>(m->partno) * kChunk);
    EXPECT_EQ(m->idx, static_cast<int64_t>(m->partno / 3));
    EXPECT_EQ(m->osd, kFirstOsd + m->partno % 3);
    EXPECT_EQ(r.target(), m->osd);
    EXPECT_EQ(m->stripe_width, 3u);
    EXPECT_EQ(m->partno_width, 3u);
    EXPECT_EQ(m->fsize, size);
    EXPECT_EQ(m->eid, "F");
    EXPECT_EQ(m->put_bid, 12u);
    EXPECT_EQ(m->path_info->orig_parent_eid, "P");
    EXPECT_EQ(m->s3i.file.key, "obj/F");
  }
  EXPECT_EQ(seen.size(), 11u);
}

TEST_F(BucketLinkOpsTest, PerTargetChecksAskTargetsThatHoldPartOfTheFile) {
  // Four targets, two chunks: targets 0 and 1 hold data, target 2's first chunk starts exactly at
  // the end and is asked, target 3 is not.
  DFS::FileInfo info = File("C", 2 * kChunk);
  oss_->SetAnswer(kOp, TestOss::kAnyTarget, OssAnswer::ChunkCheck(1));
  BucketLinkFileOp exported;
  exported.op = s3link::kChunkOpCheckExported;
  EXPECT_EQ(Batch(info, exported), 3u);
  EXPECT_EQ(exported.err, OrvuErr::OK);
  EXPECT_EQ(exported.exported, 1);
  std::multiset<uint16_t> asked;
  for (const auto& r : oss_->records(kOp)) {
    asked.insert(r.target());
    EXPECT_EQ(r.header.feature_flags, 0) << "checks carry no feature bit";
  }
  EXPECT_EQ(asked, (std::multiset<uint16_t>{101, 102, 103}));

  // Code 3 stops merging at the first yes: the error behind it is not seen.
  oss_->SetAnswer(kOp, kFirstOsd, OssAnswer::ChunkCheck(0));
  oss_->SetAnswer(kOp, kFirstOsd + 2, OssAnswer::ChunkCheck(0, OrvuErr::IoError));
  BucketLinkFileOp scope;
  scope.op = s3link::kChunkOpCheckScope;
  EXPECT_EQ(Batch(info, scope), 3u);
  EXPECT_EQ(scope.in_scope, 1);
  EXPECT_EQ(scope.err, OrvuErr::OK);

  // Code 4: the first answer that is not yes clears exported and ends the merge.
  BucketLinkFileOp not_all;
  not_all.op = s3link::kChunkOpCheckExported;
  EXPECT_EQ(Batch(info, not_all), 3u);
  EXPECT_EQ(not_all.exported, 0);
  EXPECT_EQ(not_all.err, OrvuErr::OK);
}

TEST_F(BucketLinkOpsTest, RepliesMergeInQueueOrderUpToTheFirstError) {
  oss_->SetBucket(nullptr);  // the parts are the scripted ones
  DFS::FileInfo info = File("U", 2 * kChunk, 2);
  oss_->SetAnswer(kOp, kFirstOsd, OssAnswer::ChunkOp(OrvuErr::OK, {}, {{1, "e1"}, {3, "e3"}}, 60));
  oss_->SetAnswer(kOp, kFirstOsd + 1, OssAnswer::ChunkOp(OrvuErr::OK, {}, {{2, "e2"}, {4, "e4"}}));
  BucketLinkFileOp up;
  up.op = s3link::kChunkOpUploadPart;
  up.chunk_count = 2;
  up.upload_id = "up-1";
  up.key = "k";
  EXPECT_EQ(Batch(info, up), 2u);
  EXPECT_EQ(up.err, OrvuErr::OK);
  std::vector<int32_t> order;
  for (const auto& p : up.parts) order.push_back(p.part_number);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 3, 2, 4})) << "reply order, not part order";
  for (const auto& r : oss_->records(kOp)) {
    const auto* m = r.As<BucketLinkChunkOpMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->upload, "up-1");
    EXPECT_EQ(m->s3_key, "k");
    EXPECT_EQ(m->header().feature_flags, BucketLinkChunkOpMsg::kFeatureUpload) << "project 0 adds no bit";
  }

  // The first failing reply decides; parts before it stay, parts after it are dropped.
  oss_->SetAnswer(kOp, kFirstOsd, OssAnswer::ChunkOp(OrvuErr::OK, {}, {{1, "e1"}}));
  oss_->SetAnswer(kOp, kFirstOsd + 1, OssAnswer::ChunkOp(OrvuErr::NoSpaceLeft, {}, {{2, "e2"}}));
  BucketLinkFileOp failed;
  failed.op = s3link::kChunkOpUploadPart;
  failed.chunk_count = 2;
  EXPECT_EQ(Batch(info, failed), 2u);
  EXPECT_EQ(failed.err, OrvuErr::NoSpaceLeft);
  ASSERT_EQ(failed.parts.size(), 1u);
  EXPECT_EQ(failed.parts.front().part_number, 1);
  EXPECT_TRUE(log_.Contains("Failed to operate chunk op=2 osd=102 err="));
}

TEST_F(BucketLinkOpsTest, AStopBeforeTheBatchSendsNothing) {
  auto s3io = std::make_shared<AbortRecorder>();
  ops_.s3io = s3io;
  auto record = std::make_shared<TieringRecord>(7, 1, 0);
  struct Case {
    const char* what;
    bool no_app;
    uint8_t record_state;
  } cases[] = {{"no application", true, TieringRecord::kRunning},
               {"tiering run aborted", false, TieringRecord::kAborted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ops_.cluster_map.app = c.no_app ? nullptr : &app_;
    record->state.store(c.record_state);
    ops_.tiering_record = record;
    DFS::FileInfo info = File("S", 4 * kChunk);
    BucketLinkFileOp op;
    op.op = s3link::kChunkOpUploadPart;
    op.chunk_count = 4;
    op.upload_id = "up-9";
    op.key = "key9";
    EXPECT_EQ(Batch(info, op), 0u);
    EXPECT_EQ(op.err, OrvuErr::Abort);
  }
  EXPECT_EQ(s3io->Aborted(), (std::vector<std::string>{"key9/up-9", "key9/up-9"}));
  EXPECT_TRUE(log_.Contains("Abort upload op=2 key=key9 err=(code=0)"));
  // Without an upload id nothing is aborted at the bucket.
  BucketLinkFileOp import;
  DFS::FileInfo info = File("S", kChunk);
  EXPECT_EQ(Batch(info, import), 0u);
  EXPECT_EQ(import.err, OrvuErr::Abort);
  EXPECT_EQ(s3io->Aborted().size(), 2u);
}

TEST_F(BucketLinkOpsTest, AStopMidBatchEndsWithAbortOnlyAfterEveryWorkEnded) {
  constexpr int kSlowMs = 800;
  auto s3io = std::make_shared<AbortRecorder>();
  ops_.s3io = s3io;
  oss_->SetAnswer(kOp, TestOss::kAnyTarget, OssAnswer::ChunkOp(OrvuErr::OK, {}, {}, kSlowMs));
  DFS::FileInfo info = File("M", 4 * kChunk);
  BucketLinkFileOp op;
  op.op = s3link::kChunkOpUploadPart;
  op.chunk_count = 4;
  op.upload_id = "up-3";
  op.key = "key3";
  std::thread stopper([&] {
    // Once every request has reached the storage server, the application stops.
    if (oss_->WaitFor(kOp, 4, 30000)) app_.TerminateSelf();
  });
  const auto start = std::chrono::steady_clock::now();
  ops_.OperateFileChunks(link_, info, op);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(op.err, OrvuErr::Abort);
  EXPECT_TRUE(op.parts.empty());
  EXPECT_EQ(s3io->Aborted(), (std::vector<std::string>{"key3/up-3"}));
  EXPECT_EQ(oss_->Count(kOp), 4u);
  // The replies were held back kSlowMs: the call cannot have ended before they came.
  EXPECT_GE(took, std::chrono::milliseconds(kSlowMs));
}

}  // namespace

namespace {

// The test storage server against a real object store (s3rver): a preload fills the chunks with
// the object's bytes, and an upload of the chunks as parts rebuilds the object under a new key.
TEST_F(BucketLinkOpsTest, ChunksComeFromAndGoToARealBucket) {
  std::string why;
  if (!testpeers::S3rverProcess::Available(&why)) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  testpeers::S3rverProcess server(testpeers::S3rverProcess::Options{false, {"bkt"}});
  AwsS3ClientPool::Settings settings;
  settings.client_request_timeout_ms = 5000;
  AwsS3ClientPool pool(settings);
  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = 7;
  cfg.host = server.path_endpoint();
  cfg.bucket_name = "bkt";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access.Assign("S3RVER");
  cfg.secret.Assign("S3RVER");
  std::shared_ptr<tiering::S3IO> io = tiering::CreateS3IO(cfg.type, &pool);
  io->bucket_cfg() = cfg;
  oss_->SetBucket(std::make_shared<testpeers::S3IOBucket>(io));

  // Printable bytes, which the seeding helper stores exactly; the last chunk is short.
  const int64_t size = 6 * kChunk + 123;
  std::string object(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + (i * 13 + i / 97) % 26);
  server.PutObject("bkt", "obj/R", object);
  DFS::FileInfo info = File("R", size, 4);
  ASSERT_EQ(ops_.ImportFile(link_, info), OrvuErr::OK);
  for (uint16_t t = 0; t < 4; ++t) {
    std::string expect;
    for (int64_t i = t; i * kChunk < size; i += 4) expect += object.substr(i * kChunk, kChunk);
    auto chunk = oss_->store().Get("R", static_cast<uint16_t>(kFirstOsd + t));
    ASSERT_TRUE(chunk) << t;
    EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), expect) << t;
  }

  // Parts 1..7 from the chunks just filled; completed, they are the object again.
  BucketLinkFileOp up;
  up.op = s3link::kChunkOpUploadPart;
  up.chunk_count = 16;
  up.key = "copy/R";
  up.upload_id = io->CreateMultipartUploadID(cfg, up.key, "meta");
  ASSERT_FALSE(up.upload_id.empty());
  ops_.OperateFileChunks(link_, info, up);
  ASSERT_EQ(up.err, OrvuErr::OK);
  EXPECT_EQ(up.eof_upload, 1);
  ASSERT_EQ(up.parts.size(), 7u);
  std::string etag;
  ASSERT_EQ(io->CompleteMultipartUpload(cfg, up.key, up.upload_id, up.parts, etag, "meta").code, tiering::kStatusOk);
  std::vector<char> back;
  testpeers::S3IOBucket reader(io);
  ASSERT_TRUE(reader.Read("copy/R", 0, static_cast<uint64_t>(size), &back));
  EXPECT_EQ(std::string(back.begin(), back.end()), object);
}

}  // namespace
