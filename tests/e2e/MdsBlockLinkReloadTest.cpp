// The blocked bucket links on a real orvu-mds pair (mirror group 1, mirrored root) inside
// scripts/netns-run: the master loads the lists from the test mgr at start-up, the secondary
// does not ask. When the mgr makes the secondary the master of the group, it asks the mgr for
// the lists and refuses a file of a blocked link from then on. A server in no mirror group loads
// them at every start as a master does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/s3link/BlockIOOpMsg.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;

constexpr uint32_t kLink = 6;
constexpr const char* kDirId = "F7001006";
constexpr uint32_t kChunk = 8u << 20;

// A file of the link made in dir on server `to` by the metadata server `from`.
OrvuErr MakeLinkedFile(e2e::MdsCluster& cluster, unsigned to, unsigned from, const EntryInfo& dir,
                       const std::string& name) {
  TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = from;
  o.bind_addr = cluster.addr(from);
  TestClient peer(cluster.addr(to), cluster.tcp_port(to), o);
  MkFileWithPatternMsg mk;
  mk.name = name;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.pei = dir;
  mk.pattern = StripePattern::Create(StripePatternType::kRaid0, kChunk, 1, 3);
  mk.pattern->MutableStripeOsds() = {101, 102, 103};
  mk.link_key = "obj/" + name;
  mk.link_id = kLink;
  mk.link_fsize = 10;
  mk.etag = "etag-" + name;
  testpeers::SendOpts opts;
  opts.feature_flags = MkFileWithPatternMsg::kFlagEtag;
  ClientReply made = peer.Request(mk, opts);
  const auto* resp = made.As<MkFileWithPatternRespMsg>();
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}

class MdsBlockLinkReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.root_mirrored = true;
    options.root_id = 1;
    options.entry_ids = {kDirId};
    options.oss_targets = {101, 102, 103};
    options.server_args.push_back("log_level=4");
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  OrvuErr MakeFile(unsigned to, unsigned from, const EntryInfo& dir, const std::string& name) {
    return MakeLinkedFile(*cluster_, to, from, dir, name);
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

// A link blocked at the mgr stays blocked on a server of no mirror group once it restarts.
TEST(MdsBlockLinkAloneTest, AServerInNoGroupLoadsTheBlockListsAtStart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.entry_ids = {kDirId};
  options.oss_targets = {101, 102, 103};
  options.server_args.push_back("log_level=4");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  testpeers::TestMgr& mgr = cluster.mgr();
  EXPECT_EQ(mgr.Count(BlockIOOpMsg::kMsgType), 1u) << "asked at start-up";

  auto peer = [&cluster] {
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 1;
    o.bind_addr = cluster.addr(1);
    return std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), o);
  };
  MkLocalDirMsg mkdir;
  mkdir.u = 1000;
  mkdir.g = 1000;
  mkdir.m = 040755;
  mkdir.ei = EntryInfo(1, "tesk", kDirId, "linked", DirEntryType::kDirectory, 0);
  mkdir.pattern = std::make_unique<Raid0Pattern>(524288, 1, 2);
  mkdir.parent_mds = 1;
  mkdir.link = kLink;
  testpeers::SendOpts dir_opts;
  dir_opts.feature_flags = MkLocalDirMsg::kSenderFlags;
  ClientReply made_dir = peer()->Request(mkdir, dir_opts);
  const auto* dir_resp = made_dir.As<MkLocalDirRespMsg>();
  ASSERT_TRUE(dir_resp != nullptr && dir_resp->result == OrvuErr::OK) << made_dir.ToStr() << cluster.Diagnostics();
  const EntryInfo dir = dir_resp->entry;

  auto make_file = [&](const std::string& name) { return MakeLinkedFile(cluster, 1, 1, dir, name); };

  ASSERT_EQ(make_file("before"), OrvuErr::OK) << cluster.Diagnostics();

  mgr.Update([](testpeers::MgrCluster& c) { c.block_link_ids1 = {kLink}; });
  ASSERT_TRUE(cluster.RestartServers([] {})) << cluster.error();
  EXPECT_EQ(mgr.Count(BlockIOOpMsg::kMsgType), 2u) << "asked again at the new start";
  EXPECT_EQ(make_file("after"), OrvuErr::PermissionDenied) << cluster.Diagnostics();
  EXPECT_NE(Slurp(cluster.log_path(1)).find("Blocked io link=6"), std::string::npos);
  EXPECT_EQ(cluster.StopAll(), 0);
}

TEST_F(MdsBlockLinkReloadTest, ASecondaryThatBecomesMasterLoadsTheBlockLists) {
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(*cluster_, 1, 2, kDirId, "linked", &error, 40, kLink);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  testpeers::TestMgr& mgr = cluster_->mgr();
  // Only the master asked at start-up, when nothing was blocked.
  EXPECT_EQ(mgr.Count(BlockIOOpMsg::kMsgType), 1u);
  EXPECT_NE(Slurp(cluster_->log_path(2)).find("Ignore download block links as local is not master local=2"),
            std::string::npos);

  // Blocked at the mgr now: the master, which loaded its lists before, still takes the link's files.
  mgr.Update([](testpeers::MgrCluster& c) { c.block_link_ids1 = {kLink}; });
  ASSERT_EQ(MakeFile(1, 2, dir, "before"), OrvuErr::OK) << cluster_->Diagnostics();

  // The mgr swaps the group's roles; the new master asks for the lists on its next state pass.
  mgr.Update([](testpeers::MgrCluster& c) {
    c.mds_states.masters = {2};
    c.mds_states.secondaries = {1};
  });
  bool switched = false;
  for (int i = 0; i < e2e::kPollRounds && !switched; ++i) {
    switched = mgr.Count(BlockIOOpMsg::kMsgType) >= 2 &&
               Slurp(cluster_->log_path(2)).find("Switch to master") != std::string::npos;
    if (!switched) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(switched) << cluster_->Diagnostics();

  // Its reply may still be on its way: the first refusal is what counts.
  OrvuErr last = OrvuErr::OK;
  for (int i = 0; i < e2e::kPollRounds && last != OrvuErr::PermissionDenied; ++i) {
    last = MakeFile(2, 1, dir, "after" + std::to_string(i));
    if (last != OrvuErr::PermissionDenied) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_EQ(last, OrvuErr::PermissionDenied) << cluster_->Diagnostics();
  EXPECT_NE(Slurp(cluster_->log_path(2)).find("Blocked io link=6"), std::string::npos);
}

}  // namespace
