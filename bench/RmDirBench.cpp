// LIBS: mds_net orvu_testpeers mds_storage mds_kv mds_session mds_outcomes orvu_cluster orvu_nodes orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Rmdirs per second over the wire: the server's acceptor, stream listener, factory and rmdir
// handler (tests/mds/net/MirrorRig.h) over a real metadata store and database, with four workers
// taking the requests. Clients (1 or 8 threads, each on its own connection and parent directory)
// remove empty subdirectories whose inodes the same server owns, with the redo-log record
// written and deleted around each removal (arg 1) or without it (arg 0). The subdirectories are
// made between rounds with the timer paused; items/s is rmdirs/s.
//
// Run: build/<dir>/bench/RmDirBench [--benchmark_min_time=2]; the metadata directory is made
// below ORVU_BENCH_DIR (default /tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 64;  // rmdirs per client thread per round
constexpr uint32_t kLocalNode = 3;

class BenchStore : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv.get(); }
  MetaStore* store_meta_store() override { return store.get(); }
  uint32_t local_node_id() override { return kLocalNode; }
  std::unique_ptr<MetaKV> kv;
  std::unique_ptr<MetaStore> store;
};

std::shared_ptr<DirInode> MakeDir(MetaStore& store, const std::string& id) {
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcDirDentriesPath(id, false)), true);
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(id, false)), true);
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  DirInode d(id, 040755, 0, 0, kLocalNode, 0, 0, *p, false, false, false, 0);
  if (store.MakeDir(d) != OrvuErr::OK) return nullptr;
  return store.RefDir(id, false, true, false).dir;
}

std::string SubName(int client, uint64_t round, int i) {
  return "d" + std::to_string(client) + "-" + std::to_string(round) + "-" + std::to_string(i);
}

void RmDirs(benchmark::State& state, int clients) {
  const bool redo = state.range(0) != 0;
  const char* base_env = std::getenv("ORVU_BENCH_DIR");
  const std::string dir = std::string(base_env ? base_env : "/tmp") + "/rmdir-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr || chdir(dir.c_str()) != 0) {
    state.SkipWithError("cannot use the bench directory");
    return;
  }
  {
    BenchStore backing;
    backing.kv = std::make_unique<MetaKV>(kv::MetaKVOptions{dir, {}});
    backing.kv->Init(dir + "/meta.db");
    backing.store = std::make_unique<MetaStore>(1024000);
    mirrorrig::Rig rig;
    rig.app.store_app = &backing;
    rig.app.cfg.enable_redo_log.value = redo;
    std::vector<std::shared_ptr<DirInode>> parents;
    for (int i = 0; i < clients; ++i) parents.push_back(MakeDir(*backing.store, "P" + std::to_string(i)));
    std::vector<std::unique_ptr<StandardSocket>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(rig.Connect(true, NodeType::kClient, 100 + i));

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        Thread::SetCurrentApp(&rig.app);
        while (!stop.load()) rig.box.RunNext();
      });
    }
    std::atomic<bool> failed{false};
    uint64_t round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      for (int c = 0; c < clients; ++c) {
        for (int i = 0; i < kBatch; ++i) {
          const std::string id = "S" + std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i);
          if (!MakeDir(*backing.store, id)) failed = true;
          Dentry d(DirEntryType::kDirectory, SubName(c, round, i), id, kLocalNode);
          if (parents[c]->CreateDentry(d, "", false) != OrvuErr::OK) failed = true;
        }
      }
      state.ResumeTiming();
      std::vector<std::thread> senders;
      for (int c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
          EntryInfo pei(kLocalNode, "root", "P" + std::to_string(c), "", DirEntryType::kDirectory, 0);
          for (int i = 0; i < kBatch; ++i) {
            RmDirMsg req;
            req.header().compat_flags = kCompatFlagDefault;
            req.pei = pei;
            req.name = SubName(c, round, i);
            rig.Send(conns[c].get(), req);
            mirrorrig::Reply r = rig.Read(conns[c].get());
            if (r.type() != RmDirRespMsg::kMsgType || r.code() != 0) failed = true;
          }
        });
      }
      for (std::thread& t : senders) t.join();
      ++round;
      if (failed.load()) {
        state.SkipWithError("an rmdir failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * clients * kBatch);
    stop = true;
    for (std::thread& t : workers) t.join();
    conns.clear();
    Thread::SetCurrentApp(&rig.app);
  }
  if (chdir(cwd) != 0) std::perror("chdir");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_RmDir1(benchmark::State& state) { RmDirs(state, 1); }
void BM_RmDir8(benchmark::State& state) { RmDirs(state, 8); }

// Arg: redo log on.
BENCHMARK(BM_RmDir1)->Arg(0)->Arg(1)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RmDir8)->Arg(0)->Arg(1)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
