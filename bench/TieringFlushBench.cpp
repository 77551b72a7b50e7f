// LIBS: mds_tiering mds_kv
// Flushes of tiering rules over the S3 file log: due entries per second walked and handed to put
// works (which, until the per-file put lands, defer their file), for one flush over 1M entries
// and for four flushes at once over 256K entries each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/TieringRecord.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/kv/MetaKV.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/support/TieringAppDefaults.h"

namespace {

constexpr uint32_t kBigRule = 7;
constexpr uint32_t kSmallRules[] = {11, 12, 13, 14};

class BenchApp : public testsupport::TieringAppDefaults {
 public:
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &store; }
  tiering::TieringEngine* tiering_engine() override { return engine; }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 1; }
  uint32_t nr_threads_s3_scan() override { return 10; }

  S3Store store;
  tiering::TieringEngine* engine = nullptr;
  MetaKV* kv = nullptr;
};

class BenchDb {
 public:
  BenchDb() {
    char tmpl[] = "/tmp/tiering_flush_bench_XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}});
    kv_->Init(dir_ + "/meta.db");
    app_.kv = kv_.get();
    engine_ = std::make_unique<tiering::TieringEngine>(&app_);
    app_.engine = engine_.get();
    kv_->SetS3Env(engine_.get(), nullptr);
    // A full scan queue makes the walk wait; here the workers drain it at once.
    kv_->SetScanSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    Seed(kBigRule, 1 << 20);
    for (uint32_t rule : kSmallRules) Seed(rule, 1 << 18);
    (void)kv_->FlushAll();
  }
  ~BenchDb() {
    kv_->SetS3Env(nullptr, nullptr);
    kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // One flush of a rule as the engine's pass makes it; the entries it queued.
  uint64_t Flush(uint32_t tid) {
    engine_->recorder()->AddTieringRecord(tid, 1);
    S3TieringCfg rule;
    if (!app_.store.GetS3TieringCfg(tid, rule) || !engine_->AddRunning(tid)) return 0;
    tiering::S3ScanWork scan(engine_.get());
    scan.SetTieringCfg(rule);
    scan.Process(nullptr, 0, nullptr, 0);
    return scan.nr_queued();
  }

 private:
  void Seed(uint32_t tid, int64_t entries) {
    S3TieringCfg rule;
    rule.tid = tid;
    rule.cold = 1;
    rule.policy = "1M:60,1G:3600";
    app_.store.AddS3TieringCfg(tid, rule);
    for (int64_t i = 0; i < entries; i++) {
      (void)kv_->TieringAppend(kv::S3FileId("eid" + std::to_string(i), tid, 0), "parent", 100, 100, 100, 0, 4096);
    }
  }

  std::string dir_;
  BenchApp app_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<tiering::TieringEngine> engine_;
};

BenchDb& Db() {
  static BenchDb db;
  return db;
}

void BM_OneFlush(benchmark::State& state) {
  BenchDb& db = Db();
  uint64_t queued = 0;
  for (auto _ : state) queued += db.Flush(kBigRule);
  if (queued != (uint64_t{1} << 20) * state.iterations()) state.SkipWithError("entries missed");
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneFlush)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FourFlushesAtOnce(benchmark::State& state) {
  BenchDb& db = Db();
  uint64_t queued = 0;
  for (auto _ : state) {
    std::vector<uint64_t> counts(4);
    std::vector<std::thread> flushes;
    for (size_t i = 0; i < 4; i++) flushes.emplace_back([&, i] { counts[i] = db.Flush(kSmallRules[i]); });
    for (auto& t : flushes) t.join();
    for (uint64_t c : counts) queued += c;
  }
  if (queued != (uint64_t{1} << 20) * state.iterations()) state.SkipWithError("entries missed");
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FourFlushesAtOnce)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
