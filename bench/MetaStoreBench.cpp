// Rates of the metadata store on a real ext4 metadata directory: file creation (MakeFile),
// lookup + stat of an existing name (dentry, file-inode reference, stat), the name's read alone
// and with its entry-id twin checked, lookup of a missing name, and unlink of a closed file
// with its disposal record in a real database. Each runs in
// one directory shared by all threads (arg 0) and in one directory per thread (arg 1), at 1 and
// 8 threads; items/s is ops/s.
//
// Run (the directory must be on ext4, which the metadata tree is made for; other types are
// refused, as are tmpfs and overlay, whose xattr and link costs differ):
//   ORVU_BENCH_EXT4_DIR=/some/ext4/dir build/<dir>/bench/MetaStoreBench [--benchmark_min_time=2]
// It works in a fresh subdirectory "metastore-bench-<pid>" there and removes it at the end.
// LIBS: mds_storage
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr int kMaxThreads = 8;
constexpr int kLookupFiles = 1000;
constexpr int kUnlinkBatch = 256;

class BenchApp : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv; }
  uint32_t local_node_id() override { return 1; }
  MetaKV* kv = nullptr;
};

struct Env {
  std::string dir;
  std::unique_ptr<MetaKV> kv;
  BenchApp app;
  std::unique_ptr<MetaStore> store;
  std::shared_ptr<DirInode> shared;
  std::vector<std::shared_ptr<DirInode>> own;
  std::atomic<uint64_t> names{0};
};

Env* g_env = nullptr;

std::shared_ptr<DirInode> MakeDir(const std::string& id) {
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcDirDentriesPath(id, false)), true);
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(id, false)), true);
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  DirInode d(id, 040755, 0, 0, 1, 0, 0, *p, false, false, false, 0);
  if (g_env->store->MakeDir(d) != OrvuErr::OK) return nullptr;
  return g_env->store->RefDir(id, false, true, false).dir;
}

std::shared_ptr<DirInode>& DirOf(const benchmark::State& state) {
  return state.range(0) == 0 ? g_env->shared : g_env->own[static_cast<size_t>(state.thread_index())];
}

std::string NewName(const benchmark::State& state) {
  return "f" + std::to_string(state.thread_index()) + "-" + std::to_string(g_env->names.fetch_add(1));
}

OrvuErr Create(std::shared_ptr<DirInode>& dir, const std::string& name) {
  CreateFileInfo info;
  info.name = name;
  info.mode = 0100644;
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 4);
  p->MutableStripeOsds() = {101, 102, 103, 104};
  return g_env->store->MakeFile(dir, &info, std::move(p), nullptr, nullptr);
}

void BM_Create(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  std::shared_ptr<DirInode>& dir = DirOf(state);
  for (auto _ : state) {
    if (Create(dir, NewName(state)) != OrvuErr::OK) {
      state.SkipWithError("MakeFile failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Create)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

void BM_LookupStat(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  std::shared_ptr<DirInode>& dir = DirOf(state);
  const std::string prefix = "l" + std::to_string(state.range(0) == 0 ? 0 : state.thread_index()) + "-";
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto [err, dentry] = dir->GetDentry(prefix + std::to_string(n++ % kLookupFiles));
    if (err != OrvuErr::OK) {
      state.SkipWithError("lookup failed");
      break;
    }
    EntryInfo entry = dentry->FetchEi(dir->dentry_cache().dir_id());
    FileRefOut ref = g_env->store->RefFile(dir, &entry, false, false);
    if (!ref.file) {
      state.SkipWithError("reference failed");
      break;
    }
    auto st = ref.file->GetStat(false);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupStat)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

// A lookup's read of a file's name alone (arg 0), and with the check that the name is linked
// to the entry-id file its record names: on disk (arg 1), or as a lookup asks it (arg 2), where
// a name this store made is known linked; one shared directory.
void BM_LookupName(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  std::shared_ptr<DirInode>& dir = g_env->shared;
  const bool twin = state.range(0) != 0;
  const bool trust_known = state.range(0) == 2;
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    const std::string name = "l0-" + std::to_string(n++ % kLookupFiles);
    auto [err, dentry] = dir->GetDentry(name);
    if (err != OrvuErr::OK || (twin && g_env->store->NameMissesItsTwin(*dir, name, dentry->eid(), trust_known))) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(dentry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupName)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

void BM_LookupMissing(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  std::shared_ptr<DirInode>& dir = DirOf(state);
  uint64_t n = 0;
  for (auto _ : state) {
    auto res = dir->GetDentry("missing-" + std::to_string(n++));
    if (res.first != OrvuErr::DontExist) {
      state.SkipWithError("a missing name was found");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupMissing)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

void BM_Unlink(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  std::shared_ptr<DirInode>& dir = DirOf(state);
  std::deque<std::string> ready;
  for (auto _ : state) {
    if (ready.empty()) {
      // Refilled in batches, so the paused time stays a small share.
      state.PauseTiming();
      for (int i = 0; i < kUnlinkBatch; ++i) {
        std::string name = NewName(state);
        if (Create(dir, name) == OrvuErr::OK) ready.push_back(std::move(name));
      }
      state.ResumeTiming();
    }
    MetaStore::UnlinkContext ctx(dir, ready.front(), MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, 0);
    ctx.save_disposal = true;
    ready.pop_front();
    if (g_env->store->UnlinkFile(ctx) != OrvuErr::OK) {
      state.SkipWithError("UnlinkFile failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unlink)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

// The metadata directory below `base`, with the database, the store and the directories.
bool Prepare(const std::string& base) {
  struct statfs fs {};
  if (statfs(base.c_str(), &fs) != 0) {
    std::fprintf(stderr, "MetaStoreBench: cannot statfs %s\n", base.c_str());
    return false;
  }
  if (fs.f_type != kExt4Magic) {
    std::fprintf(stderr, "MetaStoreBench: refused: %s is not on ext4 (f_type=0x%lx)\n", base.c_str(),
                 static_cast<unsigned long>(fs.f_type));
    return false;
  }
  g_env = new Env();
  g_env->dir = base + "/metastore-bench-" + std::to_string(getpid());
  if (!StorageTk::CreatePathOnDisk(Path(g_env->dir), false) || chdir(g_env->dir.c_str()) != 0) {
    std::fprintf(stderr, "MetaStoreBench: cannot use %s\n", g_env->dir.c_str());
    return false;
  }
  g_env->kv = std::make_unique<MetaKV>(kv::MetaKVOptions{g_env->dir, {}});
  g_env->kv->Init(g_env->dir + "/meta.db");
  g_env->app.kv = g_env->kv.get();
  Thread::SetCurrentApp(&g_env->app);
  g_env->store = std::make_unique<MetaStore>(1024000);
  g_env->shared = MakeDir("D-shared");
  for (int i = 0; i < kMaxThreads; ++i) g_env->own.push_back(MakeDir("D-own" + std::to_string(i)));
  if (!g_env->shared) return false;
  for (const auto& d : g_env->own) {
    if (!d) return false;
  }
  // Names for the lookups: "l0-*" in the shared directory, "l<i>-*" in each own one.
  for (int i = 0; i < kLookupFiles; ++i) {
    if (Create(g_env->shared, "l0-" + std::to_string(i)) != OrvuErr::OK) return false;
    for (int t = 0; t < kMaxThreads; ++t) {
      if (Create(g_env->own[static_cast<size_t>(t)], "l" + std::to_string(t) + "-" + std::to_string(i)) !=
          OrvuErr::OK) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("ORVU_BENCH_EXT4_DIR");
  if (base == nullptr || *base == '\0') {
    std::fprintf(stderr, "MetaStoreBench: set ORVU_BENCH_EXT4_DIR to a directory on ext4\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool ready = Prepare(base);
  if (ready) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_env != nullptr) {
    const std::string dir = g_env->dir;
    g_env->shared.reset();
    g_env->own.clear();
    g_env->store.reset();
    g_env->app.kv = nullptr;
    g_env->kv.reset();
    Thread::SetCurrentApp(nullptr);
    delete g_env;
    std::error_code ec;
    if (chdir("/") == 0) std::filesystem::remove_all(dir, ec);
  }
  return ready ? 0 : 2;
}
