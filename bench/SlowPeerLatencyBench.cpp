// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_config orvu_message orvu_toolkit
// A healthy client's MkFile latency against the real orvu-mds (p50 and p99, microseconds) with
// no other peer, and with 64 slow peers beside it that each send a MkFile header and then one
// payload byte every 100 ms (a closed one is replaced at once, so the pressure holds for the
// whole run). The server runs with few workers (nr_workers=4), where held workers would show at
// once. The run with 0 peers is the bound the other is read against. The same runs again with
// conn_auth_file set: the healthy client authenticates, the slow peers do not. Every case starts
// its own server through the end-to-end cluster fixture, so the bench runs inside
// scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/SlowPeerLatencyBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/config/ConnAuthHash.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/SlowPeers.h"
#include "tests/peers/TestClient.h"

namespace {

using testpeers::TestClient;

uint64_t g_names = 0;
const std::string kSecret = "slow-peer-bench-secret";
bool g_ok = true;

MkFileMsg FileReq(const std::string& name) { return e2e::FileRequest(e2e::RootDir(), name, 0); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Each case starts a server of its own (with channel authentication when auth), so that one
// registration and one run of the library serve every case.
void BM_HealthyLatency(benchmark::State& state, bool auth) {
  const unsigned slow = static_cast<unsigned>(state.range(0));
  e2e::MdsCluster::Options options;
  options.stop_bound = std::chrono::milliseconds(60000);
  e2e::MdsCluster cluster(options);
  std::vector<std::string> args = {"nr_workers=4", "nr_threads_control=1"};
  if (auth) {
    const std::string path = cluster.dir() + "/conn.auth";
    std::ofstream(path) << kSecret;
    args.push_back("conn_auth_file=" + path);
  }
  cluster.SetServerArgs(1, args);
  if (!cluster.Start()) {
    g_ok = false;
    state.SkipWithError(("cluster start failed: " + cluster.error()).c_str());
    return;
  }
  TestClient::Options opts;
  opts.node_id = 9;
  opts.timeout_ms = 20000;
  opts.auth_hash = auth ? cfg::ConnAuthHashOf(kSecret.data(), kSecret.size()) : 0;
  std::unique_ptr<TestClient> client;
  std::unique_ptr<e2e::SlowPeers> peers;
  try {
    client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), opts);
    if (slow > 0) {
      MkFileMsg never = FileReq("never-whole");
      e2e::SlowPeers::Options po;
      po.count = slow;
      po.every = std::chrono::milliseconds(100);
      po.wire = TestClient::Encode(never);
      po.client.node_id = 500;
      po.client.timeout_ms = 2000;
      po.renew = true;
      peers = std::make_unique<e2e::SlowPeers>(cluster.addr(1), cluster.tcp_port(1), po);
      peers->Start();
    }
  } catch (const std::exception& e) {
    g_ok = false;
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> us;
  uint64_t failed = 0;
  for (auto _ : state) {
    MkFileMsg req = FileReq("h" + std::to_string(g_names++));
    const auto start = std::chrono::steady_clock::now();
    testpeers::ClientReply reply = client->Request(req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    const auto* resp = reply.As<MkFileRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) ++failed;
    if (!client->connected()) break;
  }
  if (peers) peers->Stop();
  client.reset();
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["failed"] = static_cast<double>(failed);
  if (cluster.StopAll() != 0) g_ok = false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("SlowPeerLatencyBench starts a real server: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  // One run of the library: a second run after clearing the registrations crashes in it.
  for (const auto& [name, auth] : {std::pair{"HealthyMkFile/slow_peers", false},
                                   std::pair{"HealthyMkFileAuth/unauth_slow_peers", true}}) {
    benchmark::RegisterBenchmark(name, BM_HealthyLatency, auth)
        ->Arg(0)
        ->Arg(64)
        ->Iterations(2000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_ok ? 0 : 1;
}
