// LIBS: mds_net orvu_testpeers mds_storage mds_kv mds_session mds_outcomes orvu_cluster orvu_nodes orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Unlinks per second over the wire: the server's acceptor, stream listener, factory and unlink
// handler (tests/mds/net/MirrorRig.h) over a real metadata store and database, with four
// workers taking the requests. Clients (1 or 8 threads, each on its own connection) remove
// files of one shared directory (arg 0) or of one directory each (arg 1), in an unmirrored
// directory or a mirrored one whose forwards a scripted secondary answers at once (arg 1).
// Files are made between rounds with the timer paused; items/s is unlinks/s. Arg 2 is the number
// of open move records of other names the server holds (moves a silent peer left open): an
// unlink's cost should not depend on it.
//
// Run: build/<dir>/bench/UnlinkBench [--benchmark_min_time=2]; the metadata directory is made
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
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 64;  // unlinks per client thread per round

class BenchStore : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv.get(); }
  MetaStore* store_meta_store() override { return store.get(); }
  uint16_t own_mirror_group_id() override { return 1; }
  std::string meta_dir() override { return dir; }
  std::string dir;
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

void Unlinks(benchmark::State& state, int clients) {
  const bool own_dirs = state.range(0) != 0;
  const bool mirrored = state.range(1) != 0;
  const char* base_env = std::getenv("ORVU_BENCH_DIR");
  const std::string dir = std::string(base_env ? base_env : "/tmp") + "/unlink-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr || chdir(dir.c_str()) != 0) {
    state.SkipWithError("cannot use the bench directory");
    return;
  }
  // Records of moves out of another directory, as the server finds them at its start.
  bool seeded = true;
  for (int64_t i = 0; i < state.range(2) && seeded; ++i) {
    rename_dir::MoveIntent open;
    open.moved_id = "F" + std::to_string(i);
    open.moved_owner = 3;
    open.from_id = "ELSEWHERE";
    open.from_owner = 3;
    open.old_name = "f" + std::to_string(i);
    open.to_id = "FAR";
    open.to_owner = 9;
    open.new_name = open.old_name;
    open.flags = rename_dir::MoveIntent::kFileMove;
    std::string id;
    seeded = rename_dir::MoveIntentStore(dir).Write(open, &id) == OrvuErr::OK;
  }
  rename_dir::MoveIntentStore(dir).ReloadIndex();
  if (!seeded) state.SkipWithError("cannot write the move records");
  if (seeded) {
    BenchStore backing;
    backing.dir = dir;
    backing.kv = std::make_unique<MetaKV>(kv::MetaKVOptions{dir, {}});
    backing.kv->Init(dir + "/meta.db");
    backing.store = std::make_unique<MetaStore>(1024000);
    mirrorrig::Rig rig;
    rig.app.store_app = &backing;
    rig.script.answer = [](const testpeers::PeerMsg& m) {
      if (m.header.msg_type != UnlinkFileMsg::kMsgType) return testpeers::PeerAction::None();
      return testpeers::PeerAction::Reply(UnlinkFileRespMsg(0));
    };
    std::vector<std::shared_ptr<DirInode>> dirs;
    for (int i = 0; i < (own_dirs ? clients : 1); ++i) dirs.push_back(MakeDir(*backing.store, "B" + std::to_string(i), mirrored));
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
        std::shared_ptr<DirInode>& d = dirs[own_dirs ? c : 0];
        for (int i = 0; i < kBatch; ++i) {
          CreateFileInfo info;
          info.name = "f" + std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i);
          info.mode = 0100644;
          std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
          p->MutableStripeOsds() = {101};
          (void)backing.store->MakeFile(d, &info, std::move(p), nullptr, nullptr);
        }
      }
      state.ResumeTiming();
      std::vector<std::thread> senders;
      for (int c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
          const std::string id = "B" + std::to_string(own_dirs ? c : 0);
          EntryInfo pei = mirrored ? EntryInfo(1, "root", id, "", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                                   : EntryInfo(3, "root", id, "", DirEntryType::kDirectory, 0);
          for (int i = 0; i < kBatch; ++i) {
            UnlinkFileMsg req;
            req.header().compat_flags = kCompatFlagDefault;
            req.pei = pei;
            req.name = "f" + std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i);
            rig.Send(conns[c].get(), req);
            mirrorrig::Reply r = rig.Read(conns[c].get());
            if (r.type() != UnlinkFileRespMsg::kMsgType || r.code() != 0) failed = true;
          }
        });
      }
      for (std::thread& t : senders) t.join();
      ++round;
      if (failed.load()) {
        state.SkipWithError("an unlink failed");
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

void BM_Unlink1(benchmark::State& state) { Unlinks(state, 1); }
void BM_Unlink8(benchmark::State& state) { Unlinks(state, 8); }

// Args: {per-thread directory, mirrored, open move records}.
BENCHMARK(BM_Unlink1)->ArgsProduct({{0}, {0, 1}, {0, 1000}})->UseRealTime()->Iterations(20);
BENCHMARK(BM_Unlink8)->ArgsProduct({{0, 1}, {0, 1}, {0}})->Args({0, 0, 1000})->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
