// A mirror master that is frozen (SIGSTOP) rather than killed while the mgr makes its secondary
// master, and then goes on: servers 1 (master) and 2 (secondary) of group 1, mirrored directory
// SM. Creates sent to the frozen master wait in its sockets; the new master serves creates of
// another client; then the old master resumes and meets the queued creates before it learns of
// the switch. It forwards them to its buddy, which is master now: carried out there, beside that
// master's own requests and without their entry locks, one name was created for two clients,
// each told OK. The new master now refuses a forward, the mgr refuses the old master's report on
// its buddy, and the old master refuses its client. Whatever it answers, the pair must not lose
// or double what a client was told: a create answered OK is on both members once the old master
// has been resynced in full, and both members' trees are equal. A move or a hard link to another
// server held at the old master through the switch must not make its name there. Runs inside scripts/netns-run;
// skips elsewhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/StatMsg.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace frozen_master {

using e2e::mirror3::MirroredSM;
using testpeers::ClientReply;
using testpeers::TestClient;

// The clients whose creates wait at the frozen master (kClientId and up), and another one that
// works at its successor.
constexpr uint32_t kClientId = 67;
constexpr uint32_t kOtherClientId = 66;

TestClient::Options ClientOpts(uint32_t id) {
  TestClient::Options copts;
  copts.node_id = id;
  // A queued create is answered only after the freeze.
  copts.timeout_ms = 60000;
  return copts;
}

// The pair started, with `waiting` clients connected to server 1, each of which made SM/b<i>
// there (so that its session numbers are known).
struct FrozenPair {
  std::unique_ptr<e2e::MdsCluster> cluster;
  std::vector<std::unique_ptr<TestClient>> waiting;
};

void StartPair(unsigned waiting, FrozenPair* out) {
  out->cluster = std::make_unique<e2e::MdsCluster>(e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPair));
  e2e::MdsCluster& cluster = *out->cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kOtherClientId, e2e::MdsCluster::kMgrAddr);
  for (unsigned i = 0; i < waiting; ++i) {
    cluster.mgr().ListClient(kClientId + i, e2e::MdsCluster::kMgrAddr);
    out->waiting.push_back(std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId + i)));
    std::string failed;
    (void)e2e::mirror3::MakeFile(*out->waiting.back(), MirroredSM(), "b" + std::to_string(i), &failed);
    ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  }
}

// Freezes server 1, has each waiting client send a create of name(i) to it, makes server 2 master
// and waits until a create of SM/after by the other client succeeded there. The creates' replies
// come once server 1 is resumed.
std::vector<std::future<ClientReply>> FreezeAndSwitch(FrozenPair& pair, const std::function<std::string(unsigned)>& name) {
  e2e::MdsCluster& cluster = *pair.cluster;
  std::vector<std::future<ClientReply>> queued;
  EXPECT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(1)));
  for (unsigned i = 0; i < pair.waiting.size(); ++i) {
    TestClient* client = pair.waiting[i].get();
    const std::string n = name(i);
    queued.push_back(std::async(std::launch::async, [client, n] { return e2e::mirror3::MkFileInSM(*client, n); }));
  }
  // The creates are in server 1's sockets before the switch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  EXPECT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  TestClient other(cluster.addr(2), cluster.tcp_port(2), ClientOpts(kOtherClientId));
  int made = -1;
  for (int i = 0; i < 240 && made != 0; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    made = e2e::mirror3::Result(e2e::mirror3::MkFileInSM(other, "after"), nullptr);
  }
  EXPECT_EQ(made, 0) << cluster.Diagnostics(2);
  return queued;
}

// Server 1, back in the mgr's lists, resynced from server 2 until a job ended well (at most three).
void ResyncTheOldMaster(e2e::MdsCluster& cluster) {
  const int64_t since = static_cast<int64_t>(::time(nullptr));
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 0, -1);
  MdsResyncJobStats job{};
  ASSERT_EQ(e2e::mirror3::WaitForResyncDone(cluster, 2, since, 3, &job), "");
}

// SM's names at the new master (server 2).
std::map<std::string, std::string> NamesAtTheNewMaster(e2e::MdsCluster& cluster) {
  bool ok = false;
  std::string text;
  std::map<std::string, std::string> names = e2e::mirror3::Listing(cluster, 2, MirroredSM(), &ok, &text);
  EXPECT_TRUE(ok) << text << cluster.Diagnostics(2);
  return names;
}

using Names = std::map<std::string, std::string>;

// check(sm, t3) in the window (the old master out of step) and again once the old master was
// resynced: SM's names at the new master, and T3's at server 3 when far (else empty). Then the
// servers stopped, and both members' trees equal.
void CheckBeforeAndAfterTheResync(e2e::MdsCluster& cluster, bool far,
                                  const std::function<void(const Names& sm, const Names& t3)>& check) {
  for (const bool resynced : {false, true}) {
    SCOPED_TRACE(resynced ? "after the resync" : "before the resync");
    if (resynced) {
      ASSERT_NO_FATAL_FAILURE(ResyncTheOldMaster(cluster));
    }
    Names t3;
    if (far) {
      bool ok = false;
      std::string text;
      t3 = e2e::mirror3::Listing(cluster, 3, e2e::mirror3::FarT3(), &ok, &text);
      ASSERT_TRUE(ok) << text;
    }
    check(NamesAtTheNewMaster(cluster), t3);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "");
}

TEST(MdsFrozenMasterTest, ACreateQueuedAtAFrozenMasterIsNotLostWhenItResumesAfterTheSwitch) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  FrozenPair pair;
  ASSERT_NO_FATAL_FAILURE(StartPair(1, &pair));
  e2e::MdsCluster& cluster = *pair.cluster;
  std::vector<std::future<ClientReply>> queued = FreezeAndSwitch(pair, [](unsigned) { return "queued"; });
  ASSERT_FALSE(::testing::Test::HasFailure());
  step("the old master frozen with a create queued, the secondary master and SM/after made there");

  ::kill(cluster.pid(1), SIGCONT);
  const ClientReply reply = queued[0].get();
  const int answered = e2e::mirror3::Result(reply, nullptr);
  step("the old master resumed and answered the queued create: " + reply.ToStr() + " result " +
       std::to_string(answered));

  ASSERT_NO_FATAL_FAILURE(ResyncTheOldMaster(cluster));
  step("the old master resynced from the new one");
  const std::map<std::string, std::string> names = NamesAtTheNewMaster(cluster);
  EXPECT_EQ(names.count("b0"), 1u);
  EXPECT_EQ(names.count("after"), 1u);
  if (answered == 0) {
    EXPECT_EQ(names.count("queued"), 1u) << "a create answered OK is lost";
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "");
}

// 24 creates queued at the frozen master, then the same 24 names created at its successor by
// another client while the old master resumes: no name may be answered OK to both clients. Before
// the new master refused its buddy's forwards, 21 of 24 were.
TEST(MdsFrozenMasterTest, ANameCreatedThroughTheResumedMasterAndItsSuccessorIsToldToOneClientOnly) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  constexpr unsigned kNames = 24;
  FrozenPair pair;
  ASSERT_NO_FATAL_FAILURE(StartPair(kNames, &pair));
  e2e::MdsCluster& cluster = *pair.cluster;
  auto name = [](unsigned i) { return "n" + std::to_string(i); };
  std::vector<std::future<ClientReply>> queued = FreezeAndSwitch(pair, name);
  ASSERT_FALSE(::testing::Test::HasFailure());
  step("24 creates queued at the frozen master, the secondary master");

  TestClient other(cluster.addr(2), cluster.tcp_port(2), ClientOpts(kOtherClientId));
  ::kill(cluster.pid(1), SIGCONT);
  std::vector<int> there(kNames, -1);
  std::vector<EntryInfo> made(kNames);
  for (unsigned i = 0; i < kNames; ++i) {
    there[i] = e2e::mirror3::Result(e2e::mirror3::MkFileInSM(other, name(i)), &made[i]);
  }
  std::string answers;
  for (unsigned i = 0; i < kNames; ++i) {
    const int here = e2e::mirror3::Result(queued[i].get(), nullptr);
    answers += " " + name(i) + ":" + std::to_string(here) + "/" + std::to_string(there[i]);
    EXPECT_FALSE(here == 0 && there[i] == 0) << name(i) << " was created for both clients";
  }
  step("the old master resumed; answers (old master / new master):" + answers);

  // In the window (the old master out of step) and after its resync: each name once, at the entry
  // the new master's client was told of when it was told OK.
  CheckBeforeAndAfterTheResync(cluster, false, [&](const Names& names, const Names&) {
    for (unsigned i = 0; i < kNames; ++i) {
      EXPECT_EQ(names.count(name(i)), 1u) << name(i);
      if (there[i] == 0 && names.count(name(i)) != 0) {
        EXPECT_EQ(names.at(name(i)), made[i].entry_id) << name(i);
      }
    }
  });
}

// The cluster of options started, its consistency reports followed and the test's client listed;
// null (a failure added) when it did not start.
std::unique_ptr<e2e::MdsCluster> StartListed(const e2e::MdsCluster::Options& options) {
  auto cluster = std::make_unique<e2e::MdsCluster>(options);
  if (!cluster->Start()) {
    ADD_FAILURE() << cluster->error();
    return nullptr;
  }
  e2e::mirror3::FollowConsistencyReports(*cluster);
  cluster->mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  return cluster;
}

// Three servers: the pair of group 1 and server 3. A directory made unmirrored under SM gets its
// inode at server 3, a mirrored one in the group.
e2e::MdsCluster::Options PairAndFarServer() {
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 3);
  options.seed = [](unsigned n, const std::string& meta) {
    return n == 3 ? e2e::mirror3::SeedServer(n, meta) : e2e::mirror3::SeedPair(n, meta);
  };
  return options;
}

// A move of SM/src to T3/dst queued at a frozen master and met on its resume, before its view had
// the switch: the copy of its record went to the buddy, master by then, which answered OK and
// kept nothing; the far insert went out (the view still said master), and a kill before the
// forward left T3/dst beside the new master's SM/src, each name with an inode of the file, whose
// data would go with the first unlink. The new master now refuses the copy, the mgr refuses the
// old master's mark of the pair, and the move fails before anything leaves.
TEST(MdsFrozenMasterTest, AMoveMetOnResumeBeforeTheViewHasTheSwitchMakesNoFarName) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.server_env[1] = {"ORVU_KILL_POINT=file-move-inserted"};
  const std::unique_ptr<e2e::MdsCluster> started = StartListed(options);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId));
  std::string failed;
  const EntryInfo src = e2e::mirror3::MakeFile(client, MirroredSM(), "src", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);

  ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(1)));
  std::future<ClientReply> queued = std::async(std::launch::async, [&] {
    return e2e::mirror3::MoveFile(client, MirroredSM(), "src", e2e::mirror3::FarT3(), "dst",
                                  e2e::mirror3::kRenameLinkAware);
  });
  // The move is in server 1's socket before the switch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ::kill(cluster.pid(1), SIGCONT);
  const ClientReply reply = queued.get();
  step("the move queued at the frozen master, the secondary master, the old one resumed; answered: " +
       reply.ToStr());
  EXPECT_NE(e2e::mirror3::Result(reply, nullptr), 0) << reply.ToStr();

  bool ok = false;
  std::string text;
  const std::map<std::string, std::string> t3 = e2e::mirror3::Listing(cluster, 3, e2e::mirror3::FarT3(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(e2e::mirror3::NamesOf(t3, src.entry_id), 0u) << "a far name beside the new master's SM/src";
  EXPECT_EQ(NamesAtTheNewMaster(cluster).count("src"), 1u);
}

// A file of server 3 with the names T3/g3 and SM/h3 (made as T3/f3, linked, opened there and moved
// by the open-file road, so that server 3 keeps its inode); its link count 2.
void KeptAtServer3(e2e::MdsCluster& cluster, TestClient& keeper, EntryInfo* kept) {
  const e2e::mirror3::NewFile in_t3{.in_session = false};
  const ClientReply f3 = e2e::mirror3::MkFile(keeper, e2e::mirror3::FarT3(), "f3", in_t3);
  ASSERT_EQ(e2e::mirror3::Result(f3, kept), 0) << f3.ToStr() << cluster.Diagnostics(3);
  const ClientReply g3 =
      e2e::mirror3::Link(keeper, *kept, e2e::mirror3::FarT3(), "f3", e2e::mirror3::FarT3(), "g3", {.in_session = false});
  ASSERT_EQ(e2e::mirror3::Result(g3, nullptr), 0) << g3.ToStr() << cluster.Diagnostics(3);
  std::string handle, text;
  ASSERT_TRUE(e2e::mirror3::OpenFile(keeper, *kept, kClientId, &handle, &text)) << text << cluster.Diagnostics(3);
  ASSERT_EQ(e2e::moves::Move(keeper, e2e::mirror3::FarT3(), "f3", MirroredSM(), "h3", DirEntryType::kRegularFile,
                             &text, e2e::mirror3::kRenameLinkAware | e2e::mirror3::kRenameOpenFileRoad),
            0)
      << text << cluster.Diagnostics(3);
  ASSERT_EQ(e2e::mirror3::Links(cluster, 3, *kept), 2u);
}

// A change of the group's SM/src that makes a name in T3 at server 3, its request held at the
// master (a pause point before the far insert, as a long pause or a frozen VM holds it) through
// the switch: the old master went on once its view of the group said secondary and sent the
// insert. A move made T3/dst while the new master, which never heard of it, kept SM/src; a hard
// link made T3/hl, a name beyond the link count the new master keeps, so that the file's data
// would go with SM/src's unlink. The far name now comes from the group's master only: the change
// fails, and the file keeps the names its count says. Held just past that check (the *Sent
// cases), the far name comes, and the old master, its forward refused by the new master, takes
// it back before it answers (it stayed before). An rmdir of SM/fard, whose inode server 3 keeps,
// held before that inode's removal, removed it while the new master kept the name (which then
// reached nothing): the far inode now goes from the group's master only. A mkdir of SM/newd
// (its inode in the group) held before it asks for the inode had it made by the new master, the
// group's master by then, while only the old master made the name and took it back: an inode of
// the group that no name reaches. The inode is now asked for by the group's master only. An
// unlink of SM/h3, whose inode server 3 keeps (the open file moved there from T3/f3 beside its
// second name T3/g3), held before the fall of its count: the old master had server 3 lower the
// count of a name its successor keeps, and the next unlink of T3/g3 would free the file's data
// under SM/h3. The fall is now asked by the group's master only. Held after the fall, before its
// forward, the unlink is refused and the new master finishes it from the copy of the fall's record.
// Held between that check and the fall's record, the view turned meanwhile: the record's copy
// was skipped (this node no longer master) and the fall asked all the same, so the new master kept
// SM/h3 over a count that had fallen (the crash harness found it so twice).
// A move of SM/src to SN/dst, both the group's, held past that check (MoveInGroupSent): the old
// master, its view updated, sent the insert to the group's new master, which made SN/dst beside
// the SM/src it kept (the crash harness found the file so, in two directories under one count).
// Into its own group the insert is made by this node alone: the move now fails.
// SM/<name>, made unmirrored under SM so that its inode is at server 3.
void MakeFarDir(e2e::MdsCluster& cluster, TestClient& client, const std::string& name = "fard") {
  MkDirMsg mk = e2e::mirror3::MkDirIn(name);
  testpeers::SendOpts unmirrored;
  unmirrored.feature_flags = 0x40 | 0x1;
  const ClientReply made = client.RequestInSession(mk, unmirrored);
  const auto* r = made.As<MkDirRespMsg>();
  ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(1);
  ASSERT_EQ(r->entry.owner_node_id, 3u) << "the directory's inode is not at server 3";
}

ClientReply RmFarDir(TestClient& client) {
  RmDirMsg rm;
  rm.pei = MirroredSM();
  rm.name = "fard";
  return client.RequestInSession(rm);
}

// The cluster of `options` with server 1 pausing each rmdir for pause_ms before it removes a far
// inode, a client of server 1 and SM/fard made.
struct FarDirCluster {
  std::unique_ptr<e2e::MdsCluster> cluster;
  std::unique_ptr<TestClient> client;
};
void StartWithFarDir(e2e::MdsCluster::Options options, int pause_ms, FarDirCluster* out) {
  options.server_env[1] = {"ORVU_PAUSE_POINT=rmdir-far-inode:" + std::to_string(pause_ms)};
  out->cluster = StartListed(options);
  ASSERT_TRUE(out->cluster);
  e2e::MdsCluster& cluster = *out->cluster;
  out->client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId));
  ASSERT_NO_FATAL_FAILURE(MakeFarDir(cluster, *out->client));
}

enum class HeldOp { kMove, kLink, kRmDir, kMkDir, kUnlink, kMoveInGroup };

struct HeldCase {
  const char* name;
  const char* pause;  // ORVU_PAUSE_POINT at the master
  HeldOp op;          // a move to T3/dst, a hard link T3/hl, an rmdir of SM/fard (inode at server 3),
                      // a mkdir of SM/newd (inode in the group), an unlink of SM/h3 (inode at
                      // server 3)
};

class MdsHeldAtMasterTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(MdsHeldAtMasterTest, AChangeHeldAtAMasterThroughTheSwitchLeavesAnotherServerAsItsSuccessorKnowsIt) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const HeldCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = PairAndFarServer();
  options.server_env[1] = {std::string("ORVU_PAUSE_POINT=") + c.pause + ":6000"};
  const std::unique_ptr<e2e::MdsCluster> started = StartListed(options);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId));
  std::string failed;
  const EntryInfo src = e2e::mirror3::MakeFile(client, MirroredSM(), "src", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  EntryInfo kept;  // kUnlink: T3/g3 and SM/h3, kept by server 3
  if (c.op == HeldOp::kUnlink) {
    TestClient keeper(cluster.addr(3), cluster.tcp_port(3), ClientOpts(kClientId));
    ASSERT_NO_FATAL_FAILURE(KeptAtServer3(cluster, keeper, &kept));
  }
  const size_t far_inodes = e2e::mirror3::DirInodes(cluster, 3);
  const size_t group_inodes = e2e::mirror3::DirInodes(cluster, 2, true);
  if (c.op == HeldOp::kRmDir) {
    ASSERT_NO_FATAL_FAILURE(MakeFarDir(cluster, client));
  }
  std::future<ClientReply> held = std::async(std::launch::async, [&] {
    if (c.op == HeldOp::kLink) return e2e::mirror3::Link(client, src, MirroredSM(), "src", e2e::mirror3::FarT3(), "hl");
    if (c.op == HeldOp::kUnlink) {
      UnlinkFileMsg rm;
      rm.pei = MirroredSM();
      rm.name = "h3";
      return client.RequestInSession(rm);
    }
    if (c.op == HeldOp::kMkDir) {
      MkDirMsg mk = e2e::mirror3::MkDirIn("newd");
      testpeers::SendOpts knows_links;
      knows_links.feature_flags = 0x40;
      return client.RequestInSession(mk, knows_links);
    }
    if (c.op == HeldOp::kRmDir) return RmFarDir(client);
    const EntryInfo to = c.op == HeldOp::kMoveInGroup ? e2e::mirror3::MirroredSN() : e2e::mirror3::FarT3();
    return e2e::mirror3::MoveFile(client, MirroredSM(), "src", to, "dst", e2e::mirror3::kRenameLinkAware);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The old master's view has the switch before the change goes on.
  const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
  ASSERT_TRUE(switched.empty()) << switched;
  step("the change held at the old master, the secondary master, the old one's view updated");

  const ClientReply reply = held.get();
  step("the held change answered: " + reply.ToStr());
  EXPECT_NE(e2e::mirror3::Result(reply, nullptr), 0) << reply.ToStr();
  bool ok = false;
  std::string text;
  const std::map<std::string, std::string> t3 = e2e::mirror3::Listing(cluster, 3, e2e::mirror3::FarT3(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  const std::map<std::string, std::string> sm = NamesAtTheNewMaster(cluster);
  EXPECT_EQ(e2e::mirror3::NamesOf(t3, src.entry_id), 0u) << "a name at server 3 the new master never heard of";
  EXPECT_EQ(sm.count("src"), 1u);
  EXPECT_EQ(e2e::mirror3::Links(cluster, 2, src), 1u);
  if (c.op == HeldOp::kRmDir) {
    EXPECT_EQ(sm.count("fard"), 1u);
    EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 3), far_inodes + 1) << "the new master's SM/fard reaches nothing";
  }
  if (c.op == HeldOp::kUnlink) {
    // Held before its fall, the name stays; held after it, the new master finishes the removal
    // from the fall's copy. Either way the count is the names'.
    if (std::string(c.pause) != "unlink-forwarding") {
      EXPECT_EQ(sm.count("h3"), 1u);
    }
    const size_t names = e2e::mirror3::NamesOf(t3, kept.entry_id) + e2e::mirror3::NamesOf(sm, kept.entry_id);
    EXPECT_EQ(e2e::mirror3::Links(cluster, 3, kept), names) << "a count other than the names that reach the file";
  }
  if (c.op == HeldOp::kMoveInGroup) {
    const std::map<std::string, std::string> sn =
        e2e::mirror3::Listing(cluster, 2, e2e::mirror3::MirroredSN(), &ok, &text);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(e2e::mirror3::NamesOf(sn, src.entry_id), 0u) << "a second name in the group under one count";
  }
  if (c.op == HeldOp::kMkDir) {
    EXPECT_EQ(sm.count("newd"), 0u);
    EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 2, true), group_inodes) << "an inode of the group no name reaches";
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, MdsHeldAtMasterTest,
                         ::testing::Values(HeldCase{"Move", "rename-insert", HeldOp::kMove},
                                           HeldCase{"Hardlink", "dentry-insert", HeldOp::kLink},
                                           HeldCase{"MoveSent", "rename-insert-sending", HeldOp::kMove},
                                           HeldCase{"MoveInGroupSent", "rename-insert-sending", HeldOp::kMoveInGroup},
                                           HeldCase{"HardlinkSent", "dentry-insert-sending", HeldOp::kLink},
                                           HeldCase{"RmDir", "rmdir-far-inode", HeldOp::kRmDir},
                                           HeldCase{"MkDir", "mkdir-inode", HeldOp::kMkDir},
                                           HeldCase{"Unlink", "far-fall-record", HeldOp::kUnlink},
                                           HeldCase{"UnlinkRecording", "far-fall-recording", HeldOp::kUnlink},
                                           HeldCase{"UnlinkFell", "unlink-forwarding", HeldOp::kUnlink}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The rmdir of SM/fard held at server 1's pause point, server 1 frozen while `meanwhile` runs and
// the mgr makes server 2 master, resumed frozen_ms after the freeze on a view older than two state
// periods: it asks the mgr, is told it is secondary, and server 3 keeps the inode the new
// master's SM/fard names.
// asked: the test makes the mgr's answer certain to come first (else the resumed master's state
// thread may take the switch before the rmdir asks, and no "Stale view" line is logged).
void FrozenRmDirAsksTheMgr(const e2e::Steps& step, e2e::MdsCluster& cluster, TestClient& client, int frozen_ms,
                           const std::function<void()>& meanwhile, const std::string& mgr_did, bool asked,
                           const std::function<void()>& settle = {}) {
  const size_t far_inodes = e2e::mirror3::DirInodes(cluster, 3);
  std::future<ClientReply> held = std::async(std::launch::async, [&] { return RmFarDir(client); });
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 1, "Paused at point name=rmdir-far-inode"))
      << cluster.Diagnostics(1);
  {
    e2e::FrozenProcess frozen;
    ASSERT_TRUE(frozen.Freeze(cluster.pid(1)));
    const auto thaw_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(frozen_ms);
    meanwhile();
    e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
    e2e::mirror3::SwitchTo(cluster, 2, 1);
    ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
    std::this_thread::sleep_until(thaw_at);
  }
  const ClientReply reply = held.get();
  step("the rmdir of SM/fard held at server 1, frozen while the mgr " + mgr_did +
       (mgr_did.empty() ? "" : " ") + "made server 2 master; resumed and answered: " + reply.ToStr());
  EXPECT_NE(e2e::mirror3::Result(reply, nullptr), 0) << reply.ToStr();
  if (asked) {
    EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)),
                         "Stale view of the groups: the mgr lists this node as secondary"),
              1u)
        << "the resumed master did not take the mgr's answer" << cluster.Diagnostics(1);
  }
  if (settle) settle();
  // In the window and once the old master was resynced: the new master's name reaches its inode.
  CheckBeforeAndAfterTheResync(cluster, false, [&](const Names& sm, const Names&) {
    EXPECT_EQ(sm.count("fard"), 1u);
    EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 3), far_inodes) << "the new master's SM/fard reaches nothing"
                                                                << cluster.Diagnostics(1);
  });
}

// The rmdir of SM/fard (its inode at server 3) held at the master before the far inode's removal,
// the whole master then frozen (SIGSTOP, as a VM is) through the switch, and resumed once the
// hold is over: its worker went on at once, before its state thread had the switch, and its view
// still said master; server 3 removed the inode of the name the new master keeps (it had
// settled the copied record of the rmdir: the inode still there). The crash harness found such a
// name reaching nothing. A view older than two state periods is now confirmed by the mgr first;
// the name reaches its inode in the window and once the old master is resynced.
TEST(MdsFrozenMasterTest, AnRmDirHeldThroughAFreezeAndTheSwitchRemovesNoFarInode) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  FarDirCluster started;
  ASSERT_NO_FATAL_FAILURE(StartWithFarDir(PairAndFarServer(), 2000, &started));
  e2e::MdsCluster& cluster = *started.cluster;
  TestClient& client = *started.client;
  ASSERT_NO_FATAL_FAILURE(FrozenRmDirAsksTheMgr(step, cluster, client, 6000, [] {}, "", false));
}

// The metadata-server states downloads of one server that the mgr refuses while `refuse` is set,
// each with the time it came (the mgr answers them with a retry request: a closed connection
// would also have the server drop the mgr as its master mgr, which the next case tries).
struct RefusedStates {
  std::atomic<bool> refuse{true};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> at;

  static std::shared_ptr<RefusedStates> At(testpeers::TestMgr& mgr, const std::string& ip) {
    auto refused = std::make_shared<RefusedStates>();
    mgr.SetAnswerFn(1053, [refused, ip](const testpeers::MgrRecord& r) {
      SimpleIntMsg req(1053);
      req.header() = r.header;
      const bool mds = req.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen) &&
                       req.value() == static_cast<uint32_t>(NodeType::kMds);
      if (!mds || r.peer_ip != ip || !refused->refuse) return testpeers::MgrAnswer{};
      std::lock_guard<std::mutex> lock(refused->mutex);
      refused->at.push_back(std::chrono::steady_clock::now());
      return testpeers::MgrAnswer{testpeers::MgrAnswer::kTryAgain};
    });
    return refused;
  }
  // Whether one came between from and to.
  bool Within(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(at.begin(), at.end(), [&](const auto& t) { return t >= from && t <= to; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return at.size();
  }
};

// The pair and the far server with a state period of kStatePeriodMs, SM/fard made, server 1
// pausing its rmdirs before the far inode's removal.
class MdsMgrOutageTest : public ::testing::Test {
 protected:
  static constexpr int kStatePeriodMs = 2000;
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = PairAndFarServer();
    options.server_args.push_back("interval_update_osd_states=" + std::to_string(kStatePeriodMs / 1000));
    ASSERT_NO_FATAL_FAILURE(StartWithFarDir(options, 1500, &started_));
  }
  const e2e::Steps step_;
  FarDirCluster started_;
};

// A master whose state downloads the mgr refuses, its view of the groups older than two state
// periods: each far step asks the mgr first, and a refusal lets it go on with the view, for a
// state period, so that an mgr outage does not make every far step wait for the mgr. The mkdirs
// of far directories all succeed, and the mgr is asked during about one of them per state period,
// not during each. Then the master, its rmdir of a far directory held before the far inode's
// removal, is frozen while the mgr answers again and makes the secondary master: resumed, it asks
// the mgr again (the refusal long past) and leaves the far inode to the new master's name.
TEST_F(MdsMgrOutageTest, FarStepsAskTheMgrOncePerStatePeriodWhileItRefusesAndAgainOnceItAnswers) {
  const e2e::Steps& step = step_;
  e2e::MdsCluster& cluster = *started_.cluster;
  TestClient& client = *started_.client;

  const std::shared_ptr<RefusedStates> refused = RefusedStates::At(cluster.mgr(), cluster.addr(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kStatePeriodMs + 500));
  step("the mgr refuses server 1's states; its view older than two state periods");

  // Far mkdirs over more than two state periods, each one's exchange timed.
  constexpr int kSteps = 20;
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  for (int i = 0; i < kSteps; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Clock::time_point sent = Clock::now();
    ASSERT_NO_FATAL_FAILURE(MakeFarDir(cluster, client, "d" + std::to_string(i)));
    spans.emplace_back(sent, Clock::now());
  }
  const double periods =
      std::chrono::duration<double, std::milli>(spans.back().second - spans.front().first).count() /
      kStatePeriodMs;
  const size_t asked = static_cast<size_t>(std::count_if(spans.begin(), spans.end(), [&](const auto& span) {
    return refused->Within(span.first, span.second);
  }));
  char span_text[32];
  std::snprintf(span_text, sizeof(span_text), "%.1f", periods);
  step(std::to_string(kSteps) + " far mkdirs made over " + span_text +
       " state periods; the mgr asked during " + std::to_string(asked) + " of them, " +
       std::to_string(refused->Count()) + " refusals in all");
  EXPECT_TRUE(refused->Within(spans.front().first, spans.front().second))
      << "the first far step on the stale view did not ask the mgr";
  // One a period from the first step on, and up to two more for the state passes' own downloads
  // that fell within a step.
  EXPECT_LE(asked, static_cast<size_t>(periods) + 3)
      << "the far steps asked the mgr more than once a state period";

  ASSERT_NO_FATAL_FAILURE(FrozenRmDirAsksTheMgr(step, cluster, client, 2 * kStatePeriodMs, [&] {
    refused->refuse = false;
    // A state pass begins with the target mappings: server 1's come late, so that the resumed
    // rmdir meets the stale view (the first request a resumed master meets goes on at once).
    const std::string ip = cluster.addr(1);
    cluster.mgr().SetAnswerFn(1025, [ip](const testpeers::MgrRecord& r) {
      testpeers::MgrAnswer answer;
      if (r.peer_ip == ip) answer.delay_ms = 500;
      return answer;
    });
  }, "answered again and", true));
}

// A master whose states download met a closed connection unmarks the mgr as its master mgr, and
// while no heartbeat of the mgr reaches it (the mgr does not hear its requests), no thread finds
// a master mgr. Its rmdir of SM/fard held before the far inode's removal, it is frozen while the
// mgr makes the secondary master, and resumed on a view older than two state periods: the
// confirmation found no marked master mgr and went on without asking anyone, and server 3
// removed the inode the new master's SM/fard names. It now asks the known mgr node all the same.
TEST_F(MdsMgrOutageTest, AResumedMasterThatLostItsMasterMgrStillAsksTheMgrBeforeAFarStep) {
  const e2e::Steps& step = step_;
  e2e::MdsCluster& cluster = *started_.cluster;
  TestClient& client = *started_.client;

  const std::string ip = cluster.addr(1);
  auto close = std::make_shared<std::atomic<bool>>(true);
  cluster.mgr().SetUnheardBy({ip});
  cluster.mgr().SetAnswerFn(1053, [ip, close](const testpeers::MgrRecord& r) {
    testpeers::MgrAnswer answer;
    if (r.peer_ip == ip && *close) answer.kind = testpeers::MgrAnswer::kClose;
    return answer;
  });
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 1, "Mark mgr to slave as rpc failed")) << cluster.Diagnostics(1);
  // From here a download that reaches the mgr is answered; only the mark is missing.
  *close = false;
  step("server 1's states download met a closed connection; it no longer knows a master mgr");

  // Heard again once the rmdir was answered, so that the old master can be resynced.
  ASSERT_NO_FATAL_FAILURE(FrozenRmDirAsksTheMgr(step, cluster, client, 2 * kStatePeriodMs + 500, [] {}, "", true, [&] {
    cluster.mgr().SetUnheardBy({});
  }));
}

// A silent mgr (connected, answering nothing in time) and a view older than two state periods: each far
// step asked the mgr and waited out the request's minutes-long time-out, holding its worker, so
// that a few far steps held every worker. Now one question at a time is out, with a wait of a
// state period, and the far steps that come meanwhile take its outcome: concurrent far mkdirs
// each finish within a few state periods, and the mgr gets about one question for all of them.
TEST_F(MdsMgrOutageTest, FarStepsMeetingASilentMgrWaitForOneQuestionOfAStatePeriod) {
  const e2e::Steps& step = step_;
  e2e::MdsCluster& cluster = *started_.cluster;
  using Clock = std::chrono::steady_clock;
  // Clients with their sessions set up first: the mgr's silence holds what else it is asked.
  constexpr int kSteps = 4;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kSteps; ++i) {
    cluster.mgr().ListClient(kClientId + 20 + i, e2e::MdsCluster::kMgrAddr);
    clients.push_back(std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId + 20 + i)));
    ASSERT_NO_FATAL_FAILURE(MakeFarDir(cluster, *clients[i], "p" + std::to_string(i)));
  }
  const std::string ip = cluster.addr(1);
  cluster.mgr().SetAnswerFn(1053, [ip](const testpeers::MgrRecord& r) {
    testpeers::MgrAnswer answer;
    if (r.peer_ip != ip) return answer;
    // Silent for longer than a confirmation waits, then closed, so that no request of the state
    // pass outlives the test by its minutes-long wait.
    answer.kind = testpeers::MgrAnswer::kClose;
    answer.delay_ms = 10000;
    return answer;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kStatePeriodMs + 500));
  step("the mgr answers none of server 1's states downloads; its view older than two state periods");

  const Clock::time_point began = Clock::now();
  std::vector<std::future<double>> made;
  for (int i = 0; i < kSteps; ++i) {
    made.push_back(std::async(std::launch::async, [&, i] {
      MakeFarDir(cluster, *clients[i], "s" + std::to_string(i));
      return std::chrono::duration<double>(Clock::now() - began).count();
    }));
  }
  double slowest = 0;
  for (std::future<double>& m : made) slowest = std::max(slowest, m.get());
  // Each question that met the silent mgr unmarks it, in the log of the worker that asked.
  const std::string log = e2e::Slurp(cluster.log_path(1));
  const std::regex asked_by_worker(
      R"( d?w\d+-\d+ SendReqRaw:\d+\] Mark mgr to slave as rpc failed \S+ msg=GetStatesAndMirrorGroups)");
  const auto questions = static_cast<size_t>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), asked_by_worker), std::sregex_iterator()));
  char text[96];
  std::snprintf(text, sizeof(text), "%d concurrent far mkdirs done within %.1f s; %zu questions met the silent mgr",
                kSteps, slowest, questions);
  step(text);
  // A question waits a state period with its retry, and its failure lets the far steps go on for
  // one; with room for a loaded machine (each question waited out the mgr's ten seconds before).
  EXPECT_LT(slowest, 6.0 * kStatePeriodMs / 1000)
      << "the far steps waited out the silent mgr's time-out" << cluster.Diagnostics(1);
  // About one question a state period; each far step asked before.
  EXPECT_LE(questions, static_cast<size_t>(slowest * 1000 / kStatePeriodMs) + 1)
      << "each far step asked the silent mgr";
  cluster.mgr().SetAnswerFn(1053, nullptr);
}

// An rmdir of SM/lod (its inode in the group) held at the master past its copied record through
// the switch: the new master settles that record (inode and name go there) and has its buddy drop
// the copy with the name, which the old master, its view updated, does beside the held request.
// That request then found its own name gone and answered "no such directory" for the directory it
// removed (a client takes that as the directory kept). It may answer OK or refuse; the directory
// is gone at the new master, and the pair agrees once the old master is resynced.
TEST(MdsHeldRmDirTest, AnRmDirHeldAtAMasterWhoseSuccessorFinishedItIsNotAnsweredAsMissing) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPair);
  options.server_env[1] = {"ORVU_PAUSE_POINT=rmdir-record-saved:10000"};
  // The settle waits until the old master's view has the switch.
  options.server_env[2] = {"ORVU_PAUSE_POINT=rmdir-redo-settle:5000:1"};
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 1);
  const std::unique_ptr<e2e::MdsCluster> started = StartListed(options);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId));
  MkDirMsg mk = e2e::mirror3::MkDirIn("lod");
  testpeers::SendOpts mkopts;
  mkopts.feature_flags = 0x40;  // a client that knows links
  const ClientReply made = client.RequestInSession(mk, mkopts);
  EntryInfo lod;
  ASSERT_EQ(e2e::mirror3::Result(made, &lod), 0) << made.ToStr() << cluster.Diagnostics(1);
  ASSERT_TRUE(lod.IsMirrored()) << lod.owner_node_id;
  std::future<ClientReply> held = std::async(std::launch::async, [&] {
    RmDirMsg rm;
    rm.pei = MirroredSM();
    rm.name = "lod";
    // Outside the session: no acknowledgement of the mkdir's saved outcome rides on it, whose
    // notice to the buddy would fail and answer for it.
    return client.Request(rm);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
  ASSERT_TRUE(switched.empty()) << switched;
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Finished interrupted rmdir")) << cluster.Diagnostics(2);
  step("the rmdir held at the old master, the secondary master and done with its record");

  const ClientReply reply = held.get();
  const int answered = e2e::mirror3::Result(reply, nullptr);
  step("the held rmdir answered: " + reply.ToStr());
  EXPECT_NE(answered, static_cast<int>(OrvuErr::DontExist)) << "the removed directory was answered as missing";
  CheckBeforeAndAfterTheResync(cluster, false, [](const Names& sm, const Names&) { EXPECT_EQ(sm.count("lod"), 0u); });
}

// Three servers whose master holds every far insert before its forward for pause_ms (a pause
// point), with args added, and a client of server 3.
struct HeldInsert {
  std::unique_ptr<e2e::MdsCluster> cluster;
  std::unique_ptr<TestClient> keeper;
  EntryInfo file;          // T3/<name> of HoldMove
  std::future<int> move;  // its move's result
};

void StartHeldInsert(long pause_ms, const std::vector<std::string>& args, HeldInsert* out,
                     const std::string& point = "file-insert-forwarding") {
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  for (const std::string& a : args) options.server_args.push_back(a);
  options.server_env[1] = {"ORVU_PAUSE_POINT=" + point + ":" + std::to_string(pause_ms)};
  out->cluster = StartListed(options);
  ASSERT_TRUE(out->cluster);
  out->keeper = std::make_unique<TestClient>(out->cluster->addr(3), out->cluster->tcp_port(3), ClientOpts(kClientId));
}

// The keeper makes T3/<name> and moves it to SM/<to> by the whole file's road (open nowhere);
// returns once the master holds the move's insert at point.
void HoldMove(HeldInsert& h, const std::string& name, const std::string& to,
              const std::string& point = "file-insert-forwarding") {
  e2e::MdsCluster& cluster = *h.cluster;
  TestClient* keeper = h.keeper.get();
  const ClientReply made = e2e::mirror3::MkFile(*keeper, e2e::mirror3::FarT3(), name, {.in_session = false});
  ASSERT_EQ(e2e::mirror3::Result(made, &h.file), 0) << made.ToStr() << cluster.Diagnostics(3);
  h.move = std::async(std::launch::async, [keeper, name, to] {
    std::string moved;
    return e2e::moves::Move(*keeper, e2e::mirror3::FarT3(), name, MirroredSM(), to, DirEntryType::kRegularFile,
                            &moved, e2e::mirror3::kRenameLinkAware);
  });
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 1, "Paused at point name=" + point)) << cluster.Diagnostics(1);
}

// A move of T3/f4 over SM/h3, whose inode server 3 keeps (the open file moved there from T3/f3
// beside its second name T3/g3), held at the master after the insert and before its forward
// through the switch: the forward met the new master, which never got the insert and keeps SM/h3,
// and the old master asked server 3 for the replaced name's fall all the same. The count fell
// below the names (the next unlink of T3/g3 would free the file's data under SM/h3; the crash
// harness found a count of 0 under one name). The fall is now the new master's to ask: it drops
// its copy of the record, the name still holding the file.
TEST(MdsHeldInsertOverTest, AnInsertOverAFarNameHeldBeforeItsForwardLeavesTheFallToTheNewMaster) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  HeldInsert h;
  ASSERT_NO_FATAL_FAILURE(StartHeldInsert(6000, {}, &h));
  e2e::MdsCluster& cluster = *h.cluster;
  TestClient& keeper = *h.keeper;
  EntryInfo kept;
  ASSERT_NO_FATAL_FAILURE(KeptAtServer3(cluster, keeper, &kept));
  ASSERT_NO_FATAL_FAILURE(HoldMove(h, "f4", "h3"));
  std::future<int>& held = h.move;
  const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
  ASSERT_TRUE(switched.empty()) << switched;
  step("the insert over SM/h3 held at the old master before its forward; the secondary master, the old one's view "
       "updated");
  step("the move answered " + std::to_string(held.get()));

  CheckBeforeAndAfterTheResync(cluster, true, [&](const Names& sm, const Names& t3) {
    ASSERT_EQ(sm.count("h3"), 1u);
    // SM/h3 names T3/f4 when the new master made the insert again (the mover's retry there).
    const size_t names = e2e::mirror3::NamesOf(t3, kept.entry_id) + e2e::mirror3::NamesOf(sm, kept.entry_id);
    EXPECT_EQ(e2e::mirror3::Links(cluster, 3, kept), names) << "a count other than the names that reach the file";
  });
}

// Once server 3's record of the move is gone (its resolver asked the new master), the file moved
// has one name, in the window and after the old master's resync.
void ExpectOneNameOnceSettled(e2e::MdsCluster& cluster, const EntryInfo& file) {
  ASSERT_TRUE(e2e::moves::RecordsEnd(cluster.meta_dir(3))) << cluster.Diagnostics(3);
  CheckBeforeAndAfterTheResync(cluster, true, [&](const Names& sm, const Names& t3) {
    const size_t names = e2e::mirror3::NamesOf(t3, file.entry_id) + e2e::mirror3::NamesOf(sm, file.entry_id);
    EXPECT_EQ(names, 1u) << "the file moved has " << names << " names";
  });
}

// A move of T3/f5 to SM/f5 whose insert the master held after it stored it and before its forward
// (a pause point, as a long pause or a frozen VM holds it), past server 3's budget: server 3 asked
// the master whether SM/f5 holds the file, and the master answered from the insert its
// secondary never had. Server 3 dropped T3/f5; the mgr then made the secondary master, which
// refused the late forward, and the file had no name left (the crash harness found an
// acknowledged move so lost). The question now waits for the insert's forward and stays
// unanswered there; server 3's resolver asks the new master, and T3/f5 stays.
TEST(MdsHeldInsertOverTest, AnInsertHeldBeforeItsForwardIsNotTakenAsLandedByTheMovesSource) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  HeldInsert h;
  // Server 3 gives up on the insert after 3 s; the master holds it far longer.
  ASSERT_NO_FATAL_FAILURE(StartHeldInsert(20000, {"mirror_rpc_timeout_ms=3000"}, &h));
  e2e::MdsCluster& cluster = *h.cluster;
  ASSERT_NO_FATAL_FAILURE(HoldMove(h, "f5", "f5"));
  const auto paused = std::chrono::steady_clock::now();
  const EntryInfo f5 = h.file;
  step("the insert of SM/f5 held at the master before its forward; the move answered " + std::to_string(h.move.get()));
  const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
  ASSERT_TRUE(switched.empty()) << switched;
  ASSERT_LT(std::chrono::steady_clock::now() - paused, std::chrono::seconds(18)) << "the switch came after the pause";
  std::this_thread::sleep_until(paused + std::chrono::seconds(21));
  step("the secondary master, the old master's pause over");
  ExpectOneNameOnceSettled(cluster, f5);
}

// A move of T3/f7 to SM/f7 whose insert the master stored and whose forward's header it sent,
// then held before the payload (a pause point, as a master frozen part-way through the send):
// the secondary, waiting for the payload, was made master. Its switch waits for the last master's
// forwards only so long, and settled without this one; server 3, whose insert went unanswered,
// learned from it that SM/f7 does not hold the file and kept T3/f7. The payload came after that,
// and the new master carried the insert out as a forward: the file had two names (the crash
// harness found one so). It is now refused as a forward that reaches a master.
TEST(MdsHeldInsertOverTest, AnInsertWhosePayloadCameAfterTheSwitchIsRefusedByTheNewMaster) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  // Shorter than the secondary's wait for a payload (30 s), longer than the switch's wait for
  // the last master's forwards (10 s).
  constexpr long kPauseMs = 25000;
  HeldInsert h;
  ASSERT_NO_FATAL_FAILURE(StartHeldInsert(kPauseMs, {"mirror_rpc_timeout_ms=3000"}, &h, "file-insert-streaming"));
  e2e::MdsCluster& cluster = *h.cluster;
  ASSERT_NO_FATAL_FAILURE(HoldMove(h, "f7", "f7", "file-insert-streaming"));
  const auto paused = std::chrono::steady_clock::now();
  const EntryInfo f7 = h.file;
  const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
  ASSERT_TRUE(switched.empty()) << switched;
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Settling the switch while forwards of the last master still run"))
      << cluster.Diagnostics(2);
  step("the insert of SM/f7 held at the master between its forward's header and payload; the secondary master, "
       "settled without the forward");
  // Restarted, server 3 settles its record of the move at once (its resolver's next try may
  // come late); the move itself is cut.
  ASSERT_EQ(cluster.StopServer(3), 0);
  step("the move answered " + std::to_string(h.move.get()));
  ASSERT_TRUE(cluster.StartServer(3)) << cluster.error();
  ASSERT_TRUE(e2e::moves::RecordsEnd(cluster.meta_dir(3))) << cluster.Diagnostics(3);
  ASSERT_LT(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(kPauseMs - 1000))
      << "server 3 settled the move only after the payload came";
  step("server 3, restarted, done with the move");
  std::this_thread::sleep_until(paused + std::chrono::milliseconds(kPauseMs + 2000));
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "became the group's master while its payload came"))
      << cluster.Diagnostics(2);
  step("the old master's pause over, its payload refused");
  CheckBeforeAndAfterTheResync(cluster, true, [&](const Names& sm, const Names& t3) {
    const size_t names = e2e::mirror3::NamesOf(t3, f7.entry_id) + e2e::mirror3::NamesOf(sm, f7.entry_id);
    EXPECT_EQ(names, 1u) << "the file moved has " << names << " names";
  });
}

// The servers listed read the mgr's picture as it is now from here on, so their views keep it
// while the others follow the mgr; an empty list lets every server follow again.
void StaleViews(e2e::MdsCluster& cluster, const std::vector<unsigned>& servers) {
  std::vector<std::string> ips;
  for (unsigned n : servers) {
    ips.push_back(cluster.addr(n));
    if (!cluster.addr2(n).empty()) ips.push_back(cluster.addr2(n));
  }
  cluster.mgr().ServeStalePicture(ips);
}

// A move of T3/f6 to SM/f6 while the master's view and server 3's still said that server 1 is
// the group's master, after the mgr had made server 2 master (their downloads answered from the
// picture before the switch, as a view lags behind the mgr): the master stored the insert and its
// forward met the new master, which refused it. Server 3 then asked the master whether SM/f6 holds the file; answered
// from the insert its successor never got, it would drop T3/f6, and the file would have no name
// once the old master is resynced. The old master's mark of the pair is refused, so it turns
// itself dirty and answers no such question (and until then the name whose forward met the new
// master stays unknown there): the move is not answered as made, and once the views have the
// switch, server 3's resolver asks the new master, which lacks SM/f6, and T3/f6 stays.
TEST(MdsHeldInsertOverTest, AnInsertWhoseForwardMetTheNewMasterIsNotTakenAsLandedWhileTheViewIsStale) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  const std::unique_ptr<e2e::MdsCluster> started = StartListed(e2e::mirror3::ClusterOptions(3));
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  // Server 3 holds the move while it cannot learn its outcome; the client need not wait for it.
  TestClient::Options copts = ClientOpts(kClientId);
  copts.timeout_ms = 10000;
  TestClient keeper(cluster.addr(3), cluster.tcp_port(3), copts);
  EntryInfo f6;
  const ClientReply made = e2e::mirror3::MkFile(keeper, e2e::mirror3::FarT3(), "f6", {.in_session = false});
  ASSERT_EQ(e2e::mirror3::Result(made, &f6), 0) << made.ToStr() << cluster.Diagnostics(3);

  StaleViews(cluster, {1, 3});
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  std::string moved;
  const int answered = e2e::moves::Move(keeper, e2e::mirror3::FarT3(), "f6", MirroredSM(), "f6",
                                        DirEntryType::kRegularFile, &moved, e2e::mirror3::kRenameLinkAware);
  step("the move sent through the stale views answered " + std::to_string(answered) + " " + moved);
  EXPECT_NE(answered, 0) << "a move answered as made that the group's master never heard of";
  {
    // In the window: the old master still takes itself for the master, and T3/f6 is still there.
    bool ok = false;
    std::string text;
    const Names t3 = e2e::mirror3::Listing(cluster, 3, e2e::mirror3::FarT3(), &ok, &text);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(e2e::mirror3::NamesOf(t3, f6.entry_id), 1u) << "server 3 dropped T3/f6" << cluster.Diagnostics(3);
  }

  StaleViews(cluster, {});
  std::string last;
  ASSERT_TRUE(e2e::mirror3::WaitDemoted(cluster, 1, &last)) << last << cluster.Diagnostics(1);
  step("the views have the switch");
  ExpectOneNameOnceSettled(cluster, f6);
}

// An unlink of SM/g held at the master after it removed the name and stored the file's
// disposal record, before its forward (a pause, a frozen VM), while the mgr made the secondary
// master and the old master's view still said master (its downloads answered from the picture
// before the switch): its collector deleted the file's chunk meanwhile, then the forward met the
// new master, the report on the buddy was refused and the unlink refused, and the new master
// named a file whose data was gone (the crash harness's lag rounds found such files on both
// members once resynced). A mirrored file's data now goes only from a master in step with its
// group, asked once a change of the file under way has ended.
TEST(MdsLaggingMasterTest, AnUnlinkHeldBeforeItsForwardLeavesTheDataOfAFileTheNewMasterKeeps) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPair);
  // The collector begins its passes (one each 3 s) a second after the start, not two minutes.
  options.server_args.push_back("master_switch_delay_ms=1000");
  options.server_env[1] = {"ORVU_PAUSE_POINT=unlink-forwarding:8000"};
  // One target, so that the file's one chunk is where the test puts it.
  constexpr uint16_t kTarget = 101;
  options.oss_targets = {kTarget};
  const std::unique_ptr<e2e::MdsCluster> started = StartListed(options);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId));
  std::string failed;
  const EntryInfo g = e2e::mirror3::MakeFile(client, MirroredSM(), "g", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  testpeers::OssChunk chunk;
  chunk.attrs.size = 1;
  chunk.data = {'g'};
  cluster.oss().store().Put(g.entry_id, kTarget, chunk);

  std::future<int> unlinked = std::async(std::launch::async, [&] {
    std::string text;
    return e2e::mirror3::UnlinkName(client, MirroredSM(), "g", false, &text);
  });
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 1, "Paused at point name=unlink-forwarding")) << cluster.Diagnostics(1);
  StaleViews(cluster, {1});
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  const int answered = unlinked.get();
  step("the unlink held at the old master through the switch answered " + std::to_string(answered));
  EXPECT_NE(answered, 0) << "an unlink answered as made that the group's master never heard of";
  // More of the collector's passes while the old master still takes itself for the master.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(cluster.oss().store().Get(g.entry_id, kTarget).has_value())
      << "the old master deleted the data of SM/g" << cluster.Diagnostics(1);

  StaleViews(cluster, {});
  std::string last;
  ASSERT_TRUE(e2e::mirror3::WaitDemoted(cluster, 1, &last)) << last << cluster.Diagnostics(1);
  step("the old master's view has the switch");
  CheckBeforeAndAfterTheResync(cluster, false, [&](const Names& sm, const Names&) {
    ASSERT_EQ(sm.count("g"), 1u) << "the new master lost SM/g";
    EXPECT_TRUE(cluster.oss().store().Get(g.entry_id, kTarget).has_value()) << "SM/g's data is gone";
  });
}

// A move of SM/src to T3/dst at server 3 whose forward the secondary carried out and was slow to
// answer (a pause point holds its reply), while the mgr made it master: the old master's wait
// ended without an answer once its view had the switch, and it took the far name back as if its
// successor had never heard of the move. The successor had removed SM/src, so the entry was left
// with no name at all (the crash harness found such a file's inode in the group's rof area, its
// data never collected; on the whole file's road the file itself went). The far name now goes
// only while the new master still names the entry as SM/src. A hard link T3/dst of SM/src the
// same way: the old master withdrew the far name the successor's count covered (a count above
// the names: the data outlives them). The link is now left to the new master. A mkdir of SM/newd
// whose inode server 3 keeps: the old master had server 3 take the inode back under the name the
// successor made (a name that reaches nothing); now only while the new master has no such name.
// Either mkdir (and one whose inode is the group's) was refused all the same, a refusal saying
// nothing was made (the crash harness found such a directory at both members once resynced): a
// directory the new master names is now answered as made. The same mkdir while the old
// master's view still said master when its wait ended (its downloads answered from the picture
// before the switch, as a frozen server's view lags behind the mgr): the mgr refused its report on
// the buddy, and it took the directory back all the same and refused the client, a refusal saying
// nothing was made of a directory both members kept once resynced (the crash harness found it so).
// Refused by the mgr, it now leaves the directory to its successor: answered as made, or not at
// all. And a mkdir whose forward the secondary holds before it makes the name, through the
// switch: the new master's settles took the directory's inode back as one its name never
// reached, and then the forward made the name, which reached nothing. The settles now wait for
// the last master's forwards, and the new master answers nothing as master meanwhile (asked
// then, it would answer that it has no such name, and the old master would take its change
// back).
enum class Road { kOpenFile, kWholeFile, kDir, kLink, kMkDir, kGroupMkDir, kGroupMkDirStaleView, kGroupMkDirBeforeMade };

class MdsUnansweredForwardTest : public ::testing::TestWithParam<Road> {};

TEST_P(MdsUnansweredForwardTest, AChangeTheSecondaryCarriedOutBeforeItTookOverKeepsItsFarName) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const Road road = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = PairAndFarServer();
  // The master waits out its budget only after its view has the switch.
  options.server_args.push_back("mirror_rpc_timeout_ms=8000");
  const std::string pause = road == Road::kLink    ? "link-forward-applied"
                            : road == Road::kGroupMkDirBeforeMade ? "mkdir-forward-making"
                            : road == Road::kMkDir || road == Road::kGroupMkDir || road == Road::kGroupMkDirStaleView
                                ? "mkdir-forward-applied"
                                : "move-forward-applied";
  // Held before its name, the forward ends within the old master's wait (the switch's settles
  // wait for it as long); held after it, only once that wait ended.
  options.server_env[2] = {"ORVU_PAUSE_POINT=" + pause + (road == Road::kGroupMkDirBeforeMade ? ":5000" : ":14000")};
  const std::unique_ptr<e2e::MdsCluster> started = StartListed(options);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), ClientOpts(kClientId));
  EntryInfo src;
  if (road == Road::kDir) {
    MkDirMsg mk = e2e::mirror3::MkDirIn("src");
    testpeers::SendOpts knows_links;
    knows_links.feature_flags = 0x40;
    const ClientReply made = client.RequestInSession(mk, knows_links);
    ASSERT_EQ(e2e::mirror3::Result(made, &src), 0) << made.ToStr() << cluster.Diagnostics(1);
  } else {
    std::string failed;
    src = e2e::mirror3::MakeFile(client, MirroredSM(), "src", &failed);
    ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  }
  uint16_t features = e2e::mirror3::kRenameLinkAware;
  if (road == Road::kOpenFile) {
    std::string handle, text;
    ASSERT_TRUE(e2e::mirror3::OpenFile(client, src, kClientId, &handle, &text)) << text << cluster.Diagnostics(1);
    features |= e2e::mirror3::kRenameOpenFileRoad;
  }
  const size_t far_inodes = e2e::mirror3::DirInodes(cluster, 3);
  const size_t group_inodes = e2e::mirror3::DirInodes(cluster, 2, true);
  const bool stale = road == Road::kGroupMkDirStaleView;
  const bool before_made = road == Road::kGroupMkDirBeforeMade;
  const bool mkdir = road == Road::kMkDir || road == Road::kGroupMkDir || stale || before_made;
  std::future<ClientReply> held = std::async(std::launch::async, [&] {
    if (mkdir) {
      MkDirMsg mk = e2e::mirror3::MkDirIn("newd");
      testpeers::SendOpts opts;
      opts.feature_flags = road == Road::kMkDir ? 0x40 | 0x1 : 0x40;  // unmirrored: its inode at server 3
      return client.RequestInSession(mk, opts);
    }
    if (road == Road::kLink) return e2e::mirror3::Link(client, src, MirroredSM(), "src", e2e::mirror3::FarT3(), "dst");
    RenameMsg mv = e2e::mirror3::FileRename(MirroredSM(), "src", e2e::mirror3::FarT3(), "dst");
    if (road == Road::kDir) mv.type = DirEntryType::kDirectory;
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    return client.RequestInSession(mv, opts);
  });
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Paused at point name=" + pause))
      << cluster.Diagnostics(2);
  if (stale) {
    StaleViews(cluster, {1});
    e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
    e2e::mirror3::SwitchTo(cluster, 2, 1);
    ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
    step("the change carried out at the secondary, its answer held; the secondary master, the old one's view stale");
  } else {
    const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
    ASSERT_TRUE(switched.empty()) << switched;
    step("the change carried out at the secondary, its answer held; the secondary master, the old one's view updated");
  }

  const ClientReply reply = held.get();
  step("the change answered: " + reply.ToStr());
  EntryInfo made;
  if (stale || before_made) {
    // Its successor's answer cannot be had while the view names this node master, nor while
    // the successor still runs the forward: none comes, or the directory made.
    EXPECT_NE(reply.status, ClientReply::kSpecial) << "the mkdir the new master keeps was refused: " << reply.ToStr();
    if (reply.status == ClientReply::kReply) {
      EXPECT_EQ(e2e::mirror3::Result(reply, &made), 0) << reply.ToStr();
    }
  }
  if (stale) {
    StaleViews(cluster, {});
    std::string last;
    ASSERT_TRUE(e2e::mirror3::WaitDemoted(cluster, 1, &last)) << last << cluster.Diagnostics(1);
  } else if (mkdir && !before_made) {
    EXPECT_EQ(e2e::mirror3::Result(reply, &made), 0) << "the mkdir the new master keeps was refused: " << reply.ToStr();
  }
  CheckBeforeAndAfterTheResync(cluster, true, [&](const Names& sm, const Names& t3) {
    if (mkdir) {
      ASSERT_EQ(sm.count("newd"), 1u);
      if (!made.entry_id.empty()) {
        EXPECT_EQ(sm.at("newd"), made.entry_id);
      }
      if (road == Road::kMkDir) {
        EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 3), far_inodes + 1) << "the new master's SM/newd reaches nothing";
      } else {
        EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 2, true), group_inodes + 1);
      }
      return;
    }
    EXPECT_EQ(e2e::mirror3::NamesOf(t3, src.entry_id), 1u) << "the entry lost the far name the new master keeps";
    if (road == Road::kLink) {
      EXPECT_EQ(sm.count("src"), 1u);
      EXPECT_EQ(e2e::mirror3::Links(cluster, 2, src), 2u) << "a count other than the names";
    } else {
      EXPECT_EQ(sm.count("src"), 0u) << "the new master carried the move out";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, MdsUnansweredForwardTest,
                         ::testing::Values(Road::kOpenFile, Road::kWholeFile, Road::kDir, Road::kLink, Road::kMkDir,
                                           Road::kGroupMkDir, Road::kGroupMkDirStaleView, Road::kGroupMkDirBeforeMade),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           switch (info.param) {
                             case Road::kOpenFile:
                               return std::string("OpenFileRoad");
                             case Road::kWholeFile:
                               return std::string("WholeFile");
                             case Road::kDir:
                               return std::string("Directory");
                             case Road::kLink:
                               return std::string("FarLink");
                             case Road::kMkDir:
                               return std::string("MkDir");
                             case Road::kGroupMkDir:
                               return std::string("GroupMkDir");
                             case Road::kGroupMkDirStaleView:
                               return std::string("GroupMkDirStaleView");
                             case Road::kGroupMkDirBeforeMade:
                               break;
                           }
                           return std::string("GroupMkDirBeforeMade");
                         });

// A pair beside a third server whose secondary holds its answers to two mkdirs it carried out,
// of SM/newa and SN/newb, for 14 s (a pause point), the forwards' budget 8 s.
struct HeldMkDirs {
  std::unique_ptr<e2e::MdsCluster> cluster;
  size_t group_inodes = 0;  // the group's directory inodes at server 2 before the mkdirs
  std::vector<std::string> names = {"newa", "newb"};
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::future<ClientReply>> held;
};

void HoldTwoMkDirs(HeldMkDirs* h) {
  e2e::MdsCluster::Options options = PairAndFarServer();
  options.server_args.push_back("mirror_rpc_timeout_ms=8000");
  options.server_env[2] = {"ORVU_PAUSE_POINT=mkdir-forward-applied:14000"};
  h->cluster = StartListed(options);
  ASSERT_TRUE(h->cluster);
  e2e::MdsCluster& cluster = *h->cluster;
  cluster.mgr().ListClient(kClientId + 1, e2e::MdsCluster::kMgrAddr);
  h->group_inodes = e2e::mirror3::DirInodes(cluster, 2, true);
  for (size_t i = 0; i < h->names.size(); ++i) {
    h->clients.push_back(std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1),
                                                      ClientOpts(kClientId + static_cast<uint32_t>(i))));
    TestClient* client = h->clients.back().get();
    const std::string name = h->names[i];
    // Each in its own directory: a mkdir holds its parent while it waits for its forward.
    const EntryInfo dir = i == 0 ? MirroredSM() : e2e::mirror3::MirroredSN();
    h->held.push_back(std::async(std::launch::async, [client, name, dir] {
      MkDirMsg mk = e2e::mirror3::MkDirIn(name, dir);
      testpeers::SendOpts opts;
      opts.feature_flags = 0x40;
      return client->RequestInSession(mk, opts);
    }));
  }
  for (int i = 0; i < 100 && e2e::Count(e2e::Slurp(cluster.log_path(2)), "Paused at point name=mkdir-forward-applied") < 2;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(2)), "Paused at point name=mkdir-forward-applied"), 2u)
      << cluster.Diagnostics(2);
}

// Two mkdirs, of SM and of SN, whose forwards the secondary carried out and held its answers to, while the
// mgr made it master and the old master's view still said master: both waits end together, and
// the mgr is slow to answer the old master's report on its buddy. One report at a time goes out,
// so the second request's mark failed at once, before the mgr's refusal had turned the old
// master dirty: it took its directory back and refused the client, a refusal saying nothing was
// made of a directory the new master keeps. It now waits for that report's verdict (and tries
// once itself) before it judges: refused by the mgr, it leaves the directory to the successor,
// answered as made, or not at all.
TEST(MdsUnansweredForwardTest, AMkDirWhoseMarkWaitsForAnotherReportIsNotTakenBack) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  HeldMkDirs h;
  ASSERT_NO_FATAL_FAILURE(HoldTwoMkDirs(&h));
  e2e::MdsCluster& cluster = *h.cluster;
  const size_t group_inodes = h.group_inodes;
  const std::vector<std::string>& names = h.names;
  std::vector<std::future<ClientReply>>& held = h.held;
  // The mgr refuses a report on the group's master, three seconds after it came.
  e2e::mirror3::FollowConsistencyReports(cluster, 3000);
  StaleViews(cluster, {1});
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  step("two mkdirs carried out at the secondary, their answers held; the secondary master, the old one's view stale");

  std::vector<std::string> made(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const ClientReply reply = held[i].get();
    step(names[i] + " answered: " + reply.ToStr());
    EXPECT_NE(reply.status, ClientReply::kSpecial) << names[i] << ", which the new master keeps, was refused";
    EntryInfo entry;
    if (reply.status == ClientReply::kReply && e2e::mirror3::Result(reply, &entry) == 0) made[i] = entry.entry_id;
  }
  StaleViews(cluster, {});
  std::string last;
  ASSERT_TRUE(e2e::mirror3::WaitDemoted(cluster, 1, &last)) << last << cluster.Diagnostics(1);
  CheckBeforeAndAfterTheResync(cluster, false, [&](const Names& sm, const Names&) {
    bool ok = false;
    std::string text;
    const Names sn = e2e::mirror3::Listing(cluster, 2, e2e::mirror3::MirroredSN(), &ok, &text);
    ASSERT_TRUE(ok) << text;
    for (size_t i = 0; i < names.size(); ++i) {
      const Names& in = i == 0 ? sm : sn;
      ASSERT_EQ(in.count(names[i]), 1u) << names[i];
      if (!made[i].empty()) {
        EXPECT_EQ(in.at(names[i]), made[i]);
      }
    }
    EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 2, true), group_inodes + names.size());
  });
}

// Two mkdirs, of SM and of SN, whose forwards the secondary carried out and held its answers to
// when it was killed: both forwards failed while a report on the buddy was under way (the
// heartbeat's, which saw it go, or the other mkdir's), and the mgr is slow to take it. One report
// goes out at a time, so their marks failed at once; each waited for that report's verdict, which
// the mgr took: the pair is marked, its secondary will be resynced from this master, and the
// directories stay the group's. They were taken back and refused all the same ("RPC error"),
// though the pair was marked. Both are now answered as made, and kept.
TEST(MdsUnansweredForwardTest, AMkDirWhoseMarkAnotherReportMadeIsAnsweredAsMade) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  HeldMkDirs h;
  ASSERT_NO_FATAL_FAILURE(HoldTwoMkDirs(&h));
  e2e::MdsCluster& cluster = *h.cluster;
  const std::vector<std::string>& names = h.names;
  std::vector<std::future<ClientReply>>& held = h.held;
  // The mgr takes a report on the buddy two seconds after it came.
  e2e::mirror3::FollowConsistencyReports(cluster, 0, 2000);
  cluster.KillServer(2);
  step("two mkdirs carried out at the secondary, their answers held; the secondary killed");

  for (size_t i = 0; i < names.size(); ++i) {
    const ClientReply reply = held[i].get();
    step(names[i] + " answered: " + reply.ToStr());
    EXPECT_EQ(e2e::mirror3::Result(reply, nullptr), 0) << names[i] << ", which the group keeps, was refused";
  }
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Marked peer newstate=Required"), 1u) << cluster.Diagnostics(1);
  for (size_t i = 0; i < names.size(); ++i) {
    bool ok = false;
    std::string text;
    const Names in =
        e2e::mirror3::Listing(cluster, 1, i == 0 ? MirroredSM() : e2e::mirror3::MirroredSN(), &ok, &text);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(in.count(names[i]), 1u) << names[i];
  }
}

}  // namespace frozen_master
