// LIBS: mds_kv
// The S3 file log: entries per second read by the upload scan (reader, upload policy and
// callback over 1M entries of one tiering rule), and whole entries per second written with their
// six op-log records in one batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/TieringEnv.h"

namespace {

constexpr uint32_t kScanRule = 7;
constexpr uint32_t kWriteRule = 8;

// Every file of the scanned rule is cold.
class BenchStore : public kv::TieringEnv {
 public:
  bool GetS3TieringCfg(uint32_t id, S3TieringCfg& cfg) override {
    cfg.tid = id;
    cfg.cold = 1;
    cfg.policy = "1M:60,1G:3600";
    return true;
  }
  bool IncTieringFile(uint32_t, int64_t, bool) override { return true; }
};

class BenchDb {
 public:
  BenchDb() {
    char tmpl[] = "/tmp/s3filelog_bench_XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}});
    kv_->Init(dir_ + "/meta.db");
    kv_->SetS3Env(&store_, nullptr);
    // Record changes go to the op log, as while the mirror peer is out of step.
    kv_->CacheSetFlushStateSwitch(true, "bench");
  }
  ~BenchDb() {
    kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MetaKV& kv() { return *kv_; }
  // Fills the scanned rule once, written directly as the repair does.
  void Populate(int64_t entries) {
    if (populated_ >= entries) return;
    for (int64_t i = populated_; i < entries; i++) {
      kv::S3FileId id("eid" + std::to_string(i), kScanRule, 0);
      (void)kv_->TieringAppend(id, "parent", 100, 100, 100, 0, 4096);
    }
    populated_ = entries;
    (void)kv_->FlushAll();
  }

 private:
  std::string dir_;
  BenchStore store_;
  std::unique_ptr<MetaKV> kv_;
  int64_t populated_ = 0;
};

BenchDb& Db() {
  static BenchDb db;
  return db;
}

void BM_UploadScan(benchmark::State& state) {
  MetaKV& kv = Db().kv();
  Db().Populate(state.range(0));
  uint64_t offered = 0;
  for (auto _ : state) {
    kv.IterateAndQueueS3File(std::to_string(kScanRule) + ":", [&](const kv::S3FileLogEntry&) {
      offered++;
      return 0;
    });
  }
  if (offered != static_cast<uint64_t>(state.range(0)) * state.iterations())
    state.SkipWithError("entries missed");
  state.SetItemsProcessed(static_cast<int64_t>(offered));
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(offered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UploadScan)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

std::atomic<uint64_t> g_counter{0};

void BM_OpLoggedEntryWrite(benchmark::State& state) {
  MetaKV& kv = Db().kv();
  for (auto _ : state) {
    kv::S3FileId id("w" + std::to_string(g_counter.fetch_add(1)), kWriteRule, 0);
    OrvuErr err = kv.TieringAppendSwitch(id, "parent", 100, 100, 100, 0, 4096);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpLoggedEntryWrite)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
