// Cost of choosing the targets of a new file as the layers grow. Target ids are 16-bit, so the
// largest layer holds the whole id space (65535 targets).
// LIBS: orvu_cluster
#include <benchmark/benchmark.h>

#include <list>
#include <map>
#include <vector>

#include "common/cluster/OsdCapacityPools.h"

namespace {
void Fill(OsdCapacityPools& pools, int64_t targets) {
  std::vector<std::list<uint16_t>> lists(4);
  std::map<uint16_t, uint32_t> osd_to_node;
  for (int64_t id = 1; id <= targets; ++id) {
    auto osd = static_cast<uint16_t>(id);
    // Most targets in Normal, a tenth in Low, as a healthy cluster looks.
    lists[id % 10 == 0 ? 1 : 0].push_back(osd);
    osd_to_node[osd] = static_cast<uint32_t>(id / 8 + 1);
  }
  pools.SyncLayersFromLists(lists, osd_to_node);
  pools.SetSeed(12345);
}

void BM_ChooseOsdsNoPreference(benchmark::State& state) {
  OsdCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  Fill(pools, state.range(0));
  std::vector<uint16_t> out;
  for (auto _ : state) {
    out.clear();
    pools.ChooseOsds(4, nullptr, &out, 4);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ChooseOsdsPreferredMissing(benchmark::State& state) {
  // Preferred targets outside every layer: the strict passes find nothing and the relaxed pass
  // walks from a random start.
  OsdCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  Fill(pools, state.range(0) - 4);
  std::list<uint16_t> preferred;
  for (int64_t id = state.range(0) - 3; id <= state.range(0); ++id) {
    preferred.push_back(static_cast<uint16_t>(id));
  }
  std::vector<uint16_t> out;
  for (auto _ : state) {
    out.clear();
    pools.ChooseOsds(4, &preferred, &out, 4);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ChooseOsdsPreferredFound(benchmark::State& state) {
  OsdCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  Fill(pools, state.range(0));
  std::list<uint16_t> preferred{1, 2, 3, 4};
  std::vector<uint16_t> out;
  for (auto _ : state) {
    out.clear();
    pools.ChooseOsds(4, &preferred, &out, 4);
    benchmark::DoNotOptimize(out.data());
  }
}
}  // namespace

BENCHMARK(BM_ChooseOsdsNoPreference)->Arg(10)->Arg(1000)->Arg(65535);
BENCHMARK(BM_ChooseOsdsNoPreference)->Arg(65535)->Threads(4);
BENCHMARK(BM_ChooseOsdsPreferredMissing)->Arg(10)->Arg(1000)->Arg(65535);
BENCHMARK(BM_ChooseOsdsPreferredFound)->Arg(10)->Arg(1000)->Arg(65535);

BENCHMARK_MAIN();
