// An rmdir in a mirrored directory (below the unmirrored root) of a directory whose inode
// another server holds, its master killed after the inode went and before the removal's
// forward: servers 1 (master) and 2 (secondary) hold mirror group 1 with the mirrored directory
// SM, server 3 the new directory's inode. The secondary kept the rmdir's record and still holds
// the name; the mgr makes it master. That name reaches nothing, so the new master settles the
// record its predecessor left at once (the name goes), not after the age rule of the records it
// may be working on itself; the old master returns as secondary, and neither member keeps the
// name or the record. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace mirror_rmdir_switch {

using e2e::mirror3::DiedByItself;
using e2e::mirror3::DirInodes;
using e2e::mirror3::FarT3;
using e2e::mirror3::Listing;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::SwitchTo;
using e2e::mirror3::WaitLogged;

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 63;

TEST(MdsMirrorRmDirSwitchTest, TheNewMasterRemovesTheNameWhoseFarInodeItsPredecessorRemoved) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
  options.mgr_setup = e2e::mirror3::NewDirsAt(0, 3);
  // The first forward is the mkdir's name, the second the rmdir's removal of it.
  options.server_env[1] = {"ORVU_KILL_POINT=mirror-before-forward:2"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  step("cluster started");
  const size_t inodes_before = DirInodes(cluster, 3);

  TestClient::Options copts;
  copts.node_id = kClientId;
  std::string fard;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    MkDirMsg mk = e2e::mirror3::MkDirIn("fard");
    SendOpts unmirrored;
    unmirrored.feature_flags = 0x40 | 0x1;
    const ClientReply made = client.RequestInSession(mk, unmirrored);
    const auto* r = made.As<MkDirRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(1);
    ASSERT_EQ(r->entry.owner_node_id, 3u) << "the directory's inode is not at server 3";
    fard = r->entry.entry_id;
    ASSERT_EQ(DirInodes(cluster, 3), inodes_before + 1);

    RmDirMsg rm;
    rm.pei = MirroredSM();
    rm.name = "fard";
    const ClientReply removed = client.RequestInSession(rm);
    EXPECT_EQ(removed.As<RmDirRespMsg>(), nullptr) << "answered although the master died: " << removed.ToStr();
  }
  ASSERT_TRUE(DiedByItself(cluster.pid(1))) << "the master did not die before the rmdir's forward"
                                            << cluster.Diagnostics(1);
  cluster.KillServer(1);
  ASSERT_EQ(DirInodes(cluster, 3), inodes_before) << "server 3 kept the inode" << cluster.Diagnostics(3);
  step("the master died after server 3 removed the inode");

  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  // Well inside the age after which a record counts as left over (two minutes).
  bool ok = false;
  std::map<std::string, std::string> sm;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    sm = Listing(cluster, 2, MirroredSM(), &ok);
    ASSERT_TRUE(ok) << cluster.Diagnostics(2);
    if (sm.count("fard") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(sm.count("fard"), 0u) << "the new master serves a name whose inode is gone" << cluster.Diagnostics(2);
  step("the new master settled its predecessor's rmdir");

  // The old master back as secondary: the pair ends clean, neither member names the directory,
  // and no record of the rmdir is left.
  SetMdsState(cluster.mgr(), 1, 0, -1);
  MdsResyncJobStats job{};
  const std::string back = e2e::mirror3::ReturnAndResync(cluster, 1, 2, &job);
  ASSERT_TRUE(back.empty()) << back;
  step("the old master returned and was resynced");
  ASSERT_EQ(cluster.StopServer(2), 0);
  ASSERT_EQ(cluster.StopServer(1), 0);
  for (unsigned n : {1u, 2u}) {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder =
        e2e::mirror3::OpenSeeder(n, cluster.meta_dir(n), 1, &error);
    ASSERT_TRUE(seeder) << error;
    std::string record;
    EXPECT_EQ(seeder->kv().Get(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(MirroredSM().entry_id, fard), &record),
              OrvuErr::DontExist)
        << "member " << n << " kept the rmdir's record";
  }
  const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 2, 1);
  EXPECT_TRUE(diff.empty()) << diff;
}

// The other way round: server 3's directory T3 names a directory of mirror group 1 (made in SM
// and moved there), and an rmdir of that name at server 3 asks the group to remove the inode.
// The group's master removes it, forwards that and dies before its answer; the mgr makes the
// secondary master. Server 3 cannot know whether the inode went and keeps its rmdir's record;
// the name must go once the group answers again (the inode is gone), not only when the record
// is two minutes old: until then the name reaches nothing.
TEST(MdsMirrorRmDirSwitchTest, TheParentsServerRemovesTheNameOnceTheGroupAnswersAgain) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 0);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  step("cluster started");

  TestClient::Options copts;
  copts.node_id = kClientId;
  EntryInfo sub;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    MkDirMsg mk = e2e::mirror3::MkDirIn("sub");
    // The pair may still be settling its start: asked again while it says so.
    ClientReply made = client.RequestInSession(mk);
    for (int i = 0; i < 50 && made.As<MkDirRespMsg>() == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      made = client.RequestInSession(mk);
    }
    const auto* r = made.As<MkDirRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(1);
    ASSERT_TRUE(r->entry.IsMirrored()) << "the directory's inode is not the group's";
    sub = r->entry;
    std::string text;
    ASSERT_EQ(e2e::moves::Move(client, MirroredSM(), "sub", FarT3(), "sub", DirEntryType::kDirectory, &text), 0)
        << text << cluster.Diagnostics(1);
  }
  bool ok = false;
  std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok);
  ASSERT_TRUE(ok && t3.count("sub") != 0 && t3.at("sub") == sub.entry_id) << cluster.Diagnostics(3);
  step("the group's directory is named in T3");

  // Armed from a clean restart on, so that its first pass is the removal's.
  ASSERT_EQ(cluster.StopServer(1), 0);
  cluster.SetServerEnv(1, {"ORVU_KILL_POINT=mirror-after-forward:1"});
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  cluster.SetServerEnv(1, {});
  step("the master restarted armed");

  int answered = -1;
  std::thread removal([&] {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    RmDirMsg rm;
    rm.pei = FarT3();
    rm.name = "sub";
    const ClientReply reply = client.Request(rm);
    if (const auto* r = reply.As<RmDirRespMsg>()) answered = static_cast<int>(r->value());
  });
  const bool died = DiedByItself(cluster.pid(1));
  cluster.KillServer(1);
  if (!died) {
    removal.join();
    FAIL() << "the master did not die after the removal's forward" << cluster.Diagnostics(1);
  }
  step("the master died after its forward");
  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  const bool switched = WaitLogged(cluster, 2, "Switch to master");
  removal.join();
  ASSERT_TRUE(switched) << cluster.Diagnostics(2);
  step("the secondary took over");

  // Well inside the age after which a record counts as left over (two minutes).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    t3 = Listing(cluster, 3, FarT3(), &ok);
    ASSERT_TRUE(ok) << cluster.Diagnostics(3);
    if (t3.count("sub") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(t3.count("sub"), 0u) << "server 3 still names a directory whose inode is gone (rmdir answered "
                                 << answered << ")" << cluster.Diagnostics(3);
  step("server 3 settled the rmdir");
  ASSERT_EQ(cluster.StopServer(3), 0);
  std::string error;
  auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(3), 3, 0, &error);
  ASSERT_TRUE(seeder) << error;
  std::string record;
  EXPECT_EQ(seeder->kv().Get(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(FarT3().entry_id, sub.entry_id), &record),
            OrvuErr::DontExist)
      << "server 3 kept the rmdir's record";
}

}  // namespace mirror_rmdir_switch
