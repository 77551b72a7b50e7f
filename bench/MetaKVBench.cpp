// LIBS: mds_kv
// Writes per second into the metadata database: plain single-key puts, record changes written
// with their op-log entry in one batch, and file changes logged at once (flush state).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mds/kv/MetaKV.h"

namespace {

// One database for the whole run, in a temporary directory removed at exit.
class BenchDb {
 public:
  BenchDb() {
    char tmpl[] = "/tmp/metakv_bench_XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}});
    kv_->Init(dir_ + "/meta.db");
    // File changes go to the log at once, as after a failed forward to the secondary.
    kv_->CacheSetFlushStateSwitch(true, "bench");
  }
  ~BenchDb() {
    kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MetaKV& kv() { return *kv_; }

 private:
  std::string dir_;
  std::unique_ptr<MetaKV> kv_;
};

BenchDb& Db() {
  static BenchDb db;
  return db;
}

std::atomic<uint64_t> g_counter{0};

std::string NextKey(const char* prefix) { return prefix + std::to_string(g_counter.fetch_add(1)); }

void BM_PlainPut(benchmark::State& state) {
  MetaKV& kv = Db().kv();
  std::string value(128, 'v');
  for (auto _ : state) {
    OrvuErr err = kv.Put(kv::kCfRofInfo, NextKey("p"), value);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpLoggedRecord(benchmark::State& state) {
  MetaKV& kv = Db().kv();
  std::string value(128, 'v');
  for (auto _ : state) {
    std::string key = NextKey("r");
    OrvuErr err = kv.WriteOpLogged({{kv::kCfRedoLog, key, value}}, false, kv::LogType::kRedoLogOp,
                                   [&](kv::OpLogValue& v) {
                                     v.PutStr(key);
                                     v.PutStr(value);
                                     v.PutU32(static_cast<uint32_t>(kv::KvOpType::kPut));
                                   },
                                   "redo log entry too large");
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpLoggedFileChange(benchmark::State& state) {
  MetaKV& kv = Db().kv();
  for (auto _ : state) {
    OrvuErr err = kv.LogFileAppend("replica/inodes/1A/2B/" + NextKey("f"), kv::FileType::kEntryIdOrInode, false);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PlainPut)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_OpLoggedRecord)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_OpLoggedFileChange)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

BENCHMARK_MAIN();
