// LIBS: mds_kv
// Disposal entries offered to a collector per second: one full pass of the scan over one
// million entries of cf_disposal, the collector queueing every entry it is offered.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mds/kv/DisposalEntry.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"

namespace {

constexpr int kEntries = 1000000;

class BenchDb {
 public:
  BenchDb() {
    // mkdtemp overwrites the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/disposal_bench_XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}});
    kv_->Init(dir_ + "/meta.db");
    Fill();
  }
  ~BenchDb() {
    // The database is closed before its directory is removed from under it.
    kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MetaKV& kv() { return *kv_; }

 private:
  void Fill() {
    std::vector<LocalKV::BatchItem> items;
    DisposalEntry e;
    e.peid = "1A2B3C4D-5E6F7A8B-1";
    e.osds = {101, 102, 103, 104};
    e.path_info = PathInfo{0, e.peid};
    for (int i = 0; i < kEntries; i++) {
      char eid[32];
      // The counter makes each key unique, so no entry overwrites another. Entry 1 becomes
      // "00000001-00000007-1", 19 characters, which fits the buffer.
      std::snprintf(eid, sizeof(eid), "%08X-%08X-1", i, i * 7);
      e.eid = eid;
      auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"bench.1", e.eid});
      // The explicit length keeps zero bytes in the encoded value.
      items.emplace_back(kv::kCfDisposal, e.eid, std::string(buf.get(), static_cast<size_t>(len)));
      if (items.size() == 10000) {
        if (kv_->WriteBatch(items, false) != OrvuErr::OK) std::abort();
        items.clear();
      }
    }
    // Writes what is left of a partial batch. One million entries make exactly 100 batches of
    // 10000, so here the list is empty.
    if (kv_->WriteBatch(items, false) != OrvuErr::OK) std::abort();
  }

  std::string dir_;
  std::unique_ptr<MetaKV> kv_;
};

void BM_ScanDisposal(benchmark::State& state) {
  // Filled once, before timing starts, and kept for later repetitions.
  static BenchDb db;
  uint64_t offered = 0;
  for (auto _ : state) {
    db.kv().ScanDisposal(false, false, [&](const DisposalEntry& entry) {
      benchmark::DoNotOptimize(entry.eid.data());
      offered++;
      return kv::kScanQueued;
    });
  }
  // Each pass must offer the full million again, so three passes have to give 3000000; entries
  // that vanished after being queued would show up here.
  if (offered != static_cast<uint64_t>(kEntries) * state.iterations()) state.SkipWithError("entries missed");
  state.counters["entries_per_second"] = benchmark::Counter(static_cast<double>(offered), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(offered));
}

}  // namespace

BENCHMARK(BM_ScanDisposal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
