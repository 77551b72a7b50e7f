// LIBS: mds_net orvu_testpeers mds_storage mds_kv mds_session mds_outcomes orvu_cluster orvu_nodes orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Same-directory renames per second over the wire: the server's acceptor, stream listener,
// factory and rename handler (tests/mds/net/MirrorRig.h) over a real metadata store and
// database, with four workers taking the requests. Clients (1 or 8 threads, each on its own
// connection) rename their own file back and forth within one shared directory (arg 0) or a
// directory each (arg 1), unmirrored or mirrored with a scripted secondary that answers every
// forward at once (arg 1); every rename takes the rename's entry locks. items/s is renames/s.
//
// Run: build/<dir>/bench/RenameBench [--benchmark_min_time=2]; the metadata directory is made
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
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 64;  // renames per client thread per round

class BenchStore : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv.get(); }
  MetaStore* store_meta_store() override { return store.get(); }
  uint16_t own_mirror_group_id() override { return 1; }
  uint32_t local_node_id() override { return 3; }
  std::unique_ptr<MetaKV> kv;
  std::unique_ptr<MetaStore> store;
};

std::shared_ptr<DirInode> MakeDir(MetaStore& store, const std::string& id, bool mirrored) {
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcDirDentriesPath(id, mirrored)), true);
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(id, mirrored)), true);
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  DirInode d(id, 040755, 0, 0, mirrored ? 1 : 3, 0, 0, *p, mirrored, false, false, 0);
  if (store.MakeDir(d) != OrvuErr::OK) return nullptr;
  return store.RefDir(id, mirrored, true, false).dir;
}

void Renames(benchmark::State& state, int clients) {
  const bool own_dirs = state.range(0) != 0;
  const bool mirrored = state.range(1) != 0;
  const char* base_env = std::getenv("ORVU_BENCH_DIR");
  const std::string dir = std::string(base_env ? base_env : "/tmp") + "/rename-bench-" + std::to_string(getpid());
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
    rig.script.answer = [](const testpeers::PeerMsg& m) {
      if (m.header.msg_type != RenameMsg::kMsgType) return testpeers::PeerAction::None();
      return testpeers::PeerAction::Reply(RenameRespMsg(0));
    };
    std::vector<std::shared_ptr<DirInode>> dirs;
    for (int i = 0; i < (own_dirs ? clients : 1); ++i) dirs.push_back(MakeDir(*backing.store, "R" + std::to_string(i), mirrored));
    for (int c = 0; c < clients; ++c) {
      CreateFileInfo info;
      info.name = "r" + std::to_string(c) + "-0";
      info.mode = 0100644;
      std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
      p->MutableStripeOsds() = {101};
      (void)backing.store->MakeFile(dirs[own_dirs ? c : 0], &info, std::move(p), nullptr, nullptr);
    }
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
    std::vector<int> at(static_cast<size_t>(clients), 0);  // the name each client's file has now
    for (auto _ : state) {
      std::vector<std::thread> senders;
      for (int c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
          const std::string id = "R" + std::to_string(own_dirs ? c : 0);
          EntryInfo d = mirrored ? EntryInfo(1, "root", id, "", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                                 : EntryInfo(3, "root", id, "", DirEntryType::kDirectory, 0);
          for (int i = 0; i < kBatch; ++i) {
            RenameMsg req;
            req.header().compat_flags = kCompatFlagDefault;
            req.type = DirEntryType::kRegularFile;
            req.from = d;
            req.to = d;
            req.old_name = "r" + std::to_string(c) + "-" + std::to_string(at[c]);
            req.new_name = "r" + std::to_string(c) + "-" + std::to_string(1 - at[c]);
            rig.Send(conns[c].get(), req);
            mirrorrig::Reply r = rig.Read(conns[c].get());
            if (r.type() != RenameRespMsg::kMsgType || r.code() != 0) failed = true;
            at[c] = 1 - at[c];
          }
        });
      }
      for (std::thread& t : senders) t.join();
      if (failed.load()) {
        state.SkipWithError("a rename failed");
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

void BM_Rename1(benchmark::State& state) { Renames(state, 1); }
void BM_Rename8(benchmark::State& state) { Renames(state, 8); }

// Args: {per-thread directory, mirrored}.
BENCHMARK(BM_Rename1)->ArgsProduct({{0}, {0, 1}})->UseRealTime()->Iterations(20);
BENCHMARK(BM_Rename8)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
