// The live copy of a move record (1180 with the move-record bit) on a real mirror secondary: a
// pair (server 1 master, server 2 secondary of group 1) and server 3 holding the file F3 in its
// directory T3. From the master's own address the test plants records on the secondary: one of
// a move out of a directory that is not mirrored, one of another group's mirrored directory (both
// kFileMove|kDecidedUndo, naming F3 at server 3 as the far end) and ones with overlong or
// malformed ids. Each is refused with InvalidArgument and none is kept; a sound record of the
// group's own mirrored directory is kept. After the secondary restarts and takes over as master
// (its recovery acts on what it keeps), F3 is still at server 3. Runs inside scripts/netns-run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace move_record_copy {

namespace fs = std::filesystem;
using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;

std::string FreshRecordId(unsigned n) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  char id[32];
  std::snprintf(id, sizeof(id), "%016llx%08x", static_cast<unsigned long long>(ns.count()), n);
  return id;
}

// A move of F3's name, as a secondary's recovery would undo it at the far end (server 3, T3).
rename_dir::MoveIntent PlantedMove(uint32_t from_owner, bool mirrored) {
  rename_dir::MoveIntent r;
  r.moved_id = "F3";
  r.moved_owner = from_owner;
  r.from_id = "SM";
  r.from_owner = from_owner;
  r.old_name = "f3";
  r.to_id = "T3";
  r.to_owner = 3;
  r.new_name = "f3";
  r.flags = rename_dir::MoveIntent::kFileMove | rename_dir::MoveIntent::kDecidedUndo |
            (mirrored ? rename_dir::MoveIntent::kFromMirrored : 0);
  return r;
}

int Copy(TestClient& from_master, const std::string& id, const rename_dir::MoveIntent& r) {
  SyncRedoLogMsg req;
  req.op = SyncRedoLogMsg::kOpPut;
  req.key = id;
  const std::vector<char> bytes = r.Encode();
  req.val.assign(bytes.begin(), bytes.end());
  testpeers::SendOpts opts;
  opts.feature_flags = SyncRedoLogMsg::kSyncRedoLogMoveRecord;
  const ClientReply reply = from_master.Request(req, opts);
  const auto* resp = reply.As<SyncRedoLogRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

size_t Records(const std::string& meta) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(meta + "/rename-intents", ec); !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(MdsMoveRecordCopyTest, TheSecondaryKeepsOnlyRecordsOfItsOwnGroupsMirroredDirectories) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 3;
  options.groups = {e2e::MdsGroup{1, 1, 2}};
  options.list_servers = true;
  options.clean_stop = true;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, n == 3 ? 0 : 1, &error);
    if (!s) return error;
    if (n == 3) {
      error = e2e::moves::MakeDirs(*s, {e2e::moves::Seed("T3")});
      if (!error.empty()) return error;
      testsupport::FileSeed f;
      f.dir_id = "T3";
      f.name = "f3";
      f.eid = "F3";
      return s->MakeFile(f).first == OrvuErr::OK ? "" : "seed F3";
    }
    testsupport::DirSeed sm = e2e::moves::Seed("SM");
    sm.mirrored = true;
    return e2e::moves::MakeDirs(*s, {sm, e2e::moves::Seed("UM")});
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  TestClient::Options as_master;
  as_master.node_type = NodeType::kMds;
  as_master.node_id = 1;
  as_master.bind_addr = cluster.addr(1);
  TestClient from_master(cluster.addr(2), cluster.tcp_port(2), as_master);

  struct Planted {
    const char* name;
    std::string id;
    rename_dir::MoveIntent record;
  };
  rename_dir::MoveIntent unmirrored = PlantedMove(1, false);
  unmirrored.from_id = "UM";
  rename_dir::MoveIntent long_id = PlantedMove(1, true);
  long_id.moved_id = std::string(4096, 'A');
  rename_dir::MoveIntent odd_id = PlantedMove(1, true);
  odd_id.to_id = "T3\x1b[2J";
  const std::vector<Planted> refused = {
      {"a source that is not mirrored", FreshRecordId(1), unmirrored},
      {"another group's mirrored source", FreshRecordId(2), PlantedMove(2, true)},
      {"an overlong entry id", FreshRecordId(3), long_id},
      {"an entry id not of the servers' form", FreshRecordId(4), odd_id},
      {"an id that names no record", std::string(65, 'a'), PlantedMove(1, true)},
  };
  for (const Planted& p : refused) {
    EXPECT_EQ(Copy(from_master, p.id, p.record), static_cast<int>(OrvuErr::InvalidArgument)) << p.name;
  }
  EXPECT_EQ(Records(cluster.meta_dir(2)), 0u);
  const std::string log = e2e::Slurp(cluster.log_path(2));
  EXPECT_EQ(e2e::Count(log, "Refused move record copy"), refused.size()) << log.substr(0, 20000);

  // The group's own record of a move out of SM is kept, as the master's copies are.
  rename_dir::MoveIntent own = PlantedMove(1, true);
  own.to_id = "T9";
  own.to_owner = 9;
  own.moved_id = "SM-F";
  EXPECT_EQ(Copy(from_master, FreshRecordId(5), own), 0);
  EXPECT_EQ(Records(cluster.meta_dir(2)), 1u);

  // The secondary takes over: nothing it kept names F3, which stays at server 3.
  cluster.KillServer(1);
  cluster.mgr().Update([](testpeers::MgrCluster& m) {
    m.mds_states.masters = {2};
    m.mds_states.secondaries = {1};
  });
  bool switched = false;
  for (int i = 0; i < e2e::kPollRounds && !switched; ++i) {
    switched = e2e::Slurp(cluster.log_path(2)).find("Switch to master") != std::string::npos;
    if (!switched) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(switched) << cluster.Diagnostics(2);
  TestClient client(cluster.addr(3), cluster.tcp_port(3));
  ListDirFromOffsetMsg list;
  list.ei = e2e::moves::Dir(3, "T3");
  list.max = 100;
  list.filter_dots = true;
  const ClientReply reply = client.Request(list);
  const auto* r = reply.As<ListDirFromOffsetRespMsg>();
  ASSERT_NE(r, nullptr) << reply.ToStr();
  EXPECT_EQ(r->names.get(), std::vector<std::string>{"f3"});
}

}  // namespace move_record_copy
