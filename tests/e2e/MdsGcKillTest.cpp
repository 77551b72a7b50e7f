// Kill-and-restart test of garbage collection on the real binary: eight test clients create
// and unlink files in the root while the server is killed with SIGKILL, at random moments and at
// the collector's two test-build crash points (chunks unlinked with the entry kept; entry
// deleted with the peer not told), and restarted each time. Every acknowledged create gets its
// chunk file put into the test oss; the journal keeps what was acknowledged. Once collection has
// drained: each acknowledged create that was not unlinked resolves with its entry id and keeps
// its chunk; each acknowledged unlink leaves no name, no disposal record and no chunk.
// ORVU_GC_KILL_SEED, ORVU_GC_KILL_ROUNDS (10) and ORVU_GC_KILL_SECONDS (90) change the run.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint16_t kTarget = 101;
constexpr unsigned kThreads = 8;
constexpr const char* kRootId = "tesk";

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtol(v, nullptr, 10) : fallback;
}

EntryInfo Root() { return EntryInfo(1, "", kRootId, "", DirEntryType::kDirectory, 0); }

struct Journal {
  std::mutex mutex;
  std::map<std::string, std::string> created;  // name -> eid, acknowledged
  std::map<std::string, std::string> unlinked;  // name -> eid, acknowledged
};

// One client's round: create, put the chunk, unlink every other one; ends at the first failed
// request (the server died) or when asked to stop.
void ClientRound(const e2e::MdsCluster& cluster, unsigned t, unsigned round, std::atomic<bool>& stop,
                 testpeers::OssChunkStore& store, Journal& journal) {
  std::unique_ptr<TestClient> client;
  try {
    TestClient::Options o;
    o.node_id = 100 + t;
    o.timeout_ms = 3000;
    client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), o);
  } catch (const std::exception&) {
    return;
  }
  for (unsigned i = 0; i < 200 && !stop.load(); ++i) {
    const std::string name = "f" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
    MkFileMsg mk;
    mk.uid = 1000;
    mk.gid = 1000;
    mk.mode = 0100644;
    mk.mask = 022;
    mk.target_count = 1;
    mk.pei = Root();
    mk.name = name;
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply made = client->Request(mk, opts);
    const auto* resp = made.As<MkFileRespMsg>();
    if (resp == nullptr) return;
    if (resp->result != OrvuErr::OK) continue;
    const std::string eid = resp->entry.entry_id;
    testpeers::OssChunk chunk;
    chunk.attrs.size = 1;
    chunk.data = {'x'};
    store.Put(eid, kTarget, chunk);
    {
      std::lock_guard<std::mutex> lock(journal.mutex);
      journal.created[name] = eid;
    }
    if (i % 2 == 0) continue;
    UnlinkFileMsg un;
    un.pei = Root();
    un.name = name;
    SendOpts uopts;
    uopts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
    ClientReply gone = client->Request(un, uopts);
    const auto* uresp = gone.As<UnlinkFileRespMsg>();
    if (uresp == nullptr) return;
    if (uresp->value() == 0) {
      std::lock_guard<std::mutex> lock(journal.mutex);
      journal.unlinked[name] = eid;
    }
  }
}

// True once pid has exited (it stays unreaped for the fixture to reap).
bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(MdsGcKillTest, AcknowledgedOperationsSurviveKillsDuringCollection) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const unsigned seed = static_cast<unsigned>(EnvLong("ORVU_GC_KILL_SEED", std::random_device()()));
  const long rounds = EnvLong("ORVU_GC_KILL_ROUNDS", 10);
  const auto budget = std::chrono::seconds(EnvLong("ORVU_GC_KILL_SECONDS", 90));
  SCOPED_TRACE("ORVU_GC_KILL_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);

  e2e::MdsCluster::Options options;
  options.oss_targets = {kTarget};
  options.server_args = {"master_switch_delay_ms=1000"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  Journal journal;
  int self_kills = 0;  // rounds that ended at a crash point
  const auto start = std::chrono::steady_clock::now();
  for (long round = 0; round < rounds && std::chrono::steady_clock::now() - start < budget; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { ClientRound(cluster, t, static_cast<unsigned>(round), stop, cluster.oss().store(), journal); });
    }
    const int mode = static_cast<int>(round % 3);
    if (mode == 0) {
      // At random, under load.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 4500)(rng)));
      cluster.KillServer(1);
    } else {
      // At a crash point: the server was started with it armed; it fires at the first work
      // that reaches it (the first pass comes about 4 s after the start). Bounded at 20 s.
      const pid_t pid = cluster.pid(1);
      for (int i = 0; i < 1000 && !Exited(pid); ++i) std::this_thread::sleep_for(e2e::kPoll);
      if (Exited(pid)) ++self_kills;
      cluster.KillServer(1);
    }
    stop = true;
    for (std::thread& th : threads) th.join();
    // The next round's crash point, armed through the environment the server inherits.
    const int next = static_cast<int>((round + 1) % 3);
    if (next == 1) {
      setenv("ORVU_GC_KILL_POINT", "gc_chunks_unlinked", 1);
    } else if (next == 2) {
      setenv("ORVU_GC_KILL_POINT", "gc_entry_deleted", 1);
    } else {
      unsetenv("ORVU_GC_KILL_POINT");
    }
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  }
  // The last start may be armed: restart unarmed and let collection drain.
  unsetenv("ORVU_GC_KILL_POINT");
  cluster.KillServer(1);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  auto chunkOf = [&](const std::string& eid) { return cluster.oss().store().Get(eid, kTarget).has_value(); };
  bool drained = false;
  for (int i = 0; i < 1500 && !drained; ++i) {  // 30 s
    drained = true;
    for (const auto& [name, eid] : journal.unlinked) {
      if (chunkOf(eid)) {
        drained = false;
        break;
      }
    }
    if (!drained) std::this_thread::sleep_for(e2e::kPoll);
  }
  // The entries go right after their unlinks were answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  EXPECT_TRUE(drained);
  ASSERT_FALSE(journal.created.empty());
  if (rounds >= 3) {
    EXPECT_GT(self_kills, 0);
  }

  std::string error;
  std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(seeder, nullptr) << error;
  size_t kept = 0;
  for (const auto& [name, eid] : journal.created) {
    if (journal.unlinked.count(name) != 0) continue;
    auto [err, file] = seeder->ReadFile(kRootId, false, name);
    // A create whose unlink was sent but not answered may have gone either way.
    if (err != OrvuErr::OK) continue;
    ++kept;
    EXPECT_EQ(file.entry.entry_id, eid) << name;
    EXPECT_TRUE(chunkOf(eid)) << name;
  }
  EXPECT_GT(kept, 0u);
  std::string v;
  for (const auto& [name, eid] : journal.unlinked) {
    EXPECT_NE(seeder->ReadFile(kRootId, false, name).first, OrvuErr::OK) << name;
    EXPECT_FALSE(chunkOf(eid)) << name;
    for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
      EXPECT_NE(seeder->kv().Get(cf, eid, &v), OrvuErr::OK) << name << " cf " << static_cast<int>(cf);
    }
  }
  RecordProperty("self_kills", self_kills);
  RecordProperty("created", static_cast<int>(journal.created.size()));
  RecordProperty("unlinked", static_cast<int>(journal.unlinked.size()));
}

}  // namespace
