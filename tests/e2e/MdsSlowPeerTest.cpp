// Slow and unauthenticated peers against the real orvu-mds: 64 peers each send a MkFile header
// and then one payload byte every half second, first over authenticated channels, then without
// authenticating, while a healthy client creates 100 files. Every healthy request is answered
// in time, and no slow peer keeps its connection (and so any worker) past the server's message
// deadline. Runs inside scripts/netns-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/config/ConnAuthHash.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/SlowPeers.h"
#include "tests/peers/TestClient.h"

namespace {

using namespace std::chrono_literals;
using testpeers::TestClient;

// The server's deadline for a whole message, and what the trickle's rounds add to observing it.
constexpr auto kDeadline = 5000ms;
constexpr auto kSlack = 1500ms;

MkFileMsg FileReq(const std::string& name) { return e2e::FileRequest(e2e::RootDir(), name, 1000); }

// 100 creates, each answered within the client's time-out; the slowest answer.
std::chrono::milliseconds CreateHundred(TestClient& client, const std::string& prefix) {
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 100; ++i) {
    MkFileMsg req = FileReq(prefix + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    testpeers::ClientReply reply = client.Request(req);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    const auto* resp = reply.As<MkFileRespMsg>();
    EXPECT_NE(resp, nullptr) << prefix << i << ": " << reply.ToStr();
    if (resp == nullptr) break;
    EXPECT_EQ(resp->result, OrvuErr::OK) << prefix << i;
  }
  return slowest;
}

TEST(MdsSlowPeerTest, SlowAndUnauthenticatedPeersHoldNoWorker) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  const std::string secret = "slow-peer-auth-secret";
  const std::string auth_path = cluster.dir() + "/conn.auth";
  std::ofstream(auth_path) << secret;
  // Few workers, so that a handful of held ones would starve the healthy client.
  cluster.SetServerArgs(1, {"conn_auth_file=" + auth_path, "nr_workers=4", "nr_threads_control=1"});
  ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();

  TestClient::Options healthy;
  healthy.node_id = 7;
  healthy.auth_hash = cfg::ConnAuthHashOf(secret.data(), secret.size());
  healthy.timeout_ms = 4000;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), healthy);

  MkFileMsg slow_req = FileReq("never-whole");
  struct Case {
    const char* name;
    bool authenticated;
  };
  for (const Case c : {Case{"authenticated", true}, Case{"unauthenticated", false}}) {
    SCOPED_TRACE(c.name);
    e2e::SlowPeers::Options opts;
    opts.wire = TestClient::Encode(slow_req);
    opts.client.node_id = 500;
    opts.client.timeout_ms = 2000;
    if (c.authenticated) {
      opts.client.auth_hash = healthy.auth_hash;
    } else {
      // Nothing before the slow header: no channel mark, no PeerInfo.
      opts.client.indirect = false;
      opts.client.node_type = NodeType::kInvalid;
    }
    e2e::SlowPeers peers(cluster.addr(1), cluster.tcp_port(1), opts);
    peers.Start();
    const auto slowest = CreateHundred(client, std::string(c.name) + "-");
    EXPECT_LT(slowest, 2000ms);

    // Every slow peer is closed, none later than the deadline after its header.
    const auto bound = std::chrono::steady_clock::now() + kDeadline + kSlack + 2s;
    while (peers.open() > 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peers.open(), 0u);
    const auto held = peers.held();
    EXPECT_EQ(held.size(), 64u);
    // An unauthenticated peer is closed once its header is in, not at the deadline.
    const auto limit = c.authenticated ? kDeadline + kSlack : kSlack;
    for (const auto& ms : held) EXPECT_LE(ms, limit);
    peers.Stop();
  }
  const std::string log = e2e::Slurp(cluster.log_path(1));
  EXPECT_GE(e2e::Count(log, "Rejecting msg from unauth peer="), 64u);
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics(1);
}

}  // namespace
