// Start-up recovery (MetaStore::RecoverIntents) over one large directory: arg 0 names in the
// directory, arg 1 open intents in it, as a kill under a create/unlink load leaves them (half
// finished creates whose intents' deferred deletes were lost, half finished unlinks of names
// gone). The time of one recovery, the intents planted again with the timer paused; the
// database and the metadata tree are real. The cost should grow with the intents and with the
// directory once, not with their product.
//
// Run: build/<dir>/bench/RecoverIntentsBench; the metadata directory is made below
// ORVU_BENCH_DIR (default /tmp) and removed at the end.
// LIBS: mds_storage
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

class BenchApp : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv; }
  MetaStore* store_meta_store() override { return store; }
  uint32_t local_node_id() override { return 1; }
  std::string meta_dir() override { return dir; }
  MetaKV* kv = nullptr;
  MetaStore* store = nullptr;
  std::string dir;
};

void BM_RecoverIntents(benchmark::State& state) {
  const int names = static_cast<int>(state.range(0));
  const int intents = static_cast<int>(state.range(1));
  const char* base_env = std::getenv("ORVU_BENCH_DIR");
  const std::string dir = std::string(base_env ? base_env : "/tmp") + "/recover-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr || chdir(dir.c_str()) != 0) {
    state.SkipWithError("cannot use the bench directory");
    return;
  }
  {
    BenchApp app;
    app.dir = dir;
    Thread::SetCurrentApp(&app);
    auto kv = std::make_unique<MetaKV>(kv::MetaKVOptions{dir, {}});
    kv->Init(dir + "/meta.db");
    auto store = std::make_unique<MetaStore>(1024000);
    app.kv = kv.get();
    app.store = store.get();

    const std::string id = "BIG";
    StorageTk::CreatePathOnDisk(Path(PersistFS::CalcDirDentriesPath(id, false)), true);
    StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(id, false)), true);
    std::unique_ptr<StripePattern> dp = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, 0, 0, 1, 0, 0, *dp, false, false, false, 0);
    std::shared_ptr<DirInode> big;
    if (store->MakeDir(d) == OrvuErr::OK) big = store->RefDir(id, false, true, false).dir;
    std::vector<EntryInfo> files;
    for (int i = 0; big && i < names; ++i) {
      CreateFileInfo info;
      info.name = "f" + std::to_string(i);
      info.mode = 0100644;
      std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
      p->MutableStripeOsds() = {101};
      EntryInfo entry;
      if (store->MakeFile(big, &info, std::move(p), &entry, nullptr) != OrvuErr::OK) break;
      files.push_back(entry);
    }
    (void)kv->FlushDeferredDeletes();
    if (!big || static_cast<int>(files.size()) != names || intents > names) {
      state.SkipWithError("cannot make the directory");
    } else {
      for (auto _ : state) {
        state.PauseTiming();
        bool planted = true;
        for (int i = 0; i < intents && planted; ++i) {
          kv::StoreIntent in;
          in.peid = id;
          if (i % 2 == 0) {
            in.op = kv::StoreIntent::Op::kCreate;
            in.name = files[static_cast<size_t>(i)].file_name;
            in.eid = files[static_cast<size_t>(i)].entry_id;
          } else {
            // A name unlinked since, of an entry whose files are gone.
            in.op = kv::StoreIntent::Op::kUnlinkFile;
            in.flags = kv::StoreIntent::kRemoveInode;
            in.name = "gone" + std::to_string(i);
            in.eid = files[static_cast<size_t>(i)].entry_id + "G";
          }
          planted = kv::PutStoreIntent(*kv, in, false) == OrvuErr::OK;
        }
        if (!planted) {
          state.SkipWithError("cannot plant the intents");
          break;
        }
        state.ResumeTiming();
        if (store->RecoverIntents() != static_cast<size_t>(intents)) {
          state.SkipWithError("the recovery did not find every intent");
          break;
        }
      }
    }
    big.reset();
    store.reset();
    kv.reset();
    Thread::SetCurrentApp(nullptr);
  }
  if (chdir(cwd) != 0) std::perror("chdir");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Args: {names in the directory, open intents}.
BENCHMARK(BM_RecoverIntents)
    ->Args({20000, 0})
    ->Args({20000, 50})
    ->Args({20000, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
