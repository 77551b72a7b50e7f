// Kill-and-restart test of the store's multi-step changes on the real binary: the server is
// started with one named kill point armed, runs one request (unlink, rmdir, create, mkdir,
// rename over a name, move or hard link into a subdirectory, move over a name there) into it and
// dies with SIGKILL there; the next start (armed with the next point) must finish or roll back
// what was under way. Every case has its own directory. Checked offline once every case ran:
// the killed unlink's name, entry-id twin and intent are gone and its chunk was collected; the
// killed rmdir's name, inode, dentries directory and redo record are gone; a move or link is
// whole or absent, link counts follow the names, a replaced file's data is kept by its names or
// collected; every directory's counts equal its entries. Then online: the directories, emptied
// by the client, can be removed. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreKillPoints.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using e2e::MkFile;

constexpr uint16_t kTarget = 101;

EntryInfo Root() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::unique_ptr<TestClient> Client(e2e::MdsCluster& cluster) {
  TestClient::Options o;
  o.node_id = 100;
  o.timeout_ms = 3000;
  return std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), o);
}

// The new directory's entry, or an empty one; with `retry`, retried while the server has no
// capacity view yet.
EntryInfo MkDir(TestClient& client, const EntryInfo& parent, const std::string& name, bool retry = true) {
  for (int i = 0; i < (retry ? e2e::kPollRounds : 1); ++i) {
    MkDirMsg req = e2e::DirRequest(parent, name, 040755);
    SendOpts opts;
    opts.feature_flags = 0x40;
    ClientReply reply = client.Request(req, opts);
    const auto* resp = reply.As<MkDirRespMsg>();
    if (resp != nullptr && resp->result == OrvuErr::OK) return resp->entry;
    if (resp != nullptr && reply.status != ClientReply::kSpecial && resp->result != OrvuErr::TryAgain) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return EntryInfo();
}

// The reply's value, or -1 when none came.
int Unlink(TestClient& client, const EntryInfo& parent, const std::string& name) {
  UnlinkFileMsg un;
  un.pei = parent;
  un.name = name;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  ClientReply gone = client.Request(un, opts);
  const auto* resp = gone.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int RmDir(TestClient& client, const EntryInfo& parent, const std::string& name) {
  RmDirMsg req;
  req.pei = parent;
  req.name = name;
  req.fe.path = "/" + name;
  SendOpts opts;
  opts.feature_flags = RmDirMsg::kFlagFileEvent;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<RmDirRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int Hardlink(TestClient& client, const EntryInfo& dir, const EntryInfo& file, const std::string& from,
             const std::string& to, const EntryInfo* toDir = nullptr) {
  HardlinkMsg req;
  req.from = file;
  req.from_dir = dir;
  req.from_name = from;
  req.to_dir = toDir != nullptr ? *toDir : dir;
  req.to_name = to;
  ClientReply reply = client.RequestInSession(req);
  const auto* resp = reply.As<HardlinkRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int Rename(TestClient& client, const EntryInfo& dir, const std::string& from, const std::string& to,
           const EntryInfo* toDir = nullptr) {
  RenameMsg req;
  req.type = DirEntryType::kRegularFile;
  req.from = dir;
  req.to = toDir != nullptr ? *toDir : dir;
  req.old_name = from;
  req.new_name = to;
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<RenameRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// The entry a name holds, read from the name alone (ReadFile goes through the entry-id twin).
std::pair<OrvuErr, testsupport::SeededFile> NameOf(testsupport::FileSeeder& seeder, const std::string& dir_id,
                                                   const std::string& name) {
  testsupport::SeededFile out;
  DirRefOut dir = seeder.RefDir(dir_id, false);
  if (!dir.dir) return {OrvuErr::DontExist, out};
  auto [err, dentry] = dir.dir->GetDentry(name);
  if (err != OrvuErr::OK || !dentry) return {err == OrvuErr::OK ? OrvuErr::DontExist : err, out};
  out.entry = dentry->FetchEi(dir_id);
  return {OrvuErr::OK, out};
}

// One server with one target. New directories get ids at run time: every hash directory is
// there, the rof area's too (a hard link into another directory moves the inode there).
e2e::MdsCluster::Options KillOptions() {
  e2e::MdsCluster::Options options;
  options.oss_targets = {kTarget};
  options.server_args = {"master_switch_delay_ms=1000"};
  options.seed = [](unsigned, const std::string& meta) {
    return e2e::SeedHashDirs(meta, {"dentries", "inodes", PersistFS::kRofArea});
  };
  return options;
}

// The same with recycle bin 5 at "/r/", without retention: the bin keeps its files.
e2e::MdsCluster::Options KillOptionsWithBin() {
  e2e::MdsCluster::Options options = KillOptions();
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    recycle::Recycle bin;
    bin.id = 5;
    bin.path = "/r/";
    c.recycle_bins = {{bin.id, bin}};
  };
  return options;
}

// A deletion of eid from bin 5 as root, which must be answered OK.
void DeleteFromBin(e2e::MdsCluster& cluster, const std::string& eid) {
  std::unique_ptr<TestClient> client = Client(cluster);
  recycle::RecycleDeleteFileMsg del(5, eid);
  SendOpts root;
  root.user_id = 0;
  const ClientReply deleted = client->Request(del, root);
  const auto* resp = deleted.As<recycle::RecycleDeleteFileRespMsg>();
  ASSERT_TRUE(resp != nullptr && resp->result == OrvuErr::OK) << deleted.ToStr() << cluster.Diagnostics(1);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

enum class Op {
  kUnlink, kRmDir, kCreate, kMkDir, kRenameOverLinked, kMove, kLinkAcross, kLinkAgain, kUnlinkRofName, kMoveOver,
  kMoveOverLinked, kUnlinkRofLast, kRenameOverRof, kMoveOverRof
};

struct Case {
  const char* point;
  // unlink of one of two files, rmdir of an empty subdirectory, create or mkdir beside two
  // files, rename of f2 over f1 while f1's file has a second name l1, move of f1 into the
  // subdirectory "into" as m1, hard link of f1 as "into"/h1, move of f1 over the file "into"/m1
  // (which has a second name "into"/l1 in the linked case), hard link of f1 as "into"/h1 once
  // its inode is in the rof area (f1 has the name "into"/h0 already), unlink of that name h0;
  // with h0 gone again (f1 the last name of the rof inode), unlink of f1 and rename of f2 over f1;
  // move of f1 over "into"/m1, a second name of f2's rof inode
  Op op;
};

bool Links(Op op) { return op == Op::kLinkAcross || op == Op::kLinkAgain || op == Op::kUnlinkRofName; }
bool RofLast(Op op) { return op == Op::kUnlinkRofLast || op == Op::kRenameOverRof; }
bool Moves(Op op) {
  return op == Op::kMove || Links(op) || op == Op::kMoveOver || op == Op::kMoveOverLinked || RofLast(op) ||
         op == Op::kMoveOverRof;
}
bool MovesOver(Op op) { return op == Op::kMoveOver || op == Op::kMoveOverLinked; }

TEST(MdsStoreKillTest, AKillAtEveryStepOfARemovalIsFinishedAtTheNextStart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  // Each case's start also settles the case before it: no rmdir case follows another rmdir case
  // whose redo would pass its point first, and the record file's cases come first, as the
  // settling of some later ones makes a record file.
  const Case cases[] = {
      {"record_file_created", Op::kCreate},  {"record_file_created", Op::kMkDir},
      {"record_file_created", Op::kLinkAcross},
      {"rmdir_inode_removed", Op::kRmDir},   {"unlink_record_saved", Op::kUnlink},
      {"rmdir_name_removed", Op::kRmDir},    {"unlink_name_removed", Op::kUnlink},
      {"rmdir_record_saved", Op::kRmDir},    {"unlink_entry_removed", Op::kUnlink},
      {"rmdir_dir_removed", Op::kRmDir},     {"unlink_count_saved", Op::kUnlink},
      {"create_twin_made", Op::kCreate},     {"create_name_made", Op::kCreate},
      {"mkdir_inode_made", Op::kMkDir},      {"mkdir_name_made", Op::kMkDir},
      {"rename_over_done", Op::kRenameOverLinked}, {"unlink_name_dropped", Op::kRenameOverLinked},
      {"move_target_made", Op::kMove},       {"move_source_removed", Op::kMove},
      {"link_rof_made", Op::kLinkAcross},    {"link_dentry_made", Op::kLinkAcross},
      {"link_dentry_made", Op::kLinkAgain},  {"unlink_rof_name_removed", Op::kUnlinkRofName},
      {"insert_over_name_removed", Op::kMoveOver}, {"insert_over_name_made", Op::kMoveOver},
      {"insert_over_name_removed", Op::kMoveOverLinked}, {"insert_over_name_made", Op::kMoveOverLinked},
      {"move_target_made", Op::kMoveOver},   {"move_source_removed", Op::kMoveOverLinked},
      {"unlink_rof_record_saved", Op::kUnlinkRofLast}, {"rename_over_done", Op::kRenameOverRof},
      {"rename_over_fell", Op::kRenameOverRof},
      {"dir_record_made", Op::kMkDir},       {"rof_record_made", Op::kLinkAcross},
      {"rof_record_moved", Op::kLinkAcross},
      {"insert_over_name_made", Op::kMoveOverRof}, {"insert_over_name_removed", Op::kMoveOverRof},
  };
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);

  e2e::MdsCluster cluster(KillOptions());
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  // Each case's directory: two files with a chunk each, or an empty subdirectory.
  struct Made {
    EntryInfo dir;
    EntryInfo victim;  // the file or subdirectory the killed request removes
    EntryInfo other;   // the file that stays
    EntryInfo into;    // the subdirectory a move or a hard link goes to
    EntryInfo replaced;  // the file whose name a move over a name takes
  } made[kCases];
  {
    std::unique_ptr<TestClient> client = Client(cluster);
    for (size_t i = 0; i < kCases; ++i) {
      made[i].dir = MkDir(*client, Root(), "case" + std::to_string(i));
      ASSERT_FALSE(made[i].dir.entry_id.empty()) << cases[i].point;
      if (cases[i].op == Op::kRmDir) {
        made[i].victim = MkDir(*client, made[i].dir, "sub");
        ASSERT_FALSE(made[i].victim.entry_id.empty()) << cases[i].point;
        continue;
      }
      made[i].victim = MkFile(*client, made[i].dir, "f1");
      made[i].other = MkFile(*client, made[i].dir, "f2");
      ASSERT_FALSE(made[i].victim.entry_id.empty() || made[i].other.entry_id.empty()) << cases[i].point;
      if (cases[i].op == Op::kRenameOverLinked) {
        ASSERT_EQ(Hardlink(*client, made[i].dir, made[i].victim, "f1", "l1"), 0) << cases[i].point;
      }
      if (Moves(cases[i].op)) {
        made[i].into = MkDir(*client, made[i].dir, "into");
        ASSERT_FALSE(made[i].into.entry_id.empty()) << cases[i].point;
      }
      testpeers::OssChunk chunk;
      chunk.attrs.size = 1;
      chunk.data = {'x'};
      if (MovesOver(cases[i].op)) {
        made[i].replaced = MkFile(*client, made[i].into, "m1");
        ASSERT_FALSE(made[i].replaced.entry_id.empty()) << cases[i].point;
        cluster.oss().store().Put(made[i].replaced.entry_id, kTarget, chunk);
      }
      if (cases[i].op == Op::kMoveOverLinked) {
        ASSERT_EQ(Hardlink(*client, made[i].into, made[i].replaced, "m1", "l1"), 0) << cases[i].point;
      }
      if (cases[i].op == Op::kLinkAgain || cases[i].op == Op::kUnlinkRofName || RofLast(cases[i].op)) {
        ASSERT_EQ(Hardlink(*client, made[i].dir, made[i].victim, "f1", "h0", &made[i].into), 0) << cases[i].point;
      }
      if (RofLast(cases[i].op)) {
        ASSERT_EQ(Unlink(*client, made[i].into, "h0"), 0) << cases[i].point;
      }
      if (cases[i].op == Op::kMoveOverRof) {
        ASSERT_EQ(Hardlink(*client, made[i].dir, made[i].other, "f2", "m1", &made[i].into), 0) << cases[i].point;
      }
      cluster.oss().store().Put(made[i].victim.entry_id, kTarget, chunk);
      cluster.oss().store().Put(made[i].other.entry_id, kTarget, chunk);
    }
  }

  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(std::string(cases[i].point) + " case" + std::to_string(i));
    cluster.KillServer(1);
    if (std::string(cases[i].point) == "rmdir_name_removed") {
      // The redo of an earlier case's interrupted rmdir passes this point too, at start-up, and
      // on a loaded machine before the request does: those records are finished by a start of
      // their own first.
      unsetenv("ORVU_KILL_POINT");
      const size_t settled = e2e::Count(e2e::Slurp(cluster.log_path(1)), "Settled the rmdir records of earlier runs");
      ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
      bool done = false;
      for (int k = 0; k < e2e::kPollRounds && !done; ++k) {
        done = e2e::Count(e2e::Slurp(cluster.log_path(1)), "Settled the rmdir records of earlier runs") > settled;
        if (!done) std::this_thread::sleep_for(e2e::kPoll);
      }
      ASSERT_TRUE(done) << cluster.Diagnostics(1);
      cluster.KillServer(1);
    }
    setenv("ORVU_KILL_POINT", cases[i].point, 1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
    const pid_t pid = cluster.pid(1);
    std::unique_ptr<TestClient> client = Client(cluster);
    int answer = 0;
    switch (cases[i].op) {
      case Op::kUnlink: answer = Unlink(*client, made[i].dir, "f1"); break;
      case Op::kRmDir: answer = RmDir(*client, made[i].dir, "sub"); break;
      case Op::kCreate: answer = MkFile(*client, made[i].dir, "f3").entry_id.empty() ? -1 : 0; break;
      case Op::kMkDir: answer = MkDir(*client, made[i].dir, "sub2", false).entry_id.empty() ? -1 : 0; break;
      case Op::kRenameOverLinked: answer = Rename(*client, made[i].dir, "f2", "f1"); break;
      case Op::kMove:
      case Op::kMoveOver:
      case Op::kMoveOverLinked:
      case Op::kMoveOverRof: answer = Rename(*client, made[i].dir, "f1", "m1", &made[i].into); break;
      case Op::kUnlinkRofName: answer = Unlink(*client, made[i].into, "h0"); break;
      case Op::kUnlinkRofLast: answer = Unlink(*client, made[i].dir, "f1"); break;
      case Op::kRenameOverRof: answer = Rename(*client, made[i].dir, "f2", "f1"); break;
      case Op::kLinkAcross:
      case Op::kLinkAgain: answer = Hardlink(*client, made[i].dir, made[i].victim, "f1", "h1", &made[i].into); break;
    }
    for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
    EXPECT_TRUE(Exited(pid)) << "the kill point never fired; answer " << answer;
  }
  unsetenv("ORVU_KILL_POINT");
  cluster.KillServer(1);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  // The collector drains the killed unlinks' chunks; the rmdir redo pass runs at its first cycle.
  auto chunkOf = [&](const std::string& eid) { return cluster.oss().store().Get(eid, kTarget).has_value(); };
  // A move over a name killed before the old name went keeps the old file there; past that
  // point the move is done.
  auto movedOver = [&](size_t i) { return std::string(cases[i].point) != "insert_over_name_removed"; };
  bool drained = false;
  for (int k = 0; k < e2e::kPollRounds && !drained; ++k) {
    drained = true;
    for (size_t i = 0; i < kCases; ++i) {
      if ((cases[i].op == Op::kUnlink || RofLast(cases[i].op)) && chunkOf(made[i].victim.entry_id)) drained = false;
      if (cases[i].op == Op::kMoveOver && movedOver(i) && chunkOf(made[i].replaced.entry_id)) drained = false;
    }
    if (!drained) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(drained) << "a killed unlink's chunk was never collected";
  const std::string log_path = cluster.log_path(1);
  for (int k = 0; k < e2e::kPollRounds; ++k) {
    const std::string text = e2e::Slurp(log_path);
    if (e2e::Count(text, "Finished interrupted rmdir") + e2e::Count(text, "Dentry invalid, maybe not exist") >= 4) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);

  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    const e2e::TreeCheck check = e2e::CheckTree(*seeder, "tesk");
    for (const std::string& finding : check.findings) ADD_FAILURE() << finding;
    for (size_t i = 0; i < kCases; ++i) {
      SCOPED_TRACE(std::string(cases[i].point) + " case" + std::to_string(i));
      const std::string& dirId = made[i].dir.entry_id;
      DirRefOut dir = seeder->RefDir(dirId, false);
      ASSERT_TRUE(dir.dir);
      uint32_t files = 0;
      uint32_t subdirs = 0;
      std::string dentries;
      {
        std::shared_lock lock(dir.dir->lock());
        files = dir.dir->disk_inode().nr_subfiles;
        subdirs = dir.dir->disk_inode().nr_subdirs;
        dentries = dir.dir->dentry_cache().dentries_path();
      }
      const std::string& victim = made[i].victim.entry_id;
      if (cases[i].op == Op::kCreate || cases[i].op == Op::kMkDir) continue;  // either outcome; the tree check holds
      if (cases[i].op == Op::kRenameOverLinked) {
        // The renamed file has f1; the old file keeps l1, its data and a count of one name.
        EXPECT_EQ(files, 2u);
        EXPECT_NE(seeder->ReadFile(dirId, false, "f2").first, OrvuErr::OK);
        auto [renamedErr, renamed] = seeder->ReadFile(dirId, false, "f1");
        EXPECT_EQ(renamedErr, OrvuErr::OK);
        EXPECT_EQ(renamed.entry.entry_id, made[i].other.entry_id);
        auto [linkErr, link] = seeder->ReadFile(dirId, false, "l1");
        ASSERT_EQ(linkErr, OrvuErr::OK);
        EXPECT_EQ(link.entry.entry_id, victim);
        FileRefOut old = seeder->RefFile(link.entry);
        ASSERT_TRUE(old.file);
        {
          std::shared_lock lock(old.file->inode_lock());
          EXPECT_EQ(old.file->disk_inode().stat.nlink, 1u);
        }
        EXPECT_TRUE(chunkOf(victim));
        EXPECT_TRUE(chunkOf(made[i].other.entry_id));
        std::string v;
        for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
          EXPECT_NE(seeder->kv().Get(cf, victim, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
        }
        continue;
      }
      if (MovesOver(cases[i].op)) {
        // Either the old state (f1 and the old m1) or the new one (m1 is f1's file, the old file
        // unlinked: its data collected, or kept with its count lowered by its other name l1).
        const bool moved = movedOver(i);
        const bool linked = cases[i].op == Op::kMoveOverLinked;
        const std::string& into = made[i].into.entry_id;
        const std::string& old = made[i].replaced.entry_id;
        auto [targetErr, target] = seeder->ReadFile(into, false, "m1");
        ASSERT_EQ(targetErr, OrvuErr::OK);
        EXPECT_EQ(target.entry.entry_id, moved ? victim : old);
        auto [sourceErr, source] = seeder->ReadFile(dirId, false, "f1");
        EXPECT_EQ(sourceErr == OrvuErr::OK, !moved);
        if (sourceErr == OrvuErr::OK) {
          EXPECT_EQ(source.entry.entry_id, victim);
        }
        EXPECT_EQ(files, moved ? 1u : 2u);
        EXPECT_EQ(subdirs, 1u);
        DirRefOut intoDir = seeder->RefDir(into, false);
        ASSERT_TRUE(intoDir.dir);
        std::string intoDentries;
        {
          std::shared_lock lock(intoDir.dir->lock());
          EXPECT_EQ(intoDir.dir->disk_inode().nr_subfiles, linked ? 2u : 1u);
          intoDentries = intoDir.dir->dentry_cache().dentries_path();
        }
        if (linked) {
          auto [linkErr, link] = seeder->ReadFile(into, false, "l1");
          ASSERT_EQ(linkErr, OrvuErr::OK);
          EXPECT_EQ(link.entry.entry_id, old);
          FileRefOut file = seeder->RefFile(link.entry);
          ASSERT_TRUE(file.file);
          std::shared_lock lock(file.file->inode_lock());
          EXPECT_EQ(file.file->disk_inode().stat.nlink, moved ? 1u : 2u);
        }
        const bool oldGone = moved && !linked;
        EXPECT_EQ(PathExists(PersistFS::CalcDentryEidPath(intoDentries, old)), !oldGone);
        EXPECT_EQ(chunkOf(old), !oldGone);
        EXPECT_TRUE(chunkOf(victim));
        std::string v;
        for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
          EXPECT_NE(seeder->kv().Get(cf, victim, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
          if (!oldGone) {
            EXPECT_NE(seeder->kv().Get(cf, old, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
          }
        }
        continue;
      }
      if (cases[i].op == Op::kMoveOverRof) {
        // Killed once m1 was f1's: the move is done, and f2's rof inode lost the name m1 (its
        // count follows, its data stays with f2). Killed before: m1 is f2's again, f1 stays.
        const bool moved = movedOver(i);
        const std::string& into = made[i].into.entry_id;
        auto [targetErr, target] = NameOf(*seeder, into, "m1");
        ASSERT_EQ(targetErr, OrvuErr::OK);
        EXPECT_EQ(target.entry.entry_id, moved ? victim : made[i].other.entry_id);
        EXPECT_EQ(NameOf(*seeder, dirId, "f1").first == OrvuErr::OK, !moved);
        auto [keptErr, kept] = NameOf(*seeder, dirId, "f2");
        ASSERT_EQ(keptErr, OrvuErr::OK);
        FileRefOut file = seeder->RefFile(kept.entry);
        ASSERT_TRUE(file.file);
        {
          std::shared_lock lock(file.file->inode_lock());
          EXPECT_EQ(file.file->disk_inode().stat.nlink, moved ? 1u : 2u);
        }
        EXPECT_EQ(files, moved ? 1u : 2u);
        DirRefOut intoDir = seeder->RefDir(into, false);
        ASSERT_TRUE(intoDir.dir);
        {
          std::shared_lock lock(intoDir.dir->lock());
          EXPECT_EQ(intoDir.dir->disk_inode().nr_subfiles, 1u);
        }
        EXPECT_TRUE(chunkOf(victim));
        EXPECT_TRUE(chunkOf(made[i].other.entry_id));
        std::string v;
        for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
          EXPECT_NE(seeder->kv().Get(cf, made[i].other.entry_id, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
        }
        continue;
      }
      if (RofLast(cases[i].op)) {
        // Killed between the last name's going and its rof inode's: the inode goes with its
        // data (collected), f2's file stays (as f1 once renamed over it).
        const bool renamed = cases[i].op == Op::kRenameOverRof;
        auto [oneErr, one] = NameOf(*seeder, dirId, "f1");
        EXPECT_EQ(oneErr == OrvuErr::OK, renamed);
        if (renamed) {
          EXPECT_EQ(one.entry.entry_id, made[i].other.entry_id);
        }
        EXPECT_EQ(NameOf(*seeder, dirId, "f2").first == OrvuErr::OK, !renamed);
        EXPECT_EQ(files, 1u);
        EXPECT_FALSE(PathExists(PersistFS::CalcRofInodePath(victim)));
        EXPECT_FALSE(chunkOf(victim));
        EXPECT_TRUE(chunkOf(made[i].other.entry_id));
        continue;
      }
      if (cases[i].op == Op::kUnlinkRofName) {
        // Killed once the name went: the count falls to the one name left; the data stays.
        const std::string& into = made[i].into.entry_id;
        EXPECT_NE(NameOf(*seeder, into, "h0").first, OrvuErr::OK);
        auto [sourceErr, source] = NameOf(*seeder, dirId, "f1");
        ASSERT_EQ(sourceErr, OrvuErr::OK);
        FileRefOut file = seeder->RefFile(source.entry);
        ASSERT_TRUE(file.file);
        {
          std::shared_lock lock(file.file->inode_lock());
          EXPECT_EQ(file.file->disk_inode().stat.nlink, 1u);
        }
        DirRefOut intoDir = seeder->RefDir(into, false);
        ASSERT_TRUE(intoDir.dir);
        {
          std::shared_lock lock(intoDir.dir->lock());
          EXPECT_EQ(intoDir.dir->disk_inode().nr_subfiles, 0u);
        }
        EXPECT_TRUE(chunkOf(victim));
        std::string v;
        for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
          EXPECT_NE(seeder->kv().Get(cf, victim, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
        }
        continue;
      }
      if (cases[i].op == Op::kMove || Links(cases[i].op)) {
        // Killed once the target name was there: the move is done, the link counts both names.
        // The file keeps its data and no record.
        const std::string& into = made[i].into.entry_id;
        const bool moved = cases[i].op == Op::kMove;
        // A linked file's entry-id twin went to the rof area: its names are read by themselves.
        auto [targetErr, target] = moved ? seeder->ReadFile(into, false, "m1") : NameOf(*seeder, into, "h1");
        auto [sourceErr, source] = moved ? seeder->ReadFile(dirId, false, "f1") : NameOf(*seeder, dirId, "f1");
        const bool linked = !moved && targetErr == OrvuErr::OK;
        if (moved || std::string(cases[i].point) == "link_dentry_made") {
          ASSERT_EQ(targetErr, OrvuErr::OK);
          EXPECT_EQ(target.entry.entry_id, victim);
        }
        EXPECT_EQ(sourceErr == OrvuErr::OK, !moved);
        if (!moved) {
          ASSERT_EQ(sourceErr, OrvuErr::OK);
          // A name that says inlined is one file with its twin: without it the server refuses
          // the name as damaged (a transfer to the rof area killed before its save).
          if (!PathExists(PersistFS::CalcDentryEidPath(dentries, victim))) {
            EXPECT_FALSE(source.entry.IsInlined()) << "f1 says inlined, its inode is in the rof area";
          }
          FileRefOut file = seeder->RefFile(source.entry);
          ASSERT_TRUE(file.file);
          std::shared_lock lock(file.file->inode_lock());
          EXPECT_EQ(file.file->disk_inode().stat.nlink, (linked ? 2u : 1u) + (cases[i].op == Op::kLinkAgain ? 1u : 0u));
        }
        if (cases[i].op == Op::kLinkAgain) {
          auto [firstErr, first] = NameOf(*seeder, into, "h0");
          ASSERT_EQ(firstErr, OrvuErr::OK);
          EXPECT_EQ(first.entry.entry_id, victim);
        }
        EXPECT_EQ(files, moved ? 1u : 2u);
        EXPECT_EQ(subdirs, 1u);
        EXPECT_TRUE(chunkOf(victim));
        std::string v;
        for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
          EXPECT_NE(seeder->kv().Get(cf, victim, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
        }
        continue;
      }
      if (cases[i].op == Op::kRmDir) {
        EXPECT_EQ(subdirs, 0u);
        EXPECT_EQ(files, 0u);
        EXPECT_FALSE(PathExists(dentries + "/sub"));
        EXPECT_FALSE(PathExists(PersistFS::CalcInodePath(victim, false)));
        EXPECT_FALSE(PathExists(PersistFS::CalcDirDentriesPath(victim, false)));
        std::string v;
        EXPECT_NE(seeder->kv().Get(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(dirId, victim), &v), OrvuErr::OK);
        continue;
      }
      EXPECT_EQ(files, 1u);
      EXPECT_EQ(subdirs, 0u);
      EXPECT_NE(seeder->ReadFile(dirId, false, "f1").first, OrvuErr::OK);
      EXPECT_FALSE(PathExists(PersistFS::CalcDentryEidPath(dentries, victim)));
      EXPECT_FALSE(PathExists(PersistFS::CalcInodePath(victim, false)));
      auto [err, kept] = seeder->ReadFile(dirId, false, "f2");
      EXPECT_EQ(err, OrvuErr::OK);
      EXPECT_EQ(kept.entry.entry_id, made[i].other.entry_id);
      EXPECT_TRUE(chunkOf(made[i].other.entry_id));
      std::string v;
      for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
        EXPECT_NE(seeder->kv().Get(cf, victim, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
      }
    }
  }

  // The counts are right: the emptied directories go.
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  std::unique_ptr<TestClient> client = Client(cluster);
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(std::string(cases[i].point) + " case" + std::to_string(i));
    if (cases[i].op != Op::kRmDir && cases[i].op != Op::kRenameOverLinked) {
      EXPECT_EQ(Unlink(*client, made[i].dir, cases[i].op == Op::kRenameOverRof ? "f1" : "f2"), 0);
    }
    if (cases[i].op == Op::kRenameOverLinked) {
      EXPECT_EQ(Unlink(*client, made[i].dir, "l1"), 0);
    }
    if (Moves(cases[i].op)) {
      (void)Unlink(*client, made[i].dir, "f1");
      (void)Unlink(*client, made[i].into, "m1");
      (void)Unlink(*client, made[i].into, "h1");
      (void)Unlink(*client, made[i].into, "h0");
      (void)Unlink(*client, made[i].into, "l1");
      EXPECT_EQ(RmDir(*client, made[i].dir, "into"), 0);
    }
    if (cases[i].op == Op::kCreate || cases[i].op == Op::kMkDir || cases[i].op == Op::kRenameOverLinked) {
      (void)Unlink(*client, made[i].dir, "f1");
      (void)Unlink(*client, made[i].dir, "f3");
      (void)RmDir(*client, made[i].dir, "sub2");
    }
    EXPECT_EQ(RmDir(*client, Root(), "case" + std::to_string(i)), 0);
  }
  // A linked file whose names all went is collected: an unlink of a name the server had to set
  // aside as damaged would leave its data behind, unreachable.
  bool collected = false;
  for (int k = 0; k < e2e::kPollRounds && !collected; ++k) {
    collected = true;
    for (size_t i = 0; i < kCases; ++i) {
      if (Links(cases[i].op) && chunkOf(made[i].victim.entry_id)) collected = false;
    }
    if (!collected) std::this_thread::sleep_for(e2e::kPoll);
  }
  for (size_t i = 0; i < kCases; ++i) {
    if (Links(cases[i].op)) {
      EXPECT_FALSE(chunkOf(made[i].victim.entry_id)) << cases[i].point << " case" << i << ": chunk kept";
    }
  }
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Refused damaged record"), 0u);
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
}

// The removal of a rof inode's last name moves the inode to the inode tree when the file is open
// (its last close ends it) or goes into a recycle bin; an open inlined file's last name moves its
// entry-id twin there. Killed between that removal's durable steps, the next start must still
// leave nothing behind once no handle holds the file (the kill ended them all): the data
// collected, no inode left in the rof area or the inode tree. A bin whose record the kill cut off
// does not get the file: it goes to the collector; one that got it gives it up when the file is
// deleted from it.
TEST(MdsStoreKillTest, AKillWhileARofOrOpenFileLosesItsLastNameLeavesNothingBehind) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  constexpr uint32_t kClientId = 100;  // Client()'s node id
  struct RofCase {
    const char* point;  // none: the unlink ends, then the kill (the file still open)
    bool open;          // opened before the unlink
    bool binned;        // unlinked into the bin
    bool rof = true;    // else an inlined file, its only name f1
    bool purged = false;  // deleted from the bin after the restart
    bool linked = false;  // f1 has a second name l1 beside it, which keeps the file
  };
  const RofCase cases[] = {
      {"unlink_intent_dropped", true, false, false},
      {"unlink_count_saved", true, true, false, true},
      {"unlink_name_dropped", true, false, false, false, true},
      {"unlink_name_dropped", true, true, false, false, true},
      {"unlink_intent_dropped", true, true, false, true},
      {nullptr, true, false},
      {"unlink_rof_busy_recorded", true, false},
      {"unlink_rof_bin_moved", false, true},
      {"unlink_rof_bin_moved", true, true},
      {"rof_inode_left_area", true, false},
      {"rof_inode_left_area", false, true},
      {"rof_inode_left_area", true, true},
  };
  e2e::MdsCluster cluster(KillOptionsWithBin());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  testpeers::OssChunk chunk;
  chunk.attrs.size = 1;
  chunk.data = {'x'};

  for (size_t i = 0; i < std::size(cases); ++i) {
    const RofCase& c = cases[i];
    SCOPED_TRACE(std::string(c.point ? c.point : "after the unlink") + " case" + std::to_string(i));
    EntryInfo dir;
    EntryInfo file;
    {
      std::unique_ptr<TestClient> client = Client(cluster);
      dir = MkDir(*client, Root(), "rof" + std::to_string(i));
      ASSERT_FALSE(dir.entry_id.empty());
      file = MkFile(*client, dir, "f1");
      ASSERT_FALSE(file.entry_id.empty());
      if (c.rof) {
        // A name in another directory moves the inode to the rof area; with it gone again, f1
        // is the rof inode's last name.
        EntryInfo into = MkDir(*client, dir, "into");
        ASSERT_FALSE(into.entry_id.empty());
        ASSERT_EQ(Hardlink(*client, dir, file, "f1", "h0", &into), 0);
        ASSERT_EQ(Unlink(*client, into, "h0"), 0);
        ASSERT_EQ(RmDir(*client, dir, "into"), 0);
      }
      if (c.linked) {
        ASSERT_EQ(Hardlink(*client, dir, file, "f1", "l1"), 0);
      }
    }
    cluster.oss().store().Put(file.entry_id, kTarget, chunk);

    if (c.point != nullptr) {
      cluster.KillServer(1);
      setenv("ORVU_KILL_POINT", c.point, 1);
      ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
      unsetenv("ORVU_KILL_POINT");
    }
    const pid_t pid = cluster.pid(1);
    {
      std::unique_ptr<TestClient> client = Client(cluster);
      if (c.open) {
        LookupIntentMsg lookup;
        lookup.pei = dir;
        lookup.name = "f1";
        lookup.client = kClientId;
        ClientReply found = client->Request(lookup, SendOpts{});
        const auto* named = found.As<LookupIntentRespMsg>();
        ASSERT_TRUE(named != nullptr && named->HasEntry()) << found.ToStr();
        std::string handle;
        std::string text;
        ASSERT_TRUE(e2e::mirror3::OpenFile(*client, named->ei, kClientId, &handle, &text)) << text;
      }
      UnlinkFileMsg un;
      un.pei = dir;
      un.name = "f1";
      un.fe.path = c.binned ? "/r/f1" : "/f1";
      SendOpts opts;
      opts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
      const ClientReply gone = client->Request(un, opts);
      if (c.point == nullptr) {
        const auto* done = gone.As<UnlinkFileRespMsg>();
        ASSERT_TRUE(done != nullptr && done->value() == 0) << gone.ToStr();
      } else {
        for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
        ASSERT_TRUE(Exited(pid)) << "the kill point never fired; answer " << gone.ToStr();
      }
    }
    cluster.KillServer(1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
    if (c.purged) {
      ASSERT_NO_FATAL_FAILURE(DeleteFromBin(cluster, file.entry_id));
    }
    bool collected = false;
    for (int k = 0; k < e2e::kPollRounds && !collected && !c.linked; ++k) {
      collected = !cluster.oss().store().Get(file.entry_id, kTarget).has_value();
      if (!collected) std::this_thread::sleep_for(e2e::kPoll);
    }
    if (c.linked) {
      // The tree check below compares the stored count with the names left.
      EXPECT_TRUE(cluster.oss().store().Get(file.entry_id, kTarget).has_value()) << "a linked file lost its data";
    } else {
      EXPECT_TRUE(collected) << "the unlinked file's chunk was never collected";
    }
    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);

    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    if (!c.linked) {
      EXPECT_FALSE(PathExists(PersistFS::CalcRofInodePath(file.entry_id)));
      EXPECT_FALSE(PathExists(PersistFS::CalcInodePath(file.entry_id, false)));
    }
    EXPECT_NE(NameOf(*seeder, dir.entry_id, "f1").first, OrvuErr::OK);
    if (c.linked) {
      EXPECT_EQ(NameOf(*seeder, dir.entry_id, "l1").first, OrvuErr::OK);
    }
    for (const std::string& finding : e2e::CheckTree(*seeder, "tesk").findings) ADD_FAILURE() << finding;
    seeder.reset();
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  }
}

// A restore from the bin killed once the name is back, before its inode file and bin record go.
// After the restart the file must stay whole: a deletion from the bin (or its expiry) must not
// hand the restored file's data to the collector, and what the restore left is finished.
TEST(MdsStoreKillTest, AKillInARestoreFromTheBinKeepsTheRestoredFile) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(KillOptionsWithBin());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  testpeers::OssChunk chunk;
  chunk.attrs.size = 1;
  chunk.data = {'x'};
  for (const bool purged : {false, true}) {
    SCOPED_TRACE(purged ? "deleted from the bin after the restart" : "left alone");
    const std::string tag = purged ? "p" : "k";
    EntryInfo dir;
    EntryInfo file;
    {
      std::unique_ptr<TestClient> client = Client(cluster);
      dir = MkDir(*client, Root(), "restore" + tag);
      ASSERT_FALSE(dir.entry_id.empty());
      file = MkFile(*client, dir, "f1");
      ASSERT_FALSE(file.entry_id.empty());
      UnlinkFileMsg un;
      un.pei = dir;
      un.name = "f1";
      un.fe.path = "/r/f1";
      SendOpts opts;
      opts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
      const ClientReply gone = client->Request(un, opts);
      const auto* done = gone.As<UnlinkFileRespMsg>();
      ASSERT_TRUE(done != nullptr && done->value() == 0) << gone.ToStr();
    }
    cluster.oss().store().Put(file.entry_id, kTarget, chunk);

    cluster.KillServer(1);
    setenv("ORVU_KILL_POINT", storekill::kRestoreNameMade, 1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
    unsetenv("ORVU_KILL_POINT");
    const pid_t pid = cluster.pid(1);
    {
      std::unique_ptr<TestClient> client = Client(cluster);
      ReMkFileFromRecyclingMsg req;
      req.target_node_id = 1;  // the directory's owner, in no group
      req.ei = EntryInfo(1, dir.entry_id, file.entry_id, "f1", DirEntryType::kRegularFile, 0);
      req.file = "f1";
      const ClientReply reply = client->Request(req);
      for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
      ASSERT_TRUE(Exited(pid)) << "the kill point never fired; answer " << reply.ToStr();
    }
    cluster.KillServer(1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
    if (purged) {
      ASSERT_NO_FATAL_FAILURE(DeleteFromBin(cluster, file.entry_id));
    }
    // Past the collector's next pass.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(cluster.oss().store().Get(file.entry_id, kTarget).has_value()) << "the restored file lost its data";
    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);

    {
      std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(1);
      ASSERT_NE(db, nullptr);
      recycle::RecycleKv rec;
      EXPECT_NE(db->RecycleExist(file.entry_id, rec), OrvuErr::OK) << "still in the bin";
      std::string v;
      EXPECT_NE(db->Get(kv::kCfDisposal, file.entry_id, &v), OrvuErr::OK) << "handed to the collector";
    }
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    EXPECT_FALSE(PathExists(PersistFS::CalcInodePath(file.entry_id, false))) << "the bin's inode file stays";
    const auto named = NameOf(*seeder, dir.entry_id, "f1");
    EXPECT_EQ(named.first, OrvuErr::OK);
    EXPECT_EQ(named.second.entry.entry_id, file.entry_id);
    for (const std::string& finding : e2e::CheckTree(*seeder, "tesk").findings) ADD_FAILURE() << finding;
    seeder.reset();
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  }
}

}  // namespace
