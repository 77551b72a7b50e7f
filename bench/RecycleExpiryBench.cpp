// LIBS: mds_cleanup mds_kv
// Recycle-bin expiry: files handed from one bin to disposal per second, one pass over a bin of
// 100000 expired files. Each file costs a file-id lock, two record reads, the disposal record
// and the synced removal of its recycle records; the file side answers at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleEnv.h"
#include "tests/support/RecycleEnvDefaults.h"

namespace {

// Also the number added to the rate for a pass, so the rate is right only if a pass empties the
// bin, which the benchmark checks.
constexpr int kFiles = 100000;

// Stands in for a closed, already unlinked file: its answers are constants and cost no file
// access, so the time measured is that of the locks and the database.
class InstantFile : public kv::RecycleFile {
 public:
  explicit InstantFile(std::string eid) : eid(std::move(eid)) {}
  bool SetExclusiveTid(unsigned long) override { return true; }
  std::string GetOrigPeid() override { return "1A2B3C4D-5E6F7A8B-1"; }
  uint64_t project_id() override { return 0; }
  uint32_t owner_uid() override { return 0; }
  bool IsUnlinkedInode() override { return true; }
  OrvuErr UnlinkInodeFile(const std::string&, bool) override { return OrvuErr::OK; }
  void SetPendingUnlink() override {}
  std::string eid;
};

class InstantStore : public kv::RecycleFileStore {
 public:
  explicit InstantStore(MetaKV* db) : db_(db) {}
  std::unique_ptr<kv::RecycleFile> RefFile(EntryInfo* entry, bool, OrvuErr*) override {
    return std::make_unique<InstantFile>(entry->entry_id);
  }
  // The downcast holds because RefFile creates nothing but InstantFile objects. The record goes
  // into the same database as the bin, so this write is part of the time measured.
  OrvuErr DisposalSave(kv::RecycleFile& file, const std::string& peid, bool pending, uint32_t, uint32_t) override {
    DisposalEntry e;
    e.eid = static_cast<InstantFile&>(file).eid;
    e.peid = peid;
    return db_->DisposalAppend(e.eid, e, pending);
  }

 private:
  MetaKV* db_;
};

class BenchEnv : public testsupport::RecycleEnvDefaults {
 public:
  bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) override { return bins.GetRecycleCfg(id, out); }
  kv::RecycleFileStore* file_store() override { return store; }
  recycle::MdsRecycleStore bins;
  kv::RecycleFileStore* store = nullptr;
};

class BenchDb {
 public:
  BenchDb() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, and
    // the result is copied into dir_ because it points into that array.
    char tmpl[] = "/tmp/recycle_bench_XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}});
    kv_->Init(dir_ + "/meta.db");
    store_ = std::make_unique<InstantStore>(kv_.get());
    env_.store = store_.get();
    recycle::Recycle bin;
    bin.id = 1;
    // Deletion times run from 1000 to 100999, far in the past, so with an expiry time of 0 the
    // whole bin is due at once.
    bin.expire_time = 0;
    env_.bins.SyncRecycleInfo({{1, bin}});
    kv_->set_recycle_env(&env_);
  }
  ~BenchDb() {
    // The database goes first: it must close its files before the directory is removed, and it
    // must not outlive store_ and env_, which it reaches through pointers.
    kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MetaKV& kv() { return *kv_; }

  void Fill() {
    std::vector<LocalKV::BatchItem> items;
    for (int i = 0; i < kFiles; i++) {
      recycle::RecycleKv kv;
      char eid[32];
      // For i = 10 this gives 0000000A-00000046-1. The first part alone makes each id unique.
      std::snprintf(eid, sizeof(eid), "%08X-%08X-1", i, i * 7);
      kv.eid = eid;
      kv.pid = "1A2B3C4D-5E6F7A8B-1";
      kv.recycle_id = 1;
      kv.del_time = 1000 + static_cast<uint64_t>(i);
      kv.full_path = "/data/projects/run/file" + std::to_string(i);
      kv.file_size = 4096;
      if (kv_->GetAddRecycleBatchItems(kv, 4096, false, items) != OrvuErr::OK) std::abort();
      // The test is >= because one call may append several items and step over 10000 exactly.
      if (items.size() >= 10000) {
        if (kv_->WriteBatch(items, false) != OrvuErr::OK) std::abort();
        items.clear();
      }
    }
    if (kv_->WriteBatch(items, false) != OrvuErr::OK) std::abort();
  }

 private:
  std::string dir_;
  BenchEnv env_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<InstantStore> store_;
};

void BM_RecycleExpiry(benchmark::State& state) {
  BenchDb db;
  uint64_t expired = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db.Fill();
    state.ResumeTiming();
    // The only timed step; filling the bin and checking it afterwards run with the timer paused.
    db.kv().ScanRecycleKeyTimeAndDisposal(1);
    state.PauseTiming();
    int64_t space = 0, files = 0;
    // A file left behind would be counted below as expired though it was not, so the run is marked
    // as failed.
    if (!db.kv().GetRecycleStat(1, space, files) || files != 0) state.SkipWithError("files left in the bin");
    expired += kFiles;
    state.ResumeTiming();
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(expired), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(expired));
}
BENCHMARK(BM_RecycleExpiry)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
