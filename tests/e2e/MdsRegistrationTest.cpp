// The local cluster of the README's main job, under CTest: orvu-mds on a fresh metadata
// directory registers with the test management node, which records the start-up requests in
// their order; the running server answers a mirror ping; SIGTERM stops it cleanly; a second
// start on the same directory registers again without a reservation. Skips where no namespace
// can be made (not root).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "common/net/message/MirrorPingMsg.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using e2e::Count;
using e2e::Slurp;

constexpr uint16_t kRegister = 1039;
constexpr uint16_t kHeartbeatRequest = 1019;
constexpr uint16_t kHeartbeat = 1020;
constexpr uint16_t kPeerInfo = 4011;

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The types the mgr received, in arrival order, with 'u' or 't' for datagram or stream.
std::vector<std::pair<char, int>> MgrTypes(testpeers::TestMgr& mgr) {
  std::vector<std::pair<char, int>> out;
  for (const testpeers::MgrRecord& r : mgr.records()) out.emplace_back(r.udp ? 'u' : 't', r.type);
  return out;
}

TEST(MdsRegistrationTest, RegistersServesStopsAndRegistersAgain) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  // A fresh directory: formatted, no stored id.
  options.write_node_ids = false;
  options.oss_in_pool = false;
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const pid_t first = cluster.pid(1);

  std::string log = Slurp(cluster.log_path(1));
  EXPECT_LT(log.find("Register and fetch all information successfully."), log.find("Join modules")) << log;
  EXPECT_EQ(Slurp(cluster.meta_dir(1) + "/nodeid"), "100\n");

  // The start-up requests in their order (the repeated heartbeat requests of the search and the
  // peer information opening each connection left out).
  std::vector<std::pair<char, int>> types = MgrTypes(cluster.mgr());
  types.erase(std::remove(types.begin(), types.end(), std::make_pair('u', int(kHeartbeatRequest))), types.end());
  types.erase(std::remove(types.begin(), types.end(), std::make_pair('t', int(kPeerInfo))), types.end());
  const std::vector<std::pair<char, int>> expected = {
      {'t', kRegister}, {'u', kHeartbeat}, {'t', 1088}, {'t', 1017}, {'t', 1017}, {'t', 1025}, {'t', 1066},
      {'t', 1053},      {'t', 1079},       {'t', 1214}, {'t', 1021}, {'t', 1021}, {'t', 1053}, {'t', 1017},
      {'t', 2079},      {'t', 2079},       {'t', 2079}, {'t', 2079}, {'t', 1145}, {'t', 2185}, {'t', 1198}};
  ASSERT_GE(types.size(), expected.size());
  const std::vector<std::pair<char, int>> head(types.begin(), types.begin() + expected.size());
  EXPECT_EQ(head, expected);

  testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
  MirrorPingMsg ping;
  testpeers::ClientReply pong = client.Request(ping);
  ASSERT_NE(pong.As<MirrorPongMsg>(), nullptr) << pong.ToStr();
  EXPECT_EQ(pong.As<MirrorPongMsg>()->value(), 1u);

  std::chrono::milliseconds stopped_after{0};
  EXPECT_EQ(cluster.StopServer(1, &stopped_after), 0) << cluster.Diagnostics();
  EXPECT_GT(stopped_after.count(), 0) << cluster.Diagnostics();
  EXPECT_LT(stopped_after, std::chrono::seconds(10));
  EXPECT_FALSE(Alive(first));

  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  types = MgrTypes(cluster.mgr());
  EXPECT_EQ(std::count(types.begin(), types.end(), std::make_pair('t', int(kRegister))), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), std::make_pair('u', int(kHeartbeat))), 2);
  log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Register and fetch all information successfully."), 2u);
  EXPECT_EQ(Count(log, "Node ID reservation successful"), 1u);
  const pid_t second = cluster.pid(1);
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics();
  EXPECT_EQ(cluster.StopAll(), 0);
  EXPECT_FALSE(Alive(second));
}

}  // namespace
