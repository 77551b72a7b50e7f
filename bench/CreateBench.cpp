// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_message orvu_toolkit
// MkFile creates per second over the wire against the real orvu-mds: test clients, each on its
// own connection, create empty files into one shared directory or into one directory each, with
// 1 and 8 client threads, first on a single unmirrored server, then on a clean mirror pair,
// where every create is forwarded to the secondary before the client gets its answer. The
// servers are started by the end-to-end cluster fixture, so the bench runs inside
// scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/CreateBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;

constexpr int kMaxThreads = 8;
// The shared directory, then one per thread.
const std::vector<std::string> kDirIds = {"BE000001", "BE000010", "BE000011", "BE000012", "BE000013",
                                          "BE000014", "BE000015", "BE000016", "BE000017"};

e2e::MdsCluster* g_cluster = nullptr;
bool g_mirrored = false;
std::atomic<uint64_t> g_names{0};

EntryInfo DirEntry(const std::string& id) {
  return EntryInfo(1, "tesk", id, id, DirEntryType::kDirectory, g_mirrored ? EntryInfo::kFlagMirrored : 0);
}

// The directories' inodes, made on server 1 by a client that speaks for server 2 (a registered
// metadata server, and in the mirror pair its buddy).
bool MakeDirs(e2e::MdsCluster& cluster, bool mirrored) {
  TestClient::Options opts;
  opts.node_type = NodeType::kMds;
  opts.node_id = 2;
  opts.bind_addr = cluster.addr(2);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), opts);
  uint64_t seqno = 100;
  for (const std::string& id : kDirIds) {
    MkLocalDirMsg req;
    req.u = 0;
    req.g = 0;
    req.m = 040777;
    req.ei = EntryInfo(1, "tesk", id, id, DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
    req.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
    req.parent_mds = 1;
    req.client = 2;
    testpeers::SendOpts send;
    send.feature_flags = MkLocalDirMsg::kSenderFlags;
    send.seqno = seqno++;
    send.seqdone = 0;
    ClientReply reply = peer.Request(req, send);
    const auto* resp = reply.As<MkLocalDirRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) {
      std::fprintf(stderr, "MkLocalDir %s failed: %s\n", id.c_str(), reply.ToStr().c_str());
      return false;
    }
  }
  return true;
}

void BM_MkFile(benchmark::State& state, bool shared) {
  TestClient::Options opts;
  // Each thread its own client id, so the mirrored sessions do not share sequence numbers.
  opts.node_id = 1000 + static_cast<uint32_t>(state.thread_index()) + (shared ? 0 : 100);
  std::unique_ptr<TestClient> client;
  try {
    client = std::make_unique<TestClient>(g_cluster->addr(1), g_cluster->tcp_port(1), opts);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const EntryInfo parent = DirEntry(kDirIds[shared ? 0 : 1 + state.thread_index() % kMaxThreads]);
  uint64_t failed = 0;
  for (auto _ : state) {
    MkFileMsg req = e2e::FileRequest(parent, "f" + std::to_string(g_names.fetch_add(1)), 0);
    testpeers::SendOpts send;
    send.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply reply = g_mirrored ? client->RequestInSession(req, send) : client->Request(req, send);
    const auto* resp = reply.As<MkFileRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) ++failed;
  }
  state.counters["creates/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

bool RunOn(bool mirrored) {
  e2e::MdsCluster::Options options = mirrored ? e2e::MdsCluster::MirrorPair() : e2e::MdsCluster::Options{};
  // Unmirrored: a second server only to speak for when the directories are made.
  options.servers = 2;
  options.entry_ids = kDirIds;
  options.stop_bound = std::chrono::milliseconds(60000);
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return false;
  }
  // Unmirrored, server 1 started before server 2 registered: a restart has it download server 2.
  if (!mirrored && (cluster.StopServer(1) != 0 || !cluster.StartServer(1))) {
    std::fprintf(stderr, "restart failed: %s\n", cluster.error().c_str());
    return false;
  }
  if (!MakeDirs(cluster, mirrored)) return false;
  g_cluster = &cluster;
  g_mirrored = mirrored;
  const std::string kind = mirrored ? "mirrored" : "unmirrored";
  for (bool shared : {true, false}) {
    benchmark::RegisterBenchmark(("MkFile/" + kind + (shared ? "/shared_dir" : "/dir_each")).c_str(), BM_MkFile,
                                 shared)
        ->Threads(1)
        ->Threads(kMaxThreads)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  g_cluster = nullptr;
  if (cluster.StopAll() == 0) return true;
  for (unsigned n = 1; n <= cluster.size(); ++n) {
    const std::string out = e2e::Slurp(cluster.meta_dir(n) + "/../mds.out");
    std::fprintf(stderr, "server %u exit code %d\n%s", n, cluster.exit_code(n), out.c_str());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("CreateBench starts real servers: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  // One child process per kind: the benchmark library runs its registered set once per process.
  bool ok = true;
  for (bool mirrored : {false, true}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const bool done = RunOn(mirrored);
      std::fflush(stdout);
      _exit(done ? 0 : 1);
    }
    int status = 0;
    ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
