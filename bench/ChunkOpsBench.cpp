// LIBS: mds_chunks orvu_testpeers orvu_testsupport mds_storage orvu_cluster orvu_nodes orvu_threading orvu_message orvu_toolkit
// Chunk operations against the test storage server on loopback: closes (MsgHelperClose) and
// attribute refreshes (MsgHelperStat) of a file over 1, 4 or 16 targets, from 1 and 8 calling
// threads, the works of a multi-target file on 16 comm workers. Reports operations per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"

namespace {

constexpr uint32_t kOssNode = 10;

// One storage server, sixteen targets and the worker pool behind them. The members are built in
// declaration order before the constructor body runs, so oss already has its port when AddNode
// asks for it. They are destroyed in reverse order after the destructor body, so StopWorkers runs
// while the server and the maps still exist.
struct Setup {
  Setup() {
    app.cfg.nr_conn_socks_pernode.value = 64;
    app.maps = &maps;
    app.timeout = RpcTimeoutCfg::Min(0);
    maps.AddNode({NodeType::kOss, kOssNode, "127.0.0.1", oss.port(), 0});
    // Ids 101 to 116 all map to the one node. MakeFile numbers its targets from 101 as well, so a
    // file of 16 targets uses exactly this range and a larger one would name unmapped targets.
    for (uint16_t id = 101; id <= 116; ++id) maps.AddTarget({id, kOssNode});
    app.StartWorkers(16);
  }
  ~Setup() { app.StopWorkers(); }

  chunkstest::ChunkTestApp app;
  testsupport::ClusterMapFixture maps{1};
  testpeers::TestOss oss{"127.0.0.1"};
};

// Shared by the benchmark's threads. It is replaced only in the setup and teardown callbacks,
// which the library runs outside the threaded part.
std::unique_ptr<Setup> g_setup;

void SetUpOss(const benchmark::State&) { g_setup = std::make_unique<Setup>(); }
void TearDownOss(const benchmark::State&) { g_setup.reset(); }

std::shared_ptr<FileInode> MakeFile(unsigned targets) {
  DiskFileInode rec("E");
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, targets);
  for (unsigned i = 0; i < targets; ++i) p->MutableStripeOsds().push_back(static_cast<uint16_t>(101 + i));
  rec.pattern = p;
  rec.stat.mode = 0100644;
  return std::make_shared<FileInode>("E", &rec, DirEntryType::kRegularFile, 0);
}

void BM_CloseChunkFiles(benchmark::State& state) {
  // The current app is set per thread, so each benchmark thread does it before its first call and
  // clears it at the end, before the teardown destroys the app.
  Thread::SetCurrentApp(&g_setup->app);
  auto inode = MakeFile(static_cast<unsigned>(state.range(0)));
  // The highest stripe index, not the count: 4 targets give 3.
  const int max_idx = static_cast<int>(state.range(0)) - 1;
  uint64_t failed = 0;
  for (auto _ : state) {
    if (MsgHelperClose::closeChunkFile(7, FileS3Info::Empty(), "1#E", max_idx, inode, nullptr, 0, nullptr) !=
        OrvuErr::OK) {
      ++failed;
    }
  }
  // Failures are reported after the loop, so one failed close does not cut the run short but still
  // marks the result as an error.
  if (failed) state.SkipWithError("close failed");
  state.counters["closes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Thread::SetCurrentApp(nullptr);
}

void BM_RefreshDynAttribs(benchmark::State& state) {
  Thread::SetCurrentApp(&g_setup->app);
  auto inode = MakeFile(static_cast<unsigned>(state.range(0)));
  uint64_t failed = 0;
  for (auto _ : state) {
    // A single target takes the sequential path; 4 and 16 targets take the parallel one.
    OrvuErr err = state.range(0) == 1 ? MsgHelperStat::refreshDynAttribsSequential(inode, "E", 0)
                                      : MsgHelperStat::refreshDynAttribsParallel(inode, "E", 0);
    if (err != OrvuErr::OK) ++failed;
  }
  if (failed) state.SkipWithError("refresh failed");
  state.counters["refreshes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Thread::SetCurrentApp(nullptr);
}

}  // namespace

BENCHMARK(BM_CloseChunkFiles)->Arg(1)->Arg(4)->Arg(16)->Threads(1)->Setup(SetUpOss)->Teardown(TearDownOss)->UseRealTime();
BENCHMARK(BM_CloseChunkFiles)->Arg(1)->Arg(4)->Arg(16)->Threads(8)->Setup(SetUpOss)->Teardown(TearDownOss)->UseRealTime();
BENCHMARK(BM_RefreshDynAttribs)->Arg(1)->Arg(4)->Arg(16)->Threads(1)->Setup(SetUpOss)->Teardown(TearDownOss)->UseRealTime();
BENCHMARK(BM_RefreshDynAttribs)->Arg(1)->Arg(4)->Arg(16)->Threads(8)->Setup(SetUpOss)->Teardown(TearDownOss)->UseRealTime();

BENCHMARK_MAIN();
