// The far steps of a mirror master outlive it: servers 1 (master) and 2 (secondary) hold mirror
// group 1 with the mirrored directory SM, server 3 the unmirrored directory T3. The master is
// killed inside a far link of a file of SM into T3, or inside a mkdir in SM of a directory whose
// inode goes to server 3, after its secondary got the copy of the step's intent; the mgr makes
// the secondary master. The new master undoes the far step the old one never forwarded (T3
// loses the name, server 3 the inode), so nothing a client was not told of stays at server 3;
// a client's retry under the same session number then makes the change once, and the old master,
// back as the secondary with its own intent still open, leaves it alone. An answered change
// stays through the switch (its forward carried it to the secondary and dropped the copy).
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace mirror_far_step {

using e2e::mirror3::CloseFile;
using e2e::mirror3::DiedByItself;
using e2e::mirror3::DirInodes;
using e2e::mirror3::FarT3;
using e2e::mirror3::Link;
using e2e::mirror3::Links;
using e2e::mirror3::Listing;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::MkFile;
using e2e::mirror3::MkFileInSM;
using e2e::mirror3::NamesOf;
using e2e::mirror3::OpenFile;
using e2e::mirror3::Result;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::SwitchTo;
using e2e::mirror3::UnlinkName;
using e2e::mirror3::WaitLogged;

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 62;

enum class Op { kLink, kMkDir };

struct FarCase {
  const char* name;
  Op op;
  // Armed at the master; the pass counts the setup's create of the linked file. Null: the
  // change is answered, and stays through the switch.
  const char* kill_at;
  bool retry;
  // The server the mkdir's inode goes to.
  unsigned inode_at = 3;
};

std::unique_ptr<NetMessage> Change(Op op, const EntryInfo& keep, uint16_t* features) {
  if (op == Op::kLink) {
    auto ln = std::make_unique<HardlinkMsg>();
    ln->from = keep;
    ln->from_dir = MirroredSM();
    ln->from_name = keep.file_name;
    ln->to_dir = FarT3();
    ln->to_name = "hl";
    *features = 0;
    return ln;
  }
  auto mk = std::make_unique<MkDirMsg>();
  mk->u = 1000;
  mk->g = 1000;
  mk->m = 040755;
  mk->umask = 022;
  mk->pei = MirroredSM();
  mk->name = "newd";
  // An unmirrored directory under the mirrored parent: its inode goes to server 3.
  *features = 0x40 | 0x1;
  return mk;
}

class MdsMirrorFarStepTest : public ::testing::TestWithParam<FarCase> {};

TEST_P(MdsMirrorFarStepTest, TheNewMasterUndoesAFarStepItsPredecessorNeverForwarded) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const FarCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
  options.mgr_setup = e2e::mirror3::NewDirsAt(0, static_cast<uint16_t>(c.inode_at));
  // Armed at the master only: the new master's retry passes the same points.
  if (c.kill_at != nullptr) options.server_env[1] = {std::string("ORVU_KILL_POINT=") + c.kill_at};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  step("cluster started");
  const size_t inodes_before = DirInodes(cluster, c.inode_at);

  TestClient::Options copts;
  copts.node_id = kClientId;
  EntryInfo keep;
  uint64_t seqno = 0;
  uint64_t seqdone = 0;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    const ClientReply made = MkFileInSM(client, "keep");
    const auto* r = made.As<MkFileRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(1);
    keep = r->entry;
    seqno = client.next_seqno();
    seqdone = client.seqdone();
    uint16_t features = 0;
    std::unique_ptr<NetMessage> change = Change(c.op, keep, &features);
    SendOpts opts;
    opts.feature_flags = features;
    const ClientReply reply = client.RequestInSession(*change, opts);
    if (c.kill_at == nullptr) {
      ASSERT_EQ(Result(reply, nullptr), 0) << reply.ToStr() << cluster.Diagnostics(1);
    } else {
      EXPECT_EQ(Result(reply, nullptr), -1) << "answered although the master died: " << reply.ToStr();
    }
  }
  if (c.kill_at == nullptr) {
    cluster.KillServer(1);
    step("the master was killed after its answer");
  } else {
    ASSERT_TRUE(DiedByItself(cluster.pid(1)))
        << "the master did not die at " << c.kill_at << cluster.Diagnostics(1);
    cluster.KillServer(1);
    step("the master died at its kill point");
  }

  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  bool ok = false;
  if (c.kill_at == nullptr) {
    // The pass the switch runs (start-up ran the first) finds nothing to undo.
    ASSERT_TRUE(WaitLogged(cluster, 2, "Far links of earlier runs resolved", 2)) << cluster.Diagnostics(2);
    EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(2)), "Undid a far step"), 0u);
    const std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok);
    ASSERT_TRUE(ok);
    const std::map<std::string, std::string> sm = Listing(cluster, 2, MirroredSM(), &ok);
    ASSERT_TRUE(ok);
    if (c.op == Op::kLink) {
      EXPECT_EQ(t3.count("hl") != 0 ? t3.at("hl") : std::string(), keep.entry_id);
      EXPECT_EQ(Links(cluster, 2, keep), 2u) << "the secondary got the far link's count";
    } else {
      EXPECT_EQ(sm.count("newd"), 1u);
      EXPECT_EQ(DirInodes(cluster, c.inode_at), inodes_before + 1);
    }
    return;
  }
  ASSERT_TRUE(WaitLogged(cluster, 2, "Undid a far step the last master never forwarded"))
      << cluster.Diagnostics(2);
  step("the new master undid the far step");

  std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t3.count("hl"), 0u) << "a far name no client was told of";
  EXPECT_EQ(DirInodes(cluster, c.inode_at), inodes_before) << "a directory inode no name reaches";
  EXPECT_EQ(Links(cluster, 2, keep), 1u);

  if (c.retry) {
    TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
    std::string text;
    const int result = e2e::mirror3::Retry(
        client, [&](uint16_t* features) { return Change(c.op, keep, features); },
        {.seqno = seqno, .seqdone = seqdone}, &text);
    ASSERT_EQ(result, 0) << text << cluster.Diagnostics(2);
    t3 = Listing(cluster, 3, FarT3(), &ok);
    ASSERT_TRUE(ok);
    const std::map<std::string, std::string> sm = Listing(cluster, 2, MirroredSM(), &ok);
    ASSERT_TRUE(ok);
    if (c.op == Op::kLink) {
      EXPECT_EQ(t3.count("hl") != 0 ? t3.at("hl") : std::string(), keep.entry_id);
      EXPECT_EQ(Links(cluster, 2, keep), 2u);
    } else {
      EXPECT_EQ(sm.count("newd"), 1u);
      EXPECT_EQ(DirInodes(cluster, c.inode_at), inodes_before + 1) << "the retry's inode, once";
    }
    step("the retry made the change once");

    // The old master returns as the secondary with its own intent of the step still open: it
    // must not undo it (its withdraw would take the far name the retry made).
    SetMdsState(cluster.mgr(), 1, 0, -1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    ASSERT_TRUE(WaitLogged(cluster, 1, "Far links of earlier runs resolved", 2)) << cluster.Diagnostics(1);
    EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Withdrew an unfinished far link"), 0u);
    EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Took back the inode of an unnamed dir"), 0u);
    t3 = Listing(cluster, 3, FarT3(), &ok);
    ASSERT_TRUE(ok);
    if (c.op == Op::kLink) {
      EXPECT_EQ(t3.count("hl") != 0 ? t3.at("hl") : std::string(), keep.entry_id);
    }
    step("the returning master left the step alone");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MdsMirrorFarStepTest,
    ::testing::Values(FarCase{"LinkAnswered", Op::kLink, nullptr, false},
                      FarCase{"LinkCopied", Op::kLink, "far-intent-copied:1", false},
                      FarCase{"LinkInsertedRetried", Op::kLink, "link-far-inserted:1", true},
                      FarCase{"LinkBeforeForward", Op::kLink, "mirror-before-forward:2", false},
                      FarCase{"MkDirAnswered", Op::kMkDir, nullptr, false},
                      // Far for the master, local for the secondary: the forward still drops the copy.
                      FarCase{"MkDirAtTheSecondaryAnswered", Op::kMkDir, nullptr, false, 2},
                      FarCase{"MkDirInodeMade", Op::kMkDir, "mkdir-far-inode-made:1", false},
                      // The master's name made, the step not resolved: the retry's name and inode, once.
                      FarCase{"MkDirNameMadeRetried", Op::kMkDir, "mkdir-far-name-made:1", true},
                      FarCase{"MkDirBeforeForwardRetried", Op::kMkDir, "mirror-before-forward:2", true}),
    [](const ::testing::TestParamInfo<FarCase>& info) { return std::string(info.param.name); });

// A name of a file of SM goes while group 1 keeps its count, and the master dies inside: the
// far name T3/hl unlinked or renamed over at server 3 (which asks group 1 to lower the count;
// the master dies after it lowered it and forwarded that, or before its forward), or the name
// SM/keep renamed over at the master (the count falls in the group's own tree; the master dies
// after the fall, before the rename's forward). After the switch the count equals the names
// that reach the file, and the other name's unlink leaves no live name without its file.
// kUnlinkSM: the other way round, a file of T3 (server 3 keeps its count) linked into SM as h3,
// and SM/h3 unlinked at the master, which dies before its forward. kRenameOverFarSM: the same
// name SM/h3 renamed over by SM/other at the master, which dies before or after its forward.
enum class Gone { kUnlinkT3, kRenameOverT3, kRenameOverSM, kUnlinkSM, kRenameOverFarSM };

// The name in SM is of a file whose count server 3 keeps.
bool KeptAtT3(Gone gone) {
  return gone == Gone::kUnlinkSM || gone == Gone::kRenameOverFarSM;
}

struct FallCase {
  const char* name;
  Gone gone;
  const char* kill_at;  // armed at the master; the pass counts the setup's create and link
  size_t names_after;   // the names left: 1 when the change rolled forward, 2 when it never happened
  // The old master comes back and is resynced: both members' trees are compared.
  bool back = false;
  // The client asks again at the new master under the same session number.
  bool retry = false;
  // The master comes back as master (no switch: the secondary is marked dirty, so the restarted
  // master, dirty after its kill, is made good and resyncs it): server 3's repeat goes to it.
  bool restart = false;
};

class MdsMirrorFarFallTest : public ::testing::TestWithParam<FallCase> {};

std::unique_ptr<NetMessage> Removal(Gone gone) {
  if (gone == Gone::kUnlinkT3 || gone == Gone::kUnlinkSM) {
    auto req = std::make_unique<UnlinkFileMsg>();
    req->pei = gone == Gone::kUnlinkSM ? MirroredSM() : FarT3();
    req->name = gone == Gone::kUnlinkSM ? "h3" : "hl";
    return req;
  }
  auto req = std::make_unique<RenameMsg>();
  req->type = DirEntryType::kRegularFile;
  req->from = gone == Gone::kRenameOverT3 ? FarT3() : MirroredSM();
  req->to = req->from;
  req->old_name = "other";
  req->new_name = gone == Gone::kRenameOverSM ? "keep" : gone == Gone::kRenameOverFarSM ? "h3" : "hl";
  return req;
}

uint16_t RemovalFeatures(Gone gone) {
  return gone == Gone::kUnlinkT3 || gone == Gone::kUnlinkSM ? UnlinkFileMsg::kFlagLinkAware
                                                            : e2e::mirror3::kRenameLinkAware;
}

// Server 3 serves no session of the client.
constexpr e2e::mirror3::NewFile kInT3{.in_session = false};

TEST_P(MdsMirrorFarFallTest, AnUnansweredFallOfAMirroredCountIsSettledOnceAfterTheSwitch) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const FallCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
  options.server_env[1] = {std::string("ORVU_KILL_POINT=") + c.kill_at};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  if (c.back || c.restart) e2e::mirror3::FollowConsistencyReports(cluster);
  step("cluster started");

  TestClient::Options copts;
  copts.node_id = kClientId;
  EntryInfo keep;
  std::string handle;  // kUnlinkSM: the file is open at server 3 while it moves
  // The server that keeps the file's count.
  const unsigned keeper = KeptAtT3(c.gone) ? 3 : c.restart ? 1 : 2;
  if (KeptAtT3(c.gone)) {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    const ClientReply made = MkFile(client, FarT3(), "f3", kInT3);
    const auto* r = made.As<MkFileRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(3);
    keep = r->entry;
    // A second name beside it, then the open file moved into SM: its name there is a rof name
    // whose inode server 3 keeps.
    const ClientReply linked = Link(client, keep, FarT3(), "f3", FarT3(), "g3", {.in_session = false});
    ASSERT_EQ(Result(linked, nullptr), 0) << linked.ToStr() << cluster.Diagnostics(3);
    std::string text;
    ASSERT_TRUE(OpenFile(client, keep, kClientId, &handle, &text)) << text << cluster.Diagnostics(3);
    ASSERT_EQ(e2e::moves::Move(client, FarT3(), "f3", MirroredSM(), "h3", DirEntryType::kRegularFile, &text,
                               e2e::mirror3::kRenameLinkAware | e2e::mirror3::kRenameOpenFileRoad),
              0)
        << text << cluster.Diagnostics(3);
  } else {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    const ClientReply made = MkFileInSM(client, "keep");
    const auto* r = made.As<MkFileRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(1);
    keep = r->entry;
    uint16_t features = 0;
    std::unique_ptr<NetMessage> link = Change(Op::kLink, keep, &features);
    SendOpts opts;
    opts.feature_flags = features;
    const ClientReply linked = client.RequestInSession(*link, opts);
    ASSERT_EQ(Result(linked, nullptr), 0) << linked.ToStr() << cluster.Diagnostics(1);
  }
  if (c.gone == Gone::kRenameOverSM || c.gone == Gone::kRenameOverFarSM) {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    const ClientReply made = MkFileInSM(client, "other");
    ASSERT_EQ(Result(made, nullptr), 0) << made.ToStr() << cluster.Diagnostics(1);
  } else if (c.gone == Gone::kRenameOverT3) {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    const ClientReply made = MkFile(client, FarT3(), "other", kInT3);
    ASSERT_EQ(Result(made, nullptr), 0) << made.ToStr() << cluster.Diagnostics(3);
  }
  step("the far link was made");

  // Its answer may wait for the switch: asked beside it.
  const unsigned asked = c.gone == Gone::kRenameOverT3 || c.gone == Gone::kUnlinkT3 ? 3 : 1;
  // The session number the request went under (its retry takes it again).
  uint64_t seqno = 0;
  uint64_t seqdone = 0;
  std::thread removal([&] {
    TestClient client(cluster.addr(asked), cluster.tcp_port(asked), copts);
    std::unique_ptr<NetMessage> req = Removal(c.gone);
    SendOpts opts;
    opts.feature_flags = RemovalFeatures(c.gone);
    // A mirrored request goes in the client's session.
    (void)(asked == 1 ? client.RequestInSession(*req, opts) : client.Request(*req, opts));
    seqno = client.next_seqno();
    seqdone = client.seqdone();
  });
  const bool died = DiedByItself(cluster.pid(1));
  cluster.KillServer(1);
  if (!died) {
    removal.join();
    FAIL() << "the master did not die at " << c.kill_at << cluster.Diagnostics(1);
  }
  step("the master died at its kill point");
  // The group's master from here on.
  const unsigned master = c.restart ? 1 : 2;
  const int64_t restarted = static_cast<int64_t>(::time(nullptr));
  if (c.restart) {
    SetMdsState(cluster.mgr(), 2, -1, 1);
    cluster.SetServerEnv(1, {});
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    removal.join();
    // Made good (its buddy is dirty), it serves again.
    bool serving = false;
    for (int i = 0; i < 150 && !serving; ++i) {
      (void)Listing(cluster, 1, MirroredSM(), &serving);
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(serving) << cluster.Diagnostics(1);
    step("the master came back as master");
  } else {
    SetMdsState(cluster.mgr(), 1, 2, -1);
    SwitchTo(cluster, 2, 1);
    const bool switched = WaitLogged(cluster, 2, "Switch to master");
    removal.join();
    ASSERT_TRUE(switched) << cluster.Diagnostics(2);
  }
  if (c.retry) {
    ASSERT_NE(seqno, 0u);
    TestClient client(cluster.addr(master), cluster.tcp_port(master), copts);
    std::string text;
    const int result = e2e::mirror3::Retry(
        client,
        [&](uint16_t* features) {
          *features = RemovalFeatures(c.gone);
          return Removal(c.gone);
        },
        {.seqno = seqno, .seqdone = seqdone}, &text);
    ASSERT_EQ(result, 0) << text << cluster.Diagnostics(2);
    step("the client's retry was answered");
  }

  // The names that reach the file and its count at the new master, until they agree (bounded).
  bool ok = false;
  auto names_of_keep = [&] {
    size_t n = NamesOf(Listing(cluster, 3, FarT3(), &ok), keep.entry_id);
    EXPECT_TRUE(ok);
    n += NamesOf(Listing(cluster, master, MirroredSM(), &ok), keep.entry_id);
    EXPECT_TRUE(ok);
    return n;
  };
  size_t names = 0;
  uint32_t links = 0;
  for (int i = 0; i < 100; ++i) {
    names = names_of_keep();
    links = Links(cluster, keeper, keep);
    if (names == links && names == c.names_after) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(links, names) << "the count of the file against the names that reach it"
                          << cluster.Diagnostics(3);
  EXPECT_EQ(names, c.names_after) << "the names left of the file";
  step("count and names agree");
  if (c.restart) {
    // The secondary's resync from the master ended: it holds the same tree.
    MdsResyncJobStats job;
    ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, restarted, &job, 120)) << cluster.Diagnostics(1);
    std::string diff;
    for (int i = 0; i < 50; ++i) {
      diff = e2e::mirror3::ReplicaDiff(cluster, 1, 2);
      if (diff.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
  }
  if (!handle.empty()) {
    // Closed, the file goes with its last name.
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    std::string text;
    ASSERT_TRUE(CloseFile(client, keep, kClientId, handle, &text)) << text << cluster.Diagnostics(3);
  }

  if (c.back) {
    MdsResyncJobStats job;
    const std::string back = e2e::mirror3::ReturnAndResync(cluster, 1, 2, &job);
    ASSERT_TRUE(back.empty()) << back;
    EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
    EXPECT_EQ(Links(cluster, keeper, keep), names) << "the count after the old master's return";
    const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 2, 1);
    EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
    step("the old master returned and was resynced");
  }

  // The other name goes: what is left must still reach its file.
  const std::map<std::string, std::string> sm = Listing(cluster, master, MirroredSM(), &ok);
  ASSERT_TRUE(ok);
  const std::string sm_name = KeptAtT3(c.gone) ? "h3" : "keep";
  const bool in_sm = sm.count(sm_name) != 0 && sm.at(sm_name) == keep.entry_id;
  {
    const unsigned at = in_sm ? master : 3;
    TestClient client(cluster.addr(at), cluster.tcp_port(at), copts);
    std::string text;
    const std::string name = in_sm ? sm_name : KeptAtT3(c.gone) ? "g3" : "hl";
    ASSERT_EQ(UnlinkName(client, in_sm ? MirroredSM() : FarT3(), name, true, &text), 0)
        << text << cluster.Diagnostics(at);
  }
  const size_t left = names_of_keep();
  EXPECT_EQ(Links(cluster, keeper, keep), left) << (left != 0 ? "a live name lost its file" : "a file no name reaches");
}

INSTANTIATE_TEST_SUITE_P(
    Falls, MdsMirrorFarFallTest,
    ::testing::Values(
        FallCase{"FellAndForwarded", Gone::kUnlinkT3, "far-fall-forwarded:1", 1},
        FallCase{"KilledBeforeTheForward", Gone::kUnlinkT3, "mirror-before-forward:3", 1},
        FallCase{"RenamedOverFellAndForwarded", Gone::kRenameOverT3, "far-fall-forwarded:1", 1},
        FallCase{"RenamedOverBeforeTheForward", Gone::kRenameOverT3, "mirror-before-forward:3", 1},
        // The name in the mirrored directory: the rename never reached the secondary.
        FallCase{"RenamedOverInTheGroupAfterTheFall", Gone::kRenameOverSM, "rename_over_fell:1", 2, true},
        // The name in the mirrored directory, its count at server 3: the new master
        // finishes the unlink its predecessor never forwarded.
        FallCase{"UnlinkedInTheGroupBeforeTheForward", Gone::kUnlinkSM, "mirror-before-forward:2", 1, true},
        // The name in the mirrored directory renamed over, its count at server 3: a
        // master dead before its forward never asked server 3 (the rename did not
        // happen); one dead after it leaves the fall owed to its successor.
        FallCase{"RenamedOverFarInTheGroupCopied", Gone::kRenameOverFarSM, "rename-fall-copied:1", 2},
        FallCase{"RenamedOverFarInTheGroupBeforeTheForward", Gone::kRenameOverFarSM,
                 "mirror-before-forward:3", 2, true},
        FallCase{"RenamedOverFarInTheGroupBeforeTheForwardRetried", Gone::kRenameOverFarSM,
                 "mirror-before-forward:3", 1, true, true},
        FallCase{"RenamedOverFarInTheGroupForwarded", Gone::kRenameOverFarSM, "rename-fall-forwarded:1", 1,
                 true},
        // Killed between the fall's trace and the count, back as master: the repeat lowers it.
        FallCase{"TracedAndRestarted", Gone::kUnlinkT3, "far-fall-guarded:1", 1, false, false, true},
        FallCase{"RenamedOverTracedAndRestarted", Gone::kRenameOverT3, "far-fall-guarded:1", 1, false, false,
                 true},
        // The same with a switch: the new master never got the forward and lowers it itself.
        FallCase{"TracedAndSwitched", Gone::kUnlinkT3, "far-fall-guarded:1", 1, true}),
    [](const ::testing::TestParamInfo<FallCase>& info) { return std::string(info.param.name); });

// A mkdir in SM whose inode went to server 3 was answered, and the secondary holds the name,
// but also a copy of the master's intent that says the step never came (a copy that reached it
// after the forward that drops it). The pair is stopped cleanly, the copy put into the
// secondary's database, the pair started again and the master killed: the new master settles
// the copy. The name must keep a readable inode at server 3 (or the name and the inode both go),
// after the settle and after the old master's return and resync.
bool LoggedEither(const e2e::MdsCluster& cluster, unsigned n, const std::string& a, const std::string& b) {
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    const std::string log = e2e::Slurp(cluster.log_path(n));
    if (e2e::Count(log, a) != 0 || e2e::Count(log, b) != 0) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

// SM/newd at server n names a directory server 3 has, or neither is left; *named tells which.
void ExpectNamedWithInode(const e2e::MdsCluster& cluster, unsigned n, size_t inodes_before, const char* when,
                          bool* named) {
  bool ok = false;
  const std::map<std::string, std::string> sm = Listing(cluster, n, MirroredSM(), &ok);
  ASSERT_TRUE(ok) << when;
  *named = sm.count("newd") != 0;
  if (!*named) {
    EXPECT_EQ(DirInodes(cluster, 3), inodes_before) << when << ": a directory inode no name reaches";
    return;
  }
  const EntryInfo dir(3, MirroredSM().entry_id, sm.at("newd"), "newd", DirEntryType::kDirectory, 0);
  std::string text;
  (void)Listing(cluster, 3, dir, &ok, &text);
  EXPECT_TRUE(ok) << when << ": SM/newd names a directory server 3 does not have: " << text
                  << cluster.Diagnostics(3);
  EXPECT_EQ(DirInodes(cluster, 3), inodes_before + 1) << when;
}

TEST(MdsMirrorFarStepStaleTest, ANamedFarDirectoryKeepsItsInodeWhateverAStaleCopySays) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
  options.mgr_setup = e2e::mirror3::NewDirsAt(0, 3);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  const size_t inodes_before = DirInodes(cluster, 3);

  EntryInfo made;
  {
    TestClient::Options copts;
    copts.node_id = kClientId;
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    uint16_t features = 0;
    std::unique_ptr<NetMessage> change = Change(Op::kMkDir, EntryInfo(), &features);
    SendOpts opts;
    opts.feature_flags = features;
    const ClientReply reply = client.RequestInSession(*change, opts);
    const auto* r = reply.As<MkDirRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << reply.ToStr() << cluster.Diagnostics(1);
    made = r->entry;
  }
  ASSERT_EQ(made.owner_node_id, 3u);
  bool named = false;
  ExpectNamedWithInode(cluster, 2, inodes_before, "before", &named);
  ASSERT_TRUE(named);
  step("SM/newd made, its inode at server 3");

  // The master first, so that its buddy's going marks nothing.
  ASSERT_EQ(cluster.StopServer(1), 0);
  ASSERT_EQ(cluster.StopServer(2), 0);
  {
    kv::StoreIntent in;
    in.op = kv::StoreIntent::Op::kMkDirFar;
    in.peid = MirroredSM().entry_id;
    in.name = "newd";
    in.eid = made.entry_id;
    in.mirrored = true;
    in.to_owner = 3;
    MetaKV kv(kv::MetaKVOptions{cluster.meta_dir(2), {}});
    kv.Init(cluster.meta_dir(2) + "/meta.db");
    ASSERT_EQ(kv.Put(kv::kCfDefault, link_far::kCopyPrefix + in.Key(), in.Encode()), OrvuErr::OK);
  }
  ASSERT_TRUE(cluster.StartServers({1, 2})) << cluster.error();
  cluster.KillServer(1);
  SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(LoggedEither(cluster, 2, "A far step of the last master had reached this member",
                           "Undid a far step the last master never forwarded"))
      << cluster.Diagnostics(2);
  step("the stale copy in, the master killed, the new master settled the copy");
  ExpectNamedWithInode(cluster, 2, inodes_before, "after the switch", &named);
  EXPECT_TRUE(named) << "the answered mkdir's name";

  // The old master returns as the secondary and is resynced from the new one.
  const int64_t back = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  SetMdsState(cluster.mgr(), 1, 0, -1);
  MdsResyncJobStats job;
  ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 2, back, &job, 120)) << cluster.Diagnostics(2);
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  ExpectNamedWithInode(cluster, 2, inodes_before, "after the return", &named);
  const std::string diff = e2e::replica::Diff(e2e::replica::Tree(cluster.meta_dir(2) + "/replica"),
                                              e2e::replica::Tree(cluster.meta_dir(1) + "/replica"));
  EXPECT_TRUE(diff.empty()) << "the members differ:\n" << diff;
  step("the old master returned and was resynced");
}

}  // namespace mirror_far_step

// Names in a mirror group's directories of files whose counts another server keeps, or of files
// of the group kept apart from the server that holds the name. Servers 1 (master) and 2
// (secondary) hold a mirror group with the mirrored directories SM and SN, server 3 the
// unmirrored directory T3; both members up, nothing killed:
//  - the open-file road's move of SN/o over SM/h3, a name whose count server 3 keeps: the
//    secondary's copy of the move must not lower that count a second time;
//  - the group numbered 3 like server 3: a far name T3/hl of a file of the group, unlinked at
//    server 3, must lower the group's count (a number shared by a group and a server names two
//    different keepers).
namespace mirror_far_over {

using e2e::mirror3::CloseFile;
using e2e::mirror3::FarT3;
using e2e::mirror3::kRenameOpenFileRoad;
using e2e::mirror3::Link;
using e2e::mirror3::Links;
using e2e::mirror3::Listing;
using e2e::mirror3::MakeFile;
using e2e::mirror3::MoveAnswered;
using e2e::mirror3::MoveFile;
using e2e::mirror3::NamesOf;
using e2e::mirror3::OpenFile;
using e2e::mirror3::Result;
using e2e::mirror3::UnlinkName;
using testpeers::ClientReply;
using testpeers::TestClient;

constexpr uint32_t kClientId = 66;
constexpr e2e::mirror3::NewFile kPlain{.in_session = false};

EntryInfo GroupDir(uint16_t group, const std::string& id) {
  return EntryInfo(group, "tesk", id, id, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}

// SM and SN on the group's members (group id `group`), T3 on server 3.
std::function<std::string(unsigned, const std::string&)> Seed(uint16_t group) {
  return [group](unsigned n, const std::string& meta) {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s =
        e2e::mirror3::OpenSeeder(n, meta, n == 3 ? 0 : group, &error);
    if (!s) return error;
    if (n == 3) return e2e::moves::MakeDirs(*s, {e2e::moves::Seed("T3")});
    testsupport::DirSeed sm = e2e::moves::Seed("SM");
    sm.mirrored = true;
    testsupport::DirSeed sn = e2e::moves::Seed("SN");
    sn.mirrored = true;
    // U1: an unmirrored directory of server 1, a member of the group.
    if (n == 1) return e2e::moves::MakeDirs(*s, {sm, sn, e2e::moves::Seed("U1")});
    return e2e::moves::MakeDirs(*s, {sm, sn});
  };
}

e2e::MdsCluster::Options Layout(uint16_t group) {
  return e2e::mirror3::ClusterOptions(3, Seed(group), group);
}

TEST(MdsMirrorFarOverTest, AnOpenFileMovedOverAFarNameInTheGroupLowersItsCountOnce) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster cluster(Layout(1));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  const EntryInfo sm = GroupDir(1, "SM");
  const EntryInfo sn = GroupDir(1, "SN");

  // F: T3/f3 and T3/g3, open at server 3 while T3/f3 moves to SM/h3, a name of server 3's inode.
  EntryInfo f;
  std::string handle;
  std::string text;
  {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    std::string failed;
    f = MakeFile(client, FarT3(), "f3", &failed, kPlain);
    EXPECT_TRUE(failed.empty()) << failed;
    ASSERT_EQ(Result(Link(client, f, FarT3(), "f3", FarT3(), "g3", {.in_session = false}), nullptr), 0)
        << cluster.Diagnostics(3);
    ASSERT_TRUE(OpenFile(client, f, kClientId, &handle, &text)) << text << cluster.Diagnostics(3);
    ASSERT_EQ(e2e::moves::Move(client, FarT3(), "f3", sm, "h3", DirEntryType::kRegularFile, &text,
                               e2e::mirror3::kRenameLinkAware | kRenameOpenFileRoad),
              0)
        << text << cluster.Diagnostics(3);
  }
  // A: SN/o and SM/a, in the group's rof area, so that its move takes the open-file road.
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  std::string failed;
  const EntryInfo a = MakeFile(client, sn, "o", &failed);
  EXPECT_TRUE(failed.empty()) << failed;
  ASSERT_EQ(Result(Link(client, a, sn, "o", sm, "a"), nullptr), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(Links(cluster, 3, f), 2u);
  step("F has a name in T3 and one in SM, A one in SN and one in SM");

  const ClientReply over = MoveFile(client, sn, "o", sm, "h3", kRenameOpenFileRoad);
  ASSERT_TRUE(MoveAnswered(Result(over, nullptr))) << over.ToStr() << cluster.Diagnostics(1);
  step("SN/o moved over SM/h3 by the open-file road");

  bool ok = false;
  const std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok);
  ASSERT_TRUE(ok);
  const std::map<std::string, std::string> at_sm = Listing(cluster, 1, sm, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(at_sm.count("h3") != 0 ? at_sm.at("h3") : std::string(), a.entry_id);
  const size_t names = NamesOf(t3, f.entry_id) + NamesOf(at_sm, f.entry_id);
  EXPECT_EQ(names, 1u);
  // Closed, F stays while T3/g3 names it (a second fall would have set it aside for collection).
  {
    TestClient at3(cluster.addr(3), cluster.tcp_port(3), copts);
    ASSERT_TRUE(CloseFile(at3, f, kClientId, handle, &text)) << text << cluster.Diagnostics(3);
  }
  EXPECT_EQ(Links(cluster, 3, f), names) << "F's count against its names" << cluster.Diagnostics(3);
}

TEST(MdsMirrorFarOverTest, AFarNameOfAGroupNumberedLikeItsServerLowersTheGroupsCount) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster cluster(Layout(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  const EntryInfo sm = GroupDir(3, "SM");

  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  std::string failed;
  const EntryInfo keep = MakeFile(client, sm, "keep", &failed);
  EXPECT_TRUE(failed.empty()) << failed;
  const ClientReply linked = Link(client, keep, sm, "keep", FarT3(), "hl");
  ASSERT_EQ(Result(linked, nullptr), 0) << linked.ToStr() << cluster.Diagnostics(1);
  ASSERT_EQ(Links(cluster, 1, keep), 2u);
  step("SM/keep of group 3 has the far name T3/hl at server 3");

  {
    TestClient at3(cluster.addr(3), cluster.tcp_port(3), copts);
    std::string text;
    ASSERT_EQ(UnlinkName(at3, FarT3(), "hl", false, &text), 0) << text << cluster.Diagnostics(3);
  }
  bool ok = false;
  const std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t3.count("hl"), 0u);
  EXPECT_EQ(Links(cluster, 1, keep), 1u)
      << "the group's count after its far name went" << cluster.Diagnostics(3);
  EXPECT_EQ(Links(cluster, 2, keep), 1u) << "the secondary's count";
}

// U1/hl, a name in an unmirrored directory of the group's master of a file the group keeps: its
// unlink is not forwarded, so the group's count must fall through the group (both members), not
// in this server's copy alone.
TEST(MdsMirrorFarOverTest, AGroupsFileNamedInAMembersOwnDirectoryLowersTheCountOnBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster cluster(Layout(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  const EntryInfo sm = GroupDir(3, "SM");
  const EntryInfo u1 = e2e::moves::Dir(1, "U1");

  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  std::string failed;
  const EntryInfo keep = MakeFile(client, sm, "keep", &failed);
  EXPECT_TRUE(failed.empty()) << failed;
  const ClientReply linked = Link(client, keep, sm, "keep", u1, "hl");
  ASSERT_EQ(Result(linked, nullptr), 0) << linked.ToStr() << cluster.Diagnostics(1);
  ASSERT_EQ(Links(cluster, 1, keep), 2u);
  ASSERT_EQ(Links(cluster, 2, keep), 2u);
  step("SM/keep of group 3 has the name U1/hl at server 1, its master");

  std::string text;
  ASSERT_EQ(UnlinkName(client, u1, "hl", false, &text), 0) << text << cluster.Diagnostics(1);
  EXPECT_EQ(Links(cluster, 1, keep), 1u) << "the master's count" << cluster.Diagnostics(1);
  EXPECT_EQ(Links(cluster, 2, keep), 1u) << "the secondary's count" << cluster.Diagnostics(2);
}

// A name of SM (group 1, servers 1 and 2) of a file whose count group 2 (servers 3 and 4) keeps:
// S2/f and S2/g in group 2, S2/f moved by the open-file road to SM/h. SM/other is renamed over
// SM/h at group 1's master, which dies before its forward (group 2 was never asked: both names
// stay) or after it (its successor asks group 2 once). The old master stays away.
struct GroupKeptCase {
  const char* name;
  const char* kill_at;  // armed at server 1; the pass counts the insert of SM/h and the create of SM/other
  size_t names_after;
};

class MdsMirrorFarOverGroupTest : public ::testing::TestWithParam<GroupKeptCase> {};

TEST_P(MdsMirrorFarOverGroupTest, ARenameOverANameAnotherGroupKeepsLowersItsCountOnce) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const GroupKeptCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(4, [](unsigned n, const std::string& meta) {
    const uint16_t group = n <= 2 ? 1 : 2;
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = e2e::mirror3::OpenSeeder(n, meta, group, &error);
    if (!s) return error;
    testsupport::DirSeed d = e2e::moves::Seed(group == 1 ? "SM" : "S2");
    d.mirrored = true;
    return e2e::moves::MakeDirs(*s, {d});
  });
  options.groups.push_back(e2e::MdsGroup{2, 3, 4});
  options.server_env[1] = {std::string("ORVU_KILL_POINT=") + c.kill_at};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  e2e::mirror3::FollowConsistencyReports(cluster);
  TestClient::Options copts;
  copts.node_id = kClientId;
  const EntryInfo sm = GroupDir(1, "SM");
  const EntryInfo s2 = GroupDir(2, "S2");

  EntryInfo f;
  std::string failed;
  {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    f = MakeFile(client, s2, "f", &failed);
    EXPECT_TRUE(failed.empty()) << failed;
    ASSERT_EQ(Result(Link(client, f, s2, "f", s2, "g"), nullptr), 0) << cluster.Diagnostics(3);
    const ClientReply moved = MoveFile(client, s2, "f", sm, "h", kRenameOpenFileRoad);
    ASSERT_TRUE(MoveAnswered(Result(moved, nullptr))) << moved.ToStr() << cluster.Diagnostics(3);
  }
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    MakeFile(client, sm, "other", &failed);
    EXPECT_TRUE(failed.empty()) << failed;
  }
  ASSERT_EQ(Links(cluster, 3, f), 2u);
  step("S2/g and SM/h name a file group 2 keeps");

  std::thread rename([&] {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    (void)MoveFile(client, sm, "other", sm, "h", 0);
  });
  const bool died = e2e::mirror3::DiedByItself(cluster.pid(1));
  cluster.KillServer(1);
  if (!died) {
    rename.join();
    FAIL() << "the master did not die at " << c.kill_at << cluster.Diagnostics(1);
  }
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  cluster.mgr().Update([](testpeers::MgrCluster& m) {
    m.mds_states.masters = {2, 3};
    m.mds_states.secondaries = {1, 4};
  });
  const bool switched = e2e::mirror3::WaitLogged(cluster, 2, "Switch to master");
  rename.join();
  ASSERT_TRUE(switched) << cluster.Diagnostics(2);
  step("group 1's master died at its kill point, its secondary took over");

  bool ok = false;
  auto names_of_f = [&] {
    size_t n = NamesOf(Listing(cluster, 3, s2, &ok), f.entry_id);
    EXPECT_TRUE(ok);
    n += NamesOf(Listing(cluster, 2, sm, &ok), f.entry_id);
    EXPECT_TRUE(ok);
    return n;
  };
  size_t names = 0;
  uint32_t links = 0;
  for (int i = 0; i < 100; ++i) {
    names = names_of_f();
    links = Links(cluster, 3, f);
    if (names == links && names == c.names_after) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(links, names) << "group 2's count against the names" << cluster.Diagnostics(2);
  EXPECT_EQ(names, c.names_after);
  EXPECT_EQ(Links(cluster, 4, f), links) << "group 2's secondary";

  // S2/g goes: SM/h, where it still names the file, must still reach it.
  {
    TestClient client(cluster.addr(3), cluster.tcp_port(3), copts);
    std::string text;
    ASSERT_EQ(UnlinkName(client, s2, "g", true, &text), 0) << text << cluster.Diagnostics(3);
  }
  const size_t left = names_of_f();
  EXPECT_EQ(Links(cluster, 3, f), left)
      << (left != 0 ? "a live name lost its file" : "a file no name reaches");
}

INSTANTIATE_TEST_SUITE_P(Kept, MdsMirrorFarOverGroupTest,
                         ::testing::Values(GroupKeptCase{"BeforeTheForward", "mirror-before-forward:3", 2},
                                           GroupKeptCase{"Forwarded", "rename-fall-forwarded:1", 1}),
                         [](const ::testing::TestParamInfo<GroupKeptCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace mirror_far_over

namespace mirror_far_refused {

using e2e::mirror3::FarT3;
using e2e::mirror3::MirroredSM;
using testpeers::TestClient;

constexpr uint32_t kClientId = 64;

struct RefusedCase {
  const char* name;
  bool far;  // into T3 at server 3, else into the group's own SN
};

class MdsMirrorLinkRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A hard link of an inlined file of SM into another directory (T3 at server 3, or the group's SN),
// refused because the name is taken there, moved the master's inode into its rof area all the
// same, a step with no way back that no forward carries: the secondary is marked and resynced, and
// the members' trees are equal again.
// Before, the secondary kept the file inlined, unmarked; the next far link, made for a rof file,
// gave its copy no times at all.
TEST_P(MdsMirrorLinkRefusedTest, ALinkRefusedByItsTargetLeavesBothMembersAlike) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const RefusedCase c = GetParam();
  // SN only where the link goes there: the seeder stamps a directory with the time it made it, and
  // a resync passes over one the master did not change since.
  e2e::MdsCluster cluster(e2e::mirror3::ClusterOptions(3, [c](unsigned n, const std::string& meta) {
    return n == 3 || c.far ? e2e::mirror3::SeedServer(n, meta) : e2e::mirror3::SeedPair(n, meta);
  }));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  std::unique_ptr<TestClient> listed = e2e::mirror3::ListedClient(cluster, 1, kClientId);
  TestClient& client = *listed;
  std::string failed;
  const EntryInfo file = e2e::mirror3::MakeFile(client, MirroredSM(), "f", &failed);
  const EntryInfo target = c.far ? FarT3() : e2e::mirror3::MirroredSN();
  if (c.far) {
    TestClient at3(cluster.addr(3), cluster.tcp_port(3));
    e2e::mirror3::NewFile plain;
    plain.in_session = false;
    (void)e2e::mirror3::MakeFile(at3, target, "taken", &failed, plain);
  } else {
    (void)e2e::mirror3::MakeFile(client, target, "taken", &failed);
  }
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics();

  const int64_t since = static_cast<int64_t>(::time(nullptr));
  const int linked = e2e::mirror3::Result(e2e::mirror3::Link(client, file, MirroredSM(), "f", target, "taken"), nullptr);
  EXPECT_EQ(linked, static_cast<int>(OrvuErr::AlreadyExist)) << cluster.Diagnostics(1);
  EXPECT_EQ(e2e::mirror3::Links(cluster, 1, file), 1u);
  // Whether the master's tree changed or not, the members must be alike once the dust settled.
  if (e2e::mirror3::MdsConsistency(cluster.mgr(), 2) != 0) {
    MdsResyncJobStats job{};
    ASSERT_EQ(e2e::mirror3::WaitForResyncDone(cluster, 1, since, 3, &job), "");
  }
  // The next link, of a rof file now, leaves both copies alike too.
  EXPECT_EQ(e2e::mirror3::Result(e2e::mirror3::Link(client, file, MirroredSM(), "f", target, "free", {true, true}), nullptr), 0)
      << cluster.Diagnostics(1);
  EXPECT_EQ(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "");
}

INSTANTIATE_TEST_SUITE_P(Targets, MdsMirrorLinkRefusedTest,
                         ::testing::Values(RefusedCase{"FarName", true}, RefusedCase{"GroupName", false}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace mirror_far_refused
