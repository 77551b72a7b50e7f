// Restores from the recycle bin (2197) against two real orvu-mds processes without mirroring:
// files of server 1 with two attributes each, unlinked into the bin of the test mgr, come back
// into a directory of server 1 itself (the request goes through server 1's own listener) and
// into a directory of server 2 (the inode record and the attribute stream go there); with
// server 2 stopped, nothing changes on server 1; a kill of server 1 once server 2 made the name
// leaves the bin's copy held until the restore is repeated. What the trees and the databases
// hold is read with the servers stopped. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleKv.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/XattrTk.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, 0, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

EntryInfo Dir(uint32_t owner, const std::string& id) {
  return EntryInfo(owner, "tesk", id, id, DirEntryType::kDirectory, 0);
}

int SetXAttr(TestClient& client, const EntryInfo& ei, const std::string& name, const std::string& value) {
  SetXAttrMsg req;
  req.ei = ei;
  req.name = name;
  req.value.assign(value.begin(), value.end());
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<SetXAttrRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int Unlink(TestClient& client, const EntryInfo& parent, const std::string& name) {
  UnlinkFileMsg req;
  req.pei = parent;
  req.name = name;
  req.fe.path = "/r/" + name;
  testpeers::SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// The result of the restore, or -1 without a typed reply.
int Restore(TestClient& client, uint32_t node_id, const std::string& parent, const EntryInfo& file,
            std::string* text = nullptr) {
  ReMkFileFromRecyclingMsg req;
  req.target_node_id = node_id;
  req.ei = EntryInfo(node_id, parent, file.entry_id, file.file_name, DirEntryType::kRegularFile, 0);
  req.file = file.file_name;
  ClientReply reply = client.Request(req);
  if (text != nullptr) *text = reply.ToStr();
  const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

std::string NameEid(FileSeeder& s, const std::string& dir_id, const std::string& name) {
  DirRefOut dir = s.RefDir(dir_id, false);
  if (!dir.dir) return "<no dir>";
  auto [err, dentry] = dir.dir->GetDentry(name);
  return err == OrvuErr::OK && dentry ? dentry->eid() : "<none>";
}

// The user attributes of an inlined file, read from its dentry's name file: name=value, sorted.
std::vector<std::string> AttrsOf(const std::string& meta, const std::string& dir_id, const std::string& name) {
  const std::string path = meta + "/" + PersistFS::CalcDirDentriesPath(dir_id, false) + "/" + name;
  xattr::ListResult listed = xattr::ListUserXattrs(path);
  std::vector<std::string> out;
  for (const std::string& n : listed.names) {
    xattr::ValueResult v = xattr::GetXattr(path, std::string(xattr::kUserXattrPrefix) + n, 65536);
    out.push_back(n + "=" + std::string(v.value.begin(), v.value.end()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Server 1: A1 with "f", "g" and "h" (their entries into *files once seeded). Server 2: B1, with
// a file of its own named "g" when g_taken.
e2e::MdsCluster::Options TwoServers(std::vector<EntryInfo>* files, bool g_taken = false) {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the receiver's sender check needs.
  options.server_args = {"enable_multi_channel=true", "log_level=4"};
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    recycle::Recycle bin;
    bin.id = 5;
    bin.path = "/r/";
    c.recycle_bins = {{5, bin}};
  };
  options.seed = [files, g_taken](unsigned n, const std::string& meta) -> std::string {
    // A file unlinked into a bin keeps its inode in the inode tree.
    const std::string hashed = e2e::SeedHashDirs(meta, {"inodes"});
    if (!hashed.empty()) return hashed;
    std::unique_ptr<FileSeeder> s = Seeder(meta, n);
    if (!s) return "no seeder";
    testsupport::DirSeed d;
    d.parent_id = "tesk";
    d.id = n == 1 ? "A1" : "B1";
    if (s->MakeDir(d) != OrvuErr::OK) return "seed " + d.id;
    if (n != 1 && g_taken) {
      testsupport::FileSeed fs;
      fs.dir_id = "B1";
      fs.name = "g";
      if (s->MakeFile(fs).first != OrvuErr::OK) return "seed B1/g";
    }
    if (n != 1) return "";
    for (const char* name : {"f", "g", "h"}) {
      testsupport::FileSeed fs;
      fs.dir_id = "A1";
      fs.name = name;
      auto made = s->MakeFile(fs);
      if (made.first != OrvuErr::OK) return std::string("seed ") + name;
      files->push_back(made.second);
    }
    return "";
  };
  return options;
}

TEST(MdsRecycleRestoreTest, RestoresOnTheOwnListenerAndOnTheParentsOwner) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  std::vector<EntryInfo> files;
  const e2e::MdsCluster::Options options = TwoServers(&files);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(files.size(), 3u);
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  for (const EntryInfo& e : files) {
    ASSERT_EQ(SetXAttr(client, e, "color", "red"), 0) << cluster.Diagnostics(1);
    ASSERT_EQ(SetXAttr(client, e, "size", std::string(3000, 's')), 0);
    ASSERT_EQ(Unlink(client, Dir(1, "A1"), e.file_name), 0) << cluster.Diagnostics(1);
  }

  std::string text;
  // Server 1 is in no mirror group: its own node id takes the remote road to itself.
  EXPECT_EQ(Restore(client, 1, "A1", files[0], &text), 0) << text << cluster.Diagnostics(1);
  EXPECT_EQ(Restore(client, 2, "B1", files[1], &text), 0) << text << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopServer(2), 0);
  EXPECT_NE(Restore(client, 2, "B1", files[2], &text), 0) << text;
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log1, "Failed to comm with mds. node_id=2"), 1u) << log1;
  // Three from the client, one from server 1 itself; server 2 received the one sent to it.
  EXPECT_EQ(Count(log1, "Received a mk dentry and hardlink msg from="), 4u);
  EXPECT_EQ(Count(Slurp(cluster.log_path(2)), "Received a mk dentry and hardlink msg from="), 1u);
  const std::vector<std::string> want = {"color=red", "size=" + std::string(3000, 's')};
  EXPECT_EQ(AttrsOf(cluster.meta_dir(1), "A1", "f"), want);
  EXPECT_EQ(AttrsOf(cluster.meta_dir(2), "B1", "g"), want);
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(NameEid(*s, "A1", "f"), files[0].entry_id);
    EXPECT_EQ(NameEid(*s, "A1", "g"), "<none>");
    EXPECT_EQ(NameEid(*s, "A1", "h"), "<none>");
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].file_name);
      const bool kept = i == 2;  // the unreachable owner leaves everything as it was
      recycle::RecycleKv rec;
      EXPECT_EQ(s->kv().RecycleExist(files[i].entry_id, rec) == OrvuErr::OK, kept);
      EXPECT_EQ(std::filesystem::exists(cluster.meta_dir(1) + "/" + PersistFS::CalcInodePath(files[i].entry_id, false)),
                kept);
    }
  }
  std::unique_ptr<FileSeeder> s2 = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(NameEid(*s2, "B1", "g"), files[1].entry_id);
  EXPECT_EQ(NameEid(*s2, "B1", "h"), "<none>");
}

}  // namespace

namespace {

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int DeleteFromBin(TestClient& client, const std::string& eid) {
  recycle::RecycleDeleteFileMsg del(5, eid);
  testpeers::SendOpts root;
  root.user_id = 0;
  ClientReply reply = client.Request(del, root);
  const auto* resp = reply.As<recycle::RecycleDeleteFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

// TwoServers started, with g and h (files[1] and files[2]) unlinked into the bin at server 1;
// null after a failure.
std::unique_ptr<e2e::MdsCluster> StartWithTwoBinned(std::vector<EntryInfo>* files, bool g_taken = false) {
  auto cluster = std::make_unique<e2e::MdsCluster>(TwoServers(files, g_taken));
  EXPECT_TRUE(cluster->Start()) << cluster->error();
  EXPECT_EQ(files->size(), 3u);
  if (::testing::Test::HasFailure()) return nullptr;
  TestClient client(cluster->addr(1), cluster->tcp_port(1));
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(Unlink(client, Dir(1, "A1"), (*files)[i].file_name), 0) << cluster->Diagnostics(1);
  }
  return ::testing::Test::HasFailure() ? nullptr : std::move(cluster);
}

void KillAfterTheFarNameThenRepeat(bool taken) {
  std::vector<EntryInfo> files;
  std::unique_ptr<e2e::MdsCluster> started = StartWithTwoBinned(&files, taken);
  ASSERT_NE(started, nullptr);
  e2e::MdsCluster& cluster = *started;
  const EntryInfo& g = files[1];
  const EntryInfo& h = files[2];
  cluster.KillServer(1);
  setenv("ORVU_KILL_POINT", storekill::kRestoreNameMade, 1);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  unsetenv("ORVU_KILL_POINT");
  const pid_t pid = cluster.pid(1);
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    std::string text;
    (void)Restore(client, 2, "B1", g, &text);
    for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
    ASSERT_TRUE(Exited(pid)) << "the kill point never fired; answer " << text;
  }
  cluster.KillServer(1);
  uint64_t deleted = 0;  // the bin record's deletion time, which names a displaced restore
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    recycle::RecycleKv rec;
    ASSERT_EQ(s->kv().RecycleExist(g.entry_id, rec), OrvuErr::OK);
    deleted = rec.del_time;
  }
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Restore left for its server"), 1u) << Slurp(cluster.log_path(1));
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(DeleteFromBin(client, g.entry_id), static_cast<int>(OrvuErr::InUse)) << cluster.Diagnostics(1);
    EXPECT_EQ(DeleteFromBin(client, h.entry_id), 0) << "another file of the bin";
    std::string text;
    // Elsewhere it would be a second inode of the chunks B1's name may hold.
    EXPECT_EQ(Restore(client, 1, "A1", g, &text), static_cast<int>(OrvuErr::InUse)) << text;
    EXPECT_EQ(Restore(client, 2, "B1", g, &text), 0) << text << cluster.Diagnostics();
    EXPECT_EQ(DeleteFromBin(client, g.entry_id), 0) << "restored: nothing left in the bin";
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
    EXPECT_NE(r.entry_id, g.entry_id) << "the restored file's data was collected";
  }
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    recycle::RecycleKv rec;
    EXPECT_NE(s->kv().RecycleExist(g.entry_id, rec), OrvuErr::OK);
    EXPECT_FALSE(std::filesystem::exists(cluster.meta_dir(1) + "/" + PersistFS::CalcInodePath(g.entry_id, false)));
    EXPECT_FALSE(kv::HasRestoreIntent(s->kv(), g.entry_id));
  }
  std::unique_ptr<FileSeeder> s2 = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s2, nullptr);
  const std::string back = taken ? "g." + std::to_string(deleted) : "g";
  EXPECT_EQ(NameEid(*s2, "B1", back), g.entry_id);
  if (taken) {
    EXPECT_NE(NameEid(*s2, "B1", "g"), g.entry_id);
  }
}

// A restore of a file with attributes into its own directory, server 1 killed the moment the
// store made its name (before the handler's next step): at the start after it, the restore is
// finished, since the name is there, and the bin's inode file, which held the attributes, goes.
// The restored name must hold them. Through the road to the server itself and through the road
// to another server (server 2's B1, where the name is made and the kill comes).
TEST(MdsRecycleRestoreTest, AKillOnceTheRestoredNameCameKeepsItsAttributes) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Case {
    const char* what;
    unsigned at;  // the server the name is made at, which the kill point stops
    const char* dir;
  };
  for (const Case c : {Case{"to itself", 1, "A1"}, Case{"to another server", 2, "B1"}}) {
    SCOPED_TRACE(c.what);
    std::vector<EntryInfo> files;
    e2e::MdsCluster cluster(TwoServers(&files));
    ASSERT_TRUE(cluster.Start()) << cluster.error();
    ASSERT_EQ(files.size(), 3u);
    const EntryInfo& f = files[0];
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      ASSERT_EQ(SetXAttr(client, f, "color", "red"), 0) << cluster.Diagnostics(1);
      ASSERT_EQ(SetXAttr(client, f, "size", std::string(3000, 's')), 0);
      ASSERT_EQ(Unlink(client, Dir(1, "A1"), f.file_name), 0) << cluster.Diagnostics(1);
    }
    cluster.KillServer(c.at);
    setenv("ORVU_KILL_POINT", storekill::kRestoreNameLinked, 1);
    ASSERT_TRUE(cluster.StartServer(c.at)) << cluster.error() << cluster.Diagnostics(c.at);
    unsetenv("ORVU_KILL_POINT");
    const pid_t pid = cluster.pid(c.at);
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      std::string text;
      (void)Restore(client, c.at, c.dir, f, &text);
      for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
      ASSERT_TRUE(Exited(pid)) << "the kill point never fired; answer " << text;
    }
    cluster.KillServer(c.at);
    ASSERT_TRUE(cluster.StartServer(c.at)) << cluster.error() << cluster.Diagnostics(c.at);
    if (c.at != 1) {
      // The bin's server ends its side with a repeat, which finds the name made.
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      std::string text;
      EXPECT_EQ(Restore(client, c.at, c.dir, f, &text), 0) << text << cluster.Diagnostics();
    }
    ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
    const std::vector<std::string> want = {"color=red", "size=" + std::string(3000, 's')};
    EXPECT_EQ(AttrsOf(cluster.meta_dir(c.at), c.dir, f.file_name), want);
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    recycle::RecycleKv rec;
    EXPECT_NE(s->kv().RecycleExist(f.entry_id, rec), OrvuErr::OK) << "still in the bin";
    EXPECT_FALSE(std::filesystem::exists(cluster.meta_dir(1) + "/" + PersistFS::CalcInodePath(f.entry_id, false)));
  }
}

// A restore into server 2's B1, server 1 killed once server 2 made the name and before the bin's
// inode file and record went. Server 1 cannot tell at its start whether the name came: the bin
// must keep the file's data (a deletion from it is refused) until a repeated restore ends it.
TEST(MdsRecycleRestoreTest, AKillAfterTheFarNameCameHoldsTheBinUntilTheRestoreIsRepeated) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  // B1/g taken: the file comes back as g.<deletion time>, where the repeat must find it.
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "name taken" : "name free");
    ASSERT_NO_FATAL_FAILURE(KillAfterTheFarNameThenRepeat(taken));
  }
}

// A restore into a directory of server 2 that is not there: server 2 refuses it and makes
// nothing, so the bin's copy stays free (its deletion goes through) and the file can still come
// back elsewhere.
TEST(MdsRecycleRestoreTest, ARestoreTheDirectorysServerRefusedLeavesTheBinFree) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  std::vector<EntryInfo> files;
  std::unique_ptr<e2e::MdsCluster> started = StartWithTwoBinned(&files);
  ASSERT_NE(started, nullptr);
  e2e::MdsCluster& cluster = *started;
  const EntryInfo& g = files[1];
  const EntryInfo& h = files[2];
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    std::string text;
    for (const EntryInfo& e : {g, h}) {
      const int refused = Restore(client, 2, "B9", e, &text);
      EXPECT_NE(refused, 0) << text;
      EXPECT_NE(refused, -1) << "unanswered: " << text << cluster.Diagnostics();
    }
    EXPECT_EQ(DeleteFromBin(client, g.entry_id), 0) << "the bin held a file no name reaches" << cluster.Diagnostics(1);
    EXPECT_EQ(Restore(client, 2, "B1", h, &text), 0) << text << cluster.Diagnostics();
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
  ASSERT_NE(s, nullptr);
  for (const EntryInfo& e : {g, h}) {
    SCOPED_TRACE(e.file_name);
    recycle::RecycleKv rec;
    EXPECT_NE(s->kv().RecycleExist(e.entry_id, rec), OrvuErr::OK);
    EXPECT_FALSE(kv::HasRestoreIntent(s->kv(), e.entry_id));
  }
  std::string v;
  EXPECT_EQ(s->kv().Get(kv::kCfDisposal, g.entry_id, &v), OrvuErr::OK) << "the deleted file never reached the collector";
  std::unique_ptr<FileSeeder> s2 = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(NameEid(*s2, "B1", "h"), h.entry_id);
}

}  // namespace

namespace {

int RenameOver(TestClient& client, const EntryInfo& from, const std::string& old_name, const EntryInfo& to,
               const std::string& new_name) {
  RenameMsg req = e2e::mirror3::FileRename(from, old_name, to, new_name);
  req.fe.path = "/r/" + old_name;
  req.fe.has_second_path = true;
  req.fe.second_path = "/r/" + new_name;
  testpeers::SendOpts opts;
  opts.feature_flags = RenameMsg::kFlagFileEvent;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<RenameRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// A file replaced by a rename whose target path lies below the bin goes into the bin, in its own
// directory (g over h at server 1) and across servers (f over x in B1 at server 2, which the
// move's insert tells the path: the fixture lists the servers as current ones).
TEST(MdsRecycleRestoreTest, AFileReplacedByARenameBelowTheBinGoesIntoIt) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  std::vector<EntryInfo> files;
  e2e::MdsCluster::Options options = TwoServers(&files);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(files.size(), 3u);
  TestClient one(cluster.addr(1), cluster.tcp_port(1));
  TestClient two(cluster.addr(2), cluster.tcp_port(2));
  const EntryInfo x = e2e::MkFile(two, Dir(2, "B1"), "x");
  ASSERT_FALSE(x.entry_id.empty()) << cluster.Diagnostics(2);
  EXPECT_EQ(RenameOver(one, Dir(1, "A1"), "g", Dir(1, "A1"), "h"), 0) << cluster.Diagnostics(1);
  EXPECT_EQ(RenameOver(one, Dir(1, "A1"), "f", Dir(2, "B1"), "x"), 0) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  struct Want {
    unsigned server;
    std::string eid;
  };
  for (const Want& w : {Want{1, files[2].entry_id}, Want{2, x.entry_id}}) {
    SCOPED_TRACE(w.eid);
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(w.server), w.server);
    ASSERT_NE(s, nullptr);
    recycle::RecycleKv rec;
    EXPECT_EQ(s->kv().RecycleExist(w.eid, rec), OrvuErr::OK) << "not in the bin of server " << w.server;
    std::string v;
    EXPECT_NE(s->kv().Get(kv::kCfDisposal, w.eid, &v), OrvuErr::OK) << "handed to the collector";
  }
}

}  // namespace
