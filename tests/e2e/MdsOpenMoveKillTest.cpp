// An open file of server 3 (T3, unmirrored) moved into the mirrored directory SM of the group of
// servers 1 (master) and 2 (secondary): only the dentry travels, the inode stays at server 3 as a
// renamed-open inode. The master is killed once it stored the name and forwarded it to the
// secondary, before its answer; the mgr makes the secondary master. Whatever server 3 answers,
// the file must end with exactly one name, its count at server 3 equal to the names that reach
// it, its attributes kept, with and without the client's retry; after the old master's return
// and its resync the members' trees are equal. The same when server 3 itself is killed after
// its record and after its commit and started again. Runs inside scripts/netns-run; skips
// elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace open_move_kill {

using e2e::mirror3::CloseFile;
using e2e::mirror3::DiedByItself;
using e2e::mirror3::FarT3;
using e2e::mirror3::FollowConsistencyReports;
using e2e::mirror3::Listing;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::MkFile;
using e2e::mirror3::MoveAnswered;
using e2e::mirror3::MoveFile;
using e2e::mirror3::NamesOf;
using e2e::mirror3::OpenFile;
using e2e::mirror3::Result;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::StatAt;
using e2e::mirror3::SwitchTo;
using e2e::mirror3::WaitLogged;
using testpeers::ClientReply;
using testpeers::TestClient;

constexpr uint32_t kClientId = 67;
// A link-aware client that takes the open-file road.
constexpr uint16_t kRenameFlags = e2e::mirror3::kRenameLinkAware | e2e::mirror3::kRenameOpenFileRoad;
constexpr uint32_t kMode = 0100640;
constexpr e2e::mirror3::NewFile kNewFile{.mode = kMode, .in_session = false};

// T3/f moved to SM/g outside the client's session.
ClientReply MoveToSM(TestClient& client) {
  return MoveFile(client, FarT3(), "f", MirroredSM(), "g", kRenameFlags, false);
}

struct Names {
  size_t in_t3 = 0;
  size_t in_sm = 0;
  bool ok = false;
};

// The file's names at server 3 and at the group's serving master.
Names NamesNow(const e2e::MdsCluster& cluster, unsigned master, const std::string& eid) {
  Names out;
  bool ok3 = false;
  bool okm = false;
  out.in_t3 = NamesOf(Listing(cluster, 3, FarT3(), &ok3), eid);
  out.in_sm = NamesOf(Listing(cluster, master, MirroredSM(), &okm), eid);
  out.ok = ok3 && okm;
  return out;
}

// The names once they are one (about 30 s at most): the move's end, once server 3's recovery
// reached it where a kill or a lost answer left it open.
Names SettledNames(const e2e::MdsCluster& cluster, unsigned master, const std::string& eid) {
  Names names;
  for (int i = 0; i < 150; ++i) {
    names = NamesNow(cluster, master, eid);
    if (names.ok && names.in_t3 + names.in_sm == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return names;
}

// Server 3's inode of the file: its count that of the names, its mode as made. Moved, the inode
// is in server 3's renamed-open area, inlined in no directory.
void ExpectKeptAt3(const e2e::MdsCluster& cluster, const EntryInfo& file, const Names& names) {
  EntryInfo kept = file;
  if (names.in_sm == 1) kept.flags &= ~EntryInfo::kFlagInlined;
  int stat_result = -1;
  const StatData st = StatAt(cluster, 3, kept, &stat_result);
  EXPECT_EQ(stat_result, 0) << "the file's inode at server 3" << cluster.Diagnostics(3);
  EXPECT_EQ(st.nlink, names.in_t3 + names.in_sm) << "the count against the names";
  EXPECT_EQ(st.mode & 07777, kMode & 07777) << std::oct << st.mode;
}

struct KillCase {
  const char* name;
  bool retry;
};

class MdsOpenMoveKillTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(MdsOpenMoveKillTest, TheMovedOpenFileKeepsOneNameAfterTheSwitch) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const KillCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.server_env[1] = {"ORVU_KILL_POINT=open-insert-before-reply:1"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;

  // T3/f, open at server 3, so that its move takes the open-file road.
  TestClient at3(cluster.addr(3), cluster.tcp_port(3), copts);
  EntryInfo file;
  {
    const ClientReply made = MkFile(at3, FarT3(), "f", kNewFile);
    ASSERT_EQ(Result(made, &file), 0) << made.ToStr() << cluster.Diagnostics(3);
  }
  std::string handle;
  std::string text;
  ASSERT_TRUE(OpenFile(at3, file, kClientId, &handle, &text)) << text << cluster.Diagnostics(3);
  step("T3/f made and open");

  // Server 3 waits for the group's answer while the master dies and the secondary takes over.
  std::future<ClientReply> moved = std::async(std::launch::async, [&] {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    return MoveToSM(client);
  });
  ASSERT_TRUE(DiedByItself(cluster.pid(1)))
      << "the master did not die at its answer" << cluster.Diagnostics(1);
  cluster.KillServer(1);
  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  const ClientReply first = moved.get();
  const int answered = Result(first, nullptr);
  step("the move answered " + first.ToStr());
  if (MoveAnswered(answered)) {
    // A success is answered only after the commit: the old name is gone by then.
    const Names now = NamesNow(cluster, 2, file.entry_id);
    EXPECT_TRUE(now.ok && now.in_t3 == 0) << "answered " << first.ToStr() << " with the old name still there";
  }

  if (c.retry) {
    // Unanswered, not known, or TryAgain while server 3 settles the move: the client sends it again.
    text = first.ToStr();
    const int result = e2e::mirror3::Retry(
        at3,
        [](uint16_t* features) {
          *features = kRenameFlags;
          return std::make_unique<RenameMsg>(e2e::mirror3::FileRename(FarT3(), "f", MirroredSM(), "g"));
        },
        {.first = answered, .unknown_too = true, .pause = std::chrono::milliseconds(200)}, &text);
    ASSERT_TRUE(MoveAnswered(result)) << "the retry: " << text << cluster.Diagnostics(3);
  }

  // The name the new master got holds the file.
  const Names names = SettledNames(cluster, 2, file.entry_id);
  ASSERT_TRUE(names.ok);
  EXPECT_EQ(names.in_t3 + names.in_sm, 1u) << "T3 " << names.in_t3 << " SM " << names.in_sm << " after "
                                           << first.ToStr() << cluster.Diagnostics(3);
  EXPECT_EQ(names.in_sm, 1u) << "the forwarded name is the one that holds";
  step("one name");

  {
    TestClient closer(cluster.addr(3), cluster.tcp_port(3), copts);
    EXPECT_TRUE(CloseFile(closer, file, kClientId, handle, &text)) << text << cluster.Diagnostics(3);
  }
  ExpectKeptAt3(cluster, file, names);
  step("count and attributes at server 3");

  MdsResyncJobStats job;
  const std::string back = e2e::mirror3::ReturnAndResync(cluster, 1, 2, &job);
  ASSERT_TRUE(back.empty()) << back;
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  const Names after = NamesNow(cluster, 2, file.entry_id);
  EXPECT_EQ(after.in_t3 + after.in_sm, 1u) << "after the return";
  const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 2, 1);
  EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
  step("the old master returned and was resynced");
}

// Server 3 itself killed in the middle of the move and started again: its recovery ends the move
// from its record, the name it kept before the insert, the new one once its own was gone.
struct SourceKill {
  const char* name;
  const char* point;
  bool moved;  // the name that remains is the new one
};

class MdsOpenMoveSourceKillTest : public ::testing::TestWithParam<SourceKill> {};

TEST_P(MdsOpenMoveSourceKillTest, TheSourcesRecoveryLeavesOneNameAndTheCount) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const SourceKill c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.server_env[3] = {std::string("ORVU_KILL_POINT=") + c.point + ":1"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  EntryInfo file;
  {
    TestClient at3(cluster.addr(3), cluster.tcp_port(3), copts);
    const ClientReply made = MkFile(at3, FarT3(), "f", kNewFile);
    ASSERT_EQ(Result(made, &file), 0) << made.ToStr() << cluster.Diagnostics(3);
    std::string handle;
    std::string text;
    ASSERT_TRUE(OpenFile(at3, file, kClientId, &handle, &text)) << text << cluster.Diagnostics(3);
    const ClientReply reply = MoveToSM(at3);
    EXPECT_EQ(Result(reply, nullptr), -1) << "answered although server 3 died: " << reply.ToStr();
  }
  ASSERT_TRUE(DiedByItself(cluster.pid(3)))
      << "server 3 did not die at " << c.point << cluster.Diagnostics(3);
  cluster.KillServer(3);
  ASSERT_TRUE(cluster.StartServer(3)) << cluster.error();
  step("server 3 died at the kill point and started again");

  const Names names = SettledNames(cluster, 1, file.entry_id);
  ASSERT_TRUE(names.ok);
  EXPECT_EQ(names.in_t3 + names.in_sm, 1u)
      << "T3 " << names.in_t3 << " SM " << names.in_sm << cluster.Diagnostics(3);
  EXPECT_EQ(names.in_sm, c.moved ? 1u : 0u);
  ExpectKeptAt3(cluster, file, names);
}

INSTANTIATE_TEST_SUITE_P(Moves, MdsOpenMoveSourceKillTest,
                         ::testing::Values(SourceKill{"Recorded", "open-move-recorded", false},
                                           SourceKill{"Unlinked", "open-move-unlinked", true}),
                         [](const ::testing::TestParamInfo<SourceKill>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Moves, MdsOpenMoveKillTest,
                         ::testing::Values(KillCase{"Unanswered", false}, KillCase{"Retried", true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace open_move_kill
