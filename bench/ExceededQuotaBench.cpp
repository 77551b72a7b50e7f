// The quota check of an attribute change: per target a store lookup, SomeQuotaExceeded and, when
// anybody is over quota there, IsQuotaExceeded; on 1 and 8 threads over 256 targets while a
// writer keeps replacing the pool's lists of 100000 ids (one shared copy per update). Arg 0: the
// lists are empty (the common case, no lock and no search); arg 1: they hold the ids.
// LIBS: mds_quota
#include <benchmark/benchmark.h>

#include <atomic>
#include <list>
#include <set>
#include <thread>

#include "mds/quota/ExceededQuotaPerOsd.h"

namespace {

constexpr uint16_t kTargets = 256;
constexpr uint32_t kIds = 100000;

struct Cluster {
  Cluster() {
    for (uint16_t id = 0; id < kTargets; ++id) {
      stores.add(id, true);
      osds.insert(id);
    }
    for (uint32_t i = 0; i < kIds; ++i) full.push_back(i * 2);  // even ids only
  }
  // Replaces the user size list of every target until stopped: the full list, or an empty one.
  void Write(bool filled) {
    const std::list<uint32_t> empty;
    while (!stop.load(std::memory_order_relaxed)) {
      stores.UpdExceededQuotaOfOsds(osds, filled ? full : empty, QuotaDataType::kUser, QuotaLimitType::kSize,
                                    nullptr);
      updates.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ExceededQuotaPerOsd stores;
  std::set<uint16_t> osds;
  std::list<uint32_t> full;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> updates{0};
  std::thread writer;
};

Cluster& TheCluster() {
  static auto* cluster = new Cluster();
  return *cluster;
}

void BM_QuotaCheckWhileListsChange(benchmark::State& state) {
  Cluster& c = TheCluster();
  const bool filled = state.range(0) != 0;
  if (state.thread_index() == 0) {
    c.stop = false;
    c.updates = 0;
    c.writer = std::thread([&c, filled] { c.Write(filled); });
  }
  uint32_t uid = static_cast<uint32_t>(state.thread_index()) * 7919;
  uint64_t refused = 0;
  for (auto _ : state) {
    for (uint16_t osd = 0; osd < kTargets; ++osd) {
      std::shared_ptr<ExceededQuotaStore> store = c.stores.get(osd);
      if (!store || !store->SomeQuotaExceeded()) continue;
      if (store->IsQuotaExceeded(uid, uid) != QuotaExceededErrorType::kNotExceeded) ++refused;
    }
    uid = (uid + 1) % (2 * kIds);
  }
  benchmark::DoNotOptimize(refused);
  state.SetItemsProcessed(state.iterations() * kTargets);
  if (state.thread_index() == 0) {
    c.stop = true;
    c.writer.join();
    state.counters["list_updates"] = static_cast<double>(c.updates.load());
  }
  state.SetLabel(filled ? "100000 ids" : "empty lists");
}
BENCHMARK(BM_QuotaCheckWhileListsChange)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
