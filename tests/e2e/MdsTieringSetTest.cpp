// The mirrored tiering setters on a real orvu-mds pair inside scripts/netns-run: the test mgr
// binds a mirrored directory to rule 7 (1155), sets the hot size (1190) and the S3 info (1186)
// of a file created in it afterwards, and both members end with the same records.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RefreshMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr const char* kDirId = "C3000165";

class MdsTieringSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.entry_ids = {kDirId};
    options.mgr_setup = [](testpeers::MgrCluster& c) {
      S3TieringCfg rule;
      rule.tid = 7;
      rule.cold = 1;
      rule.eid = kDirId;
      rule.path = "/mirrored";
      c.s3_tiering_rules = {rule};
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  // The result of a setter sent from the test mgr's own address, -1 without a reply.
  int FromMgr(NetMessage& req) {
    std::vector<char> bytes = cluster_->mgr().PushStream(req, cluster_->addr(1), cluster_->tcp_port(1), 5000);
    ClientReply reply = TestClient::Decode(bytes);
    const auto* resp = reply.As<SimpleIntMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(MdsTieringSetTest, SecondaryAppliesAllThreeAlike) {
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(*cluster_, 1, 2, kDirId, "mirrored", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;

  SetDirTieringMsg bind;
  bind.tiering_id = 7;
  bind.ei = dir;
  ASSERT_EQ(FromMgr(bind), 0) << cluster_->Diagnostics();

  TestClient client(cluster_->addr(1), cluster_->tcp_port(1));
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = dir;
  mk.name = "cold";
  SendOpts mk_opts;
  mk_opts.feature_flags = MkFileMsg::kFlagStripeHints;
  mk_opts.seqno = 1;
  mk_opts.seqdone = 0;
  ClientReply made = client.Request(mk, mk_opts);
  ASSERT_NE(made.As<MkFileRespMsg>(), nullptr) << made.ToStr();
  ASSERT_EQ(made.As<MkFileRespMsg>()->result, OrvuErr::OK) << cluster_->Diagnostics();
  const EntryInfo file = made.As<MkFileRespMsg>()->entry;

  SetFileHotSizeMsg hot;
  hot.ei = file;
  hot.hot_size = 1;
  ASSERT_EQ(FromMgr(hot), 0) << cluster_->Diagnostics();
  SetFileS3InfoMsg info;
  info.ei = file;
  info.layer = 3;
  info.etag = "etag-1";
  info.s3_key = "ec/key-1";
  ASSERT_EQ(FromMgr(info), 0) << cluster_->Diagnostics();

  // A client may not bind directories.
  SetDirTieringMsg refused;
  refused.ei = dir;
  refused.set_feature_flags(SetDirTieringMsg::kFlagClear);
  ClientReply no = client.Request(refused);
  ASSERT_NE(no.As<SimpleIntMsg>(), nullptr) << no.ToStr();
  EXPECT_EQ(no.As<SimpleIntMsg>()->value(), static_cast<uint32_t>(OrvuErr::PermissionDenied));

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster_->log_path(1)), "Different return codes"), 0u);
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster_->meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut d = s->RefDir(kDirId, true);
    ASSERT_NE(d.dir, nullptr);
    {
      std::shared_lock lock(d.dir->lock());
      EXPECT_EQ(d.dir->disk_inode().tiering_id, 7u);
    }
    EXPECT_EQ(d.dir->GetStripePatternClone()->chunk_size(), 67108864u);
    FileRefOut f = s->RefFile(file);
    ASSERT_NE(f.file, nullptr);
    {
      std::shared_lock lock(f.file->inode_lock());
      const DiskFileInode& rec = f.file->disk_inode();
      EXPECT_EQ(rec.tiering_id, 7u);
      EXPECT_EQ(rec.tiering_layer, 3u);
      EXPECT_EQ(rec.hot_size, 1u);
      EXPECT_EQ(rec.etag, "etag-1");
      EXPECT_EQ(rec.s3_key, "ec/key-1");
    }
    std::string parent;
    EXPECT_EQ(s->kv().Get(kv::kCfS3File, MetaKV::GenS3FileParentIDKey(kv::S3FileId(file.entry_id, 7, 0)), &parent),
              OrvuErr::OK);
    EXPECT_EQ(parent.find(kDirId) != std::string::npos, true) << parent;
  }
}

}  // namespace

namespace {

constexpr uint16_t kS3InfoType = 1145;      // the S3 information download
constexpr uint16_t kRecycleInfoType = 1198;  // the recycle-bin download, later in the same pass

// S3 refresh notices from the test mgr: one that arrives while a download is held by the mgr
// makes the next pass download again; two that arrive within one pass make one download.
TEST(MdsS3RefreshNoticeTest, NoticesWithinOnePassMakeOneDownload) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.server_args.push_back("timeout_loop_sleep=1");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  testpeers::TestMgr& mgr = cluster.mgr();
  ASSERT_TRUE(mgr.WaitFor(kS3InfoType, 1, 15000)) << "the first pass downloads";
  const size_t start = mgr.Count(kS3InfoType);
  auto push = [&](const char* ack) {
    RefreshS3InfoMsg notice;
    notice.SetAckId(ack);
    return mgr.PushDatagram(notice, cluster.addr(1), cluster.udp_port(1));
  };
  const size_t acks = mgr.Count(4003);

  mgr.SetAnswer(kS3InfoType, testpeers::MgrAnswer{testpeers::MgrAnswer::kNormal, 0, 1500});
  ASSERT_TRUE(push("a"));
  ASSERT_TRUE(mgr.WaitFor(kS3InfoType, start + 1, 15000));
  // The download is held by the mgr: both notices land in the flag before the next pass.
  ASSERT_TRUE(push("b"));
  ASSERT_TRUE(push("c"));
  ASSERT_TRUE(mgr.WaitFor(4003, acks + 3, 10000));
  mgr.SetAnswer(kS3InfoType, testpeers::MgrAnswer{});
  ASSERT_TRUE(mgr.WaitFor(kS3InfoType, start + 2, 15000)) << "the notice during the download counts";

  // Two further passes, each marked by a forced recycle download after its S3 step: no third
  // S3 download comes of the two notices.
  for (int pass = 0; pass < 2; ++pass) {
    const size_t recycled = mgr.Count(kRecycleInfoType);
    RefreshRecycleInfoMsg marker;
    ASSERT_TRUE(mgr.PushDatagram(marker, cluster.addr(1), cluster.udp_port(1)));
    ASSERT_TRUE(mgr.WaitFor(kRecycleInfoType, recycled + 1, 15000));
  }
  EXPECT_EQ(mgr.Count(kS3InfoType), start + 2);
  EXPECT_EQ(cluster.StopAll(), 0);
}

}  // namespace
