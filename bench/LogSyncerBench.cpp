// LIBS: mds_resync mds_storage mds_kv orvu_testpeers orvu_cluster orvu_nodes orvu_sock orvu_message orvu_threading orvu_toolkit
// Operation-log replay to a test secondary on loopback that acks every packet at once: entries
// replayed per second with 1 and with 8 log syncers, each on its own stream.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/resync/LogSyncer.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncJobCtl.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/TestSecondary.h"
#include "tests/support/ResyncAppDefaults.h"

namespace {

// The node is registered under this id and the syncers are given the same one, so both must agree.
constexpr uint32_t kSecondary = 2;

// Supplies the node list with the test secondary, and points the inherited local at its own
// local_node.
class BenchApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  BenchApp() { local = &local_node; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  NodeStoreServers nodes{NodeType::kMds, true};
  LocalNode local_node{"master", 1, 0, 0};
};

// Stands in for the resync job that owns the syncers. Abort has no effect, so a failed replay
// shows only in the syncers' error counts.
class NoJob : public ResyncJobCtl {
 public:
  void Abort() override {}
  bool workers_stopped() const override { return true; }
};

void BM_LogReplay(benchmark::State& state) {
  BenchApp app;
  testpeers::TestSecondary peer;
  peer.set_keep_bodies(false);
  auto node = std::make_shared<Node>("secondary", kSecondary, 0, peer.port(),
                                     std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
  node->SetVersion(1, "7.3.0.0.B.R");
  app.nodes.AddNode(node);
  NoJob job;

  // The arguments are syncers and total entries: {8, 20000} gives each syncer 2500 entries, not
  // 20000.
  const unsigned syncers = static_cast<unsigned>(state.range(0));
  const int entries = static_cast<int>(state.range(1));
  kv::LogEntry entry;
  entry.type = kv::LogType::kTieringOp;
  entry.tiering_op = {"s3lf:0-00000000-1", std::string(64, 'v'), kv::KvOpType::kPut};
  uint64_t replayed = 0;
  for (auto _ : state) {
    // Syncers are made anew in each iteration, so starting and joining their threads is part of
    // the measured time.
    std::vector<std::unique_ptr<LogSyncer>> set;
    for (unsigned i = 0; i < syncers; ++i) {
      set.push_back(std::make_unique<LogSyncer>(static_cast<uint8_t>(i), kSecondary, &job));
      set.back()->Start();
    }
    // Deals the entries out in turn: with 8 syncers, entries 0, 8 and 16 go to syncer 0.
    for (int i = 0; i < entries; ++i) set[static_cast<unsigned>(i) % syncers]->pushOpJournal(entry);
    // The flag is set before the stop request so that a syncer with queued entries does not quit
    // early. All are asked to stop before the first join, which lets them drain side by side.
    for (auto& s : set) {
      s->set_only_terminate_if_idle(true);
      s->TerminateSelf();
    }
    for (auto& s : set) {
      s->Join();
      if (s->errors() != 0) state.SkipWithError("replay failed");
      // Counts what the syncers report as synced, not what was pushed. The total is read after
      // Join, when the thread has finished.
      replayed += s->synced();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(replayed));
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(replayed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogReplay)->Args({1, 20000})->Args({8, 20000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
