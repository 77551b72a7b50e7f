// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_message orvu_toolkit
// What a file event costs a creation over the wire: MkFile creates per second into the root of
// one real orvu-mds, with and without a type-5 event (feature bit 4) that the handler hands to
// the change log, with 1 and 8 client threads, each on its own connection. The mgr lists 1000
// directories, so the change log's passes count against a real map meanwhile. The server is
// started by the end-to-end cluster fixture, so the bench runs inside scripts/netns-run (root):
//   scripts/netns-run build/<cfg>/bench/FileEventWireBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;

e2e::MdsCluster* g_cluster = nullptr;
std::atomic<uint64_t> g_names{0};

void BM_MkFile(benchmark::State& state, bool with_event) {
  TestClient::Options opts;
  opts.node_id = 1000 + static_cast<uint32_t>(state.thread_index());
  std::unique_ptr<TestClient> client;
  try {
    client = std::make_unique<TestClient>(g_cluster->addr(1), g_cluster->tcp_port(1), opts);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  uint64_t failed = 0;
  for (auto _ : state) {
    MkFileMsg req;
    req.mode = 0100644;
    req.mask = 022;
    req.target_count = 1;
    req.pei = EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0);
    req.name = "f" + std::to_string(g_names.fetch_add(1));
    testpeers::SendOpts send;
    send.feature_flags = MkFileMsg::kFlagStripeHints;
    if (with_event) {
      send.feature_flags = *send.feature_flags | MkFileMsg::kFlagFileEvent;
      req.fe.type_word = 5;
      req.fe.path = "/proj/d" + std::to_string(state.thread_index()) + "/" + req.name;
    }
    ClientReply reply = client->Request(req, send);
    const auto* resp = reply.As<MkFileRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) ++failed;
  }
  state.counters["creates/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("FileEventWireBench starts a real server: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  e2e::MdsCluster::Options options;
  options.stop_bound = std::chrono::milliseconds(60000);
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    for (int i = 0; i < 1000; ++i) {
      ProjectQuotaData pq;
      pq.name = "/proj/d" + std::to_string(i) + "/";
      pq.words = {static_cast<uint32_t>(i), 0, 0};
      c.project_quotas.push_back(pq);
    }
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return 1;
  }
  g_cluster = &cluster;
  for (bool with_event : {false, true}) {
    benchmark::RegisterBenchmark(with_event ? "MkFile/with_event" : "MkFile/without_event", BM_MkFile, with_event)
        ->Threads(1)
        ->Threads(8)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  g_cluster = nullptr;
  benchmark::Shutdown();
  return cluster.StopAll() == 0 ? 0 : 1;
}
