// LIBS: mds_resync mds_storage mds_kv orvu_testpeers orvu_cluster orvu_nodes orvu_sock orvu_message orvu_threading orvu_toolkit
// Resync streams from the master to a test secondary on loopback that acks every packet at once:
// a column-family stream of 10^6 pairs in batches of the default size (pairs/s and the process's
// peak RSS), and raw-inode packets with their xattr streams (packets/s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/KVColumnFamilyResyncer.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/SyncSlaveBase.h"
#include "mds/storage/XattrTk.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/TestSecondary.h"
#include "tests/support/ResyncAppDefaults.h"

namespace {

constexpr uint32_t kSecondary = 2;

class BenchApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  BenchApp() { local = &local_node; }
  LocalKV* resync_kv() override { return kv; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  LocalKV* kv = nullptr;
  NodeStoreServers nodes{NodeType::kMds, true};
  LocalNode local_node{"master", 1, 0, 0};
};

struct Setup {
  Setup() {
    peer.set_keep_bodies(false);
    auto node = std::make_shared<Node>("secondary", kSecondary, 0, peer.port(),
                                       std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    app.nodes.AddNode(node);
    char tmpl[] = "/tmp/resyncbench_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Setup() {
    kv.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  BenchApp app;
  testpeers::TestSecondary peer;
  std::string dir;
  std::unique_ptr<MetaKV> kv;
};

long PeakRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_FamilyStream(benchmark::State& state) {
  Setup s;
  s.kv = std::make_unique<MetaKV>(kv::MetaKVOptions{s.dir, {}});
  s.kv->Init(s.dir + "/meta.db");
  s.app.kv = s.kv.get();
  const int pairs = static_cast<int>(state.range(0));
  char key[32];
  for (int i = 0; i < pairs; ++i) {
    std::snprintf(key, sizeof(key), "space:%09d", i);
    s.kv->Put(kv::kCfS3Space, key, "0123456789abcdef");
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    KVColumnFamilyResyncer r(kSecondary, kv::kCfS3Space, "cf_s3_space");
    r.DoSync();
    if (r.failed()) state.SkipWithError("stream failed");
    sent += r.synced_count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}
BENCHMARK(BM_FamilyStream)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Streamer : public SyncSlaveBase {
 public:
  Streamer() : SyncSlaveBase("resynctree_0", kSecondary) {}
  void syncLoop() override {}
};

struct Files {
  Streamer* streamer;
  int count;
  static OrvuErr Fn(Socket* sock, void* arg) {
    auto* f = static_cast<Files*>(arg);
    for (int i = 0; i < f->count; ++i) {
      OrvuErr err = f->streamer->StreamInode(*sock, "f" + std::to_string(i), false);
      if (err != OrvuErr::OK) return err;
    }
    return SyncSlaveBase::SendEndOfStream(*sock);
  }
};

void BM_RawInodePackets(benchmark::State& state) {
  Setup s;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(s.dir);
  std::filesystem::create_directories("replica/inodes/3A");
  Files files{nullptr, static_cast<int>(state.range(0))};
  const std::string record(200, 'r');
  for (int i = 0; i < files.count; ++i) {
    std::string p = "replica/inodes/3A/f" + std::to_string(i);
    std::ofstream(p).put('x');
    setxattr(p.c_str(), ResyncHelper::kRawXattrName, record.data(), record.size(), 0);
    xattr::SetUserXattr(p, "a", "1", 1, 0);
  }
  Streamer streamer;
  files.streamer = &streamer;
  uint64_t packets = 0;
  for (auto _ : state) {
    if (streamer.ResyncAt(TreeDirType::kInodesHash, Path("inodes/3A"), false, false, &Files::Fn, &files) !=
        OrvuErr::OK) {
      state.SkipWithError("stream failed");
    }
    packets += static_cast<uint64_t>(files.count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  std::filesystem::current_path(old);
}
BENCHMARK(BM_RawInodePackets)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
