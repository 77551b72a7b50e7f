// A move or a link between two directories of one mirror group, the master killed in the middle
// of it: servers 1 (master) and 2 (secondary) hold mirror group 1 with the mirrored directories
// SM and SN. A file move from SM to SN sends its insert of the target name as a request of its
// own, which the master forwards before the rename; killed after that forward and before the
// rename's own, the secondary holds the new name beside the old one. The mgr makes the
// secondary master: what it serves must name the file once, with the link count its names give
// and the attributes it was made with, from its first answer on (its switch settles, or a
// directory's undo, held open by a pause), and so must the old master once it has come back and
// been resynced, both members' trees equal entry by entry. The same for a move over an existing
// name, a directory's move and a hard link between the two directories, each killed at its own
// point. And the same changes while the secondary hangs (SIGSTOP) past the peer budget: the
// master's insert to itself waits that long for its forward before it marks the pair, so the
// change must wait for that insert's answer, not give up on it and leave the file two names.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatData.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace mirror_move_kill {

using e2e::mirror3::DiedByItself;
using e2e::mirror3::FollowConsistencyReports;
using e2e::mirror3::Listing;
using e2e::mirror3::Made;
using e2e::mirror3::MakeFile;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::MirroredSN;
using e2e::mirror3::Result;
using e2e::mirror3::SeedPair;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::StatAt;
using e2e::mirror3::SwitchTo;
using e2e::mirror3::WaitLogged;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 62;
constexpr uint32_t kMode = 0100640;

enum class Op { kFileMove, kFileMoveOver, kDirMove, kHardlink };

struct KillCase {
  const char* name;
  Op op;
  // Armed at the master alone, at its first pass.
  const char* point;
  // The client sends the change again to the new master under the same session number.
  bool retry = false;
  // Held open at the new master: its switch settles, or a directory move's undo.
  const char* pause = "switch-settles:1500";
  // The stall cases: the mgr closes the connection on the master's report of the hung secondary,
  // until the change has been answered.
  bool mark_refused = false;
};

constexpr const char* kUndoPause = "dir-move-resolve:1500";

constexpr e2e::mirror3::NewFile kNewFile{.mode = kMode, .mask = 0};

EntryInfo MakeDir(TestClient& client, const EntryInfo& dir, const std::string& name, std::string* failed) {
  MkDirMsg mk = e2e::mirror3::MkDirIn(name, dir, 040750, 0);
  SendOpts opts;
  opts.feature_flags = 0x40;
  return Made(client.RequestInSession(mk, opts), name, failed);
}

// The case's change: SM/src to SN/dst (a move), or SN/hl linking SM/src.
std::unique_ptr<NetMessage> Change(Op op, const EntryInfo& src, uint16_t* features) {
  *features = 0;
  if (op == Op::kHardlink) {
    auto ln = std::make_unique<HardlinkMsg>();
    ln->from = src;
    ln->from_dir = MirroredSM();
    ln->from_name = "src";
    ln->to_dir = MirroredSN();
    ln->to_name = "hl";
    return ln;
  }
  auto mv = std::make_unique<RenameMsg>();
  mv->type = op == Op::kDirMove ? DirEntryType::kDirectory : DirEntryType::kRegularFile;
  mv->from = MirroredSM();
  mv->to = MirroredSN();
  mv->old_name = "src";
  mv->new_name = "dst";
  *features = e2e::mirror3::kRenameLinkAware;
  return mv;
}

// The names of SM and SN that reach id, as "SM/src", "SN/dst", ...
std::vector<std::string> NamesOf(const std::map<std::string, std::string>& sm,
                                 const std::map<std::string, std::string>& sn, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& [name, eid] : sm) {
    if (eid == id) out.push_back("SM/" + name);
  }
  for (const auto& [name, eid] : sn) {
    if (eid == id) out.push_back("SN/" + name);
  }
  return out;
}

std::string Text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out.empty() ? "(none)" : out;
}

class MdsMirrorMoveKillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  // What server n serves of the moved entry (and of the replaced file): exactly one name of the
  // moved entry (a link adds one at most), its link count that of its names, its mode as made,
  // the replaced file gone exactly when the move took its name.
  void CheckServed(const e2e::MdsCluster& cluster, unsigned n, const EntryInfo& src, const EntryInfo& old,
                   const char* when) {
    const KillCase c = GetParam();
    bool ok = false;
    std::string text;
    const std::map<std::string, std::string> sm = Listing(cluster, n, MirroredSM(), &ok, &text);
    ASSERT_TRUE(ok) << text;
    const std::map<std::string, std::string> sn = Listing(cluster, n, MirroredSN(), &ok, &text);
    ASSERT_TRUE(ok) << text;
    const std::vector<std::string> names = NamesOf(sm, sn, src.entry_id);
    const bool moved = sn.count("dst") != 0 && sn.at("dst") == src.entry_id;
    if (c.retry) {
      // The client was told: the change is there.
      if (c.op == Op::kHardlink) {
        EXPECT_TRUE(sn.count("hl") != 0 && sn.at("hl") == src.entry_id) << when << ": " << Text(names);
      } else {
        EXPECT_TRUE(moved) << when << ": " << Text(names);
      }
    }
    if (c.op == Op::kHardlink) {
      ASSERT_TRUE(sm.count("src") != 0 && sm.at("src") == src.entry_id) << when << ": " << Text(names);
      ASSERT_LE(names.size(), 2u) << when << ": " << Text(names);
    } else {
      ASSERT_EQ(names.size(), 1u) << when << ": the moved entry's names at server " << n << ": " << Text(names)
                                  << cluster.Diagnostics(n);
    }
    if (c.op == Op::kFileMoveOver) {
      // The old file keeps its name unless the move took it.
      const std::vector<std::string> left = NamesOf(sm, sn, old.entry_id);
      EXPECT_EQ(left.size(), moved ? 0u : 1u) << when << ": the replaced file's names " << Text(left);
    }
    EntryInfo at = src;
    const std::string& where = names.front();
    at.parent_entry_id = where.substr(0, 2);
    at.file_name = where.substr(3);
    int result = -1;
    if (c.op == Op::kDirMove) {
      // The moved directory's parent pointer follows the name that holds it.
      std::string parent;
      (void)StatAt(cluster, n, at, &result, &parent);
      ASSERT_EQ(result, 0) << when << ": stat of " << where;
      EXPECT_EQ(parent, at.parent_entry_id) << when << ": the parent pointer of the directory at " << where;
      return;
    }
    const StatData st = StatAt(cluster, n, at, &result);
    ASSERT_EQ(result, 0) << when << ": stat of " << where;
    EXPECT_EQ(st.nlink, names.size()) << when << ": link count against the names " << Text(names);
    EXPECT_EQ(st.mode, kMode) << when << std::oct << ": mode " << st.mode;
  }
};

TEST_P(MdsMirrorMoveKillTest, OneNameRemainsOnBothMembersAfterTheSwitchAndTheReturn) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const KillCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, SeedPair);
  options.server_env[1] = {std::string("ORVU_KILL_POINT=") + c.point + ":1"};
  // The new master's settles (or its undo of the directory's move) wait a while: it must answer
  // nothing meanwhile that shows the move half done.
  options.server_env[2] = {std::string("ORVU_PAUSE_POINT=") + c.pause};
  // A directory made under SM goes to group 1.
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 0);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  step("cluster started");
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);

  TestClient::Options copts;
  copts.node_id = kClientId;
  EntryInfo src;
  EntryInfo old;
  uint64_t seqno = 0;
  uint64_t seqdone = 0;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    std::string text;
    src = c.op == Op::kDirMove ? MakeDir(client, MirroredSM(), "src", &text)
                               : MakeFile(client, MirroredSM(), "src", &text, kNewFile);
    ASSERT_TRUE(text.empty()) << text << cluster.Diagnostics(1);
    if (c.op == Op::kFileMoveOver) {
      old = MakeFile(client, MirroredSN(), "dst", &text, kNewFile);
      ASSERT_TRUE(text.empty()) << text << cluster.Diagnostics(1);
    }
    seqno = client.next_seqno();
    seqdone = client.seqdone();
    uint16_t features = 0;
    std::unique_ptr<NetMessage> change = Change(c.op, src, &features);
    SendOpts opts;
    opts.feature_flags = features;
    const ClientReply reply = client.RequestInSession(*change, opts);
    EXPECT_EQ(Result(reply, nullptr), -1) << "answered although the master died: " << reply.ToStr();
  }
  ASSERT_TRUE(DiedByItself(cluster.pid(1))) << "the master did not die at " << c.point << cluster.Diagnostics(1);
  cluster.KillServer(1);
  step("the master died at the kill point");

  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  if (c.retry) {
    // Unanswered, or TryAgain while the new master settles: a client sends it again.
    TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
    std::string text;
    const int result = e2e::mirror3::Retry(
        client, [&](uint16_t* features) { return Change(c.op, src, features); },
        {.seqno = seqno, .seqdone = seqdone}, &text);
    ASSERT_EQ(result, 0) << "the retry: " << text << cluster.Diagnostics(2);
  }
  CheckServed(cluster, 2, src, old, "new master");
  step("the new master checked");

  MdsResyncJobStats job;
  const std::string back = e2e::mirror3::ReturnAndResync(cluster, 1, 2, &job);
  ASSERT_TRUE(back.empty()) << back;
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  step("the old master returned and was resynced");
  CheckServed(cluster, 2, src, old, "after the return");
  const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 2, 1);
  EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
  step("replica trees compared");
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MdsMirrorMoveKillTest,
    ::testing::Values(KillCase{"FileMoveSourceNameGone", Op::kFileMove, "unlink_name_removed"},
                      KillCase{"FileMoveSourceNameGoneRetried", Op::kFileMove, "unlink_name_removed", true},
                      KillCase{"FileMoveTargetMade", Op::kFileMove, "move_target_made"},
                      KillCase{"FileMoveOverSourceNameGone", Op::kFileMoveOver, "unlink_name_removed"},
                      KillCase{"FileMoveOverSourceNameGoneRetried", Op::kFileMoveOver, "unlink_name_removed", true},
                      KillCase{"DirMoveInserted", Op::kDirMove, "dir-move-inserted", false, kUndoPause},
                      KillCase{"DirMoveInsertedRetried", Op::kDirMove, "dir-move-inserted", true, kUndoPause},
                      KillCase{"HardlinkRofMade", Op::kHardlink, "link_rof_made"},
                      KillCase{"HardlinkNameMade", Op::kHardlink, "link_dentry_made"},
                      KillCase{"HardlinkNameMadeRetried", Op::kHardlink, "link_dentry_made", true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// A directory's move at the master, killed between its record and its steps while the secondary
// hung (the pair marked for a resync). The master comes back dirty and refuses its group's
// requests, its own resolver's undo of the move among them, until the clients have taken it for
// down (45 s with osd_down_timeout_sec 20). By then the resolver had backed off to a minute: the
// move stayed half done, the directory's parent pointer on the target, for up to a minute after
// the state was clean, past the pair's resync. It ends once the state is clean, and both members
// hold the directory under its old name.
TEST(MdsMirrorDirtyMasterTest, AMoveLeftOpenWhileTheSecondaryWasBehindEndsOnceTheMasterIsClean) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, SeedPair);
  options.server_args.push_back("mirror_rpc_timeout_ms=2000");
  options.server_args.push_back("osd_down_timeout_sec=20");
  options.server_env[1] = {"ORVU_KILL_POINT=dir-move-parent-set:1"};
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 0);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  copts.timeout_ms = 60000;
  EntryInfo src;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    std::string text;
    src = MakeDir(client, MirroredSM(), "src", &text);
    ASSERT_TRUE(text.empty()) << text << cluster.Diagnostics(1);
    e2e::FrozenProcess frozen;
    ASSERT_TRUE(frozen.Freeze(cluster.pid(2)));
    // A change the hung secondary misses marks the pair.
    (void)MakeDir(client, MirroredSM(), "other", &text);
    ASSERT_TRUE(text.empty()) << text << cluster.Diagnostics(1);
    step("the secondary hung, the pair marked");
    uint16_t features = 0;
    std::unique_ptr<NetMessage> change = Change(Op::kDirMove, src, &features);
    SendOpts opts;
    opts.feature_flags = features;
    const ClientReply reply = client.RequestInSession(*change, opts);
    EXPECT_EQ(Result(reply, nullptr), -1) << "answered although the master died: " << reply.ToStr();
    ASSERT_TRUE(DiedByItself(cluster.pid(1))) << "the master did not die in the move" << cluster.Diagnostics(1);
    frozen.Thaw();
  }
  cluster.KillServer(1);
  ASSERT_NE(e2e::moves::OpenRecords(cluster.meta_dir(1)), 0u) << "the move left no record";
  step("the master died in the move");

  cluster.SetServerEnv(1, {});
  const int64_t back = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  ASSERT_TRUE(WaitLogged(cluster, 1, "Master node needs a resync, waiting")) << cluster.Diagnostics(1);
  const std::string clean = "Local consistency state from=dirty to=clean";
  bool cleaned = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
       !cleaned && std::chrono::steady_clock::now() < end;) {
    cleaned = e2e::Count(e2e::Slurp(cluster.log_path(1)), clean) != 0;
    if (!cleaned) std::this_thread::sleep_for(e2e::kPoll * 10);
  }
  ASSERT_TRUE(cleaned) << cluster.Diagnostics(1);
  const auto cleanAt = std::chrono::steady_clock::now();
  step("the master came back dirty and is clean now");
  // The resolver's first steps after it (1 s and 5 s) and their requests, with room on a loaded
  // machine; without the wake its next pass came up to a minute after the state was clean.
  size_t left = 1;
  while ((left = e2e::moves::OpenRecords(cluster.meta_dir(1))) != 0 &&
         std::chrono::steady_clock::now() - cleanAt < std::chrono::seconds(25)) {
    std::this_thread::sleep_for(e2e::kPoll * 10);
  }
  EXPECT_EQ(left, 0u) << "the move record stayed after the state was clean" << cluster.Diagnostics(1);
  step("the move ended");

  bool ok = false;
  std::string text;
  const std::map<std::string, std::string> sm = Listing(cluster, 1, MirroredSM(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  const std::map<std::string, std::string> sn = Listing(cluster, 1, MirroredSN(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  EXPECT_TRUE(sm.count("src") != 0 && sm.at("src") == src.entry_id) << "the directory left its old name";
  EXPECT_EQ(sn.count("dst"), 0u) << "the directory has the new name too";
  EntryInfo at = src;
  at.parent_entry_id = MirroredSM().entry_id;
  int result = -1;
  std::string parent;
  (void)StatAt(cluster, 1, at, &result, &parent);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(parent, MirroredSM().entry_id) << "the parent pointer of SM/src";

  MdsResyncJobStats job{};
  ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, back, &job, 120)) << cluster.Diagnostics();
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::moves::OpenRecords(cluster.meta_dir(2)), 0u) << "the secondary keeps the move's record";
  const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 1, 2);
  EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
}

// The secondary stopped while the change runs, the peer budget 2 s. A move's insert of the target
// name is the master's request to itself, forwarded to the secondary in turn: that forward waits
// out the budget and then marks the pair. The move waited for its insert only as long, so it gave
// up first and answered RpcSendFailed or TryAgain while the insert went on and landed: the file
// had both names, and a move over an existing name had replaced that file, a move the client was
// told had failed. The change is answered as every mirrored change with a hung secondary is (the
// pair marked, OK), with one name, and the pair is equal once the secondary has been resynced.
// With the report refused as well, the insert keeps its change for a retry and answers "RPC
// error": the move gave that up too and kept both names; it now reads the directory and goes on
// (the client is told "RPC error" as well, the file under its new name alone).
class MdsMirrorMoveStallTest : public MdsMirrorMoveKillTest {};

TEST_P(MdsMirrorMoveStallTest, OneNameRemainsAndTheChangeIsAnsweredOKWhileTheSecondaryHangs) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const KillCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, SeedPair);
  options.server_args.push_back("mirror_rpc_timeout_ms=2000");
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 0);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  copts.timeout_ms = 60000;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  std::string text;
  const EntryInfo src = c.op == Op::kDirMove ? MakeDir(client, MirroredSM(), "src", &text)
                                             : MakeFile(client, MirroredSM(), "src", &text, kNewFile);
  ASSERT_TRUE(text.empty()) << text << cluster.Diagnostics(1);
  EntryInfo old;
  if (c.op == Op::kFileMoveOver) {
    old = MakeFile(client, MirroredSN(), "dst", &text, kNewFile);
    ASSERT_TRUE(text.empty()) << text << cluster.Diagnostics(1);
  }
  step("cluster started, the entries made");

  e2e::FrozenProcess frozen;
  ASSERT_TRUE(frozen.Freeze(cluster.pid(2)));
  if (c.mark_refused) {
    cluster.mgr().SetAnswerFn(SetOsdConsistencyStatesMsg::kMsgType, [](const testpeers::MgrRecord&) {
      return testpeers::MgrAnswer{testpeers::MgrAnswer::kClose};
    });
  }
  uint16_t features = 0;
  std::unique_ptr<NetMessage> change = Change(c.op, src, &features);
  SendOpts opts;
  opts.feature_flags = features;
  const ClientReply reply = client.RequestInSession(*change, opts);
  if (c.mark_refused) {
    EXPECT_TRUE(Result(reply, nullptr) == 0 || (reply.status == ClientReply::kSpecial && reply.special_code == 0))
        << reply.ToStr() << cluster.Diagnostics(1);
  } else {
    EXPECT_EQ(Result(reply, nullptr), 0) << reply.ToStr() << cluster.Diagnostics(1);
  }
  step("the change answered while the secondary hangs: " + reply.ToStr());
  CheckServed(cluster, 1, src, old, "master, secondary hung");
  if (c.mark_refused) FollowConsistencyReports(cluster);

  const int64_t since = static_cast<int64_t>(::time(nullptr));
  frozen.Thaw();
  MdsResyncJobStats job{};
  ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, since, &job, 120)) << cluster.Diagnostics();
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  step("the secondary resumed and resynced");
  CheckServed(cluster, 1, src, old, "master, after the resync");
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 1, 2);
  EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MdsMirrorMoveStallTest,
    ::testing::Values(KillCase{"FileMove", Op::kFileMove, ""}, KillCase{"FileMoveOver", Op::kFileMoveOver, ""},
                      KillCase{"DirMove", Op::kDirMove, ""}, KillCase{"Hardlink", Op::kHardlink, ""},
                      KillCase{.name = "FileMoveMarkRefused", .op = Op::kFileMove, .point = "", .mark_refused = true},
                      KillCase{.name = "FileMoveOverMarkRefused", .op = Op::kFileMoveOver, .point = "",
                               .mark_refused = true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace mirror_move_kill
