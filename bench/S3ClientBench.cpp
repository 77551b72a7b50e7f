// LIBS: mds_tiering mds_s3http
// The S3 client's per-request local costs: Signature Version 4 signing of a typical HEAD
// (signatures/s), and taking and giving back a pooled client (Reference + Release pairs/s) from
// 1, 8 and 32 threads sharing one pool of a few bucket configurations.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/http/SigV4.h"

namespace {

void BM_Sign(benchmark::State& state) {
  s3http::Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  for (auto _ : state) {
    s3http::SignRequest req{"HEAD", "/ec/1A2B3C4D/5E6F/0-64D1A2B3-1", {}, {{"host", "bkt.s3.example.com"}}, ""};
    std::string auth = s3http::SigV4::Sign(req, creds, "us-east-1", 1369353600);
    benchmark::DoNotOptimize(auth);
  }
  state.counters["signatures/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sign)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

std::unique_ptr<AwsS3ClientPool> pool;
std::vector<S3BucketCfg> cfgs;

void BM_ReferenceRelease(benchmark::State& state) {
  if (state.thread_index() == 0) {
    pool = std::make_unique<AwsS3ClientPool>(AwsS3ClientPool::Settings{});
    cfgs.clear();
    for (uint32_t id = 1; id <= 4; id++) {
      S3BucketCfg c;
      c.bucket_id = id;
      c.host = "s3-a.example,s3-b.example,s3-c.example";
      c.bucket_name = "bucket-" + std::to_string(id);
      c.access.Assign("access-key-id-of-twenty");
      c.secret.Assign("secret-access-key-of-forty-characters-xx");
      cfgs.push_back(c);
      pool->Reference(c, true);  // built once, outside the timing
      pool->Release(c, true);
    }
  }
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const S3BucketCfg& c = cfgs[i++ % cfgs.size()];
    auto client = pool->Reference(c, true);
    benchmark::DoNotOptimize(client);
    pool->Release(c, true);
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) pool.reset();
}
BENCHMARK(BM_ReferenceRelease)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
