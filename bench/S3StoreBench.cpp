// LIBS: mds_tiering
// The S3 store under its real load shape: request threads (1, 8, 32) copying bucket, rule and
// link records while the synchronisation thread replaces the whole configuration without pause.
// Reports lookups per second (each lookup copies one record of each kind) and the replacements
// done meanwhile.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mds/tiering/S3Store.h"

namespace {

constexpr uint32_t kIds = 200;

struct Lists {
  std::vector<uint32_t> bucket_ids;
  std::vector<S3BucketCfg> buckets;
  std::vector<uint32_t> tiering_ids;
  std::vector<S3TieringCfg> tierings;
  std::vector<S3LinkCfg> links;
};

Lists MakeLists(uint32_t gen) {
  Lists l;
  for (uint32_t id = 1; id <= kIds; ++id) {
    S3BucketCfg b;
    b.bucket_id = id;
    b.ver = gen;
    b.host = "s3-a.example,s3-b.example";
    b.bucket_name = "bucket-" + std::to_string(id);
    b.access.Assign("access-key-id-of-twenty");
    b.secret.Assign("secret-access-key-of-forty-characters-xx");
    l.bucket_ids.push_back(id);
    l.buckets.push_back(b);
    S3TieringCfg r;
    r.tid = id;
    r.path = "/tiered/dir-" + std::to_string(id);
    r.policy = "1M:3600,1G:86400";
    r.buckets = {id, id % 2 ? id + 1 : 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    l.tiering_ids.push_back(id);
    l.tierings.push_back(r);
    S3LinkCfg k;
    k.link_id = id;
    k.buckets = {id, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    l.links.push_back(k);
  }
  return l;
}

struct Replacing {
  S3Store store;
  Lists lists[2] = {MakeLists(1), MakeLists(2)};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> replacements{0};
  std::thread replacer;

  Replacing() {
    Sync(0);
    replacer = std::thread([this] {
      for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
        Sync(i % 2);
        replacements.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Replacing() {
    stop = true;
    replacer.join();
  }
  void Sync(int which) {
    const Lists& l = lists[which];
    store.SyncS3InfoFromList(l.bucket_ids, l.buckets, l.tiering_ids, l.tierings, l.links);
  }
};

std::unique_ptr<Replacing> g_replacing;

void BM_LookupsWhileReplacing(benchmark::State& state) {
  if (state.thread_index() == 0) g_replacing = std::make_unique<Replacing>();
  uint32_t id = static_cast<uint32_t>(state.thread_index()) % kIds + 1;
  uint64_t lookups = 0;
  for (auto _ : state) {
    S3Store& store = g_replacing->store;
    id = id % kIds + 1;
    S3BucketCfg b = store.GetS3BucketCfg(id);
    S3TieringCfg r;
    S3LinkCfg k;
    benchmark::DoNotOptimize(store.GetS3TieringCfg(id, r));
    benchmark::DoNotOptimize(store.GetS3LinkCfg(id, k));
    benchmark::DoNotOptimize(b.bucket_id);
    ++lookups;
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    uint64_t done = g_replacing->replacements.load();
    g_replacing.reset();
    state.counters["replacements"] = static_cast<double>(done);
  }
}

}  // namespace

BENCHMARK(BM_LookupsWhileReplacing)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

BENCHMARK_MAIN();
