// Whole-file lock and unlock pairs over loopback TCP through the server's own factory and lock
// handler, on a metadata store seeded in a scratch directory (ORVU_BENCH_DIR, default /tmp):
// each client thread has its own connection and client id and takes a shared lock, then unlocks
// it (which raises and saves the file version), on one hot file or on a file of its own. Reports
// pairs per second (items_per_second), with 1 and 8 client threads.
// LIBS: mds_net mds_chunks orvu_testsupport mds_storage mds_session orvu_sock orvu_nodes orvu_message orvu_toolkit
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/LockDetails.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/StoreApp.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/ChunkAppDefaults.h"

namespace {

// Besides the number of seeded files, this sets how many client nodes are registered (ids 10 to
// 17), and it equals the largest thread count below. More benchmark threads than this would use
// client ids that World never registered, and in the own-file case the modulo in Pairs would make
// some of them share a file.
constexpr int kFiles = 8;

// Drops every grant notice. The run only takes shared locks, which do not exclude each other, so
// no client waits for a grant.
class NoNotifier : public LockingNotifier {
 public:
  void NotifyGrantedWaiters(LockEntryNotifyType, const std::string&, const std::string&, bool,
                            std::list<EntryLockDetails>) override {}
  void NotifyGrantedWaiters(const std::string&, const std::string&, bool, std::list<RangeLockDetails>,
                            bool) override {}
};

// The application object the lock handler works against: one seeded store, eight client nodes and
// two session stores, shared by all client threads.
class BenchApp : public AbstractApp, public testsupport::StoreAppDefaults, public testsupport::ChunkAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return &seeder->kv(); }
  MetaStore* store_meta_store() override { return &seeder->store(); }
  std::string meta_dir() override { return seeder->meta_dir(); }
  uint32_t local_node_id() override { return 1; }
  uint16_t own_mirror_group_id() override { return 0; }
  SessionStore* session_store() override { return &sessions; }
  SessionStore* mirrored_session_store() override { return &mirrored; }
  NodeStoreClients* client_nodes() override { return &clients; }
  LockingNotifier* locking_notifier() override { return &notifier; }

  // Borrowed from World, which owns it. It stays null until World's constructor has opened the
  // store, and the three store accessors above dereference it without a check, so no request may
  // be handled earlier.
  testsupport::FileSeeder* seeder = nullptr;
  SessionStore sessions{nullptr};
  SessionStore mirrored{nullptr};
  NodeStoreClients clients{true};
  NoNotifier notifier;
};

// The seeded store, the files and a listening socket, shared by every benchmark thread.
struct World {
  // Builds everything in dependency order and returns at the first step that reports a failure. ok
  // is then still false, and Pairs skips the benchmark with an error instead of running on half a
  // world.
  World() {
    const char* base = std::getenv("ORVU_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/lockbench_XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable data(). dir is assigned only
    // after it succeeds, so the destructor has nothing to remove if it fails.
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    if (!testsupport::FileSeeder::MakeTrees(dir).empty()) return;
    std::string error;
    seeder = testsupport::FileSeeder::Open(dir, 1, 0, &error);
    if (!seeder) return;
    Thread::SetCurrentApp(&app);
    app.seeder = seeder.get();
    // Parents come before children: the root, then D1 below it, then the files in D1.
    if (seeder->MakeDir({"root", "", ""}) != OrvuErr::OK) return;
    if (seeder->MakeDir({"D1", "root", "d1"}) != OrvuErr::OK) return;
    for (int i = 0; i < kFiles; ++i) {
      auto [err, entry] = seeder->MakeFile({"D1", false, "f" + std::to_string(i)});
      if (err != OrvuErr::OK) return;
      files.push_back(entry);
    }
    // Pairs derives its client id as 10 plus the thread index, so this range has to match it.
    for (uint32_t id = 10; id < 10 + kFiles; ++id) {
      auto c = std::make_shared<Node>("client" + std::to_string(id), id, 0, 1, std::list<NicAddress>{}, nullptr);
      c->set_node_type(NodeType::kClient);
      app.clients.AddNode(c);
    }
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    listener = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr addr(lo);
    // Port 0 lets the kernel pick a free port. getsockname below reads back the chosen one, in
    // network byte order, for the clients to connect to.
    listener->Bind(addr, 0);
    listener->Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener->GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ok = true;
  }
  // The store is closed before its directory is deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~World() {
    listener.reset();
    seeder.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  bool ok = false;
  std::string dir;
  BenchApp app;
  std::unique_ptr<testsupport::FileSeeder> seeder;
  std::vector<EntryInfo> files;
  std::unique_ptr<StandardSocket> listener;
  uint16_t port = 0;
  std::mutex accept_mutex;
  NetMessageFactory factory;
};

// The first caller builds the world while other threads wait at the static's initialization, so
// seeding happens once and before any thread's timed loop. It lives until the process exits.
World& TheWorld() {
  static World world;
  return world;
}

// One client's connection, both ends in the calling thread.
struct Conn {
  explicit Conn(World& w) {
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    client = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // Keeps one connect and its accept together. Without the lock, threads A and B could both
    // connect and then accept each other's connection, and each would wait on a server end that
    // its own client does not feed. Connecting first works in a single thread because the kernel
    // completes the handshake through the listen backlog.
    std::lock_guard<std::mutex> lock(w.accept_mutex);
    client->Connect(IpAddr(lo), w.port);
    server.reset(static_cast<StandardSocket*>(w.listener->Accept(nullptr, nullptr)));
  }
  // Sends req, lets the server side decode and handle it, and reads the reply's result.
  int Call(World& w, NetMessage& req) {
    std::vector<char> bytes = MsgLib::CreateMsgBuf(req);
    client->Send(bytes.data(), bytes.size(), 0);
    char head[kMsgHeaderLen];
    server->RecvExactT(head, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(head, kMsgHeaderLen);
    // msg_len counts the header too, so only the rest is still to be read.
    std::vector<char> payload(h.msg_len - kMsgHeaderLen);
    server->RecvExactT(payload.data(), payload.size(), 0, 5000);
    std::unique_ptr<NetMessage> msg =
        static_cast<AbstractNetMessageFactory&>(w.factory).CreateMessage(&h, payload.data(), payload.size());
    if (!msg) return -1;
    NetMessage::RespCtx ctx(server.get(), nullptr, reply_buf, sizeof(reply_buf));
    msg->Process(ctx);
    char reply[64];
    // Expects a reply of exactly a header and a 4-byte result. Any further bytes would stay in the
    // stream and be taken for the start of the next reply.
    client->RecvExactT(reply, kMsgHeaderLen + 4, 0, 5000);
    int value = 0;
    std::memcpy(&value, reply + kMsgHeaderLen, 4);
    return value;
  }
  std::unique_ptr<StandardSocket> client;
  std::unique_ptr<StandardSocket> server;
  char reply_buf[256];
};

// Body of both benchmarks. With hot set, all threads lock file 0; otherwise thread 3, for example,
// is client 13 and locks file 3.
void Pairs(benchmark::State& state, bool hot) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no seeded store");
    return;
  }
  // The handler runs on this thread, while World set the application only on the thread that built
  // it.
  Thread::SetCurrentApp(&w.app);
  Conn conn(w);
  const uint32_t id = 10 + static_cast<uint32_t>(state.thread_index());
  const EntryInfo& file = w.files[hot ? 0 : static_cast<size_t>(state.thread_index()) % w.files.size()];
  // Lock and unlock carry the same client, handle and lock id, so the unlock refers to the lock
  // just taken. Thread 2 sends client 12, handle "12#" and lock id "L12" in both.
  auto request = [&](int32_t flags) {
    FLockEntryMsg m;
    m.client_id = id;
    m.fd = id;
    m.pid = static_cast<int32_t>(id);
    m.lock_flags = static_cast<uint32_t>(flags);
    m.entry_info = file;
    m.file_handle_id = std::to_string(id) + "#";
    m.lock_id = "L" + std::to_string(id);
    return m;
  };
  for (auto _ : state) {
    FLockEntryMsg lock = request(kFlockShared);
    FLockEntryMsg unlock = request(kFlockUnlock);
    // A refused lock ends the run without sending its unlock.
    if (conn.Call(w, lock) != 0 || conn.Call(w, unlock) != 0) {
      state.SkipWithError("lock refused");
      break;
    }
  }
  // One item is a lock with its unlock, that is, two requests.
  state.SetItemsProcessed(state.iterations());
}

void BM_LockUnlockHotFile(benchmark::State& state) { Pairs(state, true); }
void BM_LockUnlockOwnFile(benchmark::State& state) { Pairs(state, false); }

BENCHMARK(BM_LockUnlockHotFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockUnlockOwnFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
