// A dentry's bucket-link id (2049) on a real mirror pair: a directory made by MkDir in a
// mirrored directory gets the id on the master and, forwarded, on the secondary, also when a
// metadata server sends it again under the same number; a missing name gives the lookup's
// error and a client connection is refused. Runs inside scripts/netns-run;
// skips elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SetDentryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

std::string MirroredHashDirs(unsigned, const std::string& meta) {
  std::error_code ec;
  for (const char* tree : {"replica/dentries", "replica/inodes"}) {
    for (int a = 0; a < 128; ++a) {
      for (int b = 0; b < 128; ++b) {
        std::filesystem::create_directories(fmt::format("{}/{}/{:X}/{:X}", meta, tree, a, b), ec);
        if (ec) return "cannot make hash directories in " + meta;
      }
    }
  }
  return {};
}

int SetDentry(TestClient& peer, const EntryInfo& parent, const std::string& name, uint32_t linkid,
              uint64_t seqno) {
  SetDentryMsg req;
  req.parent = parent;
  req.name = name;
  req.linkid = linkid;
  SendOpts opts;
  opts.seqno = seqno;
  opts.seqdone = 0;
  ClientReply reply = peer.Request(req, opts);
  const auto* resp = reply.As<SetDentryRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

TEST(MdsSetDentryTest, LinkIdOnBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"C1000177"};
  options.server_args.push_back("log_level=4");  // the requests' debug lines count the runs
  options.seed = MirroredHashDirs;
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaMirrorGroups)] =
        CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo x = e2e::MakeMirroredDir(cluster, 1, 2, "C1000177", "x", &error, 40);
  ASSERT_FALSE(x.entry_id.empty()) << error;

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  MkDirMsg mk;
  mk.u = 1000;
  mk.g = 1000;
  mk.m = 040755;
  mk.umask = 022;
  mk.pei = x;
  mk.name = "y";
  SendOpts mk_opts;
  mk_opts.feature_flags = 0x40;
  int made = -2;
  for (int i = 0; i < e2e::kPollRounds && made == -2; ++i) {
    ClientReply reply = client.RequestInSession(mk, mk_opts);
    if (reply.status == ClientReply::kSpecial) {
      std::this_thread::sleep_for(e2e::kPoll);
      continue;
    }
    const auto* resp = reply.As<MkDirRespMsg>();
    made = resp != nullptr ? static_cast<int>(resp->result) : -1;
  }
  ASSERT_EQ(made, 0) << cluster.Diagnostics(1);

  TestClient::Options peer_opts;
  peer_opts.node_type = NodeType::kMds;
  peer_opts.node_id = 2;
  peer_opts.bind_addr = cluster.addr(2);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), peer_opts);
  EXPECT_EQ(SetDentry(peer, x, "y", 7, 60), 0) << cluster.Diagnostics(1);
  // The same number again, with another id. A metadata server's request that names no client it
  // acts for has no session on the pair, so nothing is saved to answer it from: it runs again
  // and its id lands on both members.
  EXPECT_EQ(SetDentry(peer, x, "y", 9, 60), 0);
  EXPECT_EQ(SetDentry(peer, x, "y", 0, 61), 0);
  EXPECT_EQ(SetDentry(peer, x, "y", 7, 62), 0);
  EXPECT_EQ(SetDentry(peer, x, "absent", 7, 63), static_cast<int>(OrvuErr::DontExist));
  // A client is no metadata server.
  EXPECT_EQ(SetDentry(client, x, "y", 9, 64), static_cast<int>(OrvuErr::PermissionDenied));

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string master_log = Slurp(cluster.log_path(1));
  EXPECT_NE(master_log.find("Failed to load dir msg="), std::string::npos);
  EXPECT_EQ(e2e::Count(master_log, "Will send result saved in session"), 0u) << master_log;
  // Every change reached the secondary; the missing name did not.
  EXPECT_EQ(e2e::Count(Slurp(cluster.log_path(2)), "Received SetDentryMsg="), 4u);
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut dir = s->RefDir(x.entry_id, true);
    ASSERT_TRUE(dir.dir);
    auto [err, dentry] = dir.dir->GetDentry("y");
    ASSERT_EQ(err, OrvuErr::OK);
    EXPECT_EQ(dentry->link_id(), 7u);
    EXPECT_TRUE(dentry->IsMirrored());
  }
}

}  // namespace
