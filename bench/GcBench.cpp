// LIBS: mds_cleanup mds_chunks mds_tiering mds_kv orvu_testpeers orvu_testsupport mds_storage orvu_cluster orvu_nodes orvu_threading orvu_message orvu_toolkit
// Disposal entries collected per second: one million entries of cf_disposal, each with one
// plain target on a test oss that answers at once, through the chunk manager's scans and its
// "gcw" workers (1 and 8), until the family is empty.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/threading/Worker.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KvConstants.h"
#include "tests/mds/cleanup/GcTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"

namespace {

// Measures how fast a filled disposal family is drained. Each run builds its own oss, app and
// cluster map, fills the store and starts the workers while the clock is stopped. The timed part
// then alternates a manager pass with a wait for the work it queued, until a read finds the family
// empty.
constexpr int kEntries = 1000000;
constexpr uint32_t kOssNode = 10;

void Fill(MetaKV& kv) {
  // Entries go out in batches of 10000 to bound memory. One million divides evenly into 100
  // batches, so the final write after the loop gets an empty list.
  std::vector<LocalKV::BatchItem> items;
  DisposalEntry e;
  e.peid = "1A2B3C4D-5E6F7A8B-1";
  // Must be the target id that the benchmark maps to its oss node.
  e.osds = {101};
  e.pattern = 1;
  e.path_info = PathInfo{0, e.peid};
  for (int i = 0; i < kEntries; i++) {
    char eid[32];
    // The first part alone makes the id unique: i = 16 gives "00000010-00000070-1".
    std::snprintf(eid, sizeof(eid), "%08X-%08X-1", i, i * 7);
    e.eid = eid;
    auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"bench.1", e.eid});
    items.emplace_back(kv::kCfDisposal, e.eid, std::string(buf.get(), static_cast<size_t>(len)));
    if (items.size() == 10000) {
      if (kv.WriteBatch(items, false) != OrvuErr::OK) std::abort();
      items.clear();
    }
  }
  if (kv.WriteBatch(items, false) != OrvuErr::OK) std::abort();
}

bool Empty(MetaKV& kv) {
  std::string key;
  bool more = false;
  LocalKV::KeyValueList out;
  // A failed read counts as not empty, so the drain loop goes on rather than ending early.
  return kv.GetBatch(kv::kCfDisposal, 1, key, more, out, "") == OrvuErr::OK && out.empty();
}

void BM_GcEntries(benchmark::State& state) {
  const unsigned workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    testpeers::TestOss oss("127.0.0.1");
    gctest::GcTestApp app;
    testsupport::ClusterMapFixture maps(1);
    app.maps = &maps;
    maps.AddNode({NodeType::kOss, kOssNode, "127.0.0.1", oss.port(), 0});
    maps.AddTarget({101, kOssNode});
    app.delay_ms = 0;
    app.max_per_second = 0xFFFFFFFF;
    Fill(*app.db);
    std::vector<std::unique_ptr<Worker>> gcw;
    for (unsigned i = 0; i < workers; ++i) {
      gcw.push_back(std::make_unique<Worker>("gcw" + std::to_string(i + 1), app.chunk_queue, QueueWorkType::kNormal));
      gcw.back()->Start();
    }
    cleanup::GCMgr mgr(false, "gcmgrw", &app);
    mgr.BeginLoop();
    app.now_ns += 1'000'000;
    state.ResumeTiming();
    while (!Empty(*app.db)) {
      // The next pass waits for both the queued and the in-flight work to reach zero. The polling
      // sleep is part of the measured time.
      while (app.chunk_queue->indirect_work_list_size() != 0 || mgr.InflightCount() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (void)mgr.RunPass();
    }
    state.PauseTiming();
    for (auto& w : gcw) {
      // The stop request comes first, then a dummy item wakes a worker that may be waiting for
      // work, and only then is it joined.
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
// One iteration is enough, as each refills and drains all the entries.
BENCHMARK(BM_GcEntries)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
