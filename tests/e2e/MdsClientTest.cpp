// The test client against the real orvu-mds, as a client speaks to it: with conn_auth_file set,
// the authentication value (4007) first, then PeerInfo (4011, node type 3 and the client's id);
// a channel that skips the value is not served. The test management node lists the client.
// Runs inside scripts/netns-run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/config/ConnAuthHash.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/toolkit/NodeType.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

TEST(MdsClientTest, AuthenticatedClientIsServedAndAnUnauthenticatedOneIsNot) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  e2e::MdsCluster cluster(options);
  const std::string secret = "client-auth-secret-of-this-test";
  const std::string auth_path = cluster.dir() + "/conn.auth";
  {
    std::ofstream out(auth_path);
    out << secret;
  }
  cluster.SetServerArgs(1, {"conn_auth_file=" + auth_path});
  ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();
  constexpr uint32_t kClientId = 77;
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);

  testpeers::TestClient::Options with;
  with.node_type = NodeType::kClient;
  with.node_id = kClientId;
  with.auth_hash = cfg::ConnAuthHashOf(secret.data(), secret.size());
  with.timeout_ms = 5000;
  testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1), with);
  MirrorPingMsg ping;
  testpeers::ClientReply reply = client.Request(ping);
  const auto* pong = reply.As<MirrorPongMsg>();
  ASSERT_NE(pong, nullptr) << reply.ToStr() << cluster.Diagnostics(1);
  EXPECT_EQ(pong->value(), 1u);

  testpeers::TestClient::Options wrong = with;
  wrong.auth_hash = with.auth_hash ^ 1;
  wrong.timeout_ms = 1000;
  testpeers::TestClient impostor(cluster.addr(1), cluster.tcp_port(1), wrong);
  MirrorPingMsg again;
  EXPECT_EQ(impostor.Request(again).As<MirrorPongMsg>(), nullptr);

  testpeers::TestClient::Options none = with;
  none.auth_hash = 0;
  none.timeout_ms = 1000;
  testpeers::TestClient bare(cluster.addr(1), cluster.tcp_port(1), none);
  MirrorPingMsg third;
  EXPECT_EQ(bare.Request(third).As<MirrorPongMsg>(), nullptr);

  // The authenticated channel is still served after the refusals.
  MirrorPingMsg last;
  EXPECT_NE(client.Request(last).As<MirrorPongMsg>(), nullptr);
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics(1);
}

}  // namespace
