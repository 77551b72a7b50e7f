// Pushed map updates through their handlers, as the datagram server runs them: a MapOsdsMsg of
// 1000 new target/pool pairs (each pair takes the mapper's write lock and joins a pool and the
// state store), and the removal of a storage server that holds 500 targets (every target leaves
// the mapping, its pool and the state store). Prints pairs/s and removals/s.
// LIBS: mds_net orvu_cluster orvu_nodes
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/MsgSink.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "mds/net/handlers/sync/MapUpdateMsgEx.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "tests/support/SyncHandlerAppDefaults.h"

namespace {

// Shared by the registered node, both messages and the unmap call, which all have to name the same
// server.
constexpr uint32_t kOss = 9;

// Wires the mapper to its pool store and state store, and the server list to the mapper through
// oss_link, so that removing a node also takes its targets out of the mapping.
class BenchApp : public AbstractApp, public MsgServerApp, public testsupport::SyncHandlerAppDefaults {
 public:
  BenchApp() {
    oss.AttachOsdMapper(&oss_link);
    mapper.AttachStateStore(&states);
    mapper.AttachPoolStore(&pools);
    Thread::SetCurrentApp(this);
  }
  // Runs before the members are destroyed. pools is declared after mapper and so goes first;
  // detaching it keeps the mapper from holding a pointer to a destroyed store.
  ~BenchApp() override {
    Thread::SetCurrentApp(nullptr);
    mapper.AttachPoolStore(nullptr);
  }
  void Run() override {}
  void StopModules() override {}
  // Accepts any sender, so the made-up address from MgrAddr passes.
  bool IsKnownMgrAddr(const IpAddr&) override { return true; }
  NodeStoreServers* oss_nodes() override { return &oss; }
  OsdMapper* osd_map() override { return &mapper; }

  NodeStoreServers oss{NodeType::kOss, false};
  // Must stay ahead of the members below that take its address or a reference to it.
  OsdMapper mapper{nullptr};
  MirrorMapper groups{&mapper, nullptr};
  ECMapper ec{&mapper, nullptr};
  StandbyMapper standby{&mapper, nullptr};
  OsdStateStore states{NodeType::kOss};
  PoolStore pools{&groups, &ec, &standby, &mapper, false, nullptr};
  OsdNodeAdapter oss_link{mapper};
};

// Discards replies but reports the full length as sent, so the handler sees a successful send and
// no socket cost enters the timing.
class NullSink : public MsgSink {
 public:
  ssize_t Sendto(const void*, size_t len, int, const struct sockaddr*, socklen_t) override {
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "bench"; }
};

struct sockaddr_in MgrAddr() {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "10.250.0.1", &sa.sin_addr);
  return sa;
}

// Handles one message on the calling thread, as if it had come from MgrAddr. The static reply
// buffer is shared by all calls for the same message type, so this must not run on several threads
// at once.
template <class M>
void Run(M& msg) {
  static char buf[65536];
  NullSink sink;
  struct sockaddr_in from = MgrAddr();
  NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&from), buf, sizeof(buf));
  msg.Process(ctx);
}

void AddOss(BenchApp& app) {
  auto node = std::make_shared<Node>("oss", kOss, 8003, 8004, std::list<NicAddress>{}, nullptr);
  node->set_node_type(NodeType::kOss);
  app.oss.AddNode(node);
}

// Pairs targets 1 to n with pool 1. n has to stay below 65535, since the 16-bit counter would wrap
// before it could exceed that value.
MapOsdsMsgEx MapMsg(uint16_t n) {
  MapOsdsMsgEx msg;
  msg.node_id = kOss;
  for (uint16_t i = 1; i <= n; ++i) msg.pairs.push_back({i, 1});
  return msg;
}

void BM_MapOsds1000(benchmark::State& state) {
  BenchApp app;
  AddOss(app);
  MapOsdsMsgEx msg = MapMsg(1000);
  for (auto _ : state) {
    Run(msg);
    state.PauseTiming();
    // Empties the mapping outside the timed part, so the same message brings 1000 new pairs in
    // each iteration. Otherwise later rounds would measure pairs that are already mapped.
    app.mapper.UnmapByNodeID(kOss);
    state.ResumeTiming();
  }
  state.counters["pairs/s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MapOsds1000)->Unit(benchmark::kMicrosecond);

void BM_RemoveOss500(benchmark::State& state) {
  BenchApp app;
  MapOsdsMsgEx map = MapMsg(500);
  RemoveNodeMsgEx remove;
  remove.node_type = static_cast<uint16_t>(NodeType::kOss);
  remove.node_id = kOss;
  for (auto _ : state) {
    // The timed message removes both the server and its targets, so each iteration first puts them
    // back with the clock stopped: the node, then its 500 targets.
    state.PauseTiming();
    AddOss(app);
    Run(map);
    state.ResumeTiming();
    Run(remove);
  }
  state.counters["removals/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoveOss500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
