// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv mds_storage orvu_message orvu_toolkit
// Early deletions from a recycle bin (1204) per second over the wire against the real orvu-mds,
// with 1 and 8 client threads, each on its own connection: every iteration deletes one file
// that the thread made and unlinked into the bin with the timer paused, so each deletion
// removes a closed file's inode and stores its disposal record. The server is started by the
// end-to-end cluster fixture, so the bench runs inside scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/RecycleDeleteBench
// Elsewhere it says so and exits 0. Not a CTest case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;

constexpr int kMaxThreads = 8;
constexpr uint32_t kBin = 5;

e2e::MdsCluster* g_cluster = nullptr;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// A file made and unlinked into the bin; its entry id, empty on failure.
std::string Recycled(TestClient& client, const std::string& name) {
  MkFileMsg mk;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = RootEi();
  mk.name = name;
  testpeers::SendOpts mkOpts;
  mkOpts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply made = client.Request(mk, mkOpts);
  const auto* resp = made.As<MkFileRespMsg>();
  if (resp == nullptr || resp->result != OrvuErr::OK) return std::string();
  UnlinkFileMsg un;
  un.pei = RootEi();
  un.name = name;
  un.fe.path = "/r/" + name;
  testpeers::SendOpts unOpts;
  unOpts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
  ClientReply gone = client.Request(un, unOpts);
  if (gone.As<UnlinkFileRespMsg>() == nullptr || gone.As<UnlinkFileRespMsg>()->value() != 0) return std::string();
  return resp->entry.entry_id;
}

void BM_RecycleDelete(benchmark::State& state) {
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
  uint64_t n = 0;
  const std::string prefix = "t" + std::to_string(state.thread_index()) + "-" + std::to_string(state.threads()) + "-";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string eid = Recycled(*client, prefix + std::to_string(n++));
    state.ResumeTiming();
    recycle::RecycleDeleteFileMsg req(kBin, eid);
    testpeers::SendOpts send;
    send.user_id = 0;
    ClientReply reply = client->Request(req, send);
    const auto* resp = reply.As<recycle::RecycleDeleteFileRespMsg>();
    if (eid.empty() || resp == nullptr || resp->result != OrvuErr::OK) ++failed;
  }
  state.counters["deletes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

bool MakeHashTree(const std::string& tree) {
  for (unsigned high = 0; high < 128; ++high) {
    for (unsigned low = 0; low < 128; ++low) {
      char sub[16];
      std::snprintf(sub, sizeof(sub), "/%X/%X", high, low);
      std::error_code ec;
      std::filesystem::create_directories(tree + sub, ec);
      if (ec) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("RecycleDeleteBench starts a real server: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  e2e::MdsCluster::Options options;
  options.stop_bound = std::chrono::milliseconds(60000);
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    recycle::Recycle bin;
    bin.id = kBin;
    bin.path = "/r/";
    c.recycle_bins = {{kBin, bin}};
  };
  options.seed = [](unsigned, const std::string& meta) {
    return MakeHashTree(meta + "/" + PersistFS::kInodesArea) ? std::string() : std::string("no hash tree");
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return 1;
  }
  g_cluster = &cluster;
  benchmark::RegisterBenchmark("RecycleDelete", BM_RecycleDelete)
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
