// LIBS: mds_net mds_stats orvu_nodes orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Capacity requests (StatOsdPathMsg, 2031) over loopback TCP through a stream listener, two
// normal work queues with their workers and this server's own factory and handler, with every
// work counted per client network. One client connection per benchmark thread, each waiting for
// its reply before the next request; reports requests per second. The argument is the period of
// the high-resolution statistics collector sampling the five queue groups: 0 runs without it,
// 1000 is the server's own period, 1 shows what a sampler that keeps taking the queue mutexes
// costs the workers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/net/message/MonitoringMsgs.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/MetaStatsCollector.h"
#include "mds/stats/StatsApp.h"
#include "tests/support/StatsAppDefaults.h"

namespace {

// Measures request round trips through an in-process server. A setup hook builds the server before
// the benchmark threads start, and a teardown hook destroys it after they finish. Each thread
// makes a loopback connection and passes its server end to the listener, which feeds the queues
// the workers serve. The thread then sends one prepared request at a time and waits for the reply,
// while an optional collector samples the same queues.
constexpr int kQueues = 2;
constexpr int kWorkersPerQueue = 4;

// Registers itself as the current app on construction and clears that again on destruction, so it
// has to outlive the threads that use it. The lookup by descriptor ignores its argument and takes
// the next listener in the ring, which holds just one here.
class BenchApp : public AbstractApp, public NetApp, public testsupport::StatsAppDefaults {
 public:
  BenchApp() { Thread::SetCurrentApp(this); }
  ~BenchApp() override { Thread::SetCurrentApp(nullptr); }
  void Run() override {}
  void StopModules() override {}
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return ring.Next(); }
  MetaNodeOpStats* node_op_stats() override { return &op_stats; }
  std::string meta_path() override { return dir; }
  HighResStatsSource* stats_collector() override { return collector; }

  NetMessageFactory factory;
  StreamListenerRing ring;
  MetaNodeOpStats op_stats;
  std::string dir = std::filesystem::temp_directory_path().string();
  // Stays null when the period is 0, so the app then reports no collector.
  HighResStatsSource* collector = nullptr;
};

// Makes a connected TCP pair through a temporary listening socket, gives the server end to the
// stream listener and returns the client end.
std::unique_ptr<StandardSocket> ConnectTo(TCPServerV2& listener) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  // The port is still zero at the bind, so the kernel picks a free one. getsockname writes it back
  // into the same address, which the connect below then uses.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("loopback listen failed");
  }
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake through
  // the listen backlog.
  if (connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect failed");
  int sfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  // Without this on both ends, small messages could be held back until earlier data is
  // acknowledged, and the rate would show that delay.
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  struct in_addr lo {};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  auto* server = new StandardSocket(sfd, AF_INET, IpAddr(lo), "bench-client", {});
  server->cidr_id_ = 0;  // the first client network, as the acceptor would set it
  // The server socket is deleted here only if the hand-over fails; after a successful one this
  // function no longer touches it.
  if (!listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server)) {
    delete server;
    throw std::runtime_error("hand-over failed");
  }
  return std::make_unique<StandardSocket>(cfd, AF_INET, IpAddr(lo), "bench-server", std::list<NicAddress>{});
}

struct Server {
  // Starts the workers first, then the collector, and the listener last, so that the queues are
  // already being served when the first request arrives.
  explicit Server(unsigned periodMs) {
    MetaWorkQueues queues;
    for (int q = 0; q < kQueues; ++q) {
      auto queue = std::make_shared<MultiWorkQueue>(q, 1000);
      normal[static_cast<unsigned short>(q)] = queue;
      // Only a raw pointer goes to the listener; the shared pointer in the member map keeps the
      // queue alive.
      queues.normal[static_cast<uint16_t>(q)] = queue.get();
      for (int i = 0; i < kWorkersPerQueue; ++i) {
        workers.push_back(std::make_unique<Worker>("w" + std::to_string(q) + "-" + std::to_string(i), queue,
                                                   QueueWorkType::kNormal));
        workers.back()->set_bufin_len(65536);
        workers.back()->set_bufout_len(65536);
        workers.back()->Start();
      }
    }
    if (periodMs != 0) {
      MetaStatsCollector::Queues sampled;
      sampled.normal = &normal;
      // These four queues get no workers and no requests. They are there so that the collector has
      // all five groups to sample.
      sampled.unlink = others[0].get();
      sampled.s3_get = others[1].get();
      sampled.s3_put = others[2].get();
      sampled.comm = others[3].get();
      collector = std::make_unique<MetaStatsCollector>(periodMs, 60, sampled);
      app.collector = collector.get();
      collector->Start();
    }
    listener = std::make_unique<MetaTCPServer>("connlis1", &app, queues, kQueues);
    // The ring is filled before the listener starts, so a lookup during the first request already
    // finds it.
    app.ring.Set({listener.get()});
    listener->Start();
  }
  ~Server() {
    // The listener stops first so that no new work comes in. The collector and the workers follow
    // while the queues they use still exist.
    listener->TerminateSelf();
    listener->Join();
    app.ring.Set({});
    if (collector) {
      collector->TerminateSelf();
      collector->Join();
    }
    for (auto& w : workers) {
      w->TerminateSelf();
      // The dummy item wakes a worker that is idle on its queue, so that it can notice the stop
      // request and the join can return.
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
  }

  // Members are destroyed in reverse order, so the app and the queues declared up here go after
  // the workers, the collector and the listener.
  BenchApp app;
  MetaStatsCollector::QueueMap normal;
  std::shared_ptr<MultiWorkQueue> others[4] = {
      std::make_shared<MultiWorkQueue>(0, 1000), std::make_shared<MultiWorkQueue>(0, 1000),
      std::make_shared<MultiWorkQueue>(0, 1000), std::make_shared<MultiWorkQueue>(0, 1000)};
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<MetaStatsCollector> collector;
  std::unique_ptr<MetaTCPServer> listener;
};

std::unique_ptr<Server> g_server;
std::mutex g_connect_mutex;

// The argument is the sampling period, so each configuration gets a fresh server with its own
// collector setting.
void SetUpServer(const benchmark::State& state) { g_server = std::make_unique<Server>(static_cast<unsigned>(state.range(0))); }
void TearDownServer(const benchmark::State&) { g_server.reset(); }

void BM_StatOsdPathOverTheWire(benchmark::State& state) {
  std::unique_ptr<StandardSocket> client;
  {
    // Threads connect and hand over their sockets one at a time; the lock is released before the
    // timed loop.
    std::lock_guard<std::mutex> lock(g_connect_mutex);
    client = ConnectTo(*g_server->listener);
  }
  char req[64];
  bool ok = false;
  StatOsdPathMsg msg(0);
  // The request is encoded once and the same bytes are sent in each iteration, so client-side
  // encoding is not in the measured time.
  const uint32_t reqLen = msg.Serialize(req, sizeof(req), &ok);
  if (!ok) {
    state.SkipWithError("request does not encode");
    return;
  }
  // This comes to 76 bytes. It has to match the reply exactly: too large a value would leave the
  // receive waiting for bytes that never come, and too small a one would leave a rest for the next
  // iteration to read.
  constexpr uint32_t kReplyLen = 40 + 4 + 4 * 8;
  char reply[kReplyLen];
  for (auto _ : state) {
    client->Send(req, reqLen, 0);
    client->RecvExactT(reply, kReplyLen, 0, 5000);
  }
  // Counters are summed over the threads, so with 8 threads this is the total rate of all
  // connections.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Argument: the sampler's period in ms, 0 without a sampler.
BENCHMARK(BM_StatOsdPathOverTheWire)->Arg(0)->Arg(1000)->Arg(1)->Threads(1)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();
// Eight connections match the eight workers (2 queues with 4 each), where the runs above have a
// single client.
BENCHMARK(BM_StatOsdPathOverTheWire)->Arg(0)->Arg(1000)->Arg(1)->Threads(8)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();

BENCHMARK_MAIN();
