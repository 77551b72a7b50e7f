// Entry-lock take/release rates: one thread on one key, many threads on one key (exclusive and
// shared directory locks), and many threads on keys of their own.
// LIBS: mds_session
#include <benchmark/benchmark.h>

#include <string>

#include "mds/session/EntryLockStore.h"

namespace {

// Each benchmark thread keeps taking one or more locks from a single process-wide store and giving
// them back, so the rates differ by how the keys overlap and in which mode they are taken. The
// store is built on the first call and never deleted, so it carries over from one benchmark to the
// next. Three benchmarks call lock and unlock themselves, while the tuple benchmark uses scoped
// lock objects.
EntryLockStore& Store() {
  static auto* store = new EntryLockStore();
  return *store;
}

void BM_FileLockOneKey(benchmark::State& state) {
  EntryLockStore& store = Store();
  const std::string key = "2-5F3A1B2C-1";
  for (auto _ : state) {
    auto* entry = store.lock(key);
    store.unlock(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLockOneKey)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_FileLockOwnKey(benchmark::State& state) {
  EntryLockStore& store = Store();
  // Thread 3 uses "file-3", so threads share the store but never a key.
  const std::string key = "file-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto* entry = store.lock(key);
    store.unlock(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLockOwnKey)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_DirLockOneKey(benchmark::State& state) {
  EntryLockStore& store = Store();
  const bool exclusive = state.range(0) != 0;
  const std::string key = "dir-shared-by-all";
  for (auto _ : state) {
    auto* entry = store.lock(key, exclusive);
    store.unlock(entry);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(exclusive ? "exclusive" : "shared");
}
BENCHMARK(BM_DirLockOneKey)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A mkdir-like tuple: hash directory, parent directory shared, (parent, name).
void BM_CreateTuple(benchmark::State& state) {
  EntryLockStore& store = Store();
  // With argument 1 all threads use "parent-0"; with argument 0 thread 5 uses "parent-5".
  const std::string parent = "parent-" + std::to_string(state.range(0) ? 0 : state.thread_index());
  const std::string name = "name-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    // With at most 8 threads the remainder is the thread index itself, so no two threads ask for
    // the same pair here.
    HashDirLock hash(&store, {static_cast<uint32_t>(state.thread_index() % 128), 3});
    DirIDLock dir(&store, parent, false);
    // The three objects are destroyed in reverse order at the end of each iteration.
    ParentNameLock entry(&store, parent, name);
    benchmark::DoNotOptimize(entry.IsLocked());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "one parent" : "own parent");
}
BENCHMARK(BM_CreateTuple)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
