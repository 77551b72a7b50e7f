// Rates of a directory inode's entry operations on a real ext4 metadata directory: dentry
// creation (DirInode::CreateDentry, counter and record save included) by 8 threads in one shared
// directory (arg 0) against one directory per thread (arg 1), and a detailed listing (every
// list asked for, one dentry read per entry) of a directory of 100000 entries, in batches of
// 1000 resumed from last_offset; items/s is creates/s and listed entries/s.
//
// Run (the directory must be on ext4, which the metadata tree is made for):
//   ORVU_BENCH_EXT4_DIR=/some/ext4/dir build/<dir>/bench/DirInodeEntriesBench [--benchmark_min_time=2]
// It works in a fresh subdirectory "dirinode-bench-<pid>" there and removes it at the end.
// LIBS: mds_storage
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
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
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr int kThreads = 8;
constexpr int kListEntries = 100000;
constexpr uint32_t kListBatch = 1000;

// No database: the directories are plain, so nothing goes to the operation log.
class BenchApp : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  uint32_t local_node_id() override { return 1; }
  uint32_t dir_threshold() override { return 0; }
};

struct Env {
  std::string dir;
  BenchApp app;
  std::shared_ptr<DirInode> shared;
  std::vector<std::shared_ptr<DirInode>> own;
  std::shared_ptr<DirInode> listed;
  std::atomic<uint64_t> names{0};
};

Env* g_env = nullptr;

std::shared_ptr<DirInode> MakeDir(const std::string& id) {
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcDirDentriesPath(id, false)), true);
  StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(id, false)), true);
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  auto d = std::make_shared<DirInode>(id, 040755, 0, 0, 1, 0, 0, *p, false, false, false, 0);
  if (d->CreateOnDisk() != OrvuErr::OK) return nullptr;
  return d;
}

// An inlined regular file with a 4-target pattern, as a create request makes it.
std::unique_ptr<Dentry> NewFile(const std::string& name, const std::string& eid) {
  auto d = std::make_unique<Dentry>(DirEntryType::kRegularFile, name, eid, 1);
  d->set_feature_flags(DiskDentry::kFlagInlined);
  DiskFileInode& r = d->mutable_inode();
  r = DiskFileInode(eid);
  r.stat.mode = 0100644;
  r.stat.size = 4096;
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 4);
  p->MutableStripeOsds() = {101, 102, 103, 104};
  r.pattern = p;
  return d;
}

void BM_CreateDentry(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  DirInode& dir = state.range(0) == 0 ? *g_env->shared : *g_env->own[static_cast<size_t>(state.thread_index())];
  for (auto _ : state) {
    const uint64_t n = g_env->names.fetch_add(1);
    std::unique_ptr<Dentry> d = NewFile("f" + std::to_string(n), "E-" + std::to_string(n));
    if (dir.CreateDentry(*d, "/bench/f", false) != OrvuErr::OK) {
      state.SkipWithError("CreateDentry failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateDentry)->Arg(0)->Arg(1)->Threads(kThreads)->UseRealTime();

void BM_ListDetailed(benchmark::State& state) {
  Thread::SetCurrentApp(&g_env->app);
  int64_t listed = 0;
  for (auto _ : state) {
    int64_t offset = 0;
    for (;;) {
      std::vector<std::string> names, ids;
      std::vector<uint8_t> types;
      std::vector<uint32_t> owners, flags;
      std::vector<int64_t> sizes, hot, offsets;
      ListInArgs in;
      in.offset = offset;
      in.max_entries = kListBatch;
      in.filter_dots = true;
      ListOutArgs out{&names, &types, &ids, &owners, &flags, &sizes, &hot, &offsets, &offset};
      if (g_env->listed->List(in, out, nullptr) != OrvuErr::OK) {
        state.SkipWithError("List failed");
        return;
      }
      listed += static_cast<int64_t>(names.size());
      if (names.size() < kListBatch) break;
    }
  }
  state.SetItemsProcessed(listed);
}
BENCHMARK(BM_ListDetailed)->Unit(benchmark::kMillisecond)->UseRealTime();

bool Prepare(const std::string& base) {
  struct statfs fs {};
  if (statfs(base.c_str(), &fs) != 0 || fs.f_type != kExt4Magic) {
    std::fprintf(stderr, "DirInodeEntriesBench: refused: %s is not on ext4\n", base.c_str());
    return false;
  }
  g_env = new Env();
  g_env->dir = base + "/dirinode-bench-" + std::to_string(getpid());
  if (!StorageTk::CreatePathOnDisk(Path(g_env->dir), false) || chdir(g_env->dir.c_str()) != 0) {
    std::fprintf(stderr, "DirInodeEntriesBench: cannot use %s\n", g_env->dir.c_str());
    return false;
  }
  Thread::SetCurrentApp(&g_env->app);
  g_env->shared = MakeDir("D-shared");
  for (int i = 0; i < kThreads; ++i) g_env->own.push_back(MakeDir("D-own" + std::to_string(i)));
  g_env->listed = MakeDir("D-list");
  if (!g_env->shared || !g_env->listed) return false;
  for (const auto& d : g_env->own) {
    if (!d) return false;
  }
  // The listed entries are written directly: the counters do not matter to a listing.
  const std::string dp = g_env->listed->dentry_cache().dentries_path();
  for (int i = 0; i < kListEntries; ++i) {
    std::unique_ptr<Dentry> d = NewFile("l" + std::to_string(i), "L-" + std::to_string(i));
    if (d->CreateSelf(dp, false) != OrvuErr::OK) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("ORVU_BENCH_EXT4_DIR");
  if (base == nullptr || *base == '\0') {
    std::fprintf(stderr, "DirInodeEntriesBench: set ORVU_BENCH_EXT4_DIR to a directory on ext4\n");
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
    g_env->listed.reset();
    Thread::SetCurrentApp(nullptr);
    delete g_env;
    std::error_code ec;
    if (chdir("/") == 0) std::filesystem::remove_all(dir, ec);
  }
  return ready ? 0 : 2;
}
