// The rmdir redo log in the background and the garbage-collection progress query, against real
// orvu-mds processes: server 1 holds parents, dentries and redo records laid on disk before it
// starts; server 2 owns (or lacks) the directory inodes the dentries name. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/QueryGcDeletedProgressMsg.h"
#include "mds/kv/CallContext.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::DirSeed;
using testsupport::FileSeeder;

// One record on server 1: its parent (seeded unless gone), the dentry "d" it names (its entry
// id and owner, none when empty), and what the pass must leave.
struct RedoCase {
  const char* what;
  std::string peid;
  std::string eid;
  bool parent;
  std::string dentry_eid;  // empty: no dentry
  uint32_t owner;          // of the dentry's inode
  int64_t age;             // seconds before now
  bool record_left;
  bool dentry_left;
};

const std::vector<RedoCase>& Cases() {
  static const std::vector<RedoCase> cases = {
      {"parent gone", "PGONE", "EA", false, "", 0, 1000, false, false},
      {"dentry gone", "PB", "EB", true, "", 0, 1000, false, false},
      {"dentry of another eid", "PC", "EC", true, "ECNEW", 2, 1000, false, true},
      {"inode exists on its owner", "PD", "LIVE", true, "LIVE", 2, 1000, false, true},
      {"inode gone from its owner", "PE", "DEAD", true, "DEAD", 2, 1000, false, false},
      {"owner unreachable", "PF", "FAR", true, "FAR", 9, 1000, true, true},
      // Stamped after the server's start (a clock ahead): not an earlier run's, it waits its age.
      {"too young", "PG", "YOUNG", true, "YOUNG", 2, -60, true, true},
  };
  return cases;
}

// The lines of text that hold what.
std::string Matching(const std::string& text, const std::string& what) {
  std::string out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    if (text.compare(pos, nl - pos, what) != 0 && text.substr(pos, nl - pos).find(what) != std::string::npos) {
      out += text.substr(pos, nl - pos + 1);
    }
  }
  return out;
}

std::string Value(const RedoRmDirEntry& e) {
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"test", e.eid});
  return std::string(buf.get(), static_cast<size_t>(len));
}

std::string Seed(unsigned n, const std::string& meta) {
  std::string error;
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
  if (!s) return error;
  if (n == 2) {
    DirSeed live;
    live.id = "LIVE";
    if (s->MakeDir(live) != OrvuErr::OK) return "seed of LIVE failed";
    // What a removal of DEAD cut short between its inode and its dentries folders left.
    return PersistFS::PrepareDentryDirs("DEAD", false, false) == OrvuErr::OK ? std::string()
                                                                              : "seed of DEAD's folders failed";
  }
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (const RedoCase& c : Cases()) {
    if (c.parent) {
      DirSeed p;
      p.id = c.peid;
      if (s->MakeDir(p) != OrvuErr::OK) return std::string("seed of ") + c.what;
    }
    if (!c.dentry_eid.empty()) {
      DirSeed d;
      d.id = c.dentry_eid;
      d.parent_id = c.peid;
      d.name = "d";
      d.owner = c.owner;
      if (s->MakeDir(d) != OrvuErr::OK) return std::string("seed of the dentry of ") + c.what;
    }
    const RedoRmDirEntry e{c.peid, c.eid, "d", false, now - c.age, "/x/d"};
    if (s->kv().AddToRedoLog(MetaKV::GenRedoLogRmDirKey(c.peid, c.eid), Value(e)) != OrvuErr::OK) {
      return std::string("record of ") + c.what;
    }
  }
  return {};
}

TEST(MdsRedoLogTest, ResiduesAreSettledByWhatTheRmdirLeft) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.entry_ids = {"PGONE", "PB", "PC", "PD", "PE", "PF", "PG", "EA", "EB", "EC", "ECNEW", "LIVE", "DEAD", "FAR", "YOUNG"};
  options.server_args = {"enable_multi_channel=true", "master_switch_delay_ms=1000"};
  options.seed = Seed;
  // Two sanitized servers that stop at once under load may need longer than the default.
  options.stop_bound = std::chrono::milliseconds(90000);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  // Server 2 may start after server 1's first pass, whose failed connection the pool then
  // skips for a while: the records it owns settle on a later pass. The unreachable owner is
  // tried on every pass.
  const auto settled = [&cluster] {
    const std::string log = e2e::Slurp(cluster.log_path(1));
    return e2e::Count(log, "Inode exists, just ignore it!") >= 1 &&
           e2e::Count(log, "Inode not exists already, need to remove dentry") >= 1 &&
           e2e::Count(log, "Failed to communicate with inode_owner_nodeid=9") >= 2;
  };
  for (int i = 0; i < 3000 && !settled(); ++i) std::this_thread::sleep_for(e2e::kPoll);
  ASSERT_TRUE(settled()) << cluster.Diagnostics(1);
  const std::string log = e2e::Slurp(cluster.log_path(1));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  std::string error;
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  for (const RedoCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::string v;
    EXPECT_EQ(s->kv().Get(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(c.peid, c.eid), &v) == OrvuErr::OK,
              c.record_left)
        << Matching(log, c.eid);
    if (c.parent) {
      DirRefOut dir = s->RefDir(c.peid, false);
      ASSERT_TRUE(dir.dir);
      EXPECT_EQ(dir.dir->GetDentry("d").first == OrvuErr::OK, c.dentry_left);
    }
  }
  // The owner's leftover folders of the removed directory went with its name.
  EXPECT_FALSE(std::filesystem::exists(cluster.meta_dir(2) + "/" + PersistFS::CalcDirDentriesPath("DEAD", false)));
  EXPECT_TRUE(std::filesystem::exists(cluster.meta_dir(2) + "/" + PersistFS::CalcDirDentriesPath("LIVE", false)));
  // Nothing was mirrored: nothing went to a secondary.
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Deleted from redolog"), 0u);
}

QueryGcDeletedProgressRespMsg Query(TestClient& client, bool pause, bool resume, bool clear, uint32_t id = 7) {
  QueryGcDeletedProgressMsg req;
  req.query_id = id;
  req.pause = pause;
  req.resume = resume;
  req.clear = clear;
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<QueryGcDeletedProgressRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  return resp != nullptr ? *resp : QueryGcDeletedProgressRespMsg();
}

TEST(MdsRedoLogTest, GcProgressQueryPausesResumesAndClears) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  // The query is administrative: it goes from the management node's address.
  TestClient::Options from_mgr;
  from_mgr.bind_addr = e2e::MdsCluster::kMgrAddr;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), from_mgr);

  // Samples come once a second; wait for two.
  QueryGcDeletedProgressRespMsg q = Query(client, false, false, false);
  for (int i = 0; i < 300 && q.sample_times.size() < 2; ++i) {
    std::this_thread::sleep_for(e2e::kPoll);
    q = Query(client, false, false, false);
  }
  ASSERT_GE(q.sample_times.size(), 2u) << cluster.Diagnostics(1);
  EXPECT_EQ(q.query_id, 7u);
  EXPECT_TRUE(q.is_master);  // the root is not mirrored
  EXPECT_EQ(q.peer_node_id, 0u);
  EXPECT_EQ(q.deleted_totals.size(), q.sample_times.size());
  EXPECT_EQ(q.deleted_deltas.size(), q.sample_times.size());
  EXPECT_EQ(q.deleted_plus_estimates.size(), q.sample_times.size());

  // Pause wins over resume; the reply carries nothing.
  const QueryGcDeletedProgressRespMsg paused = Query(client, true, true, false);
  EXPECT_EQ(paused.query_id, 0u);
  EXPECT_TRUE(paused.sample_times.empty());
  const std::vector<uint64_t> frozen = Query(client, false, false, false).sample_times;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Query(client, false, false, false).sample_times, frozen);

  // Cleared while paused: empty until resumed; the first new sample's delta is its total.
  EXPECT_EQ(Query(client, false, false, true).query_id, 0u);
  q = Query(client, false, false, false);
  EXPECT_TRUE(q.sample_times.empty());
  EXPECT_TRUE(q.deleted_totals.empty());
  Query(client, false, true, false);
  for (int i = 0; i < 300 && q.sample_times.empty(); ++i) {
    std::this_thread::sleep_for(e2e::kPoll);
    q = Query(client, false, false, false);
  }
  ASSERT_FALSE(q.sample_times.empty());
  EXPECT_EQ(q.deleted_deltas[0], q.deleted_totals[0]);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

}  // namespace
