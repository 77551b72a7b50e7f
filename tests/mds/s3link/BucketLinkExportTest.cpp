// Exporting one file: the change check, the empty object, the multipart upload whose parts the
// test storage server sends from its chunks, the outputs by export type, and the scope test.
// The object store is s3rver behind the recording proxy, reached through the server's own S3
// object I/O; the exchanges run only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/StringTk.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/mds/s3link/ProxiedS3rver.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/S3RecordingProxy.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestOss.h"
#include "tests/support/LogCapture.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkOps;
using s3link::WorkerControl;
using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::OssAnswer;
using testpeers::S3RecordingProxy;
using testpeers::S3rverProcess;
using testpeers::TestOss;
using Verdict = testpeers::S3RecordingProxy::Verdict;

constexpr uint32_t kOssNode = 6;
constexpr uint16_t kFirstOsd = 101;
constexpr uint32_t kChunk = 4096;
// One message type carries the part uploads, the exported check and the don't-upload mark.
// Counting it counts all three; the op field tells them apart.
constexpr uint16_t kOp = BucketLinkChunkOpMsg::kMsgType;
constexpr uint32_t kBid = 7;
constexpr uint8_t kDontCheck = 0;
constexpr uint8_t kCheck = 1;

using s3linktest::InNetns;
using s3linktest::LoopbackNode;
using s3linktest::ProxiedS3rver;

// The ETag of an object written by a single plain PUT is the MD5 of its body, so the tests can
// predict it with this. That does not hold for multipart uploads, whose ETag is read back with
// Head instead.
std::string Md5(const std::string& s) {
  std::string hex;
  StringTk::GetMD5(hex, s.data(), s.size());
  return hex;
}

// Printable, so the seeding helper stores it byte for byte.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The i / 97 term moves the letters on as the data goes along: byte 0 is 'a' + seed and byte
  // 4096 is 16 letters further (4096 / 97 = 42, 42 mod 26 = 16). Chunks put together in the wrong
  // order therefore give different data.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 97 + seed) % 26);
  return s;
}

// One s3rver for the suite; each case has its own proxy, keys, storage server and contexts.
// Storage server 6 holds targets 101..104; files lie over two of them, chunk 4 KiB.
class BucketLinkExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ProxiedS3rver::StartSuite(); }
  static void TearDownTestSuite() { ProxiedS3rver::StopSuite(); }

  BucketLinkExportTest() : osds_(nullptr) {
    for (uint16_t osd = kFirstOsd; osd < kFirstOsd + 4; ++osd) {
      // All four targets are mapped to storage node 6 and set up and clean, so no case is
      // disturbed by target state. Files use the first two.
      osds_.MapOsd(osd, kOssNode, 1, nullptr);
      states_.SetState(osd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    }
  }
  void SetUp() override {
    s3_.Open(kBid);
    // A skip or fatal failure inside Open returns from Open alone. Without this test SetUp would
    // go on with S3 I/O that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    store_.AddS3BucketCfg(kBid, s3_.cfg);

    oss_ = std::make_unique<TestOss>("127.0.0.1");
    // The storage server sends its parts through the same S3 I/O object that the export code uses
    // for its own requests, so both work on one bucket.
    oss_->SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_.io));
    oss_nodes_.AddNode(LoopbackNode("oss", kOssNode, oss_->port(), NodeType::kOss));
    ops_.cluster_map.app = &app_;
    ops_.cluster_map.oss_nodes = &oss_nodes_;
    ops_.cluster_map.osd_mapper = &osds_;
    ops_.cluster_map.osd_states = &states_;
    ops_.worker_control = std::make_shared<WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    // The worker list is filled before the workers are started.
    ops_.worker_control->FillWorkerList(4);
    ops_.worker_control->StartWorkers();
    ops_.s3io = s3_.io;
    ops_.s3_store = &store_;

    link_.id = 3;
    link_.dir = "/lnk";
    link_.import_cfg.bid = kBid;
    // Import and export share one bucket by default, the case in which an export gives the file a
    // new ETag. The export type test changes the import side.
    link_.export_cfg.bid = kBid;
    // The number of chunks sent in one round.
    link_.export_cfg.strips = 3;
    link_.export_cfg.etag_scope = kCheck;
  }
  void TearDown() override {
    // Both pointers are null after a skipped SetUp. The workers stop first because they may be
    // waiting for an answer from the storage server.
    if (ops_.worker_control) ops_.worker_control->StopWorkers();
    if (oss_) oss_->Stop();
    s3_.Stop();
  }

  // A linked file at /lnk/<name>, over targets 101 and 102; its chunks hold `data`.
  DFS::FileInfo File(const std::string& name, const std::string& data, const std::string& etag = "") {
    DFS::FileInfo info;
    const std::string eid = "E-" + name;
    info.entry = EntryInfo(1, "P", eid, name, DirEntryType::kRegularFile, 0);
    auto pattern = std::make_unique<Raid0Pattern>(kChunk, 1, 2);
    pattern->MutableStripeOsds() = {kFirstOsd, kFirstOsd + 1};
    info.pattern = std::move(pattern);
    info.path_info = PathInfo{3, "P"};
    info.size = static_cast<int64_t>(data.size());
    info.s3_info.key = name;
    // The part size equals the chunk size, so part n of an upload is exactly chunk n - 1 of the
    // file.
    info.s3_info.strip = kChunk;
    info.s3_info.link_id = link_.id;
    info.s3_info.etag = etag;
    info.nr_hardlinks = 1;
    // Chunk i lies on target i mod 2 as that target's chunk i div 2.
    for (uint16_t t = 0; t < 2; ++t) {
      std::string local;
      // For three chunks of data, target 101 stores chunks 0 and 2 one after the other and target
      // 102 stores chunk 1. A short last chunk comes out short because substr stops at the end.
      for (size_t i = t; i * kChunk < data.size(); i += 2) local += data.substr(i * kChunk, kChunk);
      // An empty file leaves no chunk behind at either target.
      if (!local.empty()) {
        EXPECT_TRUE(oss_->store().Write(eid, static_cast<uint16_t>(kFirstOsd + t), 0,
                                        std::vector<char>(local.begin(), local.end())));
      }
    }
    return info;
  }
  std::string Path(const std::string& name) { return link_.dir + "/" + name; }
  tiering::Context Head(const std::string& key) {
    tiering::Context ctx;
    ctx.key = key;
    // A failed request is noted, but the context is returned anyway, so the caller's comparison
    // then fails too.
    EXPECT_TRUE(s3_.io->HeadObject(ctx, false).ok()) << key;
    return ctx;
  }
  // In the S3 protocol a DELETE with an uploadId aborts a multipart upload. The count covers the
  // whole test, so later checks compare it with the value taken before their export.
  size_t Aborts() { return s3_.proxy->Matching("DELETE", "uploadId=").size(); }

  LogCapture log_{kLogDbg};
  s3linktest::LinkTestApp app_;
  NodeStoreServers oss_nodes_{NodeType::kOss, false};
  OsdMapper osds_;
  OsdStateStore states_{NodeType::kOss};
  ProxiedS3rver s3_;
  S3Store store_;
  std::unique_ptr<TestOss> oss_;
  BucketLinkOps ops_;
  BucketLink link_;
};

TEST_F(BucketLinkExportTest, TheChangeCheckDecidesWhetherAnObjectIsOverwritten) {
  const std::string foreign = "written by someone else";
  struct Case {
    const char* what;
    bool object;         // an object lies at the key before the export
    // The metadata value is the recorded ETag directly followed by the entry id, for example
    // "old-tag" + "E-check/f5". A match shows that the object came from an earlier export of this
    // very file, even if its ETag was not recorded afterwards. "old-tagE-other" has the right ETag
    // but another entry, so it is refused.
    std::string meta;    // its orvu-old-etag-eid, "*" for the file's own recorded ETag + entry id
    std::string etag;    // the file's recorded ETag, "=" for the object's own
    uint8_t scope;
    OrvuErr expect;
  } cases[] = {
      {"no object yet", false, "", "", kCheck, OrvuErr::OK},
      {"never exported, foreign object, CheckETag", true, "", "", kCheck, OrvuErr::RemoteChanged},
      {"never exported, foreign object, DontCheckETag", true, "", "", kDontCheck, OrvuErr::OK},
      {"ETAG_INVALID turns the check off", true, "", "ETAG_INVALID", kCheck, OrvuErr::OK},
      {"recorded ETag is the object's", true, "", "=", kCheck, OrvuErr::OK},
      {"metadata is ours though the ETag differs", true, "*", "old-tag", kCheck, OrvuErr::OK},
      {"metadata of another file", true, "old-tagE-other", "old-tag", kCheck, OrvuErr::RemoteChanged},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "check/f" + std::to_string(n++);
    const std::string etag = c.etag == "=" ? Md5(foreign) : c.etag;
    // The file is empty, so a successful export needs no storage server and the cases turn on the
    // check alone.
    DFS::FileInfo file = File(name, "", etag);
    if (c.object) {
      std::map<std::string, std::string> meta;
      if (!c.meta.empty()) meta["orvu-old-etag-eid"] = c.meta == "*" ? etag + file.entry.entry_id : c.meta;
      s3_.server()->PutObject("bkt", name, foreign, meta);
    }
    link_.export_cfg.etag_scope = c.scope;
    // The marker value shows whether an output was written. A refused export leaves both alone,
    // while a successful one clears the key when it has not changed.
    std::string new_etag = "keep";
    std::string new_key = "keep";
    EXPECT_EQ(ops_.ExportFile(link_, Path(name), file, new_etag, new_key), c.expect);
    if (c.expect == OrvuErr::OK) {
      // The empty file replaced whatever was there; same bucket, same key: ETag only.
      EXPECT_EQ(Head(name).size, 0u);
      EXPECT_EQ(new_etag, Md5(""));
      EXPECT_EQ(new_key, "");
    } else {
      std::string now;
      ASSERT_TRUE(s3_.Read(name, foreign.size(), &now));
      EXPECT_EQ(now, foreign) << "a foreign object is never overwritten";
      EXPECT_EQ(new_etag, "keep");
      EXPECT_EQ(new_key, "keep");
    }
  }
  // Comes from the second case, where no ETag was recorded, hence the empty old value.
  EXPECT_TRUE(log_.Contains("because remote s3 file changed, old_s3_etag= new_s3_etag=" + Md5(foreign)));
  // A refused overwrite does not count as an export error of the link, unlike the failed HEAD in
  // the next test.
  EXPECT_EQ(link_.export_progress.export_error, 0u);
  // The empty objects came from empty bodies, never through a multipart upload.
  EXPECT_TRUE(s3_.proxy->Matching("POST", "uploads").empty());
  // The foreign objects were put into the server directly and not through the proxy, so the PUTs
  // recorded here are those of the export.
  for (const HttpPeerRequest& put : s3_.proxy->Matching("PUT", "check/")) EXPECT_TRUE(put.body.empty());
}

TEST_F(BucketLinkExportTest, AnObjectThatCannotBeExaminedFailsTheLinksExport) {
  s3_.proxy->SetRule([](const HttpPeerRequest& req) {
    // A 403 says nothing about whether an object exists, so the export must not take it for a
    // missing object and write. Requests other than HEAD go through as usual.
    if (req.method == "HEAD") return Verdict::Answer(HttpPeerAction::S3Error(403, "AccessDenied", "denied"));
    return Verdict::Default();
  });
  DFS::FileInfo file = File("denied", Bytes(100, 1));
  std::string new_etag;
  std::string new_key;
  EXPECT_EQ(ops_.ExportFile(link_, Path("denied"), file, new_etag, new_key), OrvuErr::InternalError);
  // Counted against the link, since the state of the object is unknown.
  EXPECT_EQ(link_.export_progress.export_error, 1u);
  EXPECT_TRUE(log_.Contains("Failed to HeadObject file=" + file.ToStr() + " err=(code="));
  EXPECT_TRUE(s3_.proxy->Matching("POST", "").empty()) << "nothing is written";
  EXPECT_EQ(oss_->Count(kOp), 0u);
}

TEST_F(BucketLinkExportTest, AMultipartUploadRebuildsTheFileFromItsChunks) {
  // Eight chunks and a short one, in batches of three chunks: parts 1..9 in three rounds.
  const std::string data = Bytes(8 * kChunk + 321, 2);
  // The file has a recorded ETag, but no object lies at the key, so the change check passes.
  DFS::FileInfo file = File("dir/big", data, "prev-tag");
  std::string new_etag;
  std::string new_key = "keep";
  ASSERT_EQ(ops_.ExportFile(link_, Path("dir/big"), file, new_etag, new_key), OrvuErr::OK);
  std::string back;
  ASSERT_TRUE(s3_.Read("dir/big", data.size(), &back));
  EXPECT_EQ(back, data);
  const tiering::Context head = Head("dir/big");
  // The ETag of a multipart object is not the MD5 of the content, so it is compared with what the
  // store reports.
  EXPECT_EQ(new_etag, head.etag);
  EXPECT_EQ(new_key, "") << "written under the recorded key";
  // This metadata is what the next export's change check compares when the ETag alone does not
  // match.
  EXPECT_EQ(head.old_etag_eid, "prev-tag" + file.entry.entry_id);
  EXPECT_EQ(oss_->Count(kOp), 9u);
  std::set<uint32_t> parts;
  for (const auto& r : oss_->records(kOp)) {
    const auto* m = r.As<BucketLinkChunkOpMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->op, static_cast<uint32_t>(s3link::kChunkOpUploadPart));
    EXPECT_EQ(m->s3_key, "dir/big");
    EXPECT_EQ(m->put_bid, kBid);
    parts.insert(m->partno);
  }
  // Nine requests with nine different part numbers: no part was sent twice and none was left out.
  EXPECT_EQ(parts.size(), 9u);
  EXPECT_EQ(Aborts(), 0u);
}

TEST_F(BucketLinkExportTest, TheExportTypeSetsWhatTheFileRecords) {
  struct Case {
    const char* what;
    uint32_t import_bid;
    S3BucketCfg import_cfg;  // stored under import_bid when that is not the export bucket
    // Rule 1 uses the file's name as the key; rule 2 appends the suffix, so "type/f1" becomes
    // "type/f1.v2".
    uint8_t name_rule;
    std::string suffix;
    bool etag_out;
    bool key_out;
  } cases[] = {
      {"same bucket, same key", kBid, {}, 1, "", true, false},
      {"same bucket, suffix gives a new key", kBid, {}, 2, ".v2", true, true},
      {"another id naming the same host and bucket", 8, S3rverProcess::BucketCfgAt("", 8), 1, "", true,
       false},
      {"another bucket", 9, S3rverProcess::BucketCfgAt("elsewhere:1", 9, "other"), 1, "", false, false},
  };
  int n = 0;
  // Taken by non-const reference because the host of the case with id 8 is the running proxy's and
  // cannot be written into the table beforehand.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.import_bid == 8) c.import_cfg.host = s3_.cfg.host;
    // The comparison goes by host and bucket name rather than by id: id 8 counts as the same
    // bucket as 7, while id 9 does not.
    if (c.import_bid != kBid) store_.AddS3BucketCfg(c.import_bid, c.import_cfg);
    link_.import_cfg.bid = c.import_bid;
    link_.export_cfg.name = c.name_rule;
    link_.export_cfg.suffix = c.suffix;
    const std::string name = "type/f" + std::to_string(n++);
    DFS::FileInfo file = File(name, Bytes(kChunk + 5, 3));
    std::string new_etag = "keep";
    std::string new_key = "keep";
    ASSERT_EQ(ops_.ExportFile(link_, Path(name), file, new_etag, new_key), OrvuErr::OK);
    const tiering::Context head = Head(name + c.suffix);
    // For an export to another bucket both outputs are cleared, so the object written there does
    // not become the file's recorded ETag and key.
    EXPECT_EQ(new_etag, c.etag_out ? head.etag : "");
    EXPECT_EQ(new_key, c.key_out ? name + c.suffix : "");
  }
  EXPECT_TRUE(log_.Contains("Export different bucket, import=(9,elsewhere:1,other), export=(7," +
                            s3_.cfg.host + ",bkt)"));
}

TEST_F(BucketLinkExportTest, ATieringFileGoesToItsTieringKeyWithoutACheck) {
  const std::string data = Bytes(3 * kChunk, 4);
  DFS::FileInfo file = File("t", data, "whatever");
  // Link id 0 turns this into a tiering export. The path is then not used to derive the key, so
  // one outside the link's directory is accepted.
  file.s3_info.link_id = 0;
  // A foreign object at the file's link key is of no concern to a tiering export.
  s3_.server()->PutObject("bkt", "t", "foreign");
  std::string new_etag = "keep";
  std::string new_key = "keep";
  ASSERT_EQ(ops_.ExportFile(link_, "/not/below/the/link", file, new_etag, new_key), OrvuErr::OK);
  const std::string key = "ec/" + StorageTk::GetFileChunkPath(&file.path_info, file.entry.entry_id);
  std::string back;
  ASSERT_TRUE(s3_.Read(key, data.size(), &back));
  EXPECT_EQ(back, data);
  // Unlike an export to another bucket, which clears the outputs, a tiering export does not write
  // them at all.
  EXPECT_EQ(new_etag, "keep");
  EXPECT_EQ(new_key, "keep");
  // The object is read back with Read and not with Head above, because a HEAD sent by the test
  // itself would be recorded here too.
  EXPECT_TRUE(s3_.proxy->Matching("HEAD", "").empty()) << "no change check before the upload";
}

TEST_F(BucketLinkExportTest, AnUploadThatFailsAfterItsCreateIsAborted) {
  // A part fails at the second target: the upload is given up, nothing is completed.
  oss_->SetAnswer(kOp, kFirstOsd + 1, OssAnswer::ChunkOp(OrvuErr::IoError));
  // Four chunks: parts 1 and 3 lie on target 101, parts 2 and 4 on target 102. The first round of
  // three already contains the failing part 2.
  DFS::FileInfo file = File("part", Bytes(4 * kChunk, 5));
  std::string new_etag;
  std::string new_key;
  EXPECT_EQ(ops_.ExportFile(link_, Path("part"), file, new_etag, new_key), OrvuErr::IoError);
  // The S3 requests are told apart by their query: a POST with "uploads" creates an upload, a POST
  // with "uploadId=" completes it, and a DELETE with "uploadId=" aborts it.
  const auto created = s3_.proxy->Matching("POST", "uploads");
  ASSERT_EQ(created.size(), 1u);
  const auto aborted = s3_.proxy->Matching("DELETE", "uploadId=");
  ASSERT_EQ(aborted.size(), 1u);
  const auto* first = oss_->records(kOp).front().As<BucketLinkChunkOpMsg>();
  ASSERT_NE(first, nullptr);
  // The aborted upload must be the very one the parts were sent to.
  EXPECT_EQ(S3RecordingProxy::Query(aborted[0].target, "uploadId"), first->upload);
  EXPECT_EQ(s3_.proxy->Matching("POST", "uploadId=").size(), 0u) << "no completion";
  EXPECT_TRUE(log_.Contains("Failed to export file=" + file.ToStr() + " err="));
  // The parts have to succeed from here on, or the completion would not be reached.
  oss_->ClearAnswers();

  // A failed completion: aborted too, then the object under the recorded key tells what happened.
  s3_.proxy->SetRule([](const HttpPeerRequest& req) {
    // Refuses the completion alone: the create request is also a POST but has no uploadId, and
    // parts are sent with PUT.
    if (req.method == "POST" && !S3RecordingProxy::Query(req.target, "uploadId").empty()) {
      return Verdict::Answer(HttpPeerAction::S3Error(400, "InvalidPart", "refused"));
    }
    return Verdict::Default();
  });
  struct Case {
    const char* what;
    const char* at_recorded_key;  // the object there, null for none
    std::string recorded_etag;    // "=" for that object's own
    // A missing object gives DontExist, one with a different ETag gives RemoteChanged. If the
    // object is unchanged, or ETAG_INVALID turns the comparison off, the refused completion itself
    // is reported as InternalError.
    OrvuErr expect;
  } cases[] = {
      {"the object is gone", nullptr, "tag", OrvuErr::DontExist},
      {"someone else wrote it", "foreign", "tag", OrvuErr::RemoteChanged},
      {"it is still ours", "ours", "=", OrvuErr::InternalError},
      {"no ETag recorded", "ours", "ETAG_INVALID", OrvuErr::InternalError},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "done/f" + std::to_string(n++);
    // The one case that uses "=" also has an object, so Md5 is not handed the null pointer of the
    // first case.
    const std::string etag =
        c.recorded_etag == "=" ? Md5(c.at_recorded_key) : c.recorded_etag;
    DFS::FileInfo f = File(name, Bytes(2 * kChunk, 6), etag);
    // The change check passes: the new key has no object; the recorded one is elsewhere.
    f.s3_info.key = "rec/" + name;
    if (c.at_recorded_key) s3_.server()->PutObject("bkt", f.s3_info.key, c.at_recorded_key);
    const size_t aborts = Aborts();
    EXPECT_EQ(ops_.ExportFile(link_, Path(name), f, new_etag, new_key), c.expect);
    EXPECT_EQ(Aborts(), aborts + 1);
  }
  EXPECT_TRUE(log_.Contains("because it had been removed from remote s3. ignore it !"));
  EXPECT_TRUE(log_.Contains("because remote s3 file changed, old_s3_etag=tag, new_s3_etag=" + Md5("foreign")));

  // A stop (the tiering run aborted) is given up by the chunk operation itself: aborted once.
  auto record = std::make_shared<TieringRecord>(7, 1, 0);
  // Aborted before the export starts, so the first round of parts already finds it. The upload has
  // been created by then and still needs its one abort.
  record->state.store(TieringRecord::kAborted);
  // Stays set on ops_, so any export after this one in the same test would be stopped as well.
  ops_.tiering_record = record;
  DFS::FileInfo stopped = File("stopped", Bytes(2 * kChunk, 7));
  const size_t aborts = Aborts();
  EXPECT_EQ(ops_.ExportFile(link_, Path("stopped"), stopped, new_etag, new_key), OrvuErr::Abort);
  EXPECT_EQ(Aborts(), aborts + 1);
}

TEST_F(BucketLinkExportTest, TheEmptyAndTheTooLargeFileAreNoMultipartUploads) {
  // 10000 parts is the limit: one byte more is refused before anything is written.
  DFS::FileInfo large = File("large", "");
  // Only the recorded size grows to 40960001; no chunks are stored, since the size alone decides
  // the refusal.
  large.size = static_cast<int64_t>(kChunk) * 10000 + 1;
  std::string new_etag;
  std::string new_key;
  EXPECT_EQ(ops_.ExportFile(link_, Path("large"), large, new_etag, new_key), OrvuErr::ArgumentTooLarge);
  EXPECT_TRUE(log_.Contains("larger than thresold=" + std::to_string(uint64_t{kChunk} * 10000)));
  EXPECT_TRUE(s3_.proxy->Matching("POST", "").empty());
  // Exactly 10000 parts start an upload (its first batch fails here, which aborts it).
  oss_->SetAnswer(kOp, TestOss::kAnyTarget, OssAnswer::ChunkOp(OrvuErr::IoError));
  large.size = static_cast<int64_t>(kChunk) * 10000;
  EXPECT_EQ(ops_.ExportFile(link_, Path("large"), large, new_etag, new_key), OrvuErr::IoError);
  EXPECT_EQ(s3_.proxy->Matching("POST", "uploads").size(), 1u);
  EXPECT_EQ(Aborts(), 1u);

  // A link whose naming rule gives no key writes nothing.
  link_.export_cfg.name = 0;
  DFS::FileInfo empty = File("nokey", "");
  EXPECT_EQ(ops_.ExportFile(link_, Path("nokey"), empty, new_etag, new_key), OrvuErr::InvalidArgument);
  // With no key there is nothing to write to, so not even the empty object is put.
  EXPECT_TRUE(s3_.proxy->Matching("PUT", "nokey").empty());
}

TEST_F(BucketLinkExportTest, TheScopeAsksTheTargetsOnlyWhereTheFileMayBeClean) {
  struct Case {
    const char* what;
    uint8_t scope;
    std::string prefix_or_pattern;
    std::string name;       // below /lnk
    std::string recorded;   // the file's recorded key, "=" for the name
    // With 0 the data is not on S3, so the file has to be exported and the targets need not be
    // asked. More than one hard link, or a recorded key other than the one the export would write,
    // has the same effect.
    uint32_t ons3;
    uint64_t hardlinks;
    // 1 means dirty and gives OK; 0 means clean and is reported as InternalError, not as Ignore,
    // which stands for a file outside the scope.
    uint32_t answer;        // what the targets say to "is it to be exported"
    OrvuErr expect;
    // The two bad scopes differ here: scope 0 with data on S3 asks the targets before it is
    // refused, while scope 9 with ons3 0 is refused without a question.
    bool asks;
  } cases[] = {
      {"None", 1, "", "a", "=", 1, 1, 1, OrvuErr::Ignore, false},
      {"All", 2, "", "a", "=", 1, 1, 0, OrvuErr::OK, false},
      {"Pattern= is literal", 4, "d/*", "d/x", "=", 1, 1, 1, OrvuErr::Ignore, false},
      {"Pattern= equal", 4, "d/*", "d/*", "=", 1, 1, 0, OrvuErr::OK, false},
      {"Prefix= match", 5, "d/", "d/x", "=", 1, 1, 0, OrvuErr::OK, false},
      {"Prefix= miss", 5, "d/", "e/x", "=", 1, 1, 1, OrvuErr::Ignore, false},
      {"DirtyOnly, targets say dirty", 3, "", "a", "=", 1, 1, 1, OrvuErr::OK, true},
      {"DirtyOnly, targets say clean", 3, "", "a", "=", 1, 1, 0, OrvuErr::InternalError, true},
      {"DirtyOnly, no key recorded", 3, "", "a", "", 1, 1, 0, OrvuErr::InternalError, true},
      {"DirtyOnly, two hard links", 3, "", "a", "=", 1, 2, 0, OrvuErr::OK, false},
      {"DirtyOnly, data off S3", 3, "", "a", "=", 0, 1, 0, OrvuErr::OK, false},
      {"DirtyOnly, other recorded key", 3, "", "a", "b", 1, 1, 0, OrvuErr::OK, false},
      {"DirtyWithPrefix= miss", 7, "d/", "e/x", "=", 1, 1, 1, OrvuErr::Ignore, false},
      {"DirtyWithPrefix= clean", 7, "d/", "d/x", "=", 1, 1, 0, OrvuErr::InternalError, true},
      {"DirtyWithPattern= dirty", 6, "d/x", "d/x", "=", 1, 1, 1, OrvuErr::OK, true},
      {"Invalid scope", 0, "", "a", "=", 1, 1, 1, OrvuErr::InvalidArgument, true},
      {"unknown scope", 9, "", "a", "=", 0, 1, 1, OrvuErr::InvalidArgument, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link_.export_cfg.scope = c.scope;
    link_.export_cfg.prefix = c.prefix_or_pattern;
    link_.export_cfg.pattern = c.prefix_or_pattern;
    oss_->SetAnswer(kOp, TestOss::kAnyTarget, OssAnswer::ChunkCheck(c.answer));
    DFS::FileInfo file = File(c.name, "");
    // Two chunks, so both targets of the file have one. None are stored, because the answers are
    // scripted.
    file.size = 2 * kChunk;
    file.s3_info.key = c.recorded == "=" ? c.name : c.recorded;
    file.s3_info.ons3 = c.ons3;
    file.nr_hardlinks = c.hardlinks;
    const size_t before = oss_->Count(kOp);
    EXPECT_EQ(ops_.IsInExportScope(link_, Path(c.name), file), c.expect);
    EXPECT_EQ(ops_.NeedDoUpload(link_, Path(c.name), file), c.expect);
    // Compares with "greater" because one question goes to more than one target and both calls
    // above may ask.
    EXPECT_EQ(oss_->Count(kOp) > before, c.asks);
  }
  EXPECT_TRUE(log_.Contains("Failed check file scope=9 path=/lnk/a"));

  // A target's error is the answer.
  link_.export_cfg.scope = 3;
  oss_->SetAnswer(kOp, TestOss::kAnyTarget, OssAnswer::ChunkCheck(0, OrvuErr::NoSpaceLeft));
  DFS::FileInfo file = File("a", "");
  file.size = kChunk;
  file.s3_info.ons3 = 1;
  // The error wins over the answer 0 that came with it, which alone would have read as a clean
  // file.
  EXPECT_EQ(ops_.IsInExportScope(link_, Path("a"), file), OrvuErr::NoSpaceLeft);
}

TEST_F(BucketLinkExportTest, ExportedAndDontUploadMarksComeFromTheTargets) {
  DFS::FileInfo file = File("m", "");
  file.size = 2 * kChunk;
  struct Case {
    uint32_t answer;
    OrvuErr err;
    // The first value says that the check failed, the second that the file is exported. On an
    // error the second stays false although the answer was 1.
    std::pair<bool, bool> exported;
  } cases[] = {
      {1, OrvuErr::OK, {false, true}},
      {0, OrvuErr::OK, {false, false}},
      {1, OrvuErr::IoError, {true, false}},
  };
  for (const Case& c : cases) {
    oss_->SetAnswer(kOp, TestOss::kAnyTarget, OssAnswer::ChunkCheck(c.answer, c.err));
    EXPECT_EQ(ops_.CheckFileExported(link_, Path("m"), file), c.exported);
    // The target's error is passed on as it is, and success gives OK.
    EXPECT_EQ(ops_.SetFileDontUpload(link_, Path("m"), file, true), c.err);
  }
  std::multiset<uint32_t> ops;
  for (const auto& r : oss_->records(kOp)) ops.insert(r.As<BucketLinkChunkOpMsg>()->op);
  // One request per target of the file, for each operation.
  EXPECT_EQ(ops.count(s3link::kChunkOpCheckExported), 6u);
  EXPECT_EQ(ops.count(s3link::kChunkOpDontUpload), 6u);
}

}  // namespace
