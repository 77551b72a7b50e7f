// A mkdir or an rmdir in the mirrored directory SM of a mirror pair (server 1 master of group 1,
// server 2 its secondary) that fails half-way leaves nothing the requester was not told of:
//  - the master killed after the new directory's name was made, its intent still open: its
//    start keeps the directory (a plain one under the mirrored parent too);
//  - the master killed after the new directory's inode reached the secondary and before the name
//    did: once the secondary is master, neither member keeps an inode no name reaches; a retry
//    under the same session number makes the directory once;
//  - the secondary dead while the mgr still lists it good, and the mgr dropping the master's
//    needs-resync report: a mkdir answered with an error leaves neither name nor inode on the
//    master (a success leaves both), and an rmdir answered with an error leaves the directory
//    and no redo record that a later start would carry out. A mirrored new directory's inode
//    request, refused while the report is unacknowledged, is answered within the mirror bound
//    and frees the parent: the same mkdir goes through once the mgr acknowledges;
//  - a plain directory under SM whose inode server 3 makes, the secondary killed while server 3
//    holds the inode request (after the intent's copy reached the secondary, before the name's
//    forward), the mgr dropping the report: the answer agrees with what the master, server 3
//    and, after the resync, both members hold; so does one whose secondary died holding the
//    forwarded name before it answered.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace mirror_mkdir_fault {

using e2e::mirror3::DiedByItself;
using e2e::mirror3::Listing;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::MkDirIn;
using e2e::mirror3::SeedServer;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::SwitchTo;
using e2e::mirror3::WaitLogged;

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 63;
constexpr uint16_t kFlagKnowsLinks = 0x40;
constexpr uint16_t kFlagUnmirrored = 0x1;

enum class Fault {
  kMasterKilled,    // at kill_at, then the switch to the secondary
  kMasterRestarts,  // killed at kill_at with the name made, then started again as the master
  kSecondaryDown,   // killed, still listed good; the mgr drops the needs-resync report
  // Killed while server 3 holds the far inode's request (stopped), then as kSecondaryDown.
  kSecondaryDiesAtFarInode,
  // Killed at kill_at (its own point), the mgr dropping the report from the start.
  kSecondaryKilledAt,
};

struct FaultCase {
  const char* name;
  Fault fault;
  bool rmdir;       // else a mkdir of "newd"
  bool unmirrored;  // the new directory unmirrored, its inode at the master itself
  const char* kill_at = nullptr;
  bool retry = false;
};

// Directory inode files of server n, unmirrored tree and mirrored one.
size_t DirInodes(const e2e::MdsCluster& cluster, unsigned n) {
  size_t count = 0;
  for (const char* tree : {"/inodes", "/replica/inodes"}) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(cluster.meta_dir(n) + tree, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) ++count;
    }
  }
  return count;
}

SendOpts MkDirOpts(bool unmirrored, const SendOpts* at = nullptr) {
  SendOpts opts = at != nullptr ? *at : SendOpts();
  opts.feature_flags = static_cast<uint16_t>(kFlagKnowsLinks | (unmirrored ? kFlagUnmirrored : 0));
  opts.timeout_ms = 15000;
  return opts;
}

ClientReply MkDir(TestClient& client, const std::string& name, bool unmirrored,
                  const SendOpts* at = nullptr) {
  MkDirMsg mk = MkDirIn(name);
  const SendOpts opts = MkDirOpts(unmirrored, at);
  return at != nullptr ? client.Request(mk, opts) : client.RequestInSession(mk, opts);
}

// Whether a name `name` is among the entries of a replica tree.
bool Names(const std::map<std::string, std::string>& tree, const std::string& name) {
  for (const auto& [path, what] : tree) {
    if (std::filesystem::path(path).filename() == name) return true;
  }
  return false;
}

int MkDirResult(const ClientReply& reply, EntryInfo* made = nullptr) {
  const auto* r = reply.As<MkDirRespMsg>();
  if (r == nullptr) return -1;
  if (made != nullptr) *made = r->entry;
  return static_cast<int>(r->result);
}

class MdsMirrorMkdirFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MdsMirrorMkdirFaultTest, AnErrorOrNoAnswerLeavesNothingHalfMade) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const FaultCase c = GetParam();
  const e2e::Steps step;
  // Server 3 makes the inodes of plain directories in the far row.
  const bool far = c.fault == Fault::kSecondaryDiesAtFarInode || c.fault == Fault::kSecondaryKilledAt;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(far ? 3 : 2);
  // The master logs the inode's request at this level: the moment to kill the secondary.
  if (far) options.server_args.push_back("log_level=4");
  // The bound of an inode request refused while the report is unacknowledged: short, so that
  // row ends soon (the secondary is dead, nothing else waits on it).
  if (c.fault == Fault::kSecondaryDown) options.server_args.push_back("mirror_rpc_timeout_ms=3000");
  // A mirrored directory under SM goes to group 1, an unmirrored one to the master itself.
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, far ? 3 : 1);
  if (c.kill_at != nullptr) {
    options.server_env[c.fault == Fault::kSecondaryKilledAt ? 2 : 1] = {std::string("ORVU_KILL_POINT=") + c.kill_at};
  }
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  step("cluster started");

  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  // A directory made first: the one an rmdir removes, and the client's session on both members.
  EntryInfo old;
  {
    const ClientReply made = MkDir(client, "old", c.unmirrored);
    ASSERT_EQ(MkDirResult(made, &old), 0) << made.ToStr() << cluster.Diagnostics(1);
  }
  const size_t inodes1 = DirInodes(cluster, 1);
  const size_t inodes2 = DirInodes(cluster, 2);
  bool ok = false;

  if (far) {
    // Server 3 is stopped while it holds the far inode's request (the mkdir's new inode, the
    // rmdir's removal of it), and the secondary is killed meanwhile, after it took what came
    // before (the far intent's copy, the rmdir's record); the mgr drops the report of the
    // forward that fails then.
    const size_t inodes3 = e2e::mirror3::DirInodes(cluster, 3);
    const std::string target = c.rmdir ? "old" : "newd";
    MkDirMsg mk = MkDirIn(target);
    RmDirMsg rm;
    rm.pei = MirroredSM();
    rm.name = target;
    SendOpts at;
    at.seqno = client.next_seqno();
    at.seqdone = client.seqdone();
    at = MkDirOpts(true, &at);
    if (c.rmdir) at.feature_flags.reset();
    if (c.fault == Fault::kSecondaryKilledAt) {
      cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType,
                              testpeers::MgrAnswer{testpeers::MgrAnswer::kClose});
      ASSERT_TRUE(client.Send(mk, at));
      ASSERT_TRUE(DiedByItself(cluster.pid(2))) << "the secondary did not die at " << c.kill_at
                                                << cluster.Diagnostics(2);
      cluster.KillServer(2);
      step("the secondary died at its kill point");
    } else {
      ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(3)));
      const bool sent = c.rmdir ? client.Send(rm, at) : client.Send(mk, at);
      const bool asked = sent && WaitLogged(cluster, 1,
                                            c.rmdir ? "Removing dir inode from mds. owner=3"
                                                    : "Creating dir at mds=3 name=newd");
      cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType,
                              testpeers::MgrAnswer{testpeers::MgrAnswer::kClose});
      cluster.KillServer(2);
      ::kill(cluster.pid(3), SIGCONT);
      ASSERT_TRUE(asked) << "the master never asked server 3" << cluster.Diagnostics(1);
      step("the secondary was killed while server 3 held the request");
    }
    ClientReply reply = client.Receive(15000);
    ASSERT_TRUE(reply.status == ClientReply::kReply || reply.status == ClientReply::kSpecial)
        << "never answered: " << reply.ToStr() << cluster.Diagnostics(1);
    const std::string first = reply.ToStr();
    cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kNormal});
    // A mkdir's answer, the refusal too, tells at once: nothing was made unless it is 0. The
    // rmdir's refusal is the client's cue to ask again under the same number; that answer tells.
    for (int i = 0; c.rmdir && i < 40 && reply.status == ClientReply::kSpecial; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      reply = client.Request(rm, at);
    }
    const auto* removed = reply.As<RmDirRespMsg>();
    if (c.rmdir) {
      ASSERT_NE(removed, nullptr) << first << " then " << reply.ToStr() << cluster.Diagnostics(1);
    }
    const bool named = c.rmdir ? removed->value() != 0 : MkDirResult(reply) == 0;
    const std::string answers = c.rmdir ? first + " then " + reply.ToStr() : first;
    const std::map<std::string, std::string> sm = Listing(cluster, 1, MirroredSM(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sm.count(target), named ? 1u : 0u) << answers << cluster.Diagnostics(1);
    EXPECT_EQ(e2e::mirror3::DirInodes(cluster, 3), inodes3 + (c.rmdir ? 0 : 1) - (named ? 0 : 1))
        << "an inode of server 3 against the name: " << answers << cluster.Diagnostics(3);
    step("answered: " + answers);

    // The secondary comes back and is resynced: both members hold what the answer said.
    const int64_t back = static_cast<int64_t>(::time(nullptr));
    ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    SetMdsState(cluster.mgr(), 2, 0, 1);
    MdsResyncJobStats job;
    ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, back, &job, 120)) << cluster.Diagnostics(1);
    step("the secondary was resynced");
    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
    const auto tree1 = e2e::replica::Tree(cluster.meta_dir(1) + "/replica");
    EXPECT_EQ(e2e::replica::Diff(tree1, e2e::replica::Tree(cluster.meta_dir(2) + "/replica")), "");
    EXPECT_EQ(Names(tree1, target), named) << answers;
    return;
  }

  if (c.fault == Fault::kSecondaryDown) {
    cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType,
                            testpeers::MgrAnswer{testpeers::MgrAnswer::kClose});
    cluster.KillServer(2);
    step("the secondary was killed");
    if (c.rmdir) {
      RmDirMsg rm;
      rm.pei = MirroredSM();
      rm.name = "old";
      SendOpts opts;
      opts.timeout_ms = 15000;
      const ClientReply reply = client.RequestInSession(rm, opts);
      const auto* r = reply.As<RmDirRespMsg>();
      const bool removed = r != nullptr && r->value() == 0;
      const std::map<std::string, std::string> sm = Listing(cluster, 1, MirroredSM(), &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(sm.count("old"), removed ? 0u : 1u) << reply.ToStr();
      cluster.KillServer(1);
      std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(1);
      ASSERT_NE(db, nullptr);
      std::string record;
      const OrvuErr found =
          db->Get(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(MirroredSM().entry_id, old.entry_id), &record);
      EXPECT_NE(found, OrvuErr::OK) << "a redo record of a refused rmdir (" << reply.ToStr()
                                    << "): the next start removes the directory";
      return;
    }
    const ClientReply reply = MkDir(client, "newd", c.unmirrored);
    // An error answer may be the framework's refusal (4009), which the client retries.
    ASSERT_TRUE(reply.status == ClientReply::kReply || reply.status == ClientReply::kSpecial)
        << "the mkdir was never answered: " << reply.ToStr() << cluster.Diagnostics(1);
    const bool made = MkDirResult(reply) == 0;
    std::map<std::string, std::string> sm = Listing(cluster, 1, MirroredSM(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sm.count("newd"), made ? 1u : 0u) << reply.ToStr();
    EXPECT_EQ(DirInodes(cluster, 1), inodes1 + (made ? 1 : 0))
        << "a directory inode no name reaches: " << reply.ToStr() << cluster.Diagnostics(1);
    step("the mkdir was answered");
    if (made) return;
    // The mgr takes the report again: the master serves alone, and the parent is free.
    cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kNormal});
    int result = -1;
    std::string text;
    for (int i = 0; i < 40 && result != 0; ++i) {
      const ClientReply r = MkDir(client, "newd", c.unmirrored);
      result = MkDirResult(r);
      text = r.ToStr();
      if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(result, 0) << text << cluster.Diagnostics(1);
    sm = Listing(cluster, 1, MirroredSM(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sm.count("newd"), 1u);
    EXPECT_EQ(DirInodes(cluster, 1), inodes1 + 1) << "the retry's inode, once" << cluster.Diagnostics(1);
    step("the retry made the directory once");
    return;
  }

  // The master dies inside the mkdir.
  const uint64_t seqno = client.next_seqno();
  const uint64_t seqdone = client.seqdone();
  const ClientReply reply = MkDir(client, "newd", c.unmirrored);
  EXPECT_EQ(MkDirResult(reply), -1) << "answered although the master died: " << reply.ToStr();
  ASSERT_TRUE(DiedByItself(cluster.pid(1)))
      << "the master did not die at " << c.kill_at << cluster.Diagnostics(1);
  cluster.KillServer(1);
  step("the master died at its kill point");
  if (c.fault == Fault::kMasterRestarts) {
    // Its start finishes the mkdir whose name came, before it serves: the name keeps its inode.
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    ASSERT_TRUE(WaitLogged(cluster, 1, "Store intents of the previous run found=")) << cluster.Diagnostics(1);
    cluster.KillServer(1);
    bool named = false;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(cluster.meta_dir(1) + "/replica/dentries", ec), end;
         !ec && it != end; it.increment(ec)) {
      named = named || it->path().filename() == "newd";
    }
    EXPECT_TRUE(named) << "the name is gone";
    EXPECT_EQ(DirInodes(cluster, 1), inodes1 + 1)
        << "a name without its directory inode" << cluster.Diagnostics(1);
    return;
  }
  ASSERT_GT(DirInodes(cluster, 2), inodes2) << "the inode's forward did not reach the secondary";

  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);
  // The switch settles what the last master left, before or soon after its first answer.
  std::map<std::string, std::string> sm = Listing(cluster, 2, MirroredSM(), &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < e2e::kPollRounds / 3 && DirInodes(cluster, 2) != inodes2; ++i)
    std::this_thread::sleep_for(e2e::kPoll);
  step("the secondary took over");
  EXPECT_EQ(sm.count("newd"), 0u);
  EXPECT_EQ(DirInodes(cluster, 2), inodes2)
      << "a directory inode no name reaches on the new master" << cluster.Diagnostics(2);

  if (!c.retry) {
    // The old master's own start settles its intent of the mkdir; the new master then resyncs
    // it in full, which moves its mirrored tree aside: counted once that job has ended.
    SetMdsState(cluster.mgr(), 1, 0, -1);
    const int64_t back = static_cast<int64_t>(::time(nullptr));
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    step("the old master restarted");
    MdsResyncJobStats job;
    ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 2, back, &job, 120)) << cluster.Diagnostics(2);
    EXPECT_EQ(DirInodes(cluster, 1), inodes1) << "a directory inode no name reaches on the old master"
                                              << cluster.Diagnostics(1);
    step("the new master resynced the old one");
    return;
  }
  TestClient again(cluster.addr(2), cluster.tcp_port(2), copts);
  SendOpts opts;
  opts.seqno = seqno;
  opts.seqdone = seqdone;
  int result = -1;
  std::string text;
  const int kTryAgain = static_cast<int>(OrvuErr::TryAgain);
  for (int i = 0; i < 100 && (result == -1 || result == kTryAgain); ++i) {
    const ClientReply r = MkDir(again, "newd", c.unmirrored, &opts);
    result = MkDirResult(r);
    text = r.ToStr();
    if (result == -1 || result == kTryAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(result, 0) << text << cluster.Diagnostics(2);
  sm = Listing(cluster, 2, MirroredSM(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(sm.count("newd"), 1u);
  EXPECT_EQ(DirInodes(cluster, 2), inodes2 + 1) << "the retry's inode, once";
  step("the retry made the directory once");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MdsMirrorMkdirFaultTest,
    ::testing::Values(FaultCase{"MasterKilledWithTheInodeForwarded", Fault::kMasterKilled, false, false,
                                "mkdir_inode_made:2"},
                      FaultCase{"MasterKilledWithTheInodeForwardedRetried", Fault::kMasterKilled, false,
                                false, "mkdir_inode_made:2", true},
                      // Nothing is forwarded before the name's forward meets the dead secondary.
                      FaultCase{"MkDirUnmirroredSecondaryDown", Fault::kSecondaryDown, false, true},
                      // The inode's own request meets the unacknowledged report.
                      FaultCase{"MkDirSecondaryDown", Fault::kSecondaryDown, false, false},
                      FaultCase{"RmDirSecondaryDown", Fault::kSecondaryDown, true, false},
                      // The name made at the master and not forwarded, its inode at server 3.
                      FaultCase{"MkDirFarSecondaryKilledAtTheInode", Fault::kSecondaryDiesAtFarInode, false,
                                true},
                      // The name made on both members, the secondary's answer lost.
                      FaultCase{"MkDirFarSecondaryKilledWithTheName", Fault::kSecondaryKilledAt, false, true,
                                "mkdir-forward-applied:2"},
                      // The removal made at the master and at server 3, not forwarded.
                      FaultCase{"RmDirFarSecondaryKilledAtTheInode", Fault::kSecondaryDiesAtFarInode, true,
                                true},
                      // A plain directory under the mirrored parent, the name made before the kill.
                      FaultCase{"UnmirroredMkDirKilledWithItsName", Fault::kMasterRestarts, false, true,
                                "mkdir_name_made:2"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace mirror_mkdir_fault
