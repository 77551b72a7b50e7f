// LIBS: orvu_testpeers orvu_testsupport mds_storage mds_session mds_kv orvu_message orvu_toolkit
// File moves per second between two real orvu-mds: each client thread, on its own connections
// and its own closed file, renames the file from a directory of server 2 into one of server 1
// and back, so every move sends the whole inode record with a moving file insert and streams
// the file's extended attributes behind it (0, 10 or 100 attributes of 1 KiB), with 1 and 8
// client threads. moves/s counts both directions. The servers are started by the end-to-end
// cluster fixture, so the bench runs inside scripts/netns-run (as root):
//   scripts/netns-run build/<cfg>/bench/FileMoveBench
// Elsewhere it says so and exits 0. Not a CTest case. The cluster lives below TMPDIR, which
// defaults to /dev/shm here: ext4 keeps a file's attributes in one block, too small for ten.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/XAttrMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr int kMaxThreads = 8;
constexpr int kAttrCounts[] = {0, 10, 100};

e2e::MdsCluster* g_cluster = nullptr;
// The file of each (thread, attribute count), as seeded in A2 on server 2.
std::map<std::pair<int, int>, EntryInfo> g_files;

EntryInfo Dir(uint32_t owner, const std::string& id) {
  return EntryInfo(owner, "tesk", id, id, DirEntryType::kDirectory, 0);
}

std::string NameOf(int thread, int attrs) {
  return "t" + std::to_string(thread) + "-x" + std::to_string(attrs);
}

std::string Seed(unsigned n, const std::string& meta) {
  std::string error;
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
  if (!s) return error;
  testsupport::DirSeed d;
  d.id = n == 1 ? "B1" : "A2";
  d.parent_id = "tesk";
  if (s->MakeDir(d) != OrvuErr::OK) return "seed " + d.id;
  if (n == 1) return "";
  for (int t = 0; t < kMaxThreads; ++t) {
    for (int attrs : kAttrCounts) {
      testsupport::FileSeed fs;
      fs.dir_id = "A2";
      fs.name = NameOf(t, attrs);
      auto made = s->MakeFile(fs);
      if (made.first != OrvuErr::OK) return "seed " + fs.name;
      g_files[{t, attrs}] = made.second;
    }
  }
  return "";
}

bool SetAttrs(e2e::MdsCluster& cluster) {
  TestClient client(cluster.addr(2), cluster.tcp_port(2));
  const std::vector<char> value(1024, 'v');
  for (const auto& [key, file] : g_files) {
    for (int i = 0; i < key.second; ++i) {
      SetXAttrMsg req;
      req.ei = file;
      req.name = "a" + std::to_string(i);
      req.value = value;
      ClientReply reply = client.Request(req);
      const auto* resp = reply.As<SetXAttrRespMsg>();
      if (resp == nullptr || resp->value() != 0) {
        std::fprintf(stderr, "SetXAttr %s failed: %s\n", file.file_name.c_str(), reply.ToStr().c_str());
        return false;
      }
    }
  }
  return true;
}

bool Move(TestClient& client, const EntryInfo& from, const EntryInfo& to, const std::string& name) {
  RenameMsg req;
  req.type = DirEntryType::kRegularFile;
  req.from = from;
  req.to = to;
  req.old_name = name;
  req.new_name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = 0x20;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<RenameRespMsg>();
  return resp != nullptr && resp->value() == 0;
}

void BM_FileMove(benchmark::State& state, int attrs) {
  std::unique_ptr<TestClient> at1;
  std::unique_ptr<TestClient> at2;
  try {
    at1 = std::make_unique<TestClient>(g_cluster->addr(1), g_cluster->tcp_port(1));
    at2 = std::make_unique<TestClient>(g_cluster->addr(2), g_cluster->tcp_port(2));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string name = NameOf(state.thread_index() % kMaxThreads, attrs);
  uint64_t failed = 0;
  for (auto _ : state) {
    if (!Move(*at2, Dir(2, "A2"), Dir(1, "B1"), name)) ++failed;
    if (!Move(*at1, Dir(1, "B1"), Dir(2, "A2"), name)) ++failed;
  }
  state.counters["moves/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("FileMoveBench starts real servers: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  setenv("TMPDIR", "/dev/shm", 0);
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the insert's sender check needs.
  options.server_args = {"enable_multi_channel=true"};
  options.stop_bound = std::chrono::milliseconds(60000);
  options.seed = Seed;
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return 1;
  }
  if (!SetAttrs(cluster)) return 1;
  g_cluster = &cluster;
  for (int attrs : kAttrCounts) {
    benchmark::RegisterBenchmark(("FileMove/attrs:" + std::to_string(attrs)).c_str(), BM_FileMove, attrs)
        ->Threads(1)
        ->Threads(kMaxThreads)
        ->MinTime(1.0)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_cluster = nullptr;
  if (cluster.StopAll() == 0) return 0;
  std::fprintf(stderr, "%s", cluster.Diagnostics().c_str());
  return 1;
}
