// LIBS: orvu_testpeers orvu_testsupport mds_storage mds_kv orvu_cluster orvu_nodes orvu_message orvu_toolkit
// Stat and directory listing over the wire against the real orvu-mds (started by the e2e
// cluster fixture on a seeded tree), from 1 and 8 client threads, each with its own connection:
// stat of a cached file, of files read cold (a different file each time, round the big
// directory), and of a directory (operations per second); listing entries per second in
// batches of 100 and 1000 over a directory of 100000 names (STATLIST_NAMES overrides).
// Run inside scripts/netns-run with ORVU_MDS_BINARY naming the server, e.g.
//   ORVU_MDS_BINARY=$PWD/build/run/bin/orvu-mds scripts/netns-run build/run/bench/StatListBench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/StatMsg.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

// The fixture's one source; $ORVU_MDS_BINARY names the server, else it is this build's.
#include "tests/e2e/MdsCluster.cpp"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr const char* kRoot = "tesk";

struct Seeded {
  e2e::MdsCluster* cluster = nullptr;
  EntryInfo cached_file;
  EntryInfo dir = EntryInfo(1, kRoot, "BIG", "big", DirEntryType::kDirectory, 0);
  std::vector<EntryInfo> files;  // of the big directory
};
Seeded g;

std::unique_ptr<TestClient> Connect() {
  return std::make_unique<TestClient>(g.cluster->addr(1), g.cluster->tcp_port(1));
}

void StatLoop(benchmark::State& state, const EntryInfo* fixed, uint16_t features) {
  std::unique_ptr<TestClient> client = Connect();
  size_t next = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const EntryInfo& ei = fixed != nullptr ? *fixed : g.files[next++ % g.files.size()];
    StatMsg req(ei);
    SendOpts opts;
    opts.feature_flags = features;
    ClientReply r = client->Request(req, opts);
    const auto* resp = r.As<StatRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) {
      state.SkipWithError(("stat failed: " + r.ToStr()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StatCachedFile(benchmark::State& state) { StatLoop(state, &g.cached_file, 0x2); }
void BM_StatColdFile(benchmark::State& state) { StatLoop(state, nullptr, 0x2); }
void BM_StatDirectory(benchmark::State& state) { StatLoop(state, &g.dir, 0x3); }

void BM_ListDir(benchmark::State& state) {
  const uint32_t max = static_cast<uint32_t>(state.range(0));
  std::unique_ptr<TestClient> client = Connect();
  int64_t off = 0;
  int64_t entries = 0;
  for (auto _ : state) {
    ListDirFromOffsetMsg req;
    req.ei = g.dir;
    req.off = off;
    req.max = max;
    req.filter_dots = true;
    SendOpts opts;
    opts.feature_flags = ListDirFromOffsetMsg::kFlagOwnersAndFlags | ListDirFromOffsetMsg::kFlagHotSize;
    ClientReply r = client->Request(req, opts);
    const auto* resp = r.As<ListDirFromOffsetRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) {
      state.SkipWithError(("listing failed: " + r.ToStr()).c_str());
      break;
    }
    entries += static_cast<int64_t>(resp->names.get().size());
    // Round the directory again at its end.
    off = resp->names.get().size() < max ? 0 : resp->new_offset;
  }
  state.SetItemsProcessed(entries);
}

BENCHMARK(BM_StatCachedFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StatColdFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StatDirectory)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ListDir)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

bool Seed(e2e::MdsCluster& cluster, int names) {
  if (!cluster.Start() || cluster.StopServer(1) != 0) return false;
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    if (!seeder) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    if (seeder->MakeDir({"BIG", kRoot, "big"}) != OrvuErr::OK) return false;
    auto [err, cached] = seeder->MakeFile({kRoot, false, "cached"});
    if (err != OrvuErr::OK) return false;
    g.cached_file = cached;
    for (int i = 0; i < names; ++i) {
      auto [ferr, entry] = seeder->MakeFile({"BIG", false, "f" + std::to_string(i)});
      if (ferr != OrvuErr::OK) return false;
      g.files.push_back(entry);
    }
  }
  return cluster.StartServer(1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::fprintf(stderr, "StatListBench runs inside scripts/netns-run (needs root)\n");
    return e2e::kSkip;
  }
  const char* names_env = std::getenv("STATLIST_NAMES");
  const int names = names_env != nullptr ? std::atoi(names_env) : 100000;
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  g.cluster = &cluster;
  if (names <= 0 || !Seed(cluster, names)) {
    std::fprintf(stderr, "cannot start the seeded server: %s\n%s\n", cluster.error().c_str(),
                 cluster.Diagnostics().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.cluster = nullptr;
  return cluster.StopAll() == 0 ? 0 : 1;
}
