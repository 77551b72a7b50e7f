// Hard links (2071) and directory creation under a mirrored parent (2001) on a real mirror pair:
// a link in the file's own directory stays a second name of the inlined inode, a link into
// another mirrored directory of the group moves the inode into the rof area and inserts the new
// name here, and the secondary ends with the same names and links; a directory made under a
// mirrored parent is owned by the group, with the master's entry on the secondary, unless the
// request asks for an unmirrored one, which a node of the nodes' pool owns. On servers in no
// mirror group a link into an unmirrored directory of another server goes as a dentry insert
// (2061) to the directory's owner, one into a directory of the same server is made there; a
// kill of the file's server at each step of the far road, or a far server that is down, leaves
// the file with its old names alone and its count at one once start-up and the far server
// settled it. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint16_t kUnmirrored = 0x01;

std::string AllHashDirs(unsigned, const std::string& meta) {
  std::error_code ec;
  for (const char* tree : {"dentries", "inodes", "replica/dentries", "replica/inodes", "replica/rof"}) {
    for (int a = 0; a < 128; ++a) {
      for (int b = 0; b < 128; ++b) {
        std::filesystem::create_directories(fmt::format("{}/{}/{:X}/{:X}", meta, tree, a, b), ec);
        if (ec) return "cannot make hash directories in " + meta;
      }
    }
  }
  return {};
}

std::pair<int, EntryInfo> MkFile(TestClient& client, const EntryInfo& parent, const std::string& name) {
  MkFileMsg req;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 1;
  req.pei = parent;
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply reply = client.RequestInSession(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  if (resp == nullptr) return {-1, EntryInfo()};
  return {static_cast<int>(resp->result), resp->entry};
}

std::pair<int, EntryInfo> MkDir(TestClient& client, const EntryInfo& parent, const std::string& name,
                                uint16_t features = 0) {
  MkDirMsg req;
  req.u = 1000;
  req.g = 1000;
  req.m = 040755;
  req.umask = 022;
  req.pei = parent;
  req.name = name;
  SendOpts opts;
  opts.feature_flags = static_cast<uint16_t>(features | 0x40);
  ClientReply reply = client.RequestInSession(req, opts);
  if (reply.status == ClientReply::kSpecial) return {-2, EntryInfo()};
  const auto* resp = reply.As<MkDirRespMsg>();
  if (resp == nullptr) return {-1, EntryInfo()};
  return {static_cast<int>(resp->result), resp->entry};
}

int Hardlink(TestClient& client, const EntryInfo& file, const EntryInfo& from_dir, const std::string& from_name,
             const EntryInfo& to_dir, const std::string& to_name) {
  HardlinkMsg req;
  req.from = file;
  req.from_dir = from_dir;
  req.from_name = from_name;
  req.to_dir = to_dir;
  req.to_name = to_name;
  ClientReply reply = client.RequestInSession(req);
  const auto* resp = reply.As<HardlinkRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

uint32_t Links(testsupport::FileSeeder& s, const EntryInfo& file) {
  FileRefOut ref = s.RefFile(file);
  if (!ref.file) return 0;
  std::shared_lock lock(ref.file->inode_lock());
  return ref.file->disk_inode().stat.nlink;
}

// One mirror pair; directories M1 and M2 mirrored in group 1, which is also the only member of
// the mirror groups' capacity pool (server 1 the only one of the nodes' pool).
class MdsHardlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.entry_ids = {"C1000175", "C2000175"};
    options.seed = AllHashDirs;
    options.mgr_setup = [](testpeers::MgrCluster& c) {
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaMirrorGroups)] =
          CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
          CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    std::string error;
    m1_ = e2e::MakeMirroredDir(*cluster_, 1, 2, "C1000175", "m1", &error, 40);
    ASSERT_FALSE(m1_.entry_id.empty()) << error;
    m2_ = e2e::MakeMirroredDir(*cluster_, 1, 2, "C2000175", "m2", &error, 41);
    ASSERT_FALSE(m2_.entry_id.empty()) << error;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  EntryInfo m1_;
  EntryInfo m2_;
};

TEST_F(MdsHardlinkTest, LinksInTheDirectoryAndIntoAnotherMirroredDirectory) {
  TestClient client(cluster_->addr(1), cluster_->tcp_port(1));
  auto [r1, f1] = MkFile(client, m1_, "f1");
  ASSERT_EQ(r1, 0) << cluster_->Diagnostics(1);
  auto [r2, f2] = MkFile(client, m1_, "f2");
  ASSERT_EQ(r2, 0);

  // In its own directory: a second name of the inlined inode.
  EXPECT_EQ(Hardlink(client, f1, m1_, "f1", m1_, "f1b"), 0) << cluster_->Diagnostics(1);
  // The same pair twice takes one name lock; the name exists.
  EXPECT_EQ(Hardlink(client, f1, m1_, "f1", m1_, "f1"), static_cast<int>(OrvuErr::AlreadyExist));
  // Into another mirrored directory of the group: the inode moves to the rof area.
  EXPECT_EQ(Hardlink(client, f2, m1_, "f2", m2_, "f2b"), 0) << cluster_->Diagnostics(1);
  // A taken name in the new parent stays as it is.
  auto [r3, other] = MkFile(client, m2_, "taken");
  ASSERT_EQ(r3, 0);
  EXPECT_EQ(Hardlink(client, f2, m1_, "f2", m2_, "taken"), static_cast<int>(OrvuErr::AlreadyExist));

  // A directory under the mirrored parent: owned by the group, dentry flag 8.
  std::pair<int, EntryInfo> sub{-2, EntryInfo()};
  for (int i = 0; i < e2e::kPollRounds && sub.first == -2; ++i) {
    sub = MkDir(client, m1_, "sub");
    if (sub.first == -2) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_EQ(sub.first, 0) << cluster_->Diagnostics(1);
  EXPECT_EQ(sub.second.owner_node_id, 1u);
  EXPECT_TRUE(sub.second.IsMirrored());
  // 0x01: an unmirrored directory under the mirrored parent, owned by a node of the nodes' pool.
  auto [r4, plain] = MkDir(client, m1_, "plain", kUnmirrored);
  ASSERT_EQ(r4, 0) << cluster_->Diagnostics(1);
  EXPECT_EQ(plain.owner_node_id, 1u);
  EXPECT_FALSE(plain.IsMirrored());
  // from_name naming a directory, or no entry at all.
  EXPECT_EQ(Hardlink(client, f1, m1_, "sub", m1_, "x"), static_cast<int>(OrvuErr::DontExist));
  EXPECT_EQ(Hardlink(client, f1, m1_, "absent", m1_, "y"), static_cast<int>(OrvuErr::DontExist));

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster_->meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut d1 = s->RefDir(m1_.entry_id, true);
    DirRefOut d2 = s->RefDir(m2_.entry_id, true);
    ASSERT_TRUE(d1.dir && d2.dir);
    auto [e1, f1b] = d1.dir->GetEntryInfo("f1b");
    ASSERT_EQ(e1, OrvuErr::OK);
    EXPECT_EQ(f1b.entry_id, f1.entry_id);
    EXPECT_TRUE(f1b.IsInlined());
    EXPECT_EQ(Links(*s, f1), 2u);
    {
      std::shared_lock lock(d1.dir->lock());
      // f1, f1b, f2 (the rof inode's name stays a file of m1)
      EXPECT_EQ(d1.dir->disk_inode().nr_subfiles, 3u);
    }
    auto [e2, f2b] = d2.dir->GetEntryInfo("f2b");
    ASSERT_EQ(e2, OrvuErr::OK);
    EXPECT_EQ(f2b.entry_id, f2.entry_id);
    auto [e3, f2a] = d1.dir->GetEntryInfo("f2");
    ASSERT_EQ(e3, OrvuErr::OK);
    EXPECT_EQ(f2a.entry_id, f2.entry_id);
    FileRefOut rof = s->store().RefFile(&f2a, false, false, true, false, true);
    ASSERT_NE(rof.file, nullptr);
    EXPECT_TRUE(rof.file->is_rof());
    {
      std::shared_lock lock(rof.file->inode_lock());
      EXPECT_EQ(rof.file->disk_inode().stat.nlink, 2u);
    }
    auto [e4, taken] = d2.dir->GetEntryInfo("taken");
    ASSERT_EQ(e4, OrvuErr::OK);
    EXPECT_EQ(taken.entry_id, other.entry_id);
    // The secondary's dentry holds the master's entry id and owner.
    auto [e5, subd] = d1.dir->GetEntryInfo("sub");
    ASSERT_EQ(e5, OrvuErr::OK);
    EXPECT_EQ(subd, sub.second);
    auto [e6, plaind] = d1.dir->GetEntryInfo("plain");
    ASSERT_EQ(e6, OrvuErr::OK);
    EXPECT_EQ(plaind, plain);
    auto [e7, plain_dentry] = d1.dir->GetDentry("plain");
    ASSERT_EQ(e7, OrvuErr::OK);
    EXPECT_FALSE(plain_dentry->IsMirrored());
    // The unmirrored inode lives on its node alone, in the plain tree.
    EXPECT_EQ(s->RefDir(plain.entry_id, false).dir != nullptr, n == 1);
  }
}

constexpr const char* kLinkedEid = "5F00AA01B2C3F1";
constexpr uint32_t kClientId = 77;

// A directory of the seeded server; link names its bucket link.
std::string SeedDir(testsupport::FileSeeder& s, const char* id, uint32_t link = 0) {
  testsupport::DirSeed d;
  d.id = id;
  if (s.MakeDir(d) != OrvuErr::OK) return std::string("directory ") + id;
  if (link == 0) return {};
  DirRefOut dir = s.RefDir(id, false);
  if (!dir.dir) return std::string("directory ref ") + id;
  std::unique_lock lock(dir.dir->lock());
  dir.dir->disk_inode().s3link_id = link;
  return dir.dir->SaveUpdatedUnlocked() == OrvuErr::OK ? std::string() : std::string("link of ") + id;
}

// A plain file of one stripe on target 101, made in the (already seeded) directory with the given id.
std::string SeedFileIn(testsupport::FileSeeder& s, const char* dir_id, const std::string& name, const std::string& eid) {
  return s.MakeFileWithId(dir_id, false, name, eid) == OrvuErr::OK ? std::string() : "file " + name;
}

// A directory of the seeded servers below the root.
EntryInfo RootDir(uint32_t owner, const char* id) { return EntryInfo(owner, "root", id, "", DirEntryType::kDirectory, 0); }

// The test client of kClientId with a time-out.
TestClient::Options FarClient(unsigned timeout_ms) {
  TestClient::Options copts;
  copts.node_id = kClientId;
  copts.timeout_ms = timeout_ms;
  return copts;
}

// Two unmirrored servers: D1 on server 1 holds one file "f<eid>" per id, D2 on server 2 is empty.
e2e::MdsCluster::Options FarLinkPair(const std::vector<std::string>& eids) {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.entry_ids = eids;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = [eids](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    auto s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n == 2) return SeedDir(*s, "D2");
    std::string made = SeedDir(*s, "D1");
    if (!made.empty()) return made;
    for (const std::string& eid : eids) {
      made = SeedFileIn(*s, "D1", "f" + eid, eid);
      if (!made.empty()) return made;
    }
    return "";
  };
  return options;
}

// Server 1 holds "f" in D1 and the directory E1; server 2 the directory D2 with "taken" and
// the directory L2 of bucket link 3. Neither is in a mirror group, so every new name goes as
// 2061; the one into E1 of server 1 is made by server 1's store.
TEST(MdsUnmirroredHardlinkTest, LinksIntoOtherServersGoAsDentryInserts) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.entry_ids = {kLinkedEid};
  options.server_args = {"enable_multi_channel=true", "log_level=4"};
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    auto s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n == 2) {
      for (std::string e : {SeedDir(*s, "D2"), SeedDir(*s, "L2", 3)}) {
        if (!e.empty()) return e;
      }
      testsupport::FileSeed taken;
      taken.dir_id = "D2";
      taken.name = "taken";
      return s->MakeFile(taken).first == OrvuErr::OK ? std::string() : "file taken";
    }
    for (std::string e : {SeedDir(*s, "D1"), SeedDir(*s, "E1")}) {
      if (!e.empty()) return e;
    }
    return SeedFileIn(*s, "D1", "f", kLinkedEid);
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  auto dir = [](uint32_t owner, const char* id) {
    return EntryInfo(owner, "root", id, "", DirEntryType::kDirectory, 0);
  };
  const EntryInfo f(1, "D1", kLinkedEid, "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);

  struct Case {
    const char* what;
    EntryInfo to_dir;
    const char* to_name;
    int result;
  };
  const Case cases[] = {
      {"into another server", dir(2, "D2"), "l", 0},
      {"a name the unlink takes again", dir(2, "D2"), "u", 0},
      {"onto a taken name, which stays", dir(2, "D2"), "taken", static_cast<int>(OrvuErr::AlreadyExist)},
      {"into another bucket link", dir(2, "L2"), "x", static_cast<int>(OrvuErr::PermissionDenied)},
      {"into a directory of this server", dir(1, "E1"), "l2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hardlink(client, f, dir(1, "D1"), "f", c.to_dir, c.to_name), c.result)
        << c.what << cluster.Diagnostics();
  }
  // The old name still opens: the inode is now found in the rof area.
  OpenFileMsg open;
  open.client_id = kClientId;
  open.ei = f;
  open.flags = 1;
  SendOpts opts;
  opts.feature_flags = 0;
  ClientReply opened = client.Request(open, opts);
  const auto* open_resp = opened.As<OpenFileRespMsg>();
  ASSERT_NE(open_resp, nullptr) << opened.ToStr();
  EXPECT_EQ(open_resp->result, OrvuErr::OK) << cluster.Diagnostics(1);
  CloseFileMsg close;
  close.client_id = kClientId;
  close.fh = open_resp->fh;
  close.ei = f;
  close.maxidx = -1;
  ClientReply closed = client.Request(close, opts);
  ASSERT_NE(closed.As<CloseFileRespMsg>(), nullptr) << closed.ToStr();
  EXPECT_EQ(closed.As<CloseFileRespMsg>()->result, OrvuErr::OK);

  // Unlinking one of the far names takes one link of the inode on its keeper.
  TestClient two(cluster.addr(2), cluster.tcp_port(2), copts);
  UnlinkFileMsg unlink;
  unlink.pei = dir(2, "D2");
  unlink.name = "u";
  SendOpts unlink_opts;
  unlink_opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  ClientReply unlinked = two.Request(unlink, unlink_opts);
  ASSERT_NE(unlinked.As<UnlinkFileRespMsg>(), nullptr) << unlinked.ToStr();
  EXPECT_EQ(unlinked.As<UnlinkFileRespMsg>()->value(), 0u) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  // Four inserts reached server 2 (the refused ones too); the directory of server 1 got its
  // name from the store there, under the store's intent, not over the server's own connection.
  EXPECT_EQ(e2e::Count(Slurp(cluster.log_path(2)), "Received a MovingDentryInsertMsg"), 4u);
  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_EQ(e2e::Count(log1, "Received a MovingDentryInsertMsg"), 0u);
  EXPECT_EQ(e2e::Count(log1, "Received RmRofFileInodeMsg"), 1u);
  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut d1 = s->RefDir("D1", false);
    DirRefOut e1 = s->RefDir("E1", false);
    ASSERT_TRUE(d1.dir && e1.dir);
    auto [found, old_name] = d1.dir->GetEntryInfo("f");
    ASSERT_EQ(found, OrvuErr::OK);
    EXPECT_EQ(old_name.entry_id, kLinkedEid);
    auto [here, l2] = e1.dir->GetDentry("l2");
    ASSERT_EQ(here, OrvuErr::OK);
    EXPECT_TRUE(l2->rof());
    EXPECT_EQ(l2->owner(), 1u);
    EXPECT_EQ(l2->eid(), kLinkedEid);
    FileRefOut rof = s->store().RefFile(&old_name, false, false, true, false, true);
    ASSERT_NE(rof.file, nullptr);
    EXPECT_TRUE(rof.file->is_rof());
    std::shared_lock lock(rof.file->inode_lock());
    // f, l, l2 (u went; the refused links added none)
    EXPECT_EQ(rof.file->disk_inode().stat.nlink, 3u);
  }
  std::string error;
  auto s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  DirRefOut d2 = s->RefDir("D2", false);
  ASSERT_NE(d2.dir, nullptr);
  auto [at_l, l] = d2.dir->GetDentry("l");
  ASSERT_EQ(at_l, OrvuErr::OK);
  EXPECT_TRUE(l->rof());
  EXPECT_EQ(l->owner(), 1u);
  EXPECT_EQ(l->eid(), kLinkedEid);
  EXPECT_EQ(l->inode().orig_peid, "D1");
  EXPECT_EQ(d2.dir->GetDentry("u").first, OrvuErr::DontExist);
  auto [at_taken, taken] = d2.dir->GetDentry("taken");
  ASSERT_EQ(at_taken, OrvuErr::OK);
  EXPECT_NE(taken->eid(), kLinkedEid);
  EXPECT_FALSE(taken->rof());
  {
    std::shared_lock lock(d2.dir->lock());
    EXPECT_EQ(d2.dir->disk_inode().nr_subfiles, 2u);  // taken, l
  }
  DirRefOut l2dir = s->RefDir("L2", false);
  ASSERT_NE(l2dir.dir, nullptr);
  EXPECT_EQ(l2dir.dir->GetDentry("x").first, OrvuErr::DontExist);
}

// Server 1 holds the files in D1, server 2 the directory D2. Each case links one file into D2:
// with server 1 armed at a step of the far road (it dies there and starts again), with server 2
// down at the link (the answer is an error; server 2 starts again later), or with server 2 armed
// at a step of its own: between the name's record file and its record, or between a name and
// the directory's count, in the insert (no answer, so server 1 withdraws the name) or in that
// withdraw (2057) after server 1 died past the insert,
// or with server 2 stopped (SIGSTOP) at the link, whose answer then comes from server 1 within
// the peer budget (mirror_rpc_timeout_ms), before the client's own time-out.
// Every one of them ends without the far name and with one link once the start-ups and server
// 1's resolver settled it, and D2 counts the names it holds; the last case, unarmed, keeps its
// far name and two links.
TEST(MdsLinkFarKillTest, AKillAtEveryStepOrADeadFarServerLeavesTheLinkWholeOrAbsent) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* point;  // "" with far_down: server 2 is down at the link; "" alone: no kill
    bool far_down;
    const char* eid;
    const char* far_point = "";  // server 2 armed with it
    bool far_frozen = false;     // server 2 stopped at the link
  };
  const Case cases[] = {
      {"link-far-recorded", false, "5F00AA01B2C3A1"},
      {"link-far-rof-made", false, "5F00AA01B2C3A2"},
      {"link-far-counted", false, "5F00AA01B2C3A3"},
      {"link-far-inserted", false, "5F00AA01B2C3A4"},
      {"", true, "5F00AA01B2C3A5"},
      {"", false, "5F00AA01B2C3A7", "create_name_made"},
      {"link-far-inserted", false, "5F00AA01B2C3A8", "unlink_entry_removed"},
      {"", false, "5F00AA01B2C3A6"},
      {"", false, "5F00AA01B2C3A9", "", true},
      {"", false, "5F00AA01B2C3AA", "record_file_created"},
  };
  std::vector<std::string> eids;
  for (const Case& c : cases) eids.push_back(c.eid);
  e2e::MdsCluster::Options options = FarLinkPair(eids);
  options.server_args.push_back("mirror_rpc_timeout_ms=1500");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  // Well above the budget (an insert and a withdraw, each asked at most twice), far below the
  // request client's own minimum time-out.
  const TestClient::Options copts = FarClient(20000);
  const char* const withdrawn = "Withdrew an unfinished far link";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.far_down ? " far server down" : "") + " far " + c.far_point);
    const std::string name = std::string("f") + c.eid;
    const EntryInfo f(1, "D1", c.eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    const size_t before = e2e::Count(Slurp(cluster.log_path(1)), withdrawn);
    const bool armed = c.point[0] != '\0';
    const bool far_armed = c.far_point[0] != '\0';
    if (far_armed) {
      cluster.KillServer(2);
      setenv("ORVU_KILL_POINT", c.far_point, 1);
      ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
      unsetenv("ORVU_KILL_POINT");
    }
    if (armed) {
      cluster.KillServer(1);
      setenv("ORVU_KILL_POINT", c.point, 1);
      ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
      unsetenv("ORVU_KILL_POINT");
    }
    if (c.far_down) cluster.KillServer(2);
    const pid_t pid = cluster.pid(1);
    const pid_t far_pid = cluster.pid(2);
    if (c.far_frozen) {
      ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(far_pid));
    }
    int answer = 0;
    const auto sent = std::chrono::steady_clock::now();
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      answer = Hardlink(client, f, RootDir(1, "D1"), name, RootDir(2, "D2"), "h" + name);
    }
    if (c.far_frozen) {
      const auto took = std::chrono::steady_clock::now() - sent;
      ASSERT_EQ(::kill(far_pid, SIGCONT), 0);
      EXPECT_NE(answer, 0);
      EXPECT_LT(took, std::chrono::milliseconds(copts.timeout_ms / 2)) << "answer " << answer;
    }
    if (armed) {
      for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
      ASSERT_TRUE(Exited(pid)) << "the kill point never fired; answer " << answer;
      cluster.KillServer(1);
      ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    }
    if (far_armed) {
      // Server 2 dies in the insert, or in the withdraw server 1's resolver sends it.
      for (int k = 0; k < 3 * e2e::kPollRounds && !Exited(far_pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
      ASSERT_TRUE(Exited(far_pid)) << "the far kill point never fired; answer " << answer;
      EXPECT_NE(answer, 0);
      cluster.KillServer(2);
      ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    } else if (c.far_down) {
      EXPECT_NE(answer, 0);
      ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    } else if (!armed && !c.far_frozen) {
      EXPECT_EQ(answer, 0) << cluster.Diagnostics();
    }
    // A far name that may have come is withdrawn once server 2 answers (the resolver's passes
    // are 1 s and 5 s apart at first). A kill before the count rose leaves nothing to withdraw.
    const bool withdraws = c.far_down || far_armed || c.far_frozen ||
                           (armed && std::string(c.point) != "link-far-recorded" &&
                            std::string(c.point) != "link-far-rof-made");
    if (withdraws) {
      bool done = false;
      for (int k = 0; k < 3 * e2e::kPollRounds && !done; ++k) {
        done = e2e::Count(Slurp(cluster.log_path(1)), withdrawn) > before;
        if (!done) std::this_thread::sleep_for(e2e::kPoll);
      }
      EXPECT_TRUE(done) << cluster.Diagnostics(1);
    }
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.point);
      const EntryInfo f(1, "D1", c.eid, std::string("f") + c.eid, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
      const bool kept = c.point[0] == '\0' && !c.far_down && c.far_point[0] == '\0' && !c.far_frozen;
      EXPECT_EQ(Links(*s, f), kept ? 2u : 1u);
    }
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(s->kv(), 100, intents), OrvuErr::OK);
    for (const auto& kv : intents) ADD_FAILURE() << "intent left: " << kv.first;
  }
  std::string error;
  auto s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  DirRefOut d2 = s->RefDir("D2", false);
  ASSERT_NE(d2.dir, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const bool kept = c.point[0] == '\0' && !c.far_down && c.far_point[0] == '\0' && !c.far_frozen;
    EXPECT_EQ(d2.dir->GetDentry(std::string("hf") + c.eid).first == OrvuErr::OK, kept);
  }
  {
    std::shared_lock lock(d2.dir->lock());
    EXPECT_EQ(d2.dir->disk_inode().nr_subfiles, 1u);
  }
  LocalKV::KeyValueList intents;
  ASSERT_EQ(kv::ListStoreIntents(s->kv(), 100, intents), OrvuErr::OK);
  for (const auto& kv : intents) ADD_FAILURE() << "intent left on server 2: " << kv.first;
  // A far name is its name file alone: no record file of a cut insert is left beside the names.
  std::error_code ec;
  const std::filesystem::path eid_dir = std::filesystem::path(cluster.meta_dir(2)) /
                                        PersistFS::CalcDirDentriesPath("D2", false) / PersistFS::kEidDirName;
  for (const auto& left : std::filesystem::directory_iterator(eid_dir, ec)) ADD_FAILURE() << "left in D2: " << left.path();
  EXPECT_FALSE(ec) << ec.message();
}

// The keys of the default family under prefix, in a stopped server's database.
std::vector<std::string> KeysUnder(testsupport::FileSeeder& s, const char* prefix) {
  std::string key = prefix;
  std::string end = key.substr(0, key.size() - 1) + "0";
  bool more = false;
  LocalKV::KeyValueList page;
  EXPECT_EQ(s.kv().GetBatch(kv::kCfDefault, 100, key, more, page, end), OrvuErr::OK);
  std::vector<std::string> keys;
  for (const auto& kvp : page) {
    if (kvp.first.rfind(prefix, 0) == 0) keys.push_back(kvp.first);
  }
  return keys;
}

constexpr const char* kKeeperFell = "Its keeper lowered the link count of a removed far name";

// Server 2's store once stopped, where no owed fall may be left; *d2 its D2.
void OpenFarServer(e2e::MdsCluster& cluster, std::unique_ptr<testsupport::FileSeeder>* s, DirRefOut* d2) {
  std::string error;
  *s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
  ASSERT_NE(*s, nullptr) << error;
  for (const std::string& key : KeysUnder(**s, "far_fall/")) ADD_FAILURE() << "left on server 2: " << key;
  *d2 = (*s)->RefDir("D2", false);
  ASSERT_NE(d2->dir, nullptr);
}

// One cut removal of a far name on the pair of FarLinkPair: server `armed` runs with the kill
// point (0: the keeper, server 1, is down instead) while `request` goes to server 2, then the
// dead server comes back. With `owed`, waits until server 2's resolver saw the keeper lower the
// count (its passes are 1 s and 5 s apart at first).
void CutFarNameRemoval(e2e::MdsCluster& cluster, const char* point, unsigned armed, const std::function<void()>& request,
                       bool owed) {
  const size_t before = e2e::Count(Slurp(cluster.log_path(2)), kKeeperFell);
  if (armed != 0) {
    cluster.KillServer(armed);
    setenv("ORVU_KILL_POINT", point, 1);
    ASSERT_TRUE(cluster.StartServer(armed)) << cluster.error();
    unsetenv("ORVU_KILL_POINT");
  } else {
    cluster.KillServer(1);
  }
  const pid_t pid = armed != 0 ? cluster.pid(armed) : 0;
  request();
  if (armed != 0) {
    for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
    ASSERT_TRUE(Exited(pid)) << "the kill point never fired";
    cluster.KillServer(armed);
    ASSERT_TRUE(cluster.StartServer(armed)) << cluster.error();
  } else {
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  }
  if (!owed) return;
  bool done = false;
  for (int k = 0; k < 3 * e2e::kPollRounds && !done; ++k) {
    done = e2e::Count(Slurp(cluster.log_path(2)), kKeeperFell) > before;
    if (!done) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(done) << cluster.Diagnostics(2);
}

// Server 1 keeps the files of D1, each with a far name in D2 on server 2, whose removal is cut
// at one end: server 1 dies after its count fell and before its answer, server 2 dies after
// the answer and before the name went, or server 1 is down at the removal. Each cut once for a
// name as the link made it and once for one renamed within D2 first, which the keeper never
// heard of: its repeat must tell a fall that was carried out from one that never got through.
// Every case ends with the far name gone and the count falling once: one link left, no record
// left on either server.
TEST(MdsLinkFarKillTest, TheRemovalOfAFarNameLowersTheCountOnceWhereverItIsCut) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* point;  // "" : the keeper is down at the removal
    unsigned armed;     // the server armed with point
    const char* eid;
    bool renamed;  // the far name renamed within D2 before its removal
  };
  const Case cases[] = {
      {"far-fall-before-reply", 1, "5F00AA01B2C3B1", false}, {"far-fall-asked", 2, "5F00AA01B2C3B2", false},
      {"", 0, "5F00AA01B2C3B3", false},                      {"far-fall-before-reply", 1, "5F00AA01B2C3B4", true},
      {"far-fall-asked", 2, "5F00AA01B2C3B5", true},         {"", 0, "5F00AA01B2C3B6", true},
  };
  std::vector<std::string> eids;
  for (const Case& c : cases) eids.push_back(c.eid);
  e2e::MdsCluster cluster(FarLinkPair(eids));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  const TestClient::Options copts = FarClient(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point[0] != '\0' ? c.point : "keeper down") + (c.renamed ? ", renamed" : ""));
    const std::string name = std::string("f") + c.eid;
    const EntryInfo f(1, "D1", c.eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      ASSERT_EQ(Hardlink(client, f, RootDir(1, "D1"), name, RootDir(2, "D2"), "h" + name), 0) << cluster.Diagnostics();
    }
    const std::string far_name = (c.renamed ? "r" : "h") + name;
    if (c.renamed) {
      TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
      ASSERT_EQ(e2e::moves::Move(client, RootDir(2, "D2"), "h" + name, RootDir(2, "D2"), far_name, DirEntryType::kRegularFile), 0) << cluster.Diagnostics(2);
    }
    ASSERT_NO_FATAL_FAILURE(CutFarNameRemoval(
        cluster, c.point, c.armed,
        [&] {
          TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
          UnlinkFileMsg un;
          un.pei = RootDir(2, "D2");
          un.name = far_name;
          testpeers::SendOpts opts;
          opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
          (void)client.Request(un, opts);
        },
        true));
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.eid);
      const EntryInfo f(1, "D1", c.eid, std::string("f") + c.eid, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
      EXPECT_EQ(Links(*s, f), 1u);
    }
    for (const std::string& key : KeysUnder(*s, "store_intent/")) ADD_FAILURE() << "left on server 1: " << key;
    // A renamed name's ledger entry stays under the name the link made.
    for (const std::string& key : KeysUnder(*s, "far_link/")) {
      bool renamed = false;
      for (const Case& c : cases) renamed = renamed || (c.renamed && key.find(c.eid) != std::string::npos);
      if (!renamed) ADD_FAILURE() << "left on server 1: " << key;
    }
  }
  std::unique_ptr<testsupport::FileSeeder> s;
  DirRefOut d2;
  ASSERT_NO_FATAL_FAILURE(OpenFarServer(cluster, &s, &d2));
  for (const Case& c : cases) {
    EXPECT_EQ(d2.dir->GetDentry(std::string("hf") + c.eid).first, OrvuErr::DontExist) << c.eid;
    EXPECT_EQ(d2.dir->GetDentry(std::string("rf") + c.eid).first, OrvuErr::DontExist) << c.eid;
  }
  std::shared_lock lock(d2.dir->lock());
  EXPECT_EQ(d2.dir->disk_inode().nr_subfiles, 0u);
}

// The far name is unlinked on server 2 while server 1, the keeper, holds the link's commit (a
// pause point, as a slow disk holds it). The removal either reads the ledger and the open
// intent before the commit, finds the intent and lowers the count; or it is held between the
// two reads while the commit comes. Either way the count falls once and the commit must not
// list the gone name in the ledger, where it would stay for good, naming server 2 as the
// holder of a name that no longer exists.
TEST(MdsLinkFarKillTest, AFarNameRemovedBeforeItsLinkCommittedLeavesNoLedgerEntry) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* what;
    const char* pauses;  // ORVU_PAUSE_POINT at server 1
    const char* eid;
  };
  const Case cases[] = {
      {"commit after the removal", "link-far-committing:4000:1", "5F00AA01B2C3D1"},
      {"commit between the removal's reads", "link-far-committing:2000:1,far-fall-reading:4000:1", "5F00AA01B2C3D2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string eid = c.eid;
    e2e::MdsCluster::Options options = FarLinkPair({eid});
    options.server_env[1] = {std::string("ORVU_PAUSE_POINT=") + c.pauses};
    e2e::MdsCluster cluster(options);
    ASSERT_TRUE(cluster.Start()) << cluster.error();
    cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    const TestClient::Options copts = FarClient(15000);
    const std::string name = "f" + eid;
    const EntryInfo f(1, "D1", eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    int linked = -1;
    std::thread link([&] {
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      linked = Hardlink(client, f, RootDir(1, "D1"), name, RootDir(2, "D2"), "h" + name);
    });
    const bool paused = e2e::mirror3::WaitLogged(cluster, 1, "Paused at point name=link-far-committing");
    int unlinked = -1;
    if (paused) {
      TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
      UnlinkFileMsg un;
      un.pei = RootDir(2, "D2");
      un.name = "h" + name;
      SendOpts opts;
      opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
      const ClientReply gone = client.Request(un, opts);
      unlinked =
          gone.As<UnlinkFileRespMsg>() != nullptr ? static_cast<int>(gone.As<UnlinkFileRespMsg>()->value()) : -1;
    }
    link.join();
    ASSERT_TRUE(paused) << cluster.Diagnostics(1);
    EXPECT_EQ(linked, 0) << cluster.Diagnostics(1);
    EXPECT_EQ(unlinked, 0) << cluster.Diagnostics(2);
    ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
    {
      std::string error;
      auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
      ASSERT_NE(s, nullptr) << error;
      EXPECT_EQ(Links(*s, f), 1u);
      for (const char* prefix : {"store_intent/", "far_link/"}) {
        for (const std::string& key : KeysUnder(*s, prefix)) ADD_FAILURE() << "left on server 1: " << key;
      }
    }
    std::unique_ptr<testsupport::FileSeeder> s;
    DirRefOut d2;
    ASSERT_NO_FATAL_FAILURE(OpenFarServer(cluster, &s, &d2));
    EXPECT_EQ(d2.dir->GetDentry("h" + name).first, OrvuErr::DontExist);
  }
}

// A name renamed or moved over a far name of a rof inode: the far name's fall is owed to its
// keeper (server 1) from before the name goes until the keeper answered. The keeper is down at
// the rename, or server 2 dies between the rename's steps; with the keeper down also over a far
// name renamed within D2 first, which the keeper never heard of. Every case ends with the names
// as the rename left them (the far name back when the move did not happen), the count equal to
// the names, and no record left on either server.
TEST(MdsLinkFarKillTest, ANameRenamedOverAFarNameLowersItsCountOnceWhereverItIsCut) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* point;  // server 2's kill point; "": the keeper is down at the rename
    bool move;          // from E2, the insert road; else within D2
    bool moved;         // the rename happened: the far name is gone
    const char* eid;    // the linked file's (in D1, its far name in D2)
    const char* src;    // the renamed file's, on server 2
    bool far_renamed = false;  // the far name renamed within D2 before
  };
  const Case cases[] = {
      {"", false, true, "5F00AA01B2C3C1", "5F00AA02B2C3D1"},
      {"", true, true, "5F00AA01B2C3C2", "5F00AA02B2C3D2"},
      {"rename_over_done", false, true, "5F00AA01B2C3C3", "5F00AA02B2C3D3"},
      {"insert_over_name_removed", true, false, "5F00AA01B2C3C4", "5F00AA02B2C3D4"},
      {"insert_over_name_made", true, true, "5F00AA01B2C3C5", "5F00AA02B2C3D5"},
      {"", false, true, "5F00AA01B2C3C6", "5F00AA02B2C3D6", true},
      {"", true, true, "5F00AA01B2C3C7", "5F00AA02B2C3D7", true},
  };
  // The far name when the rename over it comes.
  auto far_name = [](const Case& c) { return std::string(c.far_renamed ? "rf" : "hf") + c.eid; };
  std::vector<std::string> eids;
  for (const Case& c : cases) eids.push_back(c.eid);
  e2e::MdsCluster::Options options = FarLinkPair(eids);
  options.seed = [&cases, eids](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    auto s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    for (const char* id : n == 1 ? std::vector<const char*>{"D1"} : std::vector<const char*>{"D2", "E2"}) {
      std::string made = SeedDir(*s, id);
      if (!made.empty()) return made;
    }
    for (const Case& c : cases) {
      std::string made = n == 1 ? SeedFileIn(*s, "D1", std::string("f") + c.eid, c.eid)
                                : SeedFileIn(*s, c.move ? "E2" : "D2", std::string("m") + c.src, c.src);
      if (!made.empty()) return made;
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  const TestClient::Options copts = FarClient(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point[0] != '\0' ? c.point : c.move ? "keeper down, move" : "keeper down, rename") +
                 (c.far_renamed ? ", far name renamed" : ""));
    const std::string name = std::string("f") + c.eid;
    const EntryInfo f(1, "D1", c.eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      ASSERT_EQ(Hardlink(client, f, RootDir(1, "D1"), name, RootDir(2, "D2"), "h" + name), 0) << cluster.Diagnostics();
    }
    if (c.far_renamed) {
      TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
      ASSERT_EQ(e2e::moves::Move(client, RootDir(2, "D2"), "h" + name, RootDir(2, "D2"), far_name(c), DirEntryType::kRegularFile), 0) << cluster.Diagnostics(2);
    }
    const bool armed = c.point[0] != '\0';
    int answer = -1;
    ASSERT_NO_FATAL_FAILURE(CutFarNameRemoval(
        cluster, c.point, armed ? 2 : 0,
        [&] {
          TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
          RenameMsg req;
          req.type = DirEntryType::kRegularFile;
          req.from = RootDir(2, c.move ? "E2" : "D2");
          req.to = RootDir(2, "D2");
          req.old_name = std::string("m") + c.src;
          req.new_name = far_name(c);
          testpeers::SendOpts opts;
          opts.feature_flags = 0x20;
          const testpeers::ClientReply reply = client.Request(req, opts);
          const auto* resp = reply.As<RenameRespMsg>();
          if (resp != nullptr) answer = static_cast<int>(resp->value());
        },
        c.moved));
    if (!armed) {
      EXPECT_EQ(answer, 0) << cluster.Diagnostics(2);
    }
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    size_t kept = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.eid);
      const EntryInfo f(1, "D1", c.eid, std::string("f") + c.eid, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
      EXPECT_EQ(Links(*s, f), c.moved ? 1u : 2u);
      if (!c.moved) ++kept;
    }
    for (const std::string& key : KeysUnder(*s, "store_intent/")) ADD_FAILURE() << "left on server 1: " << key;
    // A renamed far name's ledger entry stays under the name the link made.
    size_t renamed = 0;
    for (const Case& c : cases) renamed += c.far_renamed ? 1 : 0;
    EXPECT_EQ(KeysUnder(*s, "far_link/").size(), kept + renamed);
  }
  std::string error;
  auto s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  for (const char* prefix : {"far_fall/", "far_over/", "store_intent/"}) {
    for (const std::string& key : KeysUnder(*s, prefix)) ADD_FAILURE() << "left on server 2: " << key;
  }
  DirRefOut d2 = s->RefDir("D2", false);
  DirRefOut e2 = s->RefDir("E2", false);
  ASSERT_NE(d2.dir, nullptr);
  ASSERT_NE(e2.dir, nullptr);
  uint32_t inD2 = 0;
  uint32_t inE2 = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eid);
    auto [found, held] = d2.dir->GetDentry(far_name(c));
    ASSERT_EQ(found, OrvuErr::OK);
    ++inD2;
    EXPECT_EQ(held->eid(), c.moved ? c.src : c.eid);
    const bool srcLeft = (c.move ? e2 : d2).dir->GetDentry(std::string("m") + c.src).first == OrvuErr::OK;
    EXPECT_EQ(srcLeft, !c.moved);
    if (srcLeft) ++(c.move ? inE2 : inD2);
  }
  {
    std::shared_lock lock(d2.dir->lock());
    EXPECT_EQ(d2.dir->disk_inode().nr_subfiles, inD2);
  }
  std::shared_lock lock(e2.dir->lock());
  EXPECT_EQ(e2.dir->disk_inode().nr_subfiles, inE2);
}

}  // namespace

namespace {

// The last name of a file of server 1 is a far name h in D2 on server 2 that goes into the bin:
// unlinked, or renamed over by D2's file g, with server 1 (its keeper) up, down so that server
// 2 answers, owes the fall, and its resolver asks once server 1 is back, or killed after the
// fall's guard and before the count fell, or after its inode left the rof area and before its
// bin record (start-up then finds the guard; only the repeat knows the bin). Every way the file
// must land in the bin the path named, its data kept: not go to the collector.
TEST(MdsLinkFarKillTest, ALastFarNameRemovedIntoTheBinPutsTheFileThere) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* eid;
    bool rename;       // g renamed over h, else h unlinked
    bool keeper_down;  // server 1 down at the removal (or, with point, killed there)
    const char* point = "";
  };
  const Case cases[] = {
      {"5F00AA01B2C3C1", false, false},
      {"5F00AA01B2C3C2", false, true},
      {"5F00AA01B2C3C3", true, false},
      {"5F00AA01B2C3C4", true, true},
      {"5F00AA01B2C3C5", false, true, "far-fall-guarded"},
      {"5F00AA01B2C3C6", true, true, "far-fall-guarded"},
      {"5F00AA01B2C3C7", false, true, "unlink_rof_bin_moved"},
      {"5F00AA01B2C3C8", true, true, "unlink_rof_bin_moved"},
  };
  std::vector<std::string> eids;
  for (const Case& c : cases) eids.push_back(c.eid);
  e2e::MdsCluster::Options options = FarLinkPair(eids);
  const auto seed = options.seed;
  options.seed = [seed](unsigned n, const std::string& meta) -> std::string {
    // A file unlinked into a bin keeps its inode in the inode tree.
    const std::string hashed = e2e::SeedHashDirs(meta, {"dentries", "inodes", PersistFS::kRofArea});
    return hashed.empty() ? seed(n, meta) : hashed;
  };
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    recycle::Recycle bin;
    bin.id = 5;
    bin.path = "/r/";  // no retention: the bin keeps its files
    c.recycle_bins = {{bin.id, bin}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  const TestClient::Options copts = FarClient(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rename ? "renamed over" : "unlinked") + (c.keeper_down ? ", keeper down " : "") +
                 c.point);
    const std::string name = std::string("f") + c.eid;
    const std::string far_name = std::string("h") + c.eid;
    const EntryInfo f(1, "D1", c.eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      ASSERT_EQ(Hardlink(client, f, RootDir(1, "D1"), name, RootDir(2, "D2"), far_name), 0) << cluster.Diagnostics();
      UnlinkFileMsg un;
      un.pei = RootDir(1, "D1");
      un.name = name;
      SendOpts opts;
      opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
      const ClientReply gone = client.Request(un, opts);
      ASSERT_TRUE(gone.As<UnlinkFileRespMsg>() != nullptr && gone.As<UnlinkFileRespMsg>()->value() == 0)
          << gone.ToStr();
    }
    if (c.rename) {
      TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
      ASSERT_EQ(MkFile(client, RootDir(2, "D2"), std::string("g") + c.eid).first, 0) << cluster.Diagnostics(2);
    }
    const auto removal = [&] {
      TestClient client(cluster.addr(2), cluster.tcp_port(2), copts);
      ClientReply reply;
      if (c.rename) {
        RenameMsg req =
            e2e::mirror3::FileRename(RootDir(2, "D2"), std::string("g") + c.eid, RootDir(2, "D2"), far_name);
        req.fe.path = "/r/g" + std::string(c.eid);
        req.fe.has_second_path = true;
        req.fe.second_path = "/r/" + far_name;
        SendOpts opts;
        opts.feature_flags = RenameMsg::kFlagFileEvent;
        reply = client.Request(req, opts);
        EXPECT_TRUE(reply.As<RenameRespMsg>() != nullptr && reply.As<RenameRespMsg>()->value() == 0) << reply.ToStr();
      } else {
        UnlinkFileMsg un;
        un.pei = RootDir(2, "D2");
        un.name = far_name;
        un.fe.path = "/r/" + far_name;
        SendOpts opts;
        opts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
        reply = client.Request(un, opts);
        EXPECT_TRUE(reply.As<UnlinkFileRespMsg>() != nullptr && reply.As<UnlinkFileRespMsg>()->value() == 0)
            << reply.ToStr();
      }
    };
    if (c.keeper_down) {
      ASSERT_NO_FATAL_FAILURE(CutFarNameRemoval(cluster, c.point, c.point[0] != '\0' ? 1 : 0, removal, true));
    } else {
      removal();
    }
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::string error;
  auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rename ? "renamed over" : "unlinked") + (c.keeper_down ? ", keeper down " : "") +
                 c.point);
    recycle::RecycleKv rec;
    EXPECT_EQ(s->kv().RecycleExist(c.eid, rec), OrvuErr::OK) << "not in the bin";
    EXPECT_EQ(rec.recycle_id, 5u);
    std::string v;
    EXPECT_NE(s->kv().Get(kv::kCfDisposal, c.eid, &v), OrvuErr::OK) << "handed to the collector";
    EXPECT_TRUE(std::filesystem::exists(PersistFS::CalcInodePath(c.eid, false))) << "the bin's inode file";
  }
}

}  // namespace
