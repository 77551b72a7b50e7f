// The ETag refresh (3048) on a real orvu-mds pair inside scripts/netns-run, with the objects in
// s3rver and the chunk files on the test oss: the test mgr hands out bucket 3 (s3rver) and the
// bucket links 5 (refresh allowed) and 6 (not), binds two mirrored directories to them and
// records the stored ETag and key of files created there; a client then asks for refreshes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RefreshEtagMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/TieringSetMsgs.h"
#include "mds/storage/FileInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "mds/tiering/s3io/EtagFromS3.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr const char* kLinkDir = "C3000165";
constexpr const char* kPlainDir = "C3000166";
constexpr const char* kHelloEtag = "5eb63bbbe01eeed093cb22bb8f5acdc3";  // md5 of "hello world"

S3BucketCfg Bucket(const std::string& host) {
  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = 3;
  cfg.host = host;
  cfg.bucket_name = "bkt";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access.Assign("S3RVER");
  cfg.secret.Assign("S3RVER");
  return cfg;
}

S3LinkCfg Link(uint32_t id, bool refresh) {
  S3LinkCfg link;
  link.link_id = id;
  link.buckets.default_bucket_id = 3;
  link.etag_refresh = refresh;
  return link;
}

class MdsRefreshEtagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    std::string why;
    if (!testpeers::S3rverProcess::Available(&why)) GTEST_SKIP() << why;
    s3_ = std::make_unique<testpeers::S3rverProcess>(testpeers::S3rverProcess::Options{false, {"bkt"}});
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.entry_ids = {kLinkDir, kPlainDir};
    if (stall_store_) {
      stalled_ = std::make_unique<testpeers::ScriptedHttpPeer>(
          [](const testpeers::HttpPeerRequest&) { return testpeers::HttpPeerAction::Stall(); });
    }
    const std::string host = stall_store_ ? stalled_->endpoint() : s3_->path_endpoint();
    options.mgr_setup = [host](testpeers::MgrCluster& c) {
      c.s3_bucket_ids = {3};
      c.s3_bucket_cfgs = {Bucket(host)};
      c.s3_links = {Link(5, true), Link(6, false)};
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  int FromMgr(NetMessage& req) {
    std::vector<char> bytes = cluster_->mgr().PushStream(req, cluster_->addr(1), cluster_->tcp_port(1), 5000);
    ClientReply reply = TestClient::Decode(bytes);
    const auto* resp = reply.As<SimpleIntMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }
  // A mirrored directory bound to link, and a file in it whose stored ETag and key are set.
  EntryInfo LinkedFile(const std::string& dir_id, uint32_t link, const std::string& name, const std::string& key) {
    std::string error;
    EntryInfo dir = e2e::MakeMirroredDir(*cluster_, 1, 2, dir_id, dir_id, &error, ++dir_seq_);
    if (dir.entry_id.empty()) {
      // Made already by an earlier file.
      dir = EntryInfo(1, "tesk", dir_id, dir_id, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    }
    SetDirTieringMsg bind;
    bind.link = link;
    bind.ei = dir;
    EXPECT_EQ(FromMgr(bind), 0) << error;
    MkFileMsg mk;
    mk.uid = 1000;
    mk.gid = 1000;
    mk.mode = 0100644;
    mk.mask = 022;
    mk.target_count = 1;
    mk.pei = dir;
    mk.name = name;
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints | MkFileMsg::kFlagLink | MkFileMsg::kFlagNoLinkFields;
    opts.seqno = ++seq_;
    opts.seqdone = 0;
    ClientReply made = client().Request(mk, opts);
    const auto* resp = made.As<MkFileRespMsg>();
    EXPECT_TRUE(resp != nullptr && resp->result == OrvuErr::OK) << made.ToStr() << cluster_->Diagnostics();
    if (resp == nullptr) return {};
    SetFileS3InfoMsg info;
    info.ei = resp->entry;
    info.layer = 2;
    info.etag = "E0";
    info.s3_key = key;
    EXPECT_EQ(FromMgr(info), 0);
    return resp->entry;
  }
  TestClient& client() {
    if (!client_) client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1));
    return *client_;
  }
  ClientReply Refresh(const EntryInfo& file, const std::string& etag, uint64_t seqno) {
    RefreshEtagMsg req;
    req.ei = file;
    req.etag = etag;
    SendOpts opts;
    // 0: the next number of this client's session.
    opts.seqno = seqno != 0 ? seqno : ++seq_;
    opts.seqdone = 0;
    return client().Request(req, opts);
  }

  // The bucket's endpoint answers nothing: a peer that takes every request and stalls.
  bool stall_store_ = false;
  std::unique_ptr<testpeers::S3rverProcess> s3_;
  std::unique_ptr<testpeers::ScriptedHttpPeer> stalled_;
  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<TestClient> client_;
  uint64_t seq_ = 0;
  uint64_t dir_seq_ = 40;
};

TEST_F(MdsRefreshEtagTest, ClientWithTheStoredEtagRefreshesBothServers) {
  s3_->PutObject("bkt", "ec/obj1", "hello world");
  const EntryInfo file = LinkedFile(kLinkDir, 5, "f1", "ec/obj1");
  const EntryInfo gone = LinkedFile(kLinkDir, 5, "f2", "ec/none");
  const EntryInfo plain = LinkedFile(kPlainDir, 6, "f3", "ec/obj1");
  ASSERT_FALSE(file.entry_id.empty());

  // The links arrive with the first S3 download; until then the file has no known link.
  ClientReply other;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    other = Refresh(file, "another", 0);
    const auto* r = other.As<RefreshEtagRespMsg>();
    if (r != nullptr && r->result != OrvuErr::NotSupported) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  // Another ETag from a client: no S3 request, no unlink, nothing to report.
  ASSERT_NE(other.As<RefreshEtagRespMsg>(), nullptr) << other.ToStr();
  EXPECT_EQ(other.As<RefreshEtagRespMsg>()->result, OrvuErr::OK);
  EXPECT_EQ(other.As<RefreshEtagRespMsg>()->filesize, 0);
  EXPECT_EQ(other.As<RefreshEtagRespMsg>()->new_etag, "");
  EXPECT_EQ(cluster_->oss().Count(2011), 0u);

  // The link without etag_refresh; a missing object keeps the chunks.
  ClientReply no = Refresh(plain, "E0", 0);
  ASSERT_NE(no.As<RefreshEtagRespMsg>(), nullptr) << no.ToStr();
  EXPECT_EQ(no.As<RefreshEtagRespMsg>()->result, OrvuErr::NotSupported);
  ClientReply missing = Refresh(gone, "E0", 0);
  ASSERT_NE(missing.As<RefreshEtagRespMsg>(), nullptr) << missing.ToStr();
  EXPECT_EQ(missing.As<RefreshEtagRespMsg>()->result, OrvuErr::DontExist) << cluster_->Diagnostics();
  EXPECT_EQ(cluster_->oss().Count(2011), 0u);

  // The unlink fails to reach the oss: the retry notice, and the same number runs again.
  cluster_->oss().SetAnswer(2011, testpeers::TestOss::kAnyTarget, testpeers::OssAnswer::Drop());
  ClientReply retry = Refresh(file, "E0", 1000);
  ASSERT_EQ(retry.status, ClientReply::kSpecial) << retry.ToStr();
  EXPECT_EQ(retry.special_code, 1u);
  EXPECT_EQ(retry.special_text, "Failed to refresh need retry");
  cluster_->oss().ClearAnswers();
  const size_t unlinks = cluster_->oss().Count(2011);
  // The same number runs again (never replayed) until the oss connection is back.
  ClientReply done;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    done = Refresh(file, "E0", 1000);
    if (done.status != ClientReply::kSpecial) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  const auto* resp = done.As<RefreshEtagRespMsg>();
  ASSERT_NE(resp, nullptr) << done.ToStr() << cluster_->Diagnostics();
  EXPECT_EQ(resp->result, OrvuErr::OK);
  EXPECT_EQ(resp->filesize, 11);
  EXPECT_EQ(resp->new_etag, kHelloEtag);
  EXPECT_GT(cluster_->oss().Count(2011), unlinks);

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster_->meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    FileRefOut f = s->RefFile(file);
    ASSERT_NE(f.file, nullptr);
    std::shared_lock lock(f.file->inode_lock());
    EXPECT_EQ(f.file->disk_inode().etag, kHelloEtag);
    EXPECT_EQ(f.file->disk_inode().stat.size, 11);
    EXPECT_EQ(f.file->disk_inode().s3_size, 11u);
  }
}

class MdsRefreshEtagStalledStoreTest : public MdsRefreshEtagTest {
 protected:
  MdsRefreshEtagStalledStoreTest() { stall_store_ = true; }
};

// The refresh's HEAD runs on a request worker of the server: with the bucket's endpoint stalled
// and the node's S3 request time-out at its default of minutes, the refresh still ends within
// its own short budget and asks the client to retry.
TEST_F(MdsRefreshEtagStalledStoreTest, AStalledStoreEndsTheRefreshWithinItsOwnBudget) {
  const EntryInfo file = LinkedFile(kLinkDir, 5, "f1", "ec/obj1");
  ASSERT_FALSE(file.entry_id.empty());
  // The links arrive with the first S3 download; another ETag from a client sends no HEAD.
  ClientReply known;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    known = Refresh(file, "another", 0);
    const auto* r = known.As<RefreshEtagRespMsg>();
    if (r != nullptr && r->result != OrvuErr::NotSupported) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_NE(known.As<RefreshEtagRespMsg>(), nullptr) << known.ToStr();
  ASSERT_EQ(known.As<RefreshEtagRespMsg>()->result, OrvuErr::OK);
  ASSERT_EQ(stalled_->count(), 0u);

  RefreshEtagMsg req;
  req.ei = file;
  req.etag = "E0";
  SendOpts opts;
  opts.seqno = ++seq_;
  opts.seqdone = 0;
  // Far past the budget, far short of the node's request time-out.
  opts.timeout_ms = static_cast<int>(tiering::kEtagRefreshBudgetMs) * 4;
  const auto start = std::chrono::steady_clock::now();
  ClientReply stalled = client().Request(req, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(stalled.status, ClientReply::kSpecial) << stalled.ToStr() << cluster_->Diagnostics();
  EXPECT_EQ(stalled.special_text, "Failed to refresh need retry");
  EXPECT_GE(stalled_->count(), 1u) << "the HEAD reached the stalled endpoint";
  EXPECT_LT(took, std::chrono::milliseconds(tiering::kEtagRefreshBudgetMs * 2));
  EXPECT_EQ(cluster_->oss().Count(2011), 0u) << "nothing is unlinked on a failed HEAD";
}

}  // namespace
