// File unlink (2007) and the keeper's removal of a renamed-open inode link (2063) against real
// orvu-mds processes whose trees the test seeds before they start. The test client connects
// from an address no server registers. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr const char* kRofEid = "5F00AA01B2C3D4";
constexpr const char* kOpenEid = "5F00AA01B2C3E1";
constexpr const char* kGoneEid = "5F00AA01B2C3E2";
constexpr uint32_t kClientId = 77;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node, uint16_t group) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, group, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

// The file's inode moved into the rof area of its server, as a rename of an open file leaves it.
bool MoveToRof(FileSeeder& seeder, const std::string& dir_id, bool mirrored, EntryInfo& entry) {
  DirRefOut dir = seeder.RefDir(dir_id, mirrored);
  if (!dir.dir) return false;
  if (!StorageTk::CreatePathOnDisk(Path(PersistFS::CalcRofInodePath(entry.entry_id)), true)) return false;
  if (!StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(entry.entry_id, mirrored)), true)) return false;
  FileRefOut ref = seeder.store().RefFile(dir.dir, &entry, true, false);
  if (!ref.file) return false;
  return seeder.store().TransferToRofFiles(dir.dir, ref.file, entry) == OrvuErr::OK;
}

// A name in dir whose inode the server (or group) owner keeps as a rof inode.
bool MakeRofDentry(FileSeeder& seeder, const std::string& dir_id, const std::string& name, const std::string& eid,
                   uint32_t owner, bool inode_mirrored) {
  DirRefOut dir = seeder.RefDir(dir_id, false);
  if (!dir.dir) return false;
  Dentry d(DirEntryType::kRegularFile, name, eid, owner);
  d.set_feature_flags(DiskDentry::kFlagInlined | (inode_mirrored ? DiskDentry::kFlagMirrored : 0));
  d.mutable_inode() = DiskFileInode(eid);
  d.mutable_inode().stat.mode = 0100644;
  d.mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  d.set_rof(true);
  return dir.dir->CreateDentry(d, "/" + name, true) == OrvuErr::OK;
}

// All 128 x 128 hash directories below tree, as a formatted metadata directory has them.
bool MakeHashTree(const std::string& tree) {
  for (unsigned high = 0; high < 128; ++high) {
    for (unsigned low = 0; low < 128; ++low) {
      char sub[16];
      std::snprintf(sub, sizeof(sub), "/%X/%X", high, low);
      std::error_code ec;
      std::filesystem::create_directories(tree + sub, ec);
      if (ec) return false;
    }
  }
  return true;
}

uint32_t FileCount(FileSeeder& seeder, const std::string& dir_id, bool mirrored) {
  DirRefOut dir = seeder.RefDir(dir_id, mirrored);
  if (!dir.dir) return 0xFFFFFFFF;
  std::shared_lock lock(dir.dir->lock());
  return dir.dir->disk_inode().nr_subfiles;
}

bool Has(FileSeeder& seeder, kv::MdsCf cf, const std::string& key) {
  std::string value;
  return seeder.kv().Get(cf, key, &value) == OrvuErr::OK;
}

int Unlink(TestClient& client, const EntryInfo& pei, const std::string& name, uint16_t features,
           const std::string& path = "", SendOpts opts = {}) {
  UnlinkFileMsg req;
  req.pei = pei;
  req.name = name;
  if (!path.empty()) {
    features |= UnlinkFileMsg::kFlagFileEvent;
    req.fe.path = path;
  }
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

testsupport::DirSeed DirAt(const char* id, bool mirrored = false) {
  testsupport::DirSeed d;
  d.id = id;
  d.mirrored = mirrored;
  return d;
}

testsupport::FileSeed FileIn(const char* dir_id, const char* name) {
  testsupport::FileSeed f;
  f.dir_id = dir_id;
  f.name = name;
  return f;
}

EntryInfo Dir(uint32_t owner, const std::string& id, bool mirrored) {
  return EntryInfo(owner, "root", id, "", DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
}

// One server: a closed inlined file goes with its name and a disposal record, the directory
// counts one file less; a missing name and a directory's name are refused.
// The fixture's seed hook answers an error text; these seeds only say whether they made it.
std::function<std::string(unsigned, const std::string&)> SeedResult(
    std::function<bool(unsigned, const std::string&)> seed) {
  return [seed = std::move(seed)](unsigned n, const std::string& meta) {
    return seed(n, meta) ? std::string() : std::string("seed failed");
  };
}

TEST(MdsUnlinkTest, ClosedFileGoesToDisposal) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  std::string eid;
  options.seed = SeedResult([&eid](unsigned, const std::string& meta) {
    std::unique_ptr<FileSeeder> s = Seeder(meta, 1, 0);
    if (!s || s->MakeDir(DirAt("D1")) != OrvuErr::OK) return false;
    auto [err, entry] = s->MakeFile(FileIn("D1", "closed"));
    auto [err2, other] = s->MakeFile(FileIn("D1", "kept"));
    eid = entry.entry_id;
    return err == OrvuErr::OK && err2 == OrvuErr::OK;
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  EXPECT_EQ(Unlink(client, Dir(1, "D1", false), "closed", UnlinkFileMsg::kFlagLinkAware, "/d1/closed"), 0);
  EXPECT_EQ(Unlink(client, Dir(1, "D1", false), "closed", UnlinkFileMsg::kFlagLinkAware),
            static_cast<int>(OrvuErr::DontExist));
  EXPECT_EQ(Unlink(client, Dir(1, "D1", false), "..", 0), static_cast<int>(OrvuErr::InvalidArgument));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ReadFile("D1", false, "closed").first, OrvuErr::DontExist);
  EXPECT_EQ(s->ReadFile("D1", false, "kept").first, OrvuErr::OK);
  EXPECT_EQ(FileCount(*s, "D1", false), 1u);
  EXPECT_TRUE(Has(*s, kv::kCfDisposal, eid));
  const std::string dentries = PersistFS::CalcDirDentriesPath("D1", false);
  struct stat st;
  EXPECT_NE(lstat(PersistFS::CalcDentryEidPath(dentries, eid).c_str(), &st), 0);
}

// A rof name on server 2 whose inode server 1 keeps: server 2 asks 1, which drops the last
// link; the same request straight from the test client is refused.
TEST(MdsUnlinkTest, RofNameAsksItsKeeper) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Servers share one namespace: only a multi-channel pool binds a server's own address, which
  // the keeper's sender check looks for.
  options.server_args = {"enable_multi_channel=true"};
  options.seed = SeedResult([](unsigned n, const std::string& meta) {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, 0);
    if (!s) return false;
    if (n == 1) {
      EntryInfo entry;
      if (s->MakeDir(DirAt("K1")) != OrvuErr::OK) return false;
      if (s->MakeFileWithId("K1", false, "kept", kRofEid, &entry) != OrvuErr::OK) return false;
      return MoveToRof(*s, "K1", false, entry);
    }
    if (s->MakeDir(DirAt("D2")) != OrvuErr::OK) return false;
    return MakeRofDentry(*s, "D2", "r", kRofEid, 1, false);
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  TestClient keeper(cluster.addr(1), cluster.tcp_port(1));
  RmRofFileInodeMsg direct;
  direct.ei = EntryInfo(1, "K1", kRofEid, "kept", DirEntryType::kRegularFile, 0);
  direct.client = 1;
  SendOpts opts;
  opts.user_id = 0xFFFFFFFF;
  ClientReply refused = keeper.Request(direct, opts);
  const auto* resp = refused.As<RmRofFileInodeRespMsg>();
  ASSERT_NE(resp, nullptr) << refused.ToStr();
  EXPECT_EQ(resp->value(), static_cast<uint32_t>(OrvuErr::PermissionDenied));

  TestClient client(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(Unlink(client, Dir(2, "D2", false), "r", UnlinkFileMsg::kFlagLinkAware, "/d2/r"), 0)
      << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
    ASSERT_NE(s, nullptr);
    struct stat st;
    EXPECT_NE(lstat(PersistFS::CalcRofInodePath(kRofEid).c_str(), &st), 0);
    EXPECT_TRUE(Has(*s, kv::kCfDisposal, kRofEid));
  }
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ReadFile("D2", false, "r").first, OrvuErr::DontExist);
  EXPECT_EQ(FileCount(*s, "D2", false), 0u);
}

// Servers 1, 2, 3 with the mirror group {1 master, 3}: an unlink under the bin for "/r/" leaves
// both copies with the file in the bin at one deletion time and equal parent times; a rof name
// on 2 whose inode group 1 keeps reaches 1, which forwards the removal to 3.
TEST(MdsUnlinkTest, MirroredPairAgreesOnTheRemoval) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 3;
  options.groups = {e2e::MdsGroup{1, 1, 3}};
  options.list_servers = true;
  options.clean_stop = true;
  options.server_args = {"enable_multi_channel=true"};
  options.feature_bits = {{1, {0, 3}}, {2, {0}}, {3, {0, 3}}};
  // The bin is at the mgr before any server starts, so each one has it from its first download.
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    recycle::Recycle bin;
    bin.id = 9;
    bin.path = "/r/";
    c.recycle_bins = {{9, bin}};
  };
  options.seed = SeedResult([](unsigned n, const std::string& meta) {
    const uint16_t group = n == 2 ? 0 : 1;
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, group);
    if (!s) return false;
    if (n == 2) {
      if (s->MakeDir(DirAt("D2")) != OrvuErr::OK) return false;
      return MakeRofDentry(*s, "D2", "r", kRofEid, 1, true);
    }
    // A file unlinked into a bin keeps its inode, now a file of its own in the inodes tree, under
    // its fresh entry id: the members get every hash directory of that tree.
    if (!MakeHashTree(meta + "/replica/inodes")) return false;
    EntryInfo entry;
    if (s->MakeDir(DirAt("DM", true)) != OrvuErr::OK) return false;
    if (s->MakeFileWithId("DM", true, "kept", kRofEid, &entry) != OrvuErr::OK) return false;
    return MoveToRof(*s, "DM", true, entry);
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  MkFileMsg mk;
  mk.mode = 0100644;
  mk.target_count = 1;
  mk.pei = Dir(1, "DM", true);
  mk.name = "f";
  SendOpts mk_opts;
  mk_opts.feature_flags = MkFileMsg::kFlagStripeHints;
  mk_opts.seqno = 1;
  ClientReply made = client.Request(mk, mk_opts);
  const auto* made_resp = made.As<MkFileRespMsg>();
  ASSERT_NE(made_resp, nullptr) << made.ToStr() << cluster.Diagnostics();
  ASSERT_EQ(made_resp->result, OrvuErr::OK);
  const std::string eid = made_resp->entry.entry_id;
  SendOpts opts;
  opts.seqno = 100;
  EXPECT_EQ(Unlink(client, Dir(1, "DM", true), "f", UnlinkFileMsg::kFlagLinkAware, "/r/f", opts), 0);

  TestClient other(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(Unlink(other, Dir(2, "D2", false), "r", UnlinkFileMsg::kFlagLinkAware, "/d2/r"), 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  uint64_t del_time[2] = {0, 0};
  int64_t mtime[2] = {0, 0};
  for (unsigned i = 0; i < 2; ++i) {
    const unsigned n = i == 0 ? 1 : 3;
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(n), n, 1);
    ASSERT_NE(s, nullptr);
    recycle::RecycleKv rec;
    ASSERT_EQ(s->kv().RecycleExist(eid, rec), OrvuErr::OK) << n << cluster.Diagnostics();
    EXPECT_EQ(rec.recycle_id, 9u) << n;
    del_time[i] = rec.del_time;
    DirRefOut dir = s->RefDir("DM", true);
    ASSERT_NE(dir.dir, nullptr);
    StatData st;
    dir.dir->Stat(st, nullptr, nullptr);
    mtime[i] = st.mtime.sec * 1000000000 + st.mtime.nsec;
    struct stat gone;
    EXPECT_NE(lstat(PersistFS::CalcRofInodePath(kRofEid).c_str(), &gone), 0) << n;
    EXPECT_TRUE(Has(*s, kv::kCfDisposal, kRofEid)) << n;
  }
  EXPECT_EQ(del_time[0], del_time[1]);
  EXPECT_EQ(mtime[0], mtime[1]);
  // The rof name on 2 went once its keeper dropped the link.
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ReadFile("D2", false, "r").first, OrvuErr::DontExist);
}

// Whether the oss was asked to unlink the chunk files of eid.
bool ChunksUnlinked(testpeers::TestOss& oss, const std::string& eid) {
  for (const testpeers::OssRecord& r : oss.records(UnlinkLocalFileMsg::kMsgType)) {
    if (r.entry_id == eid) return true;
  }
  return false;
}

bool WaitChunksUnlinked(testpeers::TestOss& oss, const std::string& eid) {
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    if (ChunksUnlinked(oss, eid)) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

// A file open on 1 is moved into a directory of 2 (only its dentry travels, the inode stays in
// 1's rof area); unlinking that name on 2 asks 1 once, which keeps the open inode until its last
// close: the collector, which meanwhile unlinks a file closed when it went, leaves its chunk
// files alone until the close, and then the inode and its chunk files go.
TEST(MdsUnlinkTest, RenamedOpenFileGoesAtItsLastClose) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.entry_ids = {kOpenEid, kGoneEid};
  // The collector starts a second after the start instead of two minutes.
  options.server_args = {"enable_multi_channel=true", "log_level=4", "master_switch_delay_ms=1000"};
  options.seed = SeedResult([](unsigned n, const std::string& meta) {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, 0);
    if (!s) return false;
    if (n == 2) return s->MakeDir(DirAt("D2")) == OrvuErr::OK;
    EntryInfo entry;
    if (s->MakeDir(DirAt("D1")) != OrvuErr::OK) return false;
    return s->MakeFileWithId("D1", false, "o", kOpenEid, &entry) == OrvuErr::OK &&
           s->MakeFileWithId("D1", false, "g", kGoneEid, &entry) == OrvuErr::OK;
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient one(cluster.addr(1), cluster.tcp_port(1), copts);
  TestClient two(cluster.addr(2), cluster.tcp_port(2), copts);
  const EntryInfo file(1, "D1", kOpenEid, "o", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);

  OpenFileMsg open;
  open.client_id = kClientId;
  open.ei = file;
  open.flags = 1;
  SendOpts open_opts;
  open_opts.feature_flags = 0;
  ClientReply opened = one.Request(open, open_opts);
  const auto* open_resp = opened.As<OpenFileRespMsg>();
  ASSERT_NE(open_resp, nullptr) << opened.ToStr() << cluster.Diagnostics(1);
  ASSERT_EQ(open_resp->result, OrvuErr::OK) << cluster.Diagnostics(1);

  RenameMsg mv;
  mv.type = DirEntryType::kRegularFile;
  mv.from = Dir(1, "D1", false);
  mv.to = Dir(2, "D2", false);
  mv.old_name = "o";
  mv.new_name = "r";
  SendOpts mv_opts;
  mv_opts.feature_flags = 0x20 | 0x200;
  ClientReply moved = one.Request(mv, mv_opts);
  const auto* mv_resp = moved.As<RenameRespMsg>();
  ASSERT_NE(mv_resp, nullptr) << moved.ToStr();
  ASSERT_EQ(mv_resp->value(), 0u) << cluster.Diagnostics();
  EXPECT_EQ(moved.header.feature_flags & 0x1, 0x1);
  const std::string rof_file = cluster.meta_dir(1) + "/" + PersistFS::CalcRofInodePath(kOpenEid);
  const std::string inode_file = cluster.meta_dir(1) + "/" + PersistFS::CalcInodePath(kOpenEid, false);
  struct stat st;
  EXPECT_EQ(lstat(rof_file.c_str(), &st), 0) << rof_file;

  EXPECT_EQ(Unlink(two, Dir(2, "D2", false), "r", UnlinkFileMsg::kFlagLinkAware, "/d2/r"), 0) << cluster.Diagnostics();
  // Still open: the record left the rof area for the inode tree, where it waits for the close.
  EXPECT_NE(lstat(rof_file.c_str(), &st), 0);
  EXPECT_EQ(lstat(inode_file.c_str(), &st), 0) << inode_file;

  EXPECT_EQ(Unlink(one, Dir(1, "D1", false), "g", UnlinkFileMsg::kFlagLinkAware), 0);
  ASSERT_TRUE(WaitChunksUnlinked(cluster.oss(), kGoneEid)) << cluster.Diagnostics(1);
  EXPECT_FALSE(ChunksUnlinked(cluster.oss(), kOpenEid));
  EXPECT_EQ(lstat(inode_file.c_str(), &st), 0);

  CloseFileMsg close;
  close.client_id = kClientId;
  close.fh = open_resp->fh;
  close.ei = file;
  close.maxidx = -1;
  SendOpts close_opts;
  close_opts.feature_flags = 0;
  ClientReply closed = one.Request(close, close_opts);
  const auto* close_resp = closed.As<CloseFileRespMsg>();
  ASSERT_NE(close_resp, nullptr) << closed.ToStr();
  EXPECT_EQ(close_resp->result, OrvuErr::OK);
  EXPECT_TRUE(WaitChunksUnlinked(cluster.oss(), kOpenEid)) << cluster.Diagnostics(1);
  EXPECT_NE(lstat(inode_file.c_str(), &st), 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_EQ(e2e::Count(log1, "Received RmRofFileInodeMsg"), 1u);
  EXPECT_EQ(e2e::Count(Slurp(cluster.log_path(2)), "Received RmRofFileInodeMsg"), 0u);
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(Has(*s, kv::kCfPendingDisposal, kOpenEid));
    EXPECT_EQ(s->ReadFile("D1", false, "o").first, OrvuErr::DontExist);
    EXPECT_EQ(FileCount(*s, "D1", false), 0u);
  }
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ReadFile("D2", false, "r").first, OrvuErr::DontExist);
  EXPECT_EQ(FileCount(*s, "D2", false), 0u);
}

// A file unlinked while open keeps its data for the last close, which no longer comes once the
// server restarted: after a kill nothing holds the file, and after a clean stop the restored
// handle is the last holder. Either way the chunk files go, and neither the pending record nor
// the inode file stays behind.
TEST(MdsUnlinkTest, FileUnlinkedWhileOpenGoesAfterARestart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* name;
    bool kill;
  };
  for (const Case c : {Case{"kill", true}, Case{"clean stop", false}}) {
    SCOPED_TRACE(c.name);
    e2e::MdsCluster::Options options;
    options.list_servers = true;
    options.entry_ids = {kOpenEid};
    // The collector starts a second after the start instead of two minutes.
    options.server_args = {"log_level=4", "master_switch_delay_ms=1000"};
    options.seed = SeedResult([](unsigned n, const std::string& meta) {
      std::unique_ptr<FileSeeder> s = Seeder(meta, n, 0);
      EntryInfo entry;
      return s && s->MakeDir(DirAt("D1")) == OrvuErr::OK &&
             s->MakeFileWithId("D1", false, "o", kOpenEid, &entry) == OrvuErr::OK;
    });
    e2e::MdsCluster cluster(options);
    ASSERT_TRUE(cluster.Start()) << cluster.error();
    cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    TestClient::Options copts;
    copts.node_id = kClientId;
    const EntryInfo file(1, "D1", kOpenEid, "o", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    std::string fh;
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      OpenFileMsg open;
      open.client_id = kClientId;
      open.ei = file;
      open.flags = 1;
      ClientReply opened = client.Request(open);
      const auto* resp = opened.As<OpenFileRespMsg>();
      ASSERT_NE(resp, nullptr) << opened.ToStr() << cluster.Diagnostics(1);
      ASSERT_EQ(resp->result, OrvuErr::OK) << cluster.Diagnostics(1);
      fh = resp->fh;
      ASSERT_EQ(Unlink(client, Dir(1, "D1", false), "o", UnlinkFileMsg::kFlagLinkAware), 0) << cluster.Diagnostics(1);
    }
    const std::string inode_file = cluster.meta_dir(1) + "/" + PersistFS::CalcInodePath(kOpenEid, false);
    struct stat st;
    ASSERT_EQ(lstat(inode_file.c_str(), &st), 0) << inode_file;
    if (c.kill) {
      cluster.KillServer(1);
    } else {
      ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    }
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
    if (!c.kill) {
      // Held by the restored handle until its close.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(ChunksUnlinked(cluster.oss(), kOpenEid));
      TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
      CloseFileMsg close;
      close.client_id = kClientId;
      close.fh = fh;
      close.ei = file;
      close.maxidx = -1;
      ClientReply closed = client.Request(close);
      const auto* resp = closed.As<CloseFileRespMsg>();
      ASSERT_NE(resp, nullptr) << closed.ToStr();
      EXPECT_EQ(resp->result, OrvuErr::OK) << cluster.Diagnostics(1);
    }
    EXPECT_TRUE(WaitChunksUnlinked(cluster.oss(), kOpenEid)) << cluster.Diagnostics(1);
    ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
    EXPECT_NE(lstat(inode_file.c_str(), &st), 0) << inode_file;
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(Has(*s, kv::kCfPendingDisposal, kOpenEid));
  }
}

}  // namespace
