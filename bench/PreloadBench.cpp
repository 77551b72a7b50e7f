// LIBS: mds_s3link mds_net orvu_testpeers orvu_testsupport mds_storage orvu_cluster orvu_nodes orvu_threading orvu_message orvu_toolkit
// The preload of one linked file's chunks (BucketLinkOps::ImportFile, batches of 16 chunk
// requests on 16 chunk workers) against the test storage server on loopback, which answers at
// once or after 5 ms: files of 1, 16, 17 and 160 chunks over 4 targets. Reports files/s.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/net/message/StripePattern.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/sync/SyncApp.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/SyncAppDefaults.h"

namespace {

// Times whole-file imports through a real worker pool and loopback connections. Setup wires the
// app, the cluster maps, the scripted storage server and the import operations together, and the
// library's setup and teardown hooks build and drop it around the benchmark function. That
// function scripts the server's reply, describes a file by its size and stripe pattern, and
// imports the same description again and again.
constexpr uint32_t kOssNode = 10;
constexpr uint32_t kChunk = 65536;

class BenchApp : public chunkstest::ChunkTestApp, public testsupport::SyncAppDefaults {
 public:
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  NetMessageFactory server_factory;
};

struct Setup {
  Setup() {
    app.cfg.nr_conn_socks_pernode.value = 64;
    app.maps = &maps;
    maps.AddNode({NodeType::kOss, kOssNode, "127.0.0.1", oss.port(), 0});
    // The stripe pattern in BM_PreloadFile names these same ids, 101 to 104, and all of them map
    // to the single storage node; change both places together.
    for (uint16_t id = 101; id <= 104; ++id) maps.AddTarget({id, kOssNode});
    ops.cluster_map.app = &app;
    ops.cluster_map.oss_nodes = &maps.oss_nodes;
    ops.cluster_map.osd_mapper = &maps.osd_map;
    ops.cluster_map.osd_states = &maps.osd_states;
    ops.worker_control = std::make_shared<s3link::WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    ops.worker_control->FillWorkerList(16);
    ops.worker_control->StartWorkers();
  }
  // The workers are stopped here, before any member is destroyed, since the body of a destructor
  // runs ahead of its members' destructors.
  ~Setup() { ops.worker_control->StopWorkers(); }

  BenchApp app;
  testsupport::ClusterMapFixture maps{1};
  testpeers::TestOss oss{"127.0.0.1"};
  // Declared last and so destroyed first: its cluster map holds plain pointers to app and maps,
  // which must outlive it.
  s3link::BucketLinkOps ops;
};

std::unique_ptr<Setup> g_setup;

void SetUpOss(const benchmark::State&) { g_setup = std::make_unique<Setup>(); }
void TearDownOss(const benchmark::State&) { g_setup.reset(); }

// Arguments: chunks of the file, reply delay of the storage server in ms.
void BM_PreloadFile(benchmark::State& state) {
  Thread::SetCurrentApp(&g_setup->app);
  g_setup->oss.ClearAnswers();
  // One answer serves all four targets; its delay is the benchmark's second argument, 0 or 5 ms.
  g_setup->oss.SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, testpeers::TestOss::kAnyTarget,
                         testpeers::OssAnswer::ChunkOp(OrvuErr::OK, {}, {}, static_cast<int>(state.range(1))));
  DFS::FileInfo info;
  info.entry.entry_id = "E";
  auto pattern = std::make_unique<Raid0Pattern>(kChunk, 1, 4);
  for (uint16_t t = 101; t <= 104; ++t) pattern->MutableStripeOsds().push_back(t);
  info.pattern = std::move(pattern);
  // The size alone sets the chunk count: 17 chunks are 17 * 65536 = 1114112 bytes, one chunk more
  // than a full batch of 16, which shows the price of starting a second batch.
  info.size = state.range(0) * kChunk;
  info.s3_info.strip = kChunk;
  s3link::BucketLink link;
  uint64_t failed = 0;
  for (auto _ : state) {
    // A failed import is counted and the loop goes on; a single one is enough to turn the whole
    // run into an error below.
    if (g_setup->ops.ImportFile(link, info) != OrvuErr::OK) ++failed;
  }
  g_setup->oss.ClearRecords();
  if (failed) state.SkipWithError("import failed");
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Thread::SetCurrentApp(nullptr);
}

BENCHMARK(BM_PreloadFile)
    ->ArgsProduct({{1, 16, 17, 160}, {0, 5}})
    ->Setup(SetUpOss)
    ->Teardown(TearDownOss)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
