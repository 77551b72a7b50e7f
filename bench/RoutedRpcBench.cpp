// LIBS: orvu_cluster orvu_nodes orvu_testpeers orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Routed round trips: MsgLib::SendReqToNode resolves a metadata server through a mirror group and
// the state store, takes a pooled connection and exchanges a small request with a scripted
// server on loopback that answers at once. Reports round trips per second for 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/cluster/OsdStateStore.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

namespace {

using testpeers::PeerAction;
using testpeers::PeerMsg;

struct Setup {
  Setup()
      : peer([](const PeerMsg& m) {
          if (m.header.msg_type != nodestest::kTestReqType) return PeerAction::None();
          return PeerAction::Reply(SimpleIntMsg(nodestest::kTestRespType, 1));
        }) {
    app.cfg.nr_conn_socks_pernode.value = 16;
    auto node = std::make_shared<Node>("m2", 2, 0, peer.port(),
                                       std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    store.AddNode(node);
    states.SetState(2, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    std::list<uint16_t> promoted;
    groups.SyncGroupsFromLists({1}, {OsdGroup{2, 3}}, 0, nullptr, promoted);
  }

  nodestest::NodesTestApp app;
  testpeers::ScriptedPeer peer;
  NodeStoreServers store{NodeType::kMds, true};
  OsdStateStore states{NodeType::kMds};
  MirrorMapper groups{nullptr};
};

std::unique_ptr<Setup> g_setup;

void SetUpServer(const benchmark::State&) { g_setup = std::make_unique<Setup>(); }
void TearDownServer(const benchmark::State&) { g_setup.reset(); }

void BM_RoutedRoundTrip(benchmark::State& state) {
  // The application is found per thread.
  Thread::SetCurrentApp(&g_setup->app);
  SimpleIntMsg req(nodestest::kTestReqType, 7);
  uint64_t failed = 0;
  for (auto _ : state) {
    ReqRespNode target{1, &g_setup->store, &g_setup->states, {}, &g_setup->groups, false};
    ReqRespArgs args(nullptr, &req, nodestest::kTestRespType, RpcTimeoutCfg::Min());
    if (MsgLib::SendReqToNode(&target, &args) != OrvuErr::OK) ++failed;
  }
  if (failed) state.SkipWithError("routed request failed");
  state.counters["rtt/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Thread::SetCurrentApp(nullptr);
}

}  // namespace

BENCHMARK(BM_RoutedRoundTrip)->Threads(1)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();
BENCHMARK(BM_RoutedRoundTrip)->Threads(8)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();

BENCHMARK_MAIN();
