// Session store files: saving and loading 100000 client sessions of 10 open files each, in
// sessions per second. The files go to a scratch directory (ORVU_BENCH_DIR, default /tmp).
// LIBS: mds_session
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "mds/session/LockState.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"

namespace {

constexpr uint32_t kSessions = 100000;
constexpr uint32_t kFilesPerSession = 10;

// Re-opens every file on one shared stand-in inode, which holds no locks.
class BenchFileOps : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext& ctx) override {
    ctx.inode = inode_;
    return OrvuErr::OK;
  }
  OrvuErr CloseFile(std::shared_ptr<FileInode>&, EntryInfo*, unsigned, unsigned, bool, bool) override {
    return OrvuErr::OK;
  }
  LockState* LockStateOf(FileInode&) override { return nullptr; }
  OrvuErr RefLockInode(EntryInfo&, bool, std::shared_ptr<FileInode>&) override { return OrvuErr::DontExist; }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>&) override {}

 private:
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  std::shared_ptr<FileInode> inode_{owner_, reinterpret_cast<FileInode*>(owner_.get())};
};

BenchFileOps& Ops() {
  static auto* ops = new BenchFileOps();
  return *ops;
}

std::string Path() {
  const char* dir = std::getenv("ORVU_BENCH_DIR");
  return std::string(dir ? dir : "/tmp") + "/orvu-bench-sessions-" + std::to_string(getpid());
}

std::unique_ptr<SessionStore> Filled() {
  auto store = std::make_unique<SessionStore>(&Ops());
  for (uint32_t id = 1; id <= kSessions; ++id) {
    Session* session = store->RefSession(id, true);
    for (uint32_t f = 0; f < kFilesPerSession; ++f) {
      EntryInfo entry(7, "1-5F3A1B2C-7", "2-5F3A1B2C-" + std::to_string(id * kFilesPerSession + f),
                      "file-" + std::to_string(f), DirEntryType::kRegularFile, 0);
      session->file_store()->AddFile(new SessionFile(entry, nullptr, nullptr, 2, 1, true));
    }
    store->UnrefSession(session);
  }
  return store;
}

void BM_SaveSessions(benchmark::State& state) {
  auto store = Filled();
  const std::string path = Path();
  for (auto _ : state) {
    if (!store->SaveToFile(path, NodeType::kClient)) state.SkipWithError("save failed");
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kSessions);
  state.counters["sessions_per_s"] = benchmark::Counter(state.iterations() * kSessions, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveSessions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LoadSessions(benchmark::State& state) {
  const std::string path = Path();
  {
    auto source = Filled();
    if (!source->SaveToFile(path, NodeType::kClient)) state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    auto target = std::make_unique<SessionStore>(&Ops());
    if (!target->LoadFromFile(path, NodeType::kClient)) state.SkipWithError("load failed");
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kSessions);
  state.counters["sessions_per_s"] = benchmark::Counter(state.iterations() * kSessions, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadSessions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
