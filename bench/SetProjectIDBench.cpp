// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv mds_storage orvu_message orvu_toolkit
// Project-id changes of directories per second over the wire against the real orvu-mds: test
// clients, each on its own connection and its own seeded directory, move the directory between
// two projects (every request a real change, so the inode is saved and both projects' counters
// move) with 1 and 8 client threads, on one unmirrored server. The server is started by the
// end-to-end cluster fixture, so the bench runs inside scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/SetProjectIDBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/net/message/SetProjectIDMsg.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;

constexpr int kMaxThreads = 8;

e2e::MdsCluster* g_cluster = nullptr;

std::string DirId(int thread) { return "BB00000" + std::to_string(thread); }

void BM_SetProjectID(benchmark::State& state) {
  std::unique_ptr<TestClient> client;
  try {
    client = std::make_unique<TestClient>(g_cluster->addr(1), g_cluster->tcp_port(1));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string id = DirId(state.thread_index() % kMaxThreads);
  const EntryInfo dir(1, "root", id, id, DirEntryType::kDirectory, 0);
  uint64_t failed = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    SetProjectIDMsg req;
    req.parent_entry_info = dir;
    req.file_eid = id;
    req.file_type_id = static_cast<uint8_t>(DirEntryType::kDirectory);
    req.projid = 100 + (++round & 1);
    req.ignore_existing = true;
    testpeers::SendOpts send;
    send.user_id = 0;
    ClientReply reply = client->Request(req, send);
    const auto* resp = reply.As<SetProjectIDRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) ++failed;
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("SetProjectIDBench starts a real server: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  e2e::MdsCluster::Options options;
  options.stop_bound = std::chrono::milliseconds(60000);
  options.seed = [](unsigned, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, 1, 0, &error);
    if (!s) return error;
    for (int t = 0; t < kMaxThreads; ++t) {
      testsupport::DirSeed dir;
      dir.id = DirId(t);
      if (s->MakeDir(dir) != OrvuErr::OK) return "dir " + dir.id;
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return 1;
  }
  g_cluster = &cluster;
  benchmark::RegisterBenchmark("SetProjectID/dir", BM_SetProjectID)
      ->Threads(1)
      ->Threads(kMaxThreads)
      ->MinTime(2.0)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  g_cluster = nullptr;
  benchmark::Shutdown();
  if (cluster.StopAll() == 0) return 0;
  std::fprintf(stderr, "%s", cluster.Diagnostics().c_str());
  return 1;
}
