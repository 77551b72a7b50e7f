// Peers that keep streaming at the real orvu-mds while it drops them, and many slow peers whose
// requests expire, beside a healthy client: dropping a connection costs the dropping thread
// (listener or worker) a bounded time, so every healthy stat is answered, and quickly. Runs
// inside scripts/netns-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/ConnAuthHash.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/StatMsg.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/SlowPeers.h"
#include "tests/e2e/StreamingPeers.h"
#include "tests/peers/TestClient.h"

namespace {

using namespace std::chrono_literals;
using testpeers::ClientReply;
using testpeers::TestClient;

// The healthy client's p99 bound. Under the sanitizers the p99 is about 1 ms, and the slowest
// stat under 25 ms with three of these cases side by side on a loaded machine; a thread held by
// the peers it drops took the p99 to about a second. StreamPeerLatencyBench reports the figures.
constexpr auto kP99Bound = 100ms;
// A listener that waits at each expiry holds the client once per wave of expiries, so a few
// stats in 500 take half a second each: the p99 alone barely sees it. The time the client spends
// in stats over kP99Bound must stay under this (about 2 s with that wait, 0 without).
constexpr auto kStalledBound = 500ms;

struct StatRun {
  unsigned answered = 0;
  std::vector<double> ms;
  double p50() const { return At(0.50); }
  double p99() const { return At(0.99); }
  // The time spent in stats slower than bound.
  double MsOver(double bound) const {
    double sum = 0;
    for (double m : ms) sum += m > bound ? m : 0;
    return sum;
  }
  double At(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
};

// n stats of the root, one every pace, each timed; answered counts the replies that are a stat
// with OK.
StatRun StatMany(TestClient& client, unsigned n, std::chrono::milliseconds pace = 4ms) {
  StatRun run;
  for (unsigned i = 0; i < n; ++i) {
    std::this_thread::sleep_for(pace);
    StatMsg req(e2e::RootDir());
    const auto start = std::chrono::steady_clock::now();
    ClientReply reply = client.Request(req);
    run.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const auto* resp = reply.As<StatRespMsg>();
    if (resp != nullptr && resp->result == OrvuErr::OK) ++run.answered;
    if (!client.connected()) break;
  }
  return run;
}

// The header of a stat whose message length says what the test wants.
std::vector<char> StatHeader(uint32_t msgLen) {
  StatMsg req(e2e::RootDir());
  std::vector<char> wire = TestClient::Encode(req);
  wire.resize(kMsgHeaderLen);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<char>(msgLen >> (8 * i));
  return wire;
}

double BoundMs(std::chrono::milliseconds b) { return static_cast<double>(b.count()); }

void ExpectServedQuickly(const StatRun& run, unsigned asked) {
  EXPECT_EQ(run.answered, asked);
  EXPECT_LT(run.p99(), BoundMs(kP99Bound));
  EXPECT_LT(run.MsOver(BoundMs(kP99Bound)), BoundMs(kStalledBound));
}

// 8 streaming peers, with the server dropping each one: without channel authentication the
// header's length (39) sends the drop to a worker; with it the unauthenticated peer is dropped
// by the listener at its header, a 1 MiB burst and a steady stream behind it.
TEST(MdsStreamPeerTest, StreamingPeersHoldNoThreadThatDropsThem) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* name;
    bool auth;
  };
  for (const Case c : {Case{"workers drop", false}, Case{"listeners drop unauthenticated", true}}) {
    SCOPED_TRACE(c.name);
    e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
    const std::string secret = "stream-peer-secret";
    std::vector<std::string> args = {"nr_workers=4", "nr_threads_control=1"};
    if (c.auth) {
      const std::string path = cluster.dir() + "/conn.auth";
      std::ofstream(path) << secret;
      args.push_back("conn_auth_file=" + path);
    }
    cluster.SetServerArgs(1, args);
    ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();

    TestClient::Options healthy;
    healthy.node_id = 7;
    healthy.timeout_ms = 5000;
    if (c.auth) healthy.auth_hash = cfg::ConnAuthHashOf(secret.data(), secret.size());
    TestClient client(cluster.addr(1), cluster.tcp_port(1), healthy);

    e2e::StreamingPeers::Options opts;
    opts.count = 8;
    opts.header = c.auth ? StatHeader(kMsgHeaderLen + (1u << 20)) : StatHeader(kMsgHeaderLen - 1);
    opts.burst = c.auth ? (1u << 20) : 0;
    e2e::StreamingPeers peers(cluster.addr(1), cluster.tcp_port(1), opts);
    peers.Start();
    const StatRun run = StatMany(client, 500);
    peers.Stop();
    std::printf(
        "[%s] healthy stats: answered=%u p50=%.2f ms p99=%.2f ms max=%.2f ms; peers dropped %lu times\n",
        c.name, run.answered, run.p50(), run.p99(), run.At(1.0), static_cast<unsigned long>(peers.drops()));
    ExpectServedQuickly(run, 500);
    // The server went on dropping the streaming peers throughout.
    EXPECT_GT(peers.drops(), 80u);
    EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics(1);
  }
}

// 1000 slow peers whose requests expire again and again (each replaced at once, so a wave of
// expiries comes about every msg_recv_timeout_ms) beside the healthy client: each expiry costs
// the listener no wait.
TEST(MdsStreamPeerTest, ExpiringSlowPeersKeepHealthyStatsFast) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  cluster.SetServerArgs(1, {"nr_workers=4", "nr_threads_control=1", "msg_recv_timeout_ms=500"});
  ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();
  TestClient::Options healthy;
  healthy.node_id = 7;
  healthy.timeout_ms = 5000;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), healthy);

  MkFileMsg never = e2e::FileRequest(e2e::RootDir(), "never-whole", 0);
  e2e::SlowPeers::Options opts;
  opts.count = 1000;
  opts.every = 200ms;
  opts.wire = TestClient::Encode(never);
  opts.client.node_id = 500;
  opts.client.timeout_ms = 2000;
  opts.renew = true;
  e2e::SlowPeers peers(cluster.addr(1), cluster.tcp_port(1), opts);
  peers.Start();
  // Let the first of them expire before measuring, so the run sees expiries throughout.
  std::this_thread::sleep_for(1000ms);
  const StatRun run = StatMany(client, 500);
  const size_t expired = peers.held().size();
  peers.Stop();
  std::printf(
      "[1000 slow peers] healthy stats: answered=%u p50=%.2f ms p99=%.2f ms max=%.2f ms; %zu peers expired\n",
      run.answered, run.p50(), run.p99(), run.At(1.0), expired);
  ExpectServedQuickly(run, 500);
  EXPECT_GE(expired, 1000u);
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics(1);
}

}  // namespace
