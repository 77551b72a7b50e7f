// LIBS: orvu_threading orvu_nodes
// Work queue throughput: N producer threads feed M worker threads through one queue, as direct
// works, indirect works, or indirect works with per-user fairness. Reports works per second.
// BM_WorkQueueSampled runs the same load with and without a statistics collector that samples
// the queue every millisecond, to show what the sampling costs the workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/nodes/StatsCollector.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/UserWorkContainer.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"

namespace {
enum Mode { kDirect = 0, kIndirect = 1, kPerUser = 2 };

// Shared by every run in the process and never reset, so a run waits for a value relative to the
// count it finds. Relaxed order is enough because the counter publishes no other data.
std::atomic<uint64_t> g_done{0};

class CountWork : public Work {
 public:
  CountWork() { set_timing(false); }
  void Process(char*, unsigned, char*, unsigned) override { g_done.fetch_add(1, std::memory_order_relaxed); }
};

void RunQueue(benchmark::State& state, int producers, int nworkers, Mode mode, bool sampled) {
  constexpr int kPerProducer = 2000;

  auto queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::unique_ptr<StatsCollector> collector;
  if (sampled) {
    collector = std::make_unique<StatsCollector>(1, 60, queue.get());
    collector->Start();
  }
  // Swapped in before the first worker starts, so no worker ever takes from the list being
  // replaced.
  if (mode == kPerUser) queue->ReplaceIndirectWorkList(new UserWorkContainer());
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < nworkers; ++i) {
    // In direct mode the even-numbered workers serve direct works: with 4 workers those are 0 and
    // 2, and a single worker is a direct one. The other modes start normal workers only.
    auto type = mode == kDirect && i % 2 == 0 ? QueueWorkType::kDirect : QueueWorkType::kNormal;
    auto w = std::make_unique<Worker>("bw" + std::to_string(i), queue, type);
    // CountWork ignores both buffers, so the workers get empty ones.
    w->set_bufin_len(0);
    w->set_bufout_len(0);
    w->Start();
    workers.push_back(std::move(w));
  }

  uint64_t total = 0;
  for (auto _ : state) {
    // With 4 producers an iteration adds 8000 works, so a count of 16000 gives a target of 24000.
    // Waiting for it below leaves no work over for the next iteration.
    uint64_t target = g_done.load() + static_cast<uint64_t>(producers) * kPerProducer;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int k = 0; k < kPerProducer; ++k) {
          if (mode == kDirect) {
            queue->AddDirectWork(new CountWork(), 0);
          } else {
            // User ids overlap between producers: producer 0 uses 0 to 15, producer 1 uses 7 to
            // 22.
            queue->AddIndirectWork(new CountWork(), static_cast<unsigned>(p * 7 + k % 16));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    while (g_done.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    total += static_cast<uint64_t>(producers) * kPerProducer;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["works_per_sec"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);

  // All workers are told to stop and given a work of their own before the first Join, since the
  // shared queue is empty by now.
  for (auto& w : workers) {
    w->TerminateSelf();
    w->AddPersonalWork(new DummyWork());
  }
  for (auto& w : workers) w->Join();
  // The collector holds a raw pointer to the queue, so its thread must end before the queue goes.
  if (collector) {
    collector->TerminateSelf();
    collector->Join();
  }
}

void BM_WorkQueue(benchmark::State& state) {
  RunQueue(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
           static_cast<Mode>(state.range(2)), false);
}

void BM_WorkQueueSampled(benchmark::State& state) {
  RunQueue(state, 4, static_cast<int>(state.range(0)), kDirect, state.range(1) != 0);
}
}  // namespace

// Wall-clock time is used because the works run on other threads, whose CPU time the benchmark
// thread's own would miss.
BENCHMARK(BM_WorkQueue)
    ->ArgNames({"producers", "workers", "mode"})
    ->ArgsProduct({{1, 4}, {1, 4, 16}, {kDirect, kIndirect, kPerUser}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Registration happens during static initialization, before main runs, so its place after
// BENCHMARK_MAIN does not matter.
BENCHMARK(BM_WorkQueueSampled)
    ->ArgNames({"workers", "collector"})
    ->ArgsProduct({{4, 16}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
