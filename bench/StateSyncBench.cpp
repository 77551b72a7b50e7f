// One whole sync of a target state store with its mirror groups, as the cluster-state thread runs
// it after each download: 10000 members and 5000 groups, every member known from the sync before.
// The "syncs/s" counter is the rate of whole syncs.
// LIBS: orvu_cluster
#include <benchmark/benchmark.h>

#include <list>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"

namespace {

constexpr uint16_t kMembers = 10000;
constexpr uint16_t kGroups = 5000;

void BM_SyncStatesAndGroups(benchmark::State& state) {
  std::list<uint16_t> ids, groupIds, masters, slaves;
  std::list<uint8_t> reach, consistency;
  for (uint16_t i = 1; i <= kMembers; ++i) {
    ids.push_back(i);
    reach.push_back(i % 7 == 0 ? 3 : 0);  // a few in maintenance
    consistency.push_back(i % 11 == 0 ? 1 : 0);
  }
  for (uint16_t g = 1; g <= kGroups; ++g) {
    groupIds.push_back(g);
    masters.push_back(static_cast<uint16_t>(2 * g - 1));
    slaves.push_back(static_cast<uint16_t>(2 * g));
  }
  OsdStateStore store(NodeType::kOss);
  MirrorMapper groups(nullptr);
  std::list<uint16_t> promoted;
  store.SyncSvrStatesAndGroupInfosByLists(&groups, ids, reach, consistency, groupIds, masters, slaves, 1, promoted,
                                          false, true, {}, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    store.SyncSvrStatesAndGroupInfosByLists(&groups, ids, reach, consistency, groupIds, masters, slaves, 1,
                                            promoted, false, true, {}, nullptr, nullptr, nullptr);
  }
  state.counters["syncs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncStatesAndGroups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
