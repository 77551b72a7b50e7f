// LIBS: mds_cleanup mds_kv
// Milliseconds per pass of the rmdir redo manager (compaction, flush and scan of cf_redo_log)
// over 10^5 and 10^6 records that are all too young to be redone, so the pass only parses and
// checks them.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/threading/MultiWorkQueue.h"
#include "mds/cleanup/RedoEnv.h"
#include "mds/cleanup/RedoLogMgr.h"
#include "mds/kv/CallContext.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "tests/support/RedoEnvDefaults.h"

namespace {

class BenchEnv : public testsupport::RedoEnvDefaults {
 public:
  explicit BenchEnv(int records) {
    char tmpl[] = "/tmp/redo_bench_XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}});
    kv_->Init(dir_ + "/meta.db");
    Fill(records);
  }
  ~BenchEnv() override {
    // Closes the database before its directory is removed.
    kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  MetaKV* redo_meta_kv() override { return kv_.get(); }
  // Null is enough here and for the entry locks, since no record gets as far as being redone.
  MetaStore* redo_meta_store() override { return nullptr; }
  EntryLockStore* redo_entry_locks() override { return nullptr; }
  bool redo_is_master() override { return true; }
  MultiWorkQueue* redo_work_queue() override { return &queue_; }
  size_t redo_queue_length() override { return queue_.indirect_work_list_size(); }
  bool redo_mark_needs_resync(const std::string&) override { return true; }

 private:
  void Fill(int records) {
    std::vector<LocalKV::BatchItem> items;
    RedoRmDirEntry e;
    e.peid = "1A2B3C4D-5E6F7A8B-1";
    e.dir = "subdir";
    // An hour ahead of the clock, so the records stay too young however long filling and the
    // passes take within that hour.
    e.insert_time = static_cast<int64_t>(time(nullptr)) + 3600;
    e.dir_path = "/a/b/subdir";
    for (int i = 0; i < records; i++) {
      char eid[32];
      std::snprintf(eid, sizeof(eid), "%08X-%08X-1", i, i * 7);
      e.eid = eid;
      auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"bench", e.eid});
      // All records share one parent id, so the entry id is what keeps the keys apart.
      items.emplace_back(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(e.peid, e.eid),
                         std::string(buf.get(), static_cast<size_t>(len)));
      // One item is added per turn, so the size hits 10000 exactly. 100000 records make ten full
      // batches and leave nothing over, which is why the last write checks for an empty list.
      if (items.size() == 10000) {
        if (kv_->WriteBatch(items, false) != OrvuErr::OK) std::abort();
        items.clear();
      }
    }
    if (!items.empty() && kv_->WriteBatch(items, false) != OrvuErr::OK) std::abort();
  }

  std::string dir_;
  std::unique_ptr<MetaKV> kv_;
  MultiWorkQueue queue_{0, 1000};
};

void BM_RedoPassOverYoungRecords(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<BenchEnv>> envs;
  // A reference into the map, so the environment created below is stored there. Filling happens
  // before the timed loop.
  std::unique_ptr<BenchEnv>& env = envs[state.range(0)];
  if (!env) env = std::make_unique<BenchEnv>(static_cast<int>(state.range(0)));
  cleanup::RedoLogMgr mgr(env.get());
  // A pass removes none of these young records, so the three iterations scan the same set without
  // a refill.
  for (auto _ : state) mgr.RmDirRedoMgr();
  // Counts records, not passes: three passes over 100000 records are 300000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  envs.erase(state.range(0));
}
BENCHMARK(BM_RedoPassOverYoungRecords)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
