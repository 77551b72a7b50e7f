// LIBS: orvu_sock orvu_threading orvu_message orvu_toolkit
// Small-request round trips over loopback TCP through a stream listener, a normal work queue and
// its workers, with a handler that only answers. One client connection per benchmark thread,
// each waiting for its reply before the next request. Reports requests per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"

namespace {

constexpr uint16_t kPingType = 7101;

class PingMsg : public SimpleIntMsg {
 public:
  explicit PingMsg(uint32_t v = 0) : SimpleIntMsg(kPingType, v) {}
  bool Process(RespCtx& ctx) override {
    ctx.SendResponse(SimpleIntMsg(kPingType + 1, value()));
    return true;
  }
};

class PingFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (type == kPingType) return std::make_unique<PingMsg>();
    return std::make_unique<SimpleMsg>(0);
  }
};

class BenchApp : public AbstractApp, public NetApp {
 public:
  BenchApp() { Thread::SetCurrentApp(this); }
  ~BenchApp() override { Thread::SetCurrentApp(nullptr); }
  void Run() override {}
  void StopModules() override {}
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return ring.Next(); }

  PingFactory factory;
  StreamListenerRing ring;
};

// A loopback TCP connection: the server end goes to the listener, the client end stays.
std::unique_ptr<StandardSocket> ConnectTo(TCPServerV2& listener) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("loopback listen failed");
  }
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect failed");
  int sfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  struct in_addr lo {};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  auto* server = new StandardSocket(sfd, AF_INET, IpAddr(lo), "bench-client", {});
  if (!listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server)) {
    delete server;
    throw std::runtime_error("hand-over failed");
  }
  return std::make_unique<StandardSocket>(cfd, AF_INET, IpAddr(lo), "bench-server", std::list<NicAddress>{});
}

// One listener, one normal queue and its workers for the whole run.
struct Server {
  explicit Server(int nrWorkers) : queue(std::make_shared<MultiWorkQueue>(0, 1000)) {
    MetaWorkQueues queues;
    queues.normal = {{0, queue.get()}};
    listener = std::make_unique<MetaTCPServer>("connlis1", &app, queues, 1);
    app.ring.Set({listener.get()});
    for (int i = 0; i < nrWorkers; i++) {
      workers.push_back(std::make_unique<Worker>("w0-" + std::to_string(i), queue, QueueWorkType::kNormal));
      workers.back()->set_bufin_len(65536);
      workers.back()->set_bufout_len(65536);
      workers.back()->Start();
    }
    listener->Start();
  }
  ~Server() {
    listener->TerminateSelf();
    listener->Join();
    app.ring.Set({});
    for (auto& w : workers) {
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
  }

  BenchApp app;
  std::shared_ptr<MultiWorkQueue> queue;
  std::unique_ptr<MetaTCPServer> listener;
  std::vector<std::unique_ptr<Worker>> workers;
};

// Set up before the benchmark's threads start and torn down after they have all ended.
std::unique_ptr<Server> g_server;
std::mutex g_connect_mutex;

void SetUpServer(const benchmark::State& state) { g_server = std::make_unique<Server>(static_cast<int>(state.range(0))); }
void TearDownServer(const benchmark::State&) { g_server.reset(); }

void BM_ListenerRoundTrip(benchmark::State& state) {
  std::unique_ptr<StandardSocket> client;
  {
    std::lock_guard<std::mutex> lock(g_connect_mutex);
    client = ConnectTo(*g_server->listener);
  }
  char req[64];
  bool ok = false;
  PingMsg ping(1);
  const uint32_t reqLen = ping.Serialize(req, sizeof(req), &ok);
  char reply[64];
  for (auto _ : state) {
    client->Send(req, reqLen, 0);
    client->RecvExactT(reply, reqLen, 0, 5000);
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Argument: workers of the queue.
BENCHMARK(BM_ListenerRoundTrip)->Arg(1)->Arg(4)->Threads(1)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();
BENCHMARK(BM_ListenerRoundTrip)->Arg(4)->Threads(4)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();
BENCHMARK(BM_ListenerRoundTrip)->Arg(4)->Threads(8)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();

BENCHMARK_MAIN();
