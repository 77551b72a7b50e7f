// Recycle-bin list pages (ListFiles, 100 entries by deletion time) over loopback TCP through a
// stream listener, the server's factory and handler, a normal work queue and its workers, against
// a real database of 2000 entries in one bin. One client connection per benchmark thread, each
// waiting for its page before asking for the next. Reports pages per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/cleanup/recycle/RecycleApp.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/support/RecycleAppDefaults.h"

namespace {

constexpr int kEntries = 2000;
// The client also takes a page shorter than this as the sign that the bin's end is reached, so the
// request and that test must use the same number.
constexpr uint32_t kPage = 100;

// Owns the factory, the listener ring and the bin store that request handling asks for, but only
// borrows the database: db stays null until Server sets it.
class BenchApp : public AbstractApp, public NetApp, public MsgServerApp, public testsupport::RecycleAppDefaults {
 public:
  BenchApp() { Thread::SetCurrentApp(this); }
  ~BenchApp() override { Thread::SetCurrentApp(nullptr); }
  void Run() override {}
  void StopModules() override {}
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  // The descriptor is ignored: the ring chooses the listener, and it holds just one here.
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return ring.Next(); }
  // The loopback client stands for the management node.
  bool IsKnownMgrAddr(const IpAddr& addr) override { return addr.ToStr() == "127.0.0.1"; }
  MetaKV* meta_kv() override { return db; }
  recycle::MdsRecycleStore* recycle_store() override { return &store; }

  NetMessageFactory factory;
  StreamListenerRing ring;
  MetaKV* db = nullptr;
  recycle::MdsRecycleStore store;
};

// A database of kEntries entries in bin 1, in a directory of its own removed at the end.
struct Database {
  Database() {
    char tmpl[] = "/tmp/orvu-recycle-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    db = std::make_unique<MetaKV>(kv::MetaKVOptions{dir, {}});
    db->Init(dir + "/meta.db");
    for (int i = 0; i < kEntries; i++) {
      char eid[32];
      // Zero padding gives ids of equal length, such as bench-entry-000042, so their text order is
      // also their number order.
      std::snprintf(eid, sizeof(eid), "bench-entry-%06d", i);
      recycle::RecycleKv kv;
      kv.eid = eid;
      kv.pid = "bench-parent";
      kv.recycle_id = 1;
      // Each entry is one later than the one before, so no two share a deletion time and the page
      // order is fixed.
      kv.del_time = 1700000000000ull + static_cast<uint64_t>(i);
      kv.full_path = std::string("/bin/dir/") + eid;
      kv.file_size = 4096;
      if (db->AddRecycleKv(kv, 4096, false) != OrvuErr::OK) throw std::runtime_error("seeding failed");
    }
  }
  ~Database() {
    // Closes the database before its directory is deleted underneath it.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<MetaKV> db;
};

// A loopback TCP connection: the server end goes to the listener, the client end stays.
std::unique_ptr<StandardSocket> ConnectTo(TCPServerV2& listener) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one. getsockname then writes it back into sa,
  // which the connect below uses.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("loopback listen failed");
  }
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can do both ends: the kernel completes the handshake from the listen backlog, so
  // connect returns before accept is called.
  if (connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect failed");
  int sfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  // Requests are small and each waits for its reply, so Nagle's algorithm could hold segments back
  // and add delays that have nothing to do with the server.
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  struct in_addr lo {};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  auto* server = new StandardSocket(sfd, AF_INET, IpAddr(lo), "bench-client", {});
  // A successful Send passes ownership of the socket to the listener's side; only on failure is it
  // still ours to delete.
  if (!listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server)) {
    delete server;
    throw std::runtime_error("hand-over failed");
  }
  return std::make_unique<StandardSocket>(cfd, AF_INET, IpAddr(lo), "bench-server", std::list<NicAddress>{});
}

// One listener, one normal queue and its workers for the whole run.
struct Server {
  // The workers start first but have nothing to do until the listener runs. The ring and app.db
  // are set before listener->Start(), so no request can meet an empty ring or a null database.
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
    app.db = database.db.get();
    listener->Start();
  }
  ~Server() {
    // The listener is stopped and joined before the workers, so no new requests are queued while
    // they shut down, and the ring is emptied before the listener it points to is destroyed.
    listener->TerminateSelf();
    listener->Join();
    app.ring.Set({});
    for (auto& w : workers) {
      w->TerminateSelf();
      // A worker blocked on an empty queue does not notice the stop request by itself. This
      // personal work wakes it, so that Join returns.
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
  }

  // Members are destroyed in reverse order, so the workers and listener go before the queue, app
  // and database they use. The listener holds only a raw pointer to the queue.
  Database database;
  BenchApp app;
  std::shared_ptr<MultiWorkQueue> queue;
  std::unique_ptr<MetaTCPServer> listener;
  std::vector<std::unique_ptr<Worker>> workers;
};

// Set up before the benchmark's threads start and torn down after they have all ended.
std::unique_ptr<Server> g_server;
// Lets one benchmark thread at a time connect and hand its socket to the listener.
std::mutex g_connect_mutex;

void SetUpServer(const benchmark::State&) { g_server = std::make_unique<Server>(8); }
void TearDownServer(const benchmark::State&) { g_server.reset(); }

void BM_ListFilesPages(benchmark::State& state) {
  std::unique_ptr<StandardSocket> client;
  {
    std::lock_guard<std::mutex> lock(g_connect_mutex);
    client = ConnectTo(*g_server->listener);
  }
  // Reused for every request; only prev changes. It starts empty, which asks for the first page.
  recycle::RecycleMdsOpMsg req;
  req.op = recycle::kRecycleOpListFiles;
  req.recycle.id = 1;
  req.recycle.expire_time = 0;
  req.num = kPage;
  std::vector<char> wire(4096);
  std::vector<char> reply(1 << 20);
  uint64_t entries = 0;
  for (auto _ : state) {
    bool ok = false;
    const uint32_t len = req.Serialize(wire.data(), static_cast<uint32_t>(wire.size()), &ok);
    client->Send(wire.data(), len, 0);
    client->RecvExactT(reply.data(), kMsgHeaderLen, 0, 5000);
    // The header is read first because only it tells how long the message is. msg_len includes the
    // header, so the header's length is taken off for the payload.
    NetMessageHeader header = NetMessageHeader::Parse(reply.data(), kMsgHeaderLen);
    client->RecvExactT(reply.data() + kMsgHeaderLen, header.msg_len - kMsgHeaderLen, 0, 5000);
    recycle::RecycleMdsOpRespMsg page;
    if (!page.DecodePayload(reply.data() + kMsgHeaderLen, header.msg_len - kMsgHeaderLen)) {
      state.SkipWithError("bad reply");
      break;
    }
    entries += page.map.size();
    // Walks the bin page by page and starts over at its end.
    req.prev = page.map.size() < kPage ? std::string() : std::prev(page.map.end())->first;
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // A full walk gives 2000 entries in 21 pages, about 95 per page. kAvgThreads averages this over
  // the threads, where the pages/s rates are added up.
  state.counters["entries/page"] = benchmark::Counter(
      state.iterations() ? static_cast<double>(entries) / static_cast<double>(state.iterations()) : 0,
      benchmark::Counter::kAvgThreads);
}

}  // namespace

BENCHMARK(BM_ListFilesPages)->Threads(1)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();
// Eight clients meet eight workers, so each waiting request can have a worker of its own. Setup
// builds a fresh server and database for this run.
BENCHMARK(BM_ListFilesPages)->Threads(8)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();

BENCHMARK_MAIN();
