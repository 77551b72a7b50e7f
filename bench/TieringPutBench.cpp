// LIBS: mds_tiering mds_chunks mds_kv orvu_testpeers orvu_testsupport mds_storage orvu_cluster orvu_nodes orvu_threading orvu_message orvu_toolkit
// Files tiered per second by one flush of a tiering rule over 10000 cold files of 1 MiB on one
// target each: the scan walks the S3 file log, its put works ask the test storage server on
// loopback (2137), switch each inode to S3 and remove its chunk file (2011). Scan pools of 1 and
// 8 workers; the test oss answers at once or after 5 ms. Each case seeds its own store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/TieringRecord.h"
#include "common/threading/Thread.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/TieringAppDefaults.h"

namespace {

constexpr uint32_t kOssNode = 10;
constexpr uint32_t kTid = 7;
constexpr uint32_t kBucket = 5;
constexpr int kFiles = 10000;

class BenchApp : public chunkstest::ChunkTestApp, public testsupport::TieringAppDefaults {
 public:
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return engine.get(); }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 2; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  NodeStoreServers* tiering_mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  OsdStateStore* tiering_mds_states() override { return maps ? &maps->mds_states : nullptr; }
  MirrorMapper* tiering_mds_mirror_map() override { return maps ? &maps->mds_groups : nullptr; }
  bool MarkSecondaryStale(const std::string&) override { return false; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }

  S3Store s3;
  std::unique_ptr<tiering::TieringEngine> engine = std::make_unique<tiering::TieringEngine>(this);
};

// A store of kFiles cold files of rule kTid, an oss answering 2137 after delay_ms.
class Setup {
 public:
  explicit Setup(int delay_ms) {
    app_.cfg.nr_conn_socks_pernode.value = 64;
    app_.maps = &maps_;
    app_.node_id = 1;
    maps_.AddNode({NodeType::kOss, kOssNode, "127.0.0.1", oss_.port(), 0});
    maps_.AddTarget({101, kOssNode});
    if (delay_ms > 0) {
      testpeers::OssAnswer slow;
      slow.delay_ms = delay_ms;
      oss_.SetAnswer(2137, testpeers::TestOss::kAnyTarget, slow);
    }
    S3BucketCfg bucket;
    bucket.bucket_id = kBucket;
    bucket.bucket_name = "bench";
    app_.s3.AddS3BucketCfg(kBucket, bucket);
    char tmpl[] = "/tmp/tiering_put_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (!testsupport::FileSeeder::MakeTrees(dir_).empty()) return;
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 0, &error);
    if (!seeder_ || seeder_->MakeDir({"root", "", ""}) != OrvuErr::OK ||
        seeder_->MakeDir({"D1", "root", "d1"}) != OrvuErr::OK) {
      seeder_.reset();
      return;
    }
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    seeder_->kv().SetS3Env(app_.engine.get(), nullptr);
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(4);
    for (int i = 0; i < kFiles; ++i) {
      if (!Seed("f" + std::to_string(i))) {
        seeder_.reset();
        return;
      }
    }
    (void)seeder_->kv().FlushAll();
  }
  ~Setup() {
    app_.StopWorkers();
    if (seeder_) seeder_->kv().SetS3Env(nullptr, nullptr);
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  bool ok() const { return seeder_ != nullptr; }

  // One flush of the rule with a scan pool of `pool` workers; the files it counted as tiered.
  uint64_t Flush(uint32_t pool) {
    S3TieringCfg rule;
    rule.tid = kTid;
    rule.cold = 1;
    rule.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    rule.nr_threads_s3_scan = pool;
    rule.nr_threads_s3_put = 2;
    app_.s3.AddS3TieringCfg(kTid, rule);
    app_.engine->recorder()->AddTieringRecord(kTid, 1);
    if (!app_.engine->AddRunning(kTid)) return 0;
    tiering::S3ScanWork scan(app_.engine.get());
    scan.SetTieringCfg(rule);
    scan.Process(nullptr, 0, nullptr, 0);
    std::shared_ptr<TieringRecord> record = scan.record();
    return record ? record->nr_done.load() : 0;
  }

 private:
  bool Seed(const std::string& name) {
    testsupport::FileSeed seed;
    seed.dir_id = "D1";
    seed.name = name;
    seed.size = 1 << 20;
    seed.atime = seed.mtime = 1000;
    auto [err, entry] = seeder_->MakeFile(seed);
    if (err != OrvuErr::OK) return false;
    FileRefOut ref = seeder_->store().RefFile(&entry, false, false, true, false, false);
    if (!ref.file) return false;
    {
      // Not a newly created local file: its targets put its data.
      std::unique_lock lock(ref.file->inode_lock());
      ref.file->disk_inode().tiering_id = kTid;
      ref.file->disk_inode().tiering_layer = 0;
      if (ref.file->SaveToDisk(&entry, true) != OrvuErr::OK) return false;
    }
    return seeder_->kv().TieringAppend(kv::S3FileId(entry.entry_id, kTid, 0), "D1", 1000, 1000, 1000, 0, 1 << 20) ==
           OrvuErr::OK;
  }

  BenchApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{"127.0.0.1"};
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
};

// Arguments: scan pool size, oss delay in ms.
void BM_TierFiles(benchmark::State& state) {
  const auto pool = static_cast<uint32_t>(state.range(0));
  const auto delay = static_cast<int>(state.range(1));
  uint64_t tiered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = std::make_unique<Setup>(delay);
    if (!setup->ok()) {
      state.SkipWithError("seeding failed");
      break;
    }
    state.ResumeTiming();
    const uint64_t n = setup->Flush(pool);
    state.PauseTiming();
    setup.reset();
    state.ResumeTiming();
    if (n != kFiles) {
      state.SkipWithError("not every file was tiered");
      break;
    }
    tiered += n;
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(tiered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TierFiles)
    ->ArgNames({"scan_pool", "oss_delay_ms"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 5})
    ->Args({8, 5})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
