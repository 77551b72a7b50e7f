// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_config orvu_message orvu_toolkit
// A healthy client's stat latency against the real orvu-mds (p50, p99 and the slowest,
// microseconds, one stat every 2 ms) with no other peer, with 8 peers that keep streaming at the
// server while it drops them (a header of length 39 that a worker refuses; again with
// conn_auth_file set and the peers unauthenticated, dropped by the listeners at their header
// after a 1 MiB burst), and with 1000 slow peers whose requests expire again and again
// (msg_recv_timeout_ms=1000, each peer replaced at once). The server runs with few workers
// (nr_workers=4), where a held thread would show at once. Every case starts its own server
// through the end-to-end cluster fixture, so the bench runs inside scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/StreamPeerLatencyBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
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

using testpeers::TestClient;

const std::string kStreamBenchSecret = "stream-peer-bench-secret";
bool g_stream_bench_ok = true;

enum class Pressure { kNone, kStreaming, kStreamingUnauth, kSlowExpiring };

double StreamBenchPercentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<char> StreamBenchHeader(uint32_t msgLen) {
  StatMsg req(e2e::RootDir());
  std::vector<char> wire = TestClient::Encode(req);
  wire.resize(kMsgHeaderLen);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<char>(msgLen >> (8 * i));
  return wire;
}

void BM_HealthyStat(benchmark::State& state, Pressure pressure) {
  e2e::MdsCluster::Options options;
  options.stop_bound = std::chrono::milliseconds(60000);
  e2e::MdsCluster cluster(options);
  std::vector<std::string> args = {"nr_workers=4", "nr_threads_control=1"};
  const bool auth = pressure == Pressure::kStreamingUnauth;
  if (auth) {
    const std::string path = cluster.dir() + "/conn.auth";
    std::ofstream(path) << kStreamBenchSecret;
    args.push_back("conn_auth_file=" + path);
  }
  if (pressure == Pressure::kSlowExpiring) args.push_back("msg_recv_timeout_ms=1000");
  cluster.SetServerArgs(1, args);
  if (!cluster.Start()) {
    g_stream_bench_ok = false;
    state.SkipWithError(("cluster start failed: " + cluster.error()).c_str());
    return;
  }
  TestClient::Options opts;
  opts.node_id = 9;
  opts.timeout_ms = 20000;
  opts.auth_hash = auth ? cfg::ConnAuthHashOf(kStreamBenchSecret.data(), kStreamBenchSecret.size()) : 0;
  std::unique_ptr<TestClient> client;
  std::unique_ptr<e2e::StreamingPeers> streaming;
  std::unique_ptr<e2e::SlowPeers> slow;
  try {
    client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), opts);
    if (pressure == Pressure::kStreaming || pressure == Pressure::kStreamingUnauth) {
      e2e::StreamingPeers::Options po;
      po.count = 8;
      po.header = auth ? StreamBenchHeader(kMsgHeaderLen + (1u << 20)) : StreamBenchHeader(kMsgHeaderLen - 1);
      po.burst = auth ? (1u << 20) : 0;
      streaming = std::make_unique<e2e::StreamingPeers>(cluster.addr(1), cluster.tcp_port(1), po);
      streaming->Start();
    } else if (pressure == Pressure::kSlowExpiring) {
      MkFileMsg never = e2e::FileRequest(e2e::RootDir(), "never-whole", 0);
      e2e::SlowPeers::Options po;
      po.count = 1000;
      po.every = std::chrono::milliseconds(200);
      po.wire = TestClient::Encode(never);
      po.client.node_id = 500;
      po.client.timeout_ms = 2000;
      po.renew = true;
      slow = std::make_unique<e2e::SlowPeers>(cluster.addr(1), cluster.tcp_port(1), po);
      slow->Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  } catch (const std::exception& e) {
    g_stream_bench_ok = false;
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> us;
  uint64_t failed = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    StatMsg req(e2e::RootDir());
    const auto start = std::chrono::steady_clock::now();
    testpeers::ClientReply reply = client->Request(req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    const auto* resp = reply.As<StatRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) ++failed;
    if (!client->connected()) break;
  }
  if (streaming) streaming->Stop();
  if (slow) slow->Stop();
  client.reset();
  state.counters["p50_us"] = StreamBenchPercentile(us, 0.50);
  state.counters["p99_us"] = StreamBenchPercentile(us, 0.99);
  // A thread held at each wave of expiries shows here first: a serial client meets a wave once.
  state.counters["max_us"] = StreamBenchPercentile(us, 1.0);
  state.counters["failed"] = static_cast<double>(failed);
  if (cluster.StopAll() != 0) g_stream_bench_ok = false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("StreamPeerLatencyBench starts a real server: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  // One run of the library: a second run after clearing the registrations crashes in it.
  for (const auto& [name, pressure] : {std::pair{"HealthyStat/no_peers", Pressure::kNone},
                                       std::pair{"HealthyStat/8_streaming_peers", Pressure::kStreaming},
                                       std::pair{"HealthyStatAuth/8_unauth_streaming_peers", Pressure::kStreamingUnauth},
                                       std::pair{"HealthyStat/1000_expiring_slow_peers", Pressure::kSlowExpiring}}) {
    benchmark::RegisterBenchmark(name, BM_HealthyStat, pressure)
        ->Iterations(2000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_stream_bench_ok ? 0 : 1;
}
