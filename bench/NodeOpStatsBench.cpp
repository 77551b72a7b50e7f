// updateNodeOp rate (calls/s in items_per_second) on 1, 8 and 64 threads, with every thread
// counting for one client node or spread over 1000 client nodes.
// LIBS: mds_stats
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/SocketTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "tests/support/StatsAppDefaults.h"

namespace {

// Drives one counter object from many threads: each thread owns a socket, rewrites its peer id
// before every call and hands it to the stats held by the app from App(). The threads share only
// that app, so they meet in its stats and not in the sockets.
class BenchApp : public AbstractApp, public testsupport::StatsAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  std::string IdToCidr(int id) override { return id == 0 ? "10.0.0.0/8" : ""; }
  unsigned long CidrCount() override { return 1; }
  MetaNodeOpStats* node_op_stats() override { return &stats; }
  MetaNodeOpStats stats;
};

BenchApp& App() {
  // Threads may get here together, and the static's initialisation runs once for them all; never
  // deleted, it outlives every run.
  static auto* app = new BenchApp();
  return *app;
}

void BM_UpdateNodeOp(benchmark::State& state) {
  BenchApp& app = App();
  Thread::SetCurrentApp(&app);
  const unsigned clients = static_cast<unsigned>(state.range(0));
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> sock(a), peer(b);
  SocketTk::IpstrToAddr("10.0.0.5", &sock->peer_ip_);
  sock->cidr_id_ = 0;
  unsigned i = static_cast<unsigned>(state.thread_index());
  for (auto _ : state) {
    // With 1000 clients, thread 3 starts at id 4 and wraps to 1 after 1000; with one client the id
    // stays 1.
    sock->peer_node_id_ = 1 + (i++ % clients);
    app.stats.updateNodeOp(sock.get(), MetaOpCounter_Stat, 1000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateNodeOp)->Arg(1)->Arg(1000)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
