// Lookups by storage target in the pool store, the standby map and the erasure-coding map while
// another thread keeps replacing the whole map, as the management downloads do. The group maps
// hold 10000 groups; their lookups by target walk the groups (there is no index by target).
// LIBS: orvu_cluster
#include <benchmark/benchmark.h>

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"

namespace {

constexpr uint16_t kGroups = 10000;

// Runs replace() in a loop on its own thread for the lifetime of the object.
class Replacer {
 public:
  template <class F>
  explicit Replacer(F replace)
      : thread_([this, replace] {
          while (!stop_.load(std::memory_order_relaxed)) {
            replace();
            replacements_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Replacer() {
    stop_ = true;
    thread_.join();
  }
  uint64_t replacements() const { return replacements_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> replacements_{0};
  std::thread thread_;
};

void Report(benchmark::State& state, const Replacer& replacer) {
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["replacements"] = static_cast<double>(replacer.replacements());
}

// 64 pools of 256 targets each.
void BM_GetPoolByOsdId(benchmark::State& state) {
  PoolStore store(nullptr, nullptr, nullptr, nullptr, true, nullptr);
  std::vector<std::shared_ptr<Pool>> pools;
  for (uint16_t p = 1; p <= 64; ++p) {
    auto pool = std::make_shared<Pool>(p, "pool");
    for (uint16_t i = 0; i < 256; ++i) pool->AddOsd(static_cast<uint16_t>((p - 1) * 256 + i + 1), p);
    pools.push_back(pool);
  }
  store.SyncFromVector(pools);
  Replacer replacer([&] { store.SyncFromVector(pools); });
  uint32_t osd = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.GetPoolByOsdId(static_cast<uint16_t>(osd)));
    osd = osd * 1103515245u + 12345u;
    osd = osd % (64 * 256) + 1;
  }
  Report(state, replacer);
}

// Groups {2g-1, 2g}; the lookups ask for targets spread over the whole map.
void BM_StandbyLookupByTarget(benchmark::State& state) {
  StandbyMapper map(nullptr, nullptr);
  std::list<uint16_t> ids, masters, standbys;
  for (uint16_t g = 1; g <= kGroups; ++g) {
    ids.push_back(g);
    masters.push_back(static_cast<uint16_t>(2 * g - 1));
    standbys.push_back(static_cast<uint16_t>(2 * g));
  }
  map.SyncGroupsFromLists(ids, masters, standbys);
  Replacer replacer([&] { map.SyncGroupsFromLists(ids, masters, standbys); });
  uint32_t osd = 1;
  for (auto _ : state) {
    bool is_master = false;
    benchmark::DoNotOptimize(map.standby_id(static_cast<uint16_t>(osd), &is_master));
    osd = (osd * 1103515245u + 12345u) % (2u * kGroups) + 1;
  }
  Report(state, replacer);
}

// 2+1 groups of three targets each (30000 targets).
void BM_ECLookupByTarget(benchmark::State& state) {
  ECMapper map;
  std::list<uint16_t> ids;
  std::list<ECGroup> groups;
  for (uint16_t g = 1; g <= kGroups; ++g) {
    auto first = static_cast<uint16_t>(3 * g - 2);
    ids.push_back(g);
    groups.push_back(ECGroup{2, 1, first,
                             {first, static_cast<uint16_t>(first + 1),
                              static_cast<uint16_t>(first + 2)}});
  }
  map.SyncECGroupMapFromLists(ids, groups);
  Replacer replacer([&] { map.SyncECGroupMapFromLists(ids, groups); });
  uint32_t osd = 1;
  for (auto _ : state) {
    ECState role = ECState::kNone;
    benchmark::DoNotOptimize(map.GetECGroupID(static_cast<uint16_t>(osd), &role));
    osd = (osd * 1103515245u + 12345u) % (3u * kGroups) + 1;
  }
  Report(state, replacer);
}

}  // namespace

BENCHMARK(BM_GetPoolByOsdId)->UseRealTime();
BENCHMARK(BM_StandbyLookupByTarget)->UseRealTime();
BENCHMARK(BM_ECLookupByTarget)->UseRealTime();

BENCHMARK_MAIN();
