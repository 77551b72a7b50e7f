// Directory creation (2001) across real orvu-mds processes: the parent's owner chooses the new
// inode's owner from the metadata servers' capacity layers the test mgr hands out, has the inode
// made there (2037), keeps the dentry itself, and takes the inode away again (2039) when the
// dentry cannot be made; ACLs and modes as the parent decides them; and under a mirrored parent
// on a mirror pair, the group owns the new directory and the secondary holds the master's dentry.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PosixACL.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint16_t kFromParent = 0x80;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// Every hash directory of every tree, so directories with ids made at run time have theirs.
std::string AllHashDirs(unsigned, const std::string& meta) {
  std::error_code ec;
  for (const char* tree : {"dentries", "inodes"}) {
    for (int a = 0; a < 128; ++a) {
      for (int b = 0; b < 128; ++b) {
        std::filesystem::create_directories(fmt::format("{}/{}/{:X}/{:X}", meta, tree, a, b), ec);
        if (ec) return "cannot make hash directories in " + meta;
      }
    }
  }
  return {};
}

// The layers of one kind of metadata-server pool: all members Normal.
void Layers(testpeers::MgrCluster& c, CapacityPoolQueryType type, std::list<uint16_t> members) {
  c.capacity_layers[static_cast<int32_t>(type)] = CapacityLayerMap{{0, {std::move(members), {}, {}, {}}}};
}

struct MkDirResult {
  int result = -1;  // -1: no typed reply; -2: the control reply "Rpc with osds need retry"
  EntryInfo entry;
};

MkDirResult MkDir(TestClient& client, const EntryInfo& parent, const std::string& name, uint16_t features = 0,
                  uint32_t mode = 040777, uint32_t umask = 022, std::list<uint16_t> preferred = {},
                  SendOpts opts = {}) {
  MkDirMsg req;
  req.u = 1000;
  req.g = 1000;
  req.m = mode;
  req.umask = umask;
  req.pei = parent;
  req.name = name;
  req.preferred_nodes = std::move(preferred);
  req.fe.path = "/" + name;
  opts.feature_flags = static_cast<uint16_t>(features | MkDirMsg::kFlagFileEvent | 0x40);
  ClientReply reply = client.Request(req, opts);
  MkDirResult out;
  if (reply.status == ClientReply::kSpecial) out.result = -2;
  if (const auto* resp = reply.As<MkDirRespMsg>()) {
    out.result = static_cast<int>(resp->result);
    out.entry = resp->entry;
  }
  return out;
}

// The first MkDir once the server took in the capacity layers (its sync runs on a timer).
MkDirResult MkDirOnceReady(TestClient& client, const EntryInfo& parent, const std::string& name,
                           uint16_t features = 0) {
  MkDirResult r;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    r = MkDir(client, parent, name, features);
    if (r.result != -2) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return r;
}

std::unique_ptr<testsupport::FileSeeder> Open(e2e::MdsCluster& cluster, unsigned n, uint16_t group = 0) {
  std::string error;
  auto s = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, group, &error);
  EXPECT_NE(s, nullptr) << error;
  return s;
}

// A default ACL with a named user, so a new directory also needs an access ACL:
// user::rwx user:1234:rwx group::r-x mask::rwx other::r-x.
std::vector<char> NamedUserAcl() {
  std::vector<char> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  put(0x01, 2), put(7, 2), put(0xFFFFFFFF, 4);
  put(0x02, 2), put(7, 2), put(1234, 4);
  put(0x04, 2), put(5, 2), put(0xFFFFFFFF, 4);
  put(0x10, 2), put(7, 2), put(0xFFFFFFFF, 4);
  put(0x20, 2), put(5, 2), put(0xFFFFFFFF, 4);
  return out;
}

// A directory inode on server 1 (parent dentry-less; MkDir reaches it by id), made by MkLocalDir
// from server 2's address, as the holder of its name, with a default ACL.
EntryInfo AclParent(e2e::MdsCluster& cluster, const std::string& id) {
  TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = 2;
  o.bind_addr = cluster.addr(2);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), o);
  MkLocalDirMsg req;
  req.u = 1000;
  req.g = 1000;
  req.m = 040755;
  req.ei = EntryInfo(1, "tesk", id, "acl", DirEntryType::kDirectory, 0);
  req.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
  req.parent_mds = 2;
  req.client = 77;
  req.seek = false;
  req.default_acl = NamedUserAcl();
  SendOpts opts;
  opts.feature_flags = MkLocalDirMsg::kSenderFlags;
  ClientReply reply = peer.Request(req, opts);
  const auto* resp = reply.As<MkLocalDirRespMsg>();
  EXPECT_TRUE(resp != nullptr && resp->result == OrvuErr::OK) << reply.ToStr();
  return req.ei;
}

struct InodeView {
  bool found = false;
  uint32_t mode = 0;
  uint32_t uid = 0;
  std::string parent;
  bool default_acl = false;
  bool access_acl = false;
};

InodeView Inode(testsupport::FileSeeder& s, const std::string& id, bool mirrored = false) {
  InodeView v;
  DirRefOut ref = s.store().RefDir(id, mirrored, false, false);
  if (!ref.dir) return v;
  v.found = true;
  {
    std::shared_lock lock(ref.dir->lock());
    v.mode = ref.dir->disk_inode().stat.mode;
    v.uid = ref.dir->disk_inode().stat.uid;
    v.parent = ref.dir->disk_inode().peid;
  }
  v.default_acl = ref.dir->GetXattr(nullptr, PosixACL::defaultACLXAttrName, 65536).err == OrvuErr::OK;
  v.access_acl = ref.dir->GetXattr(nullptr, PosixACL::accessACLXAttrName, 65536).err == OrvuErr::OK;
  return v;
}

e2e::MdsCluster::Options TwoServers() {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the owner's sender check needs.
  options.server_args = {"enable_multi_channel=true"};
  options.entry_ids = {"A1000175"};
  options.seed = AllHashDirs;
  // Server 2 alone in the node pool: every new directory's inode goes there.
  options.mgr_setup = [](testpeers::MgrCluster& c) { Layers(c, CapacityPoolQueryType::kMetaNodes, {2}); };
  return options;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The findings of the whole two-server tree, stopped: each directory reached by one name, no
// inode or dentries directory that no name reaches, no intent left.
std::vector<std::string> TreeFindings(e2e::MdsCluster& cluster, std::set<std::string>* dirs) {
  std::string error;
  auto open = [&](unsigned n, const std::function<void(testsupport::FileSeeder&)>& use) {
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    if (seeder) use(*seeder);
  };
  e2e::SpreadCheck tree = e2e::CheckSpreadTree(2, "tesk", open);
  if (!error.empty()) tree.findings.push_back("cannot open a tree: " + error);
  if (dirs != nullptr) *dirs = tree.dirs;
  return tree.findings;
}

// Server 1 owns the root; server 2 is the pool. The inode goes to 2 (2037), the dentry stays on
// 1; a name taken on 1 sends the new inode away again (2039) and answers 7 with the new entry.
TEST(MdsMkDirTest, InodeOnTheChosenServerDentryOnTheParentsOwner) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(TwoServers());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));

  MkDirResult first = MkDirOnceReady(client, RootEi(), "d1");
  ASSERT_EQ(first.result, 0) << cluster.Diagnostics();
  EXPECT_EQ(first.entry.owner_node_id, 2u);
  EXPECT_EQ(first.entry.parent_entry_id, "tesk");
  EXPECT_EQ(first.entry.file_name, "d1");
  EXPECT_EQ(first.entry.entry_type, DirEntryType::kDirectory);
  EXPECT_EQ(first.entry.flags, 0u);

  MkDirResult taken = MkDir(client, RootEi(), "d1");
  EXPECT_EQ(taken.result, static_cast<int>(OrvuErr::AlreadyExist));
  EXPECT_EQ(taken.entry.owner_node_id, 2u);
  EXPECT_NE(taken.entry.entry_id, first.entry.entry_id);
  EXPECT_FALSE(taken.entry.entry_id.empty());

  // A preferred list that names no pool member still finds the pool's member.
  MkDirResult pref = MkDir(client, RootEi(), "d2", 0, 040777, 022, {9, 11});
  ASSERT_EQ(pref.result, 0);
  EXPECT_EQ(pref.entry.owner_node_id, 2u);
  // 0x80: owner and mode of the parent (the root), the client's values and umask ignored.
  MkDirResult inherit = MkDir(client, RootEi(), "d3", kFromParent, 040700, 077);
  ASSERT_EQ(inherit.result, 0);
  // Refusals before anything is made: a hostile name, an unknown parent.
  EXPECT_EQ(MkDir(client, RootEi(), "../x").result, static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(MkDir(client, EntryInfo(1, "", "B9999999", "", DirEntryType::kDirectory, 0), "x").result,
            static_cast<int>(OrvuErr::DontExist));

  // The parent's default ACL: inherited, the umask ignored, an access ACL for the named user.
  EntryInfo acl_parent = AclParent(cluster, "A1000175");
  MkDirResult with_acl = MkDir(client, acl_parent, "inherits", 0, 040777, 022);
  ASSERT_EQ(with_acl.result, 0) << cluster.Diagnostics(1);

  // enable_client_acl off: the mode reaches the owner as sent, umask not applied, no ACL.
  ASSERT_EQ(cluster.StopServer(1), 0);
  cluster.SetServerArgs(1, {"enable_client_acl=false"});
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.Diagnostics(1);
  TestClient again(cluster.addr(1), cluster.tcp_port(1));
  MkDirResult no_acl = MkDirOnceReady(again, acl_parent, "as-sent");
  ASSERT_EQ(no_acl.result, 0) << cluster.Diagnostics(1);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  // One seeder at a time: the store's paths are relative to the seeder's working directory, so a
  // second open seeder would answer the first one's reads from its own tree.
  StatData root_stat;
  {
    auto a = Open(cluster, 1);
    ASSERT_TRUE(a);
    DirRefOut root = a->RefDir("tesk", false);
    ASSERT_TRUE(root.dir);
    auto [err, dentry] = root.dir->GetEntryInfo("d1");
    ASSERT_EQ(err, OrvuErr::OK);
    EXPECT_EQ(dentry, first.entry);
    EXPECT_FALSE(Inode(*a, first.entry.entry_id).found);
    root.dir->Stat(root_stat, nullptr, nullptr);
  }
  auto b = Open(cluster, 2);
  ASSERT_TRUE(b);
  InodeView made = Inode(*b, first.entry.entry_id);
  EXPECT_TRUE(made.found);
  EXPECT_EQ(made.parent, "tesk");
  EXPECT_EQ(made.mode, 040755u);  // 0777 less the umask 022
  // The compensated inode is gone; the name still names the first directory.
  EXPECT_FALSE(Inode(*b, taken.entry.entry_id).found);

  InodeView from_parent = Inode(*b, inherit.entry.entry_id);
  EXPECT_EQ(from_parent.mode, root_stat.mode);
  EXPECT_EQ(from_parent.uid, root_stat.uid);

  InodeView acl = Inode(*b, with_acl.entry.entry_id);
  EXPECT_EQ(acl.mode, 040775u);  // 0777 folded into the ACL (other r-x), not 0755 by the umask
  EXPECT_TRUE(acl.default_acl);
  EXPECT_TRUE(acl.access_acl);
  InodeView sent = Inode(*b, no_acl.entry.entry_id);
  EXPECT_EQ(sent.mode, 040777u);
  EXPECT_FALSE(sent.default_acl);
  EXPECT_FALSE(sent.access_acl);

  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_NE(log1.find("Failed to mkdir. err=AlreadyExist"), std::string::npos);
}

// A directory whose inode goes to server 2, cut at every step by a kill of the server that
// takes it: when the mkdir was answered 0 the name and the inode are both there, otherwise
// neither is once both servers ran again (server 1 takes the inode back when it heard no
// answer); a retry of the name then makes it. Before the far road kept an intent, a kill of
// server 2 after its inode and before its answer left an inode that no name reaches.
TEST(MdsMkDirKillTest, ADirectoryMadeAtAnotherServerHasItsNameAndInodeOrNeither) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* point;
    unsigned armed;
    bool named;  // the name survives
  };
  const Case cases[] = {
      {"mkdir-far-recorded", 1, false},
      {"mkdir_dentries_made", 2, false},
      {"mkdir-far-before-reply", 2, false},
      {"mkdir-far-inode-made", 1, false},
      {"mkdir-far-name-made", 1, true},
  };
  e2e::MdsCluster::Options options = TwoServers();
  options.server_args.push_back("mirror_rpc_timeout_ms=2000");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    ASSERT_EQ(MkDirOnceReady(client, RootEi(), "warm").result, 0) << cluster.Diagnostics();
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string name = "k" + std::to_string(round++);
    cluster.KillServer(c.armed);
    setenv("ORVU_KILL_POINT", c.point, 1);
    const bool started = cluster.StartServer(c.armed);
    unsetenv("ORVU_KILL_POINT");
    ASSERT_TRUE(started) << cluster.error();
    const pid_t pid = cluster.pid(c.armed);
    MkDirResult cut;
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      // "Retry" until the armed server's point fires: a restarted server 1 answers it until it
      // has the pool again, and server 1's first send to a restarted server 2 fails on the
      // connection it kept.
      for (int k = 0; k < e2e::kPollRounds; ++k) {
        cut = MkDir(client, RootEi(), name);
        if (cut.result != -2 || Exited(pid)) break;
        std::this_thread::sleep_for(e2e::kPoll);
      }
    }
    for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
    ASSERT_TRUE(Exited(pid)) << "the kill point never fired; answer " << cut.result;
    EXPECT_NE(cut.result, 0);
    cluster.KillServer(c.armed);
    ASSERT_TRUE(cluster.StartServer(c.armed)) << cluster.error();
    // Server 1 settles what is open before it serves, and takes a far inode back on its timer.
    const std::string settled = "Far links of earlier runs resolved";
    bool done = false;
    for (int k = 0; k < 3 * e2e::kPollRounds && !done; ++k) {
      done = Slurp(cluster.log_path(1)).find(settled) != std::string::npos;
      if (!done) std::this_thread::sleep_for(e2e::kPoll);
    }
    EXPECT_TRUE(done) << cluster.Diagnostics(1);
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    const MkDirResult retry = MkDirOnceReady(client, RootEi(), name);
    EXPECT_EQ(retry.result, c.named ? static_cast<int>(OrvuErr::AlreadyExist) : 0);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::set<std::string> dirs;
  const std::vector<std::string> findings = TreeFindings(cluster, &dirs);
  for (const std::string& f : findings) ADD_FAILURE() << f;
  // The root, "warm" and one directory per case.
  EXPECT_EQ(dirs.size(), 2 + std::size(cases));
}

// Server 2 stopped (SIGSTOP) under a mkdir: server 1 answers within its peer budget, not after
// minutes, and a mkdir that needs no inode there (a name taken) is answered meanwhile. Once
// server 2 goes on, the request that waited in it is dropped, the inode never comes, and the
// name can be made.
TEST(MdsMkDirKillTest, AStoppedOwnerFailsOnlyItsMkDirAndLeavesNoInodeBehind) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = TwoServers();
  options.server_args.push_back("mirror_rpc_timeout_ms=2000");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_EQ(MkDirOnceReady(client, RootEi(), "before").result, 0) << cluster.Diagnostics();

  ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(2)));
  const auto start = std::chrono::steady_clock::now();
  const MkDirResult stopped = MkDir(client, RootEi(), "while-stopped");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_NE(stopped.result, 0);
  EXPECT_LT(waited, std::chrono::seconds(30));
  // A rename within the root needs nothing of server 2.
  TestClient other(cluster.addr(1), cluster.tcp_port(1));
  RenameMsg mv;
  mv.type = DirEntryType::kDirectory;
  mv.from = RootEi();
  mv.to = RootEi();
  mv.old_name = "before";
  mv.new_name = "renamed";
  testpeers::SendOpts mv_opts;
  mv_opts.feature_flags = 0x20;
  const ClientReply moved = other.Request(mv, mv_opts);
  const auto* moved_resp = moved.As<RenameRespMsg>();
  ASSERT_NE(moved_resp, nullptr) << moved.ToStr();
  EXPECT_EQ(static_cast<int>(moved_resp->value()), 0);
  ASSERT_EQ(kill(cluster.pid(2), SIGCONT), 0);

  // The resolver takes the inode back (gone already counts) once server 2 answers again.
  const std::string taken = "Took back the inode of an unnamed dir=";
  bool done = false;
  for (int k = 0; k < 3 * e2e::kPollRounds && !done; ++k) {
    done = Slurp(cluster.log_path(1)).find(taken) != std::string::npos;
    if (!done) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(done) << cluster.Diagnostics(1);
  EXPECT_EQ(MkDir(client, RootEi(), "while-stopped").result, 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::set<std::string> dirs;
  for (const std::string& f : TreeFindings(cluster, &dirs)) ADD_FAILURE() << f;
  EXPECT_EQ(dirs.size(), 3u);
}

}  // namespace
