// The change log's two costs: what a request handler pays per event (eventLog calls/s in
// items_per_second, 1 and 8 threads, with a pass draining the queue between repetitions) and
// one pass that counts 10^6 queued events over 1000 listed directories (items_per_second is
// events counted per second).
// LIBS: mds_stats
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/FileEvent.h"
#include "mds/stats/ChangeLog.h"

namespace {

constexpr int kDirs = 1000;
constexpr int kPassEvents = 1000000;

std::vector<ListedDir> Dirs() {
  std::vector<ListedDir> dirs;
  dirs.reserve(kDirs);
  for (int i = 0; i < kDirs; ++i) dirs.push_back(ListedDir{"/proj/d" + std::to_string(i) + "/", 1, 2, 3});
  return dirs;
}

ChangeLog& Shared() {
  static auto* log = new ChangeLog([] { return std::optional<std::vector<ListedDir>>(Dirs()); });
  return *log;
}

void BM_EventLog(benchmark::State& state) {
  ChangeLog& log = Shared();
  FileEvent fe;
  fe.type_word = 4;
  fe.path = "/proj/d" + std::to_string(state.thread_index() % kDirs) + "/sub/file-name";
  for (auto _ : state) log.eventLog(fe);
  state.SetItemsProcessed(state.iterations());
  // Keeps the queue below its bound across repetitions.
  if (state.thread_index() == 0) log.CollectAnalysisData();
}
// A fixed count, so that eight threads together stay below the queue's bound.
BENCHMARK(BM_EventLog)->Threads(1)->Threads(8)->Iterations(100000)->UseRealTime();

void BM_Pass(benchmark::State& state) {
  ChangeLog log([] { return std::optional<std::vector<ListedDir>>(Dirs()); });
  log.RunPass();
  std::vector<FileEvent> events(kDirs);
  for (int i = 0; i < kDirs; ++i) {
    events[i].type_word = static_cast<uint32_t>(i % 12);
    events[i].path = "/proj/d" + std::to_string(i) + "/a/b/file";
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kPassEvents; ++i) log.eventLog(events[i % kDirs]);
    state.ResumeTiming();
    log.RunPass();
  }
  state.SetItemsProcessed(state.iterations() * kPassEvents);
}
BENCHMARK(BM_Pass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
