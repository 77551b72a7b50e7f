// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_message orvu_toolkit
// MkDir creates per second over the wire against the real orvu-mds: test clients, each on its own
// connection, create directories in the root of server 1, with 1 and 8 client threads, once with
// server 1 alone in the metadata servers' node pool (the new inode is made on the parent's owner
// itself) and once with server 2 alone there (every creation asks server 2 for the inode first).
// The servers are started by the end-to-end cluster fixture, so the bench runs inside
// scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/MkDirBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;

constexpr int kMaxThreads = 8;

e2e::MdsCluster* g_cluster = nullptr;
std::atomic<uint64_t> g_names{0};

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// New directories get ids made at run time: every hash directory must be there.
std::string AllHashDirs(unsigned, const std::string& meta) {
  std::error_code ec;
  for (const char* tree : {"dentries", "inodes"}) {
    for (int a = 0; a < 128; ++a) {
      for (int b = 0; b < 128; ++b) {
        std::filesystem::create_directories(fmt::format("{}/{}/{:X}/{:X}", meta, tree, a, b), ec);
        if (ec) return "cannot make hash directories in " + meta;
      }
    }
  }
  return {};
}

int MkDir(TestClient& client, const std::string& name) {
  MkDirMsg req;
  req.m = 040755;
  req.umask = 022;
  req.pei = RootEi();
  req.name = name;
  testpeers::SendOpts send;
  send.feature_flags = 0x40;  // the client knows bucket links
  ClientReply reply = client.Request(req, send);
  const auto* resp = reply.As<MkDirRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

void BM_MkDir(benchmark::State& state) {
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
    if (MkDir(*client, "d" + std::to_string(g_names.fetch_add(1))) != 0) ++failed;
  }
  state.counters["mkdirs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

bool RunWithOwner(uint16_t owner) {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = AllHashDirs;
  options.stop_bound = std::chrono::milliseconds(60000);
  options.mgr_setup = [owner](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
        CapacityLayerMap{{0, {{owner}, {}, {}, {}}}};
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return false;
  }
  // The capacity layers arrive with the server's first sync pass.
  {
    TestClient probe(cluster.addr(1), cluster.tcp_port(1));
    int r = -1;
    for (int i = 0; i < e2e::kPollRounds && r != 0; ++i) {
      r = MkDir(probe, "probe");
      if (r != 0) std::this_thread::sleep_for(e2e::kPoll);
    }
    if (r != 0) {
      std::fprintf(stderr, "no owner for new directories:\n%s\n", cluster.Diagnostics(1).c_str());
      return false;
    }
  }
  g_cluster = &cluster;
  benchmark::RegisterBenchmark(owner == 1 ? "MkDir/owner_local" : "MkDir/owner_remote", BM_MkDir)
      ->Threads(1)
      ->Threads(kMaxThreads)
      ->MinTime(2.0)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  g_cluster = nullptr;
  return cluster.StopAll() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("MkDirBench starts real servers: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  // One child process per owner: the benchmark library runs its registered set once per process.
  bool ok = true;
  for (uint16_t owner : {1, 2}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const bool done = RunWithOwner(owner);
      std::fflush(stdout);
      _exit(done ? 0 : 1);
    }
    int status = 0;
    ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
