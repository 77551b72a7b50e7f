// The cluster fixture itself: two servers and the test oss register with the test mgr, each
// server at its own address alone; the test client pings each server; a server killed with
// SIGKILL and started again on its directory registers again without reserving a node id; the
// stop leaves no process behind and the directories readable offline, and the fixture's end
// takes every directory and mount it made. A mirrored pair starts and stops as published.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "mds/kv/MetaKV.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using e2e::Count;
using e2e::Slurp;

constexpr uint16_t kReserve = 1039;
constexpr uint16_t kHeartbeat = 1020;

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The addresses the mgr holds for metadata server id.
std::vector<std::string> MgrAddrs(testpeers::TestMgr& mgr, uint32_t id) {
  std::vector<std::string> out;
  for (const auto& node : mgr.cluster().mds) {
    if (node->num_id() != id || node->conn_pool() == nullptr) continue;
    for (const NicAddress& nic : node->conn_pool()->nic_list()) out.push_back(nic.ip.ToStr());
  }
  return out;
}

// A mirror ping to server n from the test client; the pong's value, 0 when none came.
uint32_t Ping(e2e::MdsCluster& cluster, unsigned n) {
  testpeers::TestClient client(cluster.addr(n), cluster.tcp_port(n));
  MirrorPingMsg ping;
  testpeers::ClientReply reply = client.Request(ping);
  const auto* pong = reply.As<MirrorPongMsg>();
  EXPECT_NE(pong, nullptr) << "server " << n << ": " << reply.ToStr();
  return pong != nullptr ? pong->value() : 0;
}

TEST(MdsClusterTest, TwoServersAndTheOssRegisterAndAKilledServerComesBack) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  auto cluster = std::make_unique<e2e::MdsCluster>(options);
  ASSERT_TRUE(cluster->Start()) << cluster->error();

  std::vector<pid_t> pids;
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    // Each registered under its written id, at its own address alone.
    EXPECT_EQ(MgrAddrs(cluster->mgr(), n), std::vector<std::string>{cluster->addr(n)});
    // The published oss and its targets reached the server.
    const std::string log = Slurp(cluster->log_path(n));
    EXPECT_NE(log.find("osd=oss:101 from=down/clean to=up/clean"), std::string::npos) << log;
    EXPECT_NE(log.find("osd=oss:102 from=down/clean to=up/clean"), std::string::npos) << log;
    EXPECT_EQ(Ping(*cluster, n), 1u);
    pids.push_back(cluster->pid(n));
  }
  EXPECT_EQ(cluster->mgr().Count(kReserve), 0u);

  const size_t heartbeats = cluster->mgr().Count(kHeartbeat);
  const pid_t killed = cluster->pid(2);
  cluster->KillServer(2);
  EXPECT_TRUE(Gone(killed));
  ASSERT_TRUE(cluster->StartServer(2)) << cluster->error();
  EXPECT_GT(cluster->mgr().Count(kHeartbeat), heartbeats);
  EXPECT_EQ(cluster->mgr().Count(kReserve), 0u);
  EXPECT_EQ(Count(Slurp(cluster->log_path(2)), "Node ID reservation successful"), 0u);
  EXPECT_EQ(Slurp(cluster->meta_dir(2) + "/nodeid"), "2\n");
  EXPECT_EQ(Ping(*cluster, 2), 1u);
  EXPECT_EQ(Ping(*cluster, 1), 1u);
  pids.push_back(cluster->pid(2));

  EXPECT_EQ(cluster->StopAll(), 0) << cluster->Diagnostics();
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  // The directories stay for offline reads until the fixture goes.
  for (unsigned n = 1; n <= 2; ++n) {
    std::unique_ptr<MetaKV> kv = cluster->OpenMetaKV(n);
    ASSERT_NE(kv, nullptr);
    std::string key;
    EXPECT_TRUE(kv->SeekToFirst(kv::kCfOpLog, key));
  }
  const std::string dir = cluster->dir();
  cluster.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The servers' seeded trees and a file system a case mounted below them (a small disk over a
// server's tree) go with the fixture, which leaves no mount behind.
TEST(MdsClusterTest, TheTreesAndAMountBelowThemGoWithTheFixture) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  auto cluster = std::make_unique<e2e::MdsCluster>(e2e::MdsCluster::Options{});
  const std::string dir = cluster->dir();
  const std::string meta = dir + "/mds1/meta";
  ASSERT_EQ(e2e::SeedHashDirs(meta, {"dentries", "replica/inodes"}), "");
  EXPECT_TRUE(std::filesystem::is_directory(meta + "/dentries/7F/7F"));
  EXPECT_TRUE(std::filesystem::is_directory(meta + "/replica/inodes/0/0"));
  const std::string disk = meta + "/disk";
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  cluster.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(Slurp("/proc/self/mounts").find(dir), std::string::npos) << Slurp("/proc/self/mounts");
}

// A mirrored pair under the fixture: published up and clean in its group, both serve and stop.
TEST(MdsClusterTest, MirrorGroupStartsAndStops) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.groups = {{1, 1, 2}};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  for (unsigned n = 1; n <= 2; ++n) EXPECT_EQ(Ping(cluster, n), 1u);
  // The mgr lists the pair as the fixture published it: group 1, master 1, secondary 2.
  testpeers::TestClient client(e2e::MdsCluster::kMgrAddr, cluster.mgr().tcp_port());
  SimpleIntMsg states(1053, static_cast<uint32_t>(NodeType::kMds));
  testpeers::ClientReply reply = client.Request(states);
  const auto* s = reply.As<GetStatesAndMirrorGroupsRespMsg>();
  ASSERT_NE(s, nullptr) << reply.ToStr();
  EXPECT_EQ(s->group_ids.get(), (std::list<uint16_t>{1}));
  EXPECT_EQ(s->master_ids.get(), (std::list<uint16_t>{1}));
  EXPECT_EQ(s->secondary_ids.get(), (std::list<uint16_t>{2}));
  EXPECT_EQ(s->target_ids.get(), (std::list<uint16_t>{1, 2}));
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

}  // namespace
