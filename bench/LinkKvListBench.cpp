// LIBS: mds_net orvu_testpeers mds_session mds_outcomes mds_kv orvu_cluster orvu_nodes orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Link-export record listings (LinkKvMsg 1226, op 1) through the server's request path
// (acceptor, stream listener, request work, factory, sender check, handler) on loopback, from a
// registered metadata server, over a real database of 100000 records of one link. Each client
// pages through the link by 1000 records after the previous page's last key and starts over at
// the end; one connection per benchmark thread, each running the request works it sends.
// Reports records per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/threading/Thread.h"
#include "mds/kv/MetaKV.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/StoreTestUtil.h"

namespace {

constexpr int kRecords = 100000;
constexpr int32_t kPage = 1000;
constexpr const char* kPrefix = "7:";

struct Server {
  Server() {
    char tmpl[] = "/tmp/orvu-linkkv-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    kv = std::make_unique<MetaKV>(kv::MetaKVOptions{dir, {}});
    kv->Init(dir + "/meta.db");
    for (int i = 0; i < kRecords; i++) {
      char key[64];
      std::snprintf(key, sizeof(key), "7:2026-12-17 00:00:00:E%07d#P1#f%07d", i, i);
      if (!kv->AddLinkExportFile(key, std::string("/lnk/d/") + (key + 23))) throw std::runtime_error("seeding failed");
    }
    store.kv = kv.get();
    rig = std::make_unique<mirrorrig::Rig>();
    rig->app.store_app = &store;
  }
  ~Server() {
    rig.reset();
    store.kv = nullptr;
    kv.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::unique_ptr<MetaKV> kv;
  storetest::TestApp store;
  std::unique_ptr<mirrorrig::Rig> rig;
};

std::unique_ptr<Server> g_server;
std::mutex g_connect_mutex;

void SetUpServer(const benchmark::State&) { g_server = std::make_unique<Server>(); }
void TearDownServer(const benchmark::State&) { g_server.reset(); }

void BM_ListLinkRecords(benchmark::State& state) {
  mirrorrig::Rig& rig = *g_server->rig;
  // The request works run on this thread, which must see the rig's application.
  Thread::SetCurrentApp(&rig.app);
  std::unique_ptr<StandardSocket> sock;
  {
    std::lock_guard<std::mutex> lock(g_connect_mutex);
    sock = rig.Connect(true, NodeType::kMds, 9);
  }
  std::string after;
  uint64_t records = 0;
  for (auto _ : state) {
    mirrorrig::Reply r = rig.Call(sock.get(), LinkKvMsg(kListLinkBatch, kPage, after, kPrefix));
    auto* page = dynamic_cast<LinkKvRespMsg*>(r.msg.get());
    if (page == nullptr || page->result != 0) {
      state.SkipWithError("bad reply");
      break;
    }
    records += page->values.size();
    after = page->values.size() < static_cast<size_t>(kPage) ? std::string() : page->last_key;
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ListLinkRecords)->Threads(1)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();
BENCHMARK(BM_ListLinkRecords)->Threads(8)->Setup(SetUpServer)->Teardown(TearDownServer)->UseRealTime();

BENCHMARK_MAIN();
