// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_message orvu_toolkit
// Attribute changes per second over the wire against the real orvu-mds: test clients, each on
// its own connection and its own file, change mode and times (so every change reaches the
// file's chunk files on the test storage server, which answers at once) with 1 and 8 client
// threads, on files of 1 target (one request from the calling worker) and of 8 targets (one
// work per target on the comm workers); first on a single unmirrored server, then on a clean
// mirror pair, where every change is forwarded to the secondary before the client gets its
// answer. The servers are started by the end-to-end cluster fixture, so the bench runs inside
// scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/SetAttrBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;

constexpr int kMaxThreads = 8;
constexpr const char* kDirId = "BA000001";

e2e::MdsCluster* g_cluster = nullptr;
bool g_mirrored = false;
// The file of each (thread, target count).
std::map<std::pair<int, int>, EntryInfo> g_files;

EntryInfo DirEntry() {
  return EntryInfo(1, "tesk", kDirId, kDirId, DirEntryType::kDirectory, g_mirrored ? EntryInfo::kFlagMirrored : 0);
}

// The directory's inode, made on server 1 by a client that speaks for server 2, then one file
// per thread and target count.
bool MakeFiles(e2e::MdsCluster& cluster) {
  TestClient::Options opts;
  opts.node_type = NodeType::kMds;
  opts.node_id = 2;
  opts.bind_addr = cluster.addr(2);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), opts);
  MkLocalDirMsg dir;
  dir.m = 040777;
  dir.ei = DirEntry();
  dir.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
  dir.parent_mds = 1;
  dir.client = 2;
  testpeers::SendOpts send;
  send.feature_flags = MkLocalDirMsg::kSenderFlags;
  send.seqno = 100;
  send.seqdone = 0;
  ClientReply made = peer.Request(dir, send);
  if (made.As<MkLocalDirRespMsg>() == nullptr || made.As<MkLocalDirRespMsg>()->result != OrvuErr::OK) {
    std::fprintf(stderr, "MkLocalDir failed: %s\n", made.ToStr().c_str());
    return false;
  }
  TestClient::Options copts;
  copts.node_id = 999;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  for (int t = 0; t < kMaxThreads; ++t) {
    for (int targets : {1, 8}) {
      MkFileMsg req;
      req.mode = 0100644;
      req.mask = 022;
      req.target_count = static_cast<uint32_t>(targets);
      req.pei = DirEntry();
      req.name = "t" + std::to_string(t) + "-" + std::to_string(targets);
      testpeers::SendOpts mk;
      mk.feature_flags = MkFileMsg::kFlagStripeHints;
      ClientReply reply = g_mirrored ? client.RequestInSession(req, mk) : client.Request(req, mk);
      const auto* resp = reply.As<MkFileRespMsg>();
      if (resp == nullptr || resp->result != OrvuErr::OK) {
        std::fprintf(stderr, "MkFile %s failed: %s\n", req.name.c_str(), reply.ToStr().c_str());
        return false;
      }
      g_files[{t, targets}] = resp->entry;
    }
  }
  return true;
}

void BM_SetAttr(benchmark::State& state, int targets) {
  TestClient::Options opts;
  // Each thread its own client id, so the mirrored sessions do not share sequence numbers.
  opts.node_id = 1000 + static_cast<uint32_t>(state.thread_index()) + static_cast<uint32_t>(targets) * 100;
  std::unique_ptr<TestClient> client;
  try {
    client = std::make_unique<TestClient>(g_cluster->addr(1), g_cluster->tcp_port(1), opts);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const EntryInfo file = g_files.at({state.thread_index() % kMaxThreads, targets});
  uint64_t failed = 0;
  int64_t tick = 1700000000;
  for (auto _ : state) {
    SetAttrMsg req;
    req.valid_attrs = SetAttrMsg::kAttrMode | SetAttrMsg::kAttrMtime | SetAttrMsg::kAttrAtime;
    req.mode = (tick & 1) ? 0100644 : 0100600;
    req.mtime_sec = req.atime_sec = ++tick;
    req.ei = file;
    testpeers::SendOpts send;
    send.feature_flags = SetAttrMsg::kFlagNs | SetAttrMsg::kFlagPassToOsds;
    ClientReply reply = g_mirrored ? client->RequestInSession(req, send) : client->Request(req, send);
    const auto* resp = reply.As<SetAttrRespMsg>();
    if (resp == nullptr || resp->value() != 0) ++failed;
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

bool RunOn(bool mirrored) {
  e2e::MdsCluster::Options options = mirrored ? e2e::MdsCluster::MirrorPair() : e2e::MdsCluster::Options{};
  // Unmirrored: a second server only to speak for when the directory is made.
  options.servers = 2;
  options.entry_ids = {kDirId};
  options.oss_targets = {101, 102, 103, 104, 105, 106, 107, 108};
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
  g_mirrored = mirrored;
  if (!MakeFiles(cluster)) return false;
  g_cluster = &cluster;
  const std::string kind = mirrored ? "mirrored" : "unmirrored";
  for (int targets : {1, 8}) {
    benchmark::RegisterBenchmark(("SetAttr/" + kind + "/targets:" + std::to_string(targets)).c_str(), BM_SetAttr,
                                 targets)
        ->Threads(1)
        ->Threads(kMaxThreads)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  g_cluster = nullptr;
  if (cluster.StopAll() == 0) return true;
  std::fprintf(stderr, "%s", cluster.Diagnostics().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("SetAttrBench starts real servers: run it inside scripts/netns-run (as root)\n");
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
