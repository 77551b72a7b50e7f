// A mirror master that dies between its local change and the forward, and comes back after a
// switch: servers 1 (master) and 2 (secondary) hold mirror group 1 with the mirrored directory
// SM, server 3 the unmirrored directory T3. The master is killed at the mirrored framework's kill
// point after it changed its own tree and before the forward, for each kind of change (create,
// mkdir, unlink, rename in SM and out of it to T3, setattr, hard link); the mgr makes the
// secondary master; the client retries the request there under the same session number, or
// does not. The old master restarts as the secondary: the new master resyncs it in full, after
// which both replica trees are equal entry by entry. The mgr then switches back, the old master
// resyncs its buddy in full as well, and what it serves holds every change a client was told of
// exactly once and none it was not told of. A far link of a file of SM into T3 and a mkdir in SM
// of a directory whose inode goes to server 3 are killed inside their far step instead, with the
// step's intent open: neither member may undo what the new master did for the retry, and server
// 3 keeps no name or inode nobody was told of. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace master_return {

using e2e::mirror3::DiedByItself;
using e2e::mirror3::DirInodes;
using e2e::mirror3::FarT3;
using e2e::mirror3::FollowConsistencyReports;
using e2e::mirror3::Listing;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::Result;
using e2e::mirror3::SeedServer;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::SwitchTo;
using e2e::mirror3::WaitForResync;
using e2e::mirror3::WaitLogged;

namespace fs = std::filesystem;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr uint32_t kReturnClientId = 61;
constexpr uint32_t kSetupForwards = 3;  // the creates of keep, victim and src
constexpr uint32_t kChangedMode = 0100600;
// The mirrored framework's kill point between a master's local change and its forward.
constexpr const char* kKillBeforeForward = "mirror-before-forward";

enum class Op { kCreate, kMkDir, kUnlink, kRename, kRenameFar, kSetAttr, kHardlink, kHardlinkFar, kMkDirFar };

struct ReturnCase {
  const char* name;
  Op op;
  bool retry;
  // Armed at the master only, instead of the framework's point in every server.
  const char* kill_at = nullptr;
};

// The request of a case's change, built anew for the retry (same fields, same session number).
std::unique_ptr<NetMessage> Change(Op op, const EntryInfo& keep, uint16_t* features) {
  *features = 0;
  switch (op) {
    case Op::kCreate: {
      auto mk = std::make_unique<MkFileMsg>();
      mk->uid = 1000;
      mk->gid = 1000;
      mk->mode = 0100644;
      mk->mask = 022;
      mk->target_count = 1;
      mk->pei = MirroredSM();
      mk->name = "new";
      *features = MkFileMsg::kFlagStripeHints;
      return mk;
    }
    case Op::kMkDir: {
      auto mk = std::make_unique<MkDirMsg>();
      mk->u = 1000;
      mk->g = 1000;
      mk->m = 040755;
      mk->umask = 022;
      mk->pei = MirroredSM();
      mk->name = "newd";
      *features = 0x40;
      return mk;
    }
    case Op::kUnlink: {
      auto rm = std::make_unique<UnlinkFileMsg>();
      rm->pei = MirroredSM();
      rm->name = "victim";
      return rm;
    }
    case Op::kRename:
    case Op::kRenameFar: {
      auto mv = std::make_unique<RenameMsg>();
      mv->type = DirEntryType::kRegularFile;
      mv->from = MirroredSM();
      mv->to = op == Op::kRename ? MirroredSM() : FarT3();
      mv->old_name = "src";
      mv->new_name = "dst";
      *features = 0x20;
      return mv;
    }
    case Op::kSetAttr: {
      auto set = std::make_unique<SetAttrMsg>();
      set->valid_attrs = SetAttrMsg::kAttrMode;
      set->mode = kChangedMode;
      set->ei = keep;
      *features = SetAttrMsg::kFlagNs;
      return set;
    }
    case Op::kHardlink:
    case Op::kHardlinkFar: {
      auto ln = std::make_unique<HardlinkMsg>();
      ln->from = keep;
      ln->from_dir = MirroredSM();
      ln->from_name = keep.file_name;
      ln->to_dir = op == Op::kHardlink ? MirroredSM() : FarT3();
      ln->to_name = "hl";
      return ln;
    }
    case Op::kMkDirFar: {
      auto mk = std::make_unique<MkDirMsg>();
      mk->u = 1000;
      mk->g = 1000;
      mk->m = 040755;
      mk->umask = 022;
      mk->pei = MirroredSM();
      mk->name = "newd";
      // Unmirrored under the mirrored parent: the inode goes to server 3.
      *features = 0x40 | 0x1;
      return mk;
    }
  }
  return nullptr;
}

StatData StatAt(const e2e::MdsCluster& cluster, unsigned n, const EntryInfo& ei, int* result) {
  TestClient client(cluster.addr(n), cluster.tcp_port(n));
  StatMsg req(ei);
  const ClientReply reply = client.Request(req);
  const auto* r = reply.As<StatRespMsg>();
  *result = r != nullptr ? static_cast<int>(r->result) : -1;
  return r != nullptr ? r->stat : StatData();
}

std::string MirroringLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("esync") != std::string::npos || line.find("witch") != std::string::npos ||
        line.find("needresync") != std::string::npos || line.find("ERR") != std::string::npos) {
      out += line.substr(0, 300) + "\n";
    }
  }
  return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
}

class MdsMasterReturnTest : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(MdsMasterReturnTest, TheReturningMasterKeepsNoChangeItsSuccessorDidNotGet) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const ReturnCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
  // A directory under SM goes to group 1 (the mkdir case).
  // An unmirrored directory under SM goes to server 3 (the far mkdir case).
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 3);
  // Armed in every server of this start; only the master's framework reaches it, at the change
  // after the setup's creates. A far step's point is armed at the master alone: the new
  // master's retry passes it too.
  const std::string armed = c.kill_at != nullptr
                                ? std::string(c.kill_at)
                                : std::string(kKillBeforeForward) + ":" + std::to_string(kSetupForwards + 1);
  if (c.kill_at != nullptr) options.server_env[1] = {"ORVU_KILL_POINT=" + armed};
  e2e::MdsCluster cluster(options);
  if (c.kill_at == nullptr) ::setenv("ORVU_KILL_POINT", armed.c_str(), 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_KILL_POINT");
  ASSERT_TRUE(started) << cluster.error();
  const size_t far_inodes = DirInodes(cluster, 3);
  step("cluster started");
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kReturnClientId, e2e::MdsCluster::kMgrAddr);

  // What clients were told: name -> entry id in SM and in T3.
  std::map<std::string, std::string> told_sm;
  std::map<std::string, std::string> told_t3;
  TestClient::Options copts;
  copts.node_id = kReturnClientId;
  EntryInfo keep;
  uint64_t seqno = 0;
  uint64_t seqdone = 0;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    for (const char* name : {"keep", "victim", "src"}) {
      uint16_t features = 0;
      std::unique_ptr<NetMessage> mk = Change(Op::kCreate, keep, &features);
      static_cast<MkFileMsg&>(*mk).name = name;
      SendOpts opts;
      opts.feature_flags = features;
      EntryInfo made;
      const ClientReply reply = client.RequestInSession(*mk, opts);
      ASSERT_EQ(Result(reply, &made), 0) << name << ": " << reply.ToStr() << cluster.Diagnostics(1);
      told_sm[name] = made.entry_id;
      if (std::string(name) == "keep") keep = made;
    }
    seqno = client.next_seqno();
    seqdone = client.seqdone();
    uint16_t features = 0;
    std::unique_ptr<NetMessage> change = Change(c.op, keep, &features);
    SendOpts opts;
    opts.feature_flags = features;
    const ClientReply reply = client.RequestInSession(*change, opts);
    EXPECT_EQ(Result(reply, nullptr), -1) << "answered although the master died: " << reply.ToStr();
  }
  ASSERT_TRUE(DiedByItself(cluster.pid(1))) << "the master did not die at " << armed << cluster.Diagnostics(1);
  cluster.KillServer(1);
  step("the master died at the kill point");

  // The secondary takes over.
  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  step("the secondary took over");

  EntryInfo made;
  if (c.retry) {
    // The client's retry under the same number; the new master may refuse while it settles.
    TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
    int result = -1;
    std::string text;
    // Unanswered, or TryAgain while the new master settles what the old one left: a client
    // sends the same request again.
    const int kTryAgain = static_cast<int>(OrvuErr::TryAgain);
    for (int i = 0; i < 250 && (result == -1 || result == kTryAgain); ++i) {
      uint16_t features = 0;
      std::unique_ptr<NetMessage> change = Change(c.op, keep, &features);
      SendOpts opts;
      opts.feature_flags = features;
      opts.seqno = seqno;
      opts.seqdone = seqdone;
      const ClientReply reply = client.Request(*change, opts);
      result = Result(reply, &made);
      text = reply.ToStr();
      if (result == -1 || result == kTryAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(result, 0) << text << cluster.Diagnostics(2);
    switch (c.op) {
      case Op::kCreate:
        told_sm["new"] = made.entry_id;
        break;
      case Op::kMkDir:
      case Op::kMkDirFar:
        told_sm["newd"] = made.entry_id;
        break;
      case Op::kUnlink:
        told_sm.erase("victim");
        break;
      case Op::kRename:
        told_sm["dst"] = told_sm["src"];
        told_sm.erase("src");
        break;
      case Op::kRenameFar:
        told_t3["dst"] = told_sm["src"];
        told_sm.erase("src");
        break;
      case Op::kHardlink:
        told_sm["hl"] = keep.entry_id;
        break;
      case Op::kHardlinkFar:
        told_t3["hl"] = keep.entry_id;
        break;
      case Op::kSetAttr:
        break;
    }
  }

  // The old master returns as the secondary and is resynced from the new master, in full.
  const int64_t back = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  step("the old master restarted");
  SetMdsState(cluster.mgr(), 1, 0, -1);
  MdsResyncJobStats job;
  ASSERT_TRUE(WaitForResync(cluster, 2, back, &job))
      << "new master:\n" << MirroringLines(e2e::Slurp(cluster.log_path(2))) << "\nold master:\n"
      << MirroringLines(e2e::Slurp(cluster.log_path(1)));
  step("the new master resynced the old one");
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << MirroringLines(e2e::Slurp(cluster.log_path(2)));
  EXPECT_EQ(job.full_resync, 1u) << "a returning master is resynced in full";
  const std::string replica1 = cluster.meta_dir(1) + "/replica";
  const std::string replica2 = cluster.meta_dir(2) + "/replica";
  const std::string first = e2e::replica::Diff(e2e::replica::Tree(replica2), e2e::replica::Tree(replica1));
  EXPECT_TRUE(first.empty()) << "after the old master's resync:\n" << first;
  step("replica trees compared");

  // Back to the old master; it resyncs its buddy in full in turn.
  const int64_t again = static_cast<int64_t>(::time(nullptr));
  SwitchTo(cluster, 1, 2);
  ASSERT_TRUE(WaitLogged(cluster, 1, "Switch to master")) << cluster.Diagnostics(1);
  step("switched back to the old master");
  ASSERT_TRUE(WaitForResync(cluster, 1, again, &job)) << MirroringLines(e2e::Slurp(cluster.log_path(1)));
  step("the old master resynced its buddy");
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  const std::string second = e2e::replica::Diff(e2e::replica::Tree(replica1), e2e::replica::Tree(replica2));
  EXPECT_TRUE(second.empty()) << "after the switch back:\n" << second;
  step("replica trees compared");

  // What the old master serves: every change a client was told of, once, and no other.
  bool ok = false;
  std::string text;
  const std::map<std::string, std::string> sm = Listing(cluster, 1, MirroredSM(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  const std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  std::map<std::string, std::string> seen_t3 = t3;
  if (c.op == Op::kRenameFar && !c.retry) {
    // Nobody was told; the new master's recovery ended the move one way or the other: the file
    // has exactly one of its two names.
    const bool there = t3.count("dst") != 0;
    EXPECT_NE(there, sm.count("src") != 0) << "the moved file under both names or none";
    if (there) {
      EXPECT_EQ(t3.at("dst"), told_sm["src"]);
      told_t3["dst"] = told_sm["src"];
      told_sm.erase("src");
    }
  }
  EXPECT_EQ(sm, told_sm) << c.name;
  EXPECT_EQ(seen_t3, told_t3) << c.name;
  const bool linked = (c.op == Op::kHardlink || c.op == Op::kHardlinkFar) && c.retry;
  std::multiset<std::string> ids;
  for (const auto& [name, id] : sm) ids.insert(id);
  for (const auto& [name, id] : t3) ids.insert(id);
  for (const auto& [name, id] : told_sm) {
    const size_t want = linked && id == keep.entry_id ? 2 : 1;
    EXPECT_EQ(ids.count(id), want) << name;
  }

  int result = -1;
  const StatData st = StatAt(cluster, 1, keep, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(st.mode, c.op == Op::kSetAttr && c.retry ? kChangedMode : 0100644u & ~022u) << std::oct << st.mode;
  EXPECT_EQ(st.nlink, linked ? 2u : 1u);
  EXPECT_EQ(DirInodes(cluster, 3), far_inodes + (c.op == Op::kMkDirFar && c.retry ? 1 : 0))
      << "a directory inode at server 3 that no name reaches, or none for the told one";
  step("served entries checked");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MdsMasterReturnTest,
    ::testing::Values(ReturnCase{"Create", Op::kCreate, false}, ReturnCase{"CreateRetried", Op::kCreate, true},
                      ReturnCase{"MkDir", Op::kMkDir, false}, ReturnCase{"MkDirRetried", Op::kMkDir, true},
                      ReturnCase{"Unlink", Op::kUnlink, false}, ReturnCase{"UnlinkRetried", Op::kUnlink, true},
                      ReturnCase{"Rename", Op::kRename, false}, ReturnCase{"RenameRetried", Op::kRename, true},
                      ReturnCase{"RenameFar", Op::kRenameFar, false},
                      ReturnCase{"RenameFarRetried", Op::kRenameFar, true},
                      ReturnCase{"SetAttr", Op::kSetAttr, false}, ReturnCase{"SetAttrRetried", Op::kSetAttr, true},
                      ReturnCase{"Hardlink", Op::kHardlink, false},
                      ReturnCase{"HardlinkRetried", Op::kHardlink, true},
                      ReturnCase{"HardlinkFar", Op::kHardlinkFar, false, "link-far-inserted:1"},
                      ReturnCase{"HardlinkFarRetried", Op::kHardlinkFar, true, "link-far-inserted:1"},
                      ReturnCase{"MkDirFarRetried", Op::kMkDirFar, true, "mkdir-far-inode-made:1"}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.name); });

}  // namespace master_return
