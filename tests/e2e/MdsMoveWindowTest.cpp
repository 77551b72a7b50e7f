// The window of a move between real orvu-mds processes in which both names of the moved entry
// exist: the destination stored its insert and the source has not settled the move (the
// destination was killed before its answer and the source stopped before it could ask again, or
// the source was killed after the answer and before its own name went). In that window no change
// of either name may decide the move's end or dispose of data the other name still reaches: an
// unlink, a rename of the name or over it, and an rmdir of a moved directory answer TryAgain and
// change nothing; once the source settled the move, the entry has one name, its chunk data, and
// no disposal record until its last name goes. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;
using namespace e2e::moves;

constexpr uint16_t kWindowTarget = 101;
constexpr int kWindowBoundMs = 2000;
const int kTryAgain = static_cast<int>(OrvuErr::TryAgain);

int WindowUnlink(TestClient& client, const EntryInfo& dir, const std::string& name) {
  UnlinkFileMsg un;
  un.pei = dir;
  un.name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  const ClientReply reply = client.Request(un, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// A hard link of (dir, name), file eid, beside it.
int WindowLink(TestClient& client, const EntryInfo& dir, const std::string& name, const std::string& eid) {
  HardlinkMsg link;
  link.from = EntryInfo(dir.owner_node_id, dir.entry_id, eid, name, DirEntryType::kRegularFile,
                        EntryInfo::kFlagInlined);
  link.from_dir = dir;
  link.from_name = name;
  link.to_dir = dir;
  link.to_name = name + "-link";
  const ClientReply reply = client.RequestInSession(link);
  const auto* resp = reply.As<HardlinkRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int WindowRmDir(TestClient& client, const EntryInfo& dir, const std::string& name) {
  RmDirMsg req;
  req.pei = dir;
  req.name = name;
  const ClientReply reply = client.Request(req, testpeers::SendOpts{});
  const auto* resp = reply.As<RmDirRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// Repeats a request answered TryAgain (a peer that is back may take a moment to be reached), a
// bounded number of times; its last answer.
int UntilSettled(const std::function<int()>& request) {
  int r = kTryAgain;
  for (int round = 0; round < 150 && r == kTryAgain; ++round) {
    r = request();
    if (r == kTryAgain) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return r;
}

// A change of one name of the window, as the client sends it to the server that holds the name.
struct WindowStep {
  const char* what;
  unsigned server;
  std::function<int(TestClient&)> send;
};

void ExpectAllRefused(e2e::MdsCluster& cluster, const std::vector<WindowStep>& steps,
                      const std::string& where) {
  for (const WindowStep& step : steps) {
    TestClient c(cluster.addr(step.server), cluster.tcp_port(step.server));
    EXPECT_EQ(step.send(c), kTryAgain) << where << ": " << step.what;
  }
}

// Restarts server n armed at point, sends from server 1 the move that reaches it (answered with an
// error, since a server dies), and reaps server n once it died there.
void MoveKilledAt(e2e::MdsCluster& cluster, unsigned n, const char* point,
                  const std::function<int(TestClient&)>& move) {
  ASSERT_EQ(cluster.StopServer(n), 0) << cluster.Diagnostics(n);
  ::setenv("ORVU_TEST_KILL_AT", point, 1);
  const bool armed = cluster.StartServer(n);
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(armed) << cluster.error();
  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_NE(move(c), 0) << point;
  }
  ASSERT_TRUE(e2e::moves::DiedByItself(cluster.pid(n))) << "server " << n << " did not die at " << point;
  cluster.KillServer(n);
}

std::map<std::string, std::string> WindowNames(FileSeeder& s, const std::string& dir_id) {
  std::map<std::string, std::string> names;
  DirRefOut dir = s.RefDir(dir_id, false);
  if (!dir.dir) {
    names["<unreadable>"] = OrvuErrToStr(dir.err);
    return names;
  }
  for (const char* name : {"f", "g", "x", "y", "n", "n2", "ng", "e", "e2", "z", "ne", "g2"}) {
    auto [err, dentry] = dir.dir->GetDentry(name);
    if (err == OrvuErr::OK && dentry) names[name] = dentry->eid();
  }
  return names;
}

// Server 1: K1 with the files f, g, x and the empty directories E1 (e) and Z1 (z); server 2: T2
// with the file y. Each row of the table opens the window one way and sends every change of
// either name that could decide the move's end; each must be refused with TryAgain. After the
// source settled, the moved entry has its new name alone, and its data.
TEST(MdsMoveWindowTest, BothNamesOfAnUnsettledMoveRefuseWhatWouldDecideIt) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  std::map<std::string, EntryInfo> files;
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=" + std::to_string(kWindowBoundMs)});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    const std::vector<testsupport::DirSeed> dirs =
        n == 1 ? std::vector<testsupport::DirSeed>{Seed("K1"), Seed("E1", "K1", "e"), Seed("Z1", "K1", "z")}
               : std::vector<testsupport::DirSeed>{Seed("T2")};
    const std::string made = MakeDirs(*s, dirs);
    if (!made.empty()) return made;
    for (const char* name :
         n == 1 ? std::vector<const char*>{"f", "g", "x"} : std::vector<const char*>{"y"}) {
      testsupport::FileSeed fs;
      fs.dir_id = n == 1 ? "K1" : "T2";
      fs.name = name;
      fs.targets = {kWindowTarget};
      auto file = s->MakeFile(fs);
      if (file.first != OrvuErr::OK) return std::string("seed ") + name;
      files[name] = file.second;
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  for (const auto& [name, file] : files) {
    testpeers::OssChunk chunk;
    chunk.data = {'d', name[0]};
    chunk.attrs.size = 2;
    cluster.oss().store().Put(file.entry_id, kWindowTarget, chunk);
  }
  const std::string meta1 = cluster.meta_dir(1);
  const EntryInfo k1 = Dir(1, "K1");
  const EntryInfo t2 = Dir(2, "T2");
  const auto file_move = [](const EntryInfo& from, const char* old_name, const EntryInfo& to,
                            const char* new_name) {
    return [=](TestClient& c) { return Move(c, from, old_name, to, new_name, DirEntryType::kRegularFile); };
  };
  const auto unlink = [](const EntryInfo& dir, const char* name) {
    return [=](TestClient& c) { return WindowUnlink(c, dir, name); };
  };

  // 1. A file, its destination killed after storing the insert. With the destination down, the
  //    source name's changes wait; then, with the source stopped and the destination back, the new
  //    name's.
  {
    ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 2, "file-insert-before-reply", [&](TestClient& c) {
      return Move(c, k1, "f", t2, "n", DirEntryType::kRegularFile);
    }));
    ASSERT_EQ(e2e::moves::OpenRecords(meta1), 1u);
    ExpectAllRefused(cluster,
                     {{"unlink of the old name", 1, unlink(k1, "f")},
                      {"rename over the old name", 1, file_move(k1, "x", k1, "f")},
                      {"rename of the old name", 1, file_move(k1, "f", k1, "f2")}},
                     "file, destination killed");
    ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(1)));
    ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    ExpectAllRefused(cluster,
                     {{"unlink of the new name", 2, unlink(t2, "n")},
                      {"rename over the new name", 2, file_move(t2, "y", t2, "n")},
                      {"rename of the new name", 2, file_move(t2, "n", t2, "n2")},
                      {"hard link of the new name", 2,
                       [&](TestClient& c) { return WindowLink(c, t2, "n", files.at("f").entry_id); }}},
                     "file, destination killed, source stopped");
    ::kill(cluster.pid(1), SIGCONT);
    // The source's own unlink of the old name settles the move first: the far name holds the
    // file, so the move commits and the old name is gone.
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(UntilSettled([&] { return WindowUnlink(c1, k1, "f"); }), static_cast<int>(OrvuErr::DontExist));
    EXPECT_EQ(e2e::moves::OpenRecords(meta1), 0u);
  }

  // 2. A file, its source killed after the insert was answered and before its own name went.
  {
    ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 1, "file-move-inserted", [&](TestClient& c) {
      return Move(c, k1, "g", t2, "ng", DirEntryType::kRegularFile);
    }));
    ExpectAllRefused(cluster,
                     {{"unlink of the new name", 2, unlink(t2, "ng")},
                      {"rename over the new name", 2, file_move(t2, "y", t2, "ng")},
                      {"rename of the new name", 2, file_move(t2, "ng", t2, "g2")},
                      {"hard link of the new name", 2,
                       [&](TestClient& c) { return WindowLink(c, t2, "ng", files.at("g").entry_id); }}},
                     "file, source killed");
    // Its start-up settles the move: the far name holds the file.
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    for (int round = 0; round < e2e::kPollRounds && e2e::moves::OpenRecords(meta1) != 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(e2e::moves::OpenRecords(meta1), 0u) << cluster.Diagnostics(1);
  }

  // 3. A directory, its destination killed after storing the insert: the old name's rmdir, its
  //    rename and a rename of an empty directory over it wait for the move's end (here its undo).
  {
    ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 2, "dir-insert-before-reply",
                                         [&](TestClient& c) { return Move(c, k1, "e", t2, "ne"); }));
    ExpectAllRefused(
        cluster,
        {{"rmdir of the old name", 1, [&](TestClient& c) { return WindowRmDir(c, k1, "e"); }},
         {"rename over the old name", 1, [&](TestClient& c) { return Move(c, k1, "z", k1, "e"); }},
         {"rename of the old name", 1, [&](TestClient& c) { return Move(c, k1, "e", k1, "e2"); }}},
        "directory, destination killed");
    ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(UntilSettled([&] { return WindowRmDir(c1, k1, "e"); }), 0);
    EXPECT_EQ(e2e::moves::OpenRecords(meta1), 0u);
  }

  // The new names are the files' alone, with their data and no disposal record; the removed
  // directory has no name left on either server.
  ASSERT_TRUE(cluster.RestartServers([&] {
    // One store open at a time: a store's paths are those of the last one opened.
    const std::map<unsigned, std::map<std::string, std::string>> want = {
        {1, {{"x", files.at("x").entry_id}, {"z", "Z1"}}},
        {2, {{"n", files.at("f").entry_id}, {"ng", files.at("g").entry_id}, {"y", files.at("y").entry_id}}}};
    for (const auto& [n, names] : want) {
      std::string error;
      std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
      ASSERT_NE(s, nullptr) << error;
      EXPECT_EQ(WindowNames(*s, n == 1 ? "K1" : "T2"), names) << "server " << n;
      for (const char* name : {"f", "g", "y"}) {
        std::string value;
        EXPECT_NE(s->kv().Get(kv::kCfDisposal, files.at(name).entry_id, &value), OrvuErr::OK)
            << name << " queued for disposal on server " << n;
      }
    }
    for (const char* name : {"f", "g", "y"}) {
      EXPECT_TRUE(cluster.oss().store().Get(files.at(name).entry_id, kWindowTarget).has_value())
          << name << " lost its chunk";
    }
  })) << cluster.error();

  // Settled, the new names are ordinary: their unlinks collect the data once.
  {
    TestClient c2(cluster.addr(2), cluster.tcp_port(2));
    EXPECT_EQ(UntilSettled([&] { return WindowUnlink(c2, t2, "n"); }), 0);
    EXPECT_EQ(UntilSettled([&] { return WindowUnlink(c2, t2, "ng"); }), 0);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// The names of dir_id among names that a directory holds, and the entry each holds.
std::map<std::string, std::string> WindowDirNames(FileSeeder& s, const std::string& dir_id,
                                                  const std::vector<std::string>& names) {
  std::map<std::string, std::string> held;
  DirRefOut dir = s.RefDir(dir_id, false);
  if (!dir.dir) {
    held["<unreadable>"] = OrvuErrToStr(dir.err);
    return held;
  }
  for (const std::string& name : names) {
    auto [err, dentry] = dir.dir->GetDentry(name);
    if (err == OrvuErr::OK && dentry) held[name] = dentry->eid();
  }
  return held;
}

// Each change of the new name answers TryAgain, within a bound that only a peer's budget and a
// loaded machine make up.
void ExpectRefusedInTime(e2e::MdsCluster& cluster, const std::vector<WindowStep>& steps,
                         const std::string& where) {
  for (const WindowStep& step : steps) {
    TestClient c(cluster.addr(step.server), cluster.tcp_port(step.server));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(step.send(c), kTryAgain) << where << ": " << step.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5 * kWindowBoundMs))
        << where << ": " << step.what;
  }
}


// Server 1: K1 naming the empty directories A2 (a) and B2 (b), whose inodes live on server 2;
// server 2: T2 with the empty directory Y2 (y). Each directory moves from K1 to T2 and the window
// opens, once with the destination killed after storing the insert (and the source then stopped),
// once with the source killed after the insert's answer. Meanwhile the new name's rmdir, a rename
// of it and a rename over it answer TryAgain and change nothing: taken, the source's undo would
// leave the directory with two names or its old name on a removed inode. Once the source settled
// the move, each directory has exactly one name, and its parent is that name's directory. A note
// that a kill left without its name (C2 (c), moved after) stops nothing.
TEST(MdsMoveWindowTest, ADirectorysNewNameWaitsForTheEndOfItsMove) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=" + std::to_string(kWindowBoundMs)});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n == 1) {
      return MakeDirs(
          *s, {Seed("K1"), Seed("A2", "K1", "a", 2), Seed("B2", "K1", "b", 2), Seed("C2", "K1", "c", 2)});
    }
    std::vector<testsupport::DirSeed> dirs = {Seed("T2"), Seed("Y2", "T2", "y")};
    for (const char* id : {"A2", "B2", "C2"}) {
      dirs.push_back(Seed(id, "K1"));
      dirs.back().parent_owner = 1;
    }
    return MakeDirs(*s, dirs);
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string meta1 = cluster.meta_dir(1);
  const EntryInfo k1 = Dir(1, "K1");
  const EntryInfo t2 = Dir(2, "T2");
  const auto new_name_steps = [&](const char* name) {
    const std::string renamed = std::string(name) + "2";
    return std::vector<WindowStep>{
        {"rmdir of the new name", 2, [=](TestClient& c) { return WindowRmDir(c, t2, name); }},
        {"rename over the new name", 2, [=](TestClient& c) { return Move(c, t2, "y", t2, name); }},
        {"rename of the new name", 2, [=](TestClient& c) { return Move(c, t2, name, t2, renamed); }},
        {"move of the new name back", 2, [=](TestClient& c) { return Move(c, t2, name, k1, renamed); }}};
  };

  // 1. The destination killed after storing the insert; back while the source is stopped.
  {
    ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 2, "dir-insert-before-reply",
                                         [&](TestClient& c) { return Move(c, k1, "a", t2, "na"); }));
    ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(1)));
    ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    ExpectRefusedInTime(cluster, new_name_steps("na"), "directory, destination killed, source stopped");
    ::kill(cluster.pid(1), SIGCONT);
    EXPECT_TRUE(e2e::moves::RecordsEnd(meta1)) << cluster.Diagnostics(1);
  }

  // 2. The source killed after the insert was answered and before its own name went; down while
  //    the new name is changed, then its start-up settles the move.
  {
    ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 1, "dir-move-inserted",
                                         [&](TestClient& c) { return Move(c, k1, "b", t2, "nb"); }));
    ExpectRefusedInTime(cluster, new_name_steps("nb"), "directory, source killed");
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    EXPECT_TRUE(e2e::moves::RecordsEnd(meta1)) << cluster.Diagnostics(1);
  }

  // 3. The destination killed after noting the move and before storing the name: no name came,
  //    the retried move lands over the stale note and commits, and the new name's rmdir then goes
  //    through.
  {
    ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 2, "dir-insert-noted",
                                         [&](TestClient& c) { return Move(c, k1, "c", t2, "nc"); }));
    ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(UntilSettled([&] { return Move(c1, k1, "c", t2, "nc"); }), 0) << cluster.Diagnostics(1);
    TestClient c2(cluster.addr(2), cluster.tcp_port(2));
    EXPECT_EQ(UntilSettled([&] { return WindowRmDir(c2, t2, "nc"); }), 0) << cluster.Diagnostics(2);
    EXPECT_TRUE(e2e::moves::RecordsEnd(meta1)) << cluster.Diagnostics(1);
  }

  // The first two moves were undone: each directory has its old name alone and its parent is K1
  // again; the third directory is gone with its only name; the destination keeps no note.
  ASSERT_TRUE(cluster.RestartServers([&] {
    const std::vector<std::string> names = {"a", "b", "c", "y", "na", "nb", "nc", "na2", "nb2"};
    {
      std::string error;
      std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
      ASSERT_NE(s, nullptr) << error;
      EXPECT_EQ(WindowDirNames(*s, "K1", names),
                (std::map<std::string, std::string>{{"a", "A2"}, {"b", "B2"}}));
    }
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(WindowDirNames(*s, "T2", names), (std::map<std::string, std::string>{{"y", "Y2"}}));
    for (const char* id : {"A2", "B2"}) {
      DirRefOut moved = s->RefDir(id, false);
      ASSERT_TRUE(moved.dir) << id << " is gone: " << OrvuErrToStr(moved.err);
      std::string parent;
      uint32_t parent_owner = 0;
      moved.dir->GetParentInfo(&parent, &parent_owner);
      EXPECT_EQ(parent, "K1") << id;
      EXPECT_EQ(parent_owner, 1u) << id;
    }
    EXPECT_FALSE(s->RefDir("C2", false).dir) << "the removed directory is still there";
    LocalKV::KeyValueList notes;
    bool more = false;
    std::string from = "move_in/";
    EXPECT_EQ(s->kv().GetBatch(kv::kCfDefault, 100, from, more, notes, "move_in0"), OrvuErr::OK);
    EXPECT_TRUE(notes.empty()) << notes.size() << " notes left";
  })) << cluster.error();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// Server 2: T2 naming the empty directory D2 (d), whose inode it keeps; server 1: K1. D2 moves to
// K1 and then back, the source killed after the move back's insert: its start-up undoes that
// move, which puts K1 back as D2's parent. The move back named the parent the first move had
// replaced, and was taken for a put-back that ended the note of K1: the undo was refused for
// ever, the record stayed and D2 was named in K1 with T2 as its parent.
TEST(MdsMoveWindowTest, ADirectoryMovedThereAndBackIsPutBackWhenTheMoveBackFails) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=" + std::to_string(kWindowBoundMs)});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n == 1) return MakeDirs(*s, {Seed("K1")});
    return MakeDirs(*s, {Seed("T2"), Seed("D2", "T2", "d")});
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo k1 = Dir(1, "K1");
  const EntryInfo t2 = Dir(2, "T2");
  {
    TestClient c2(cluster.addr(2), cluster.tcp_port(2));
    ASSERT_EQ(UntilSettled([&] { return Move(c2, t2, "d", k1, "d1"); }), 0) << cluster.Diagnostics(2);
  }
  ASSERT_NO_FATAL_FAILURE(MoveKilledAt(cluster, 1, "dir-move-inserted",
                                       [&](TestClient& c) { return Move(c, k1, "d1", t2, "d"); }));
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  EXPECT_TRUE(e2e::moves::RecordsEnd(cluster.meta_dir(1))) << cluster.Diagnostics(1);
  ASSERT_TRUE(cluster.RestartServers([&] {
    const std::vector<std::string> names = {"d", "d1"};
    {
      std::string error;
      std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
      ASSERT_NE(s, nullptr) << error;
      EXPECT_EQ(WindowDirNames(*s, "K1", names), (std::map<std::string, std::string>{{"d1", "D2"}}));
    }
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_TRUE(WindowDirNames(*s, "T2", names).empty());
    DirRefOut moved = s->RefDir("D2", false);
    ASSERT_TRUE(moved.dir) << OrvuErrToStr(moved.err);
    std::string parent;
    uint32_t parent_owner = 0;
    moved.dir->GetParentInfo(&parent, &parent_owner);
    EXPECT_EQ(parent, "K1");
    EXPECT_EQ(parent_owner, 1u);
  })) << cluster.error();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// Server 1: K1 with the file h; server 2: T2. The destination stores the insert and is killed
// before its answer, and is back while the client waits: the source asks it again whether it
// holds the file instead of answering at once that the outcome is not known, so the client hears
// the move's real end (it committed), and the source keeps no record.
TEST(MdsMoveWindowTest, ADestinationBackWhileTheClientWaitsGetsTheMovesRealAnswer) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  std::map<std::string, EntryInfo> files;
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=20000"});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    const std::string made = MakeDirs(*s, {Seed(n == 1 ? "K1" : "T2")});
    if (!made.empty() || n != 1) return made;
    testsupport::FileSeed fs;
    fs.dir_id = "K1";
    fs.name = "h";
    fs.targets = {kWindowTarget};
    auto file = s->MakeFile(fs);
    if (file.first != OrvuErr::OK) return "seed h";
    files["h"] = file.second;
    return "";
  };
  e2e::MdsCluster cluster(options);
  ::setenv("ORVU_TEST_KILL_AT", "file-insert-before-reply", 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(started) << cluster.error();

  int answer = -2;
  std::thread mover([&] {
    TestClient::Options patient;
    patient.timeout_ms = 60000;
    TestClient c(cluster.addr(1), cluster.tcp_port(1), patient);
    answer = Move(c, Dir(1, "K1"), "h", Dir(2, "T2"), "nh", DirEntryType::kRegularFile);
  });
  const bool died = e2e::moves::DiedByItself(cluster.pid(2));
  const auto restarting = std::chrono::steady_clock::now();
  if (died) {
    cluster.KillServer(2);
    EXPECT_TRUE(cluster.StartServer(2)) << cluster.error();
  }
  const auto restart_took = std::chrono::steady_clock::now() - restarting;
  mover.join();
  ASSERT_TRUE(died) << "the destination did not die at its kill point";
  // The source asks for 10 s; a machine so loaded that the restart took half of that may see the
  // window close first, and the answer is then the unknown outcome the retry below settles.
  if (restart_took < std::chrono::seconds(5) || answer != static_cast<int>(OrvuErr::RpcSendFailed)) {
    EXPECT_EQ(answer, 0) << cluster.Diagnostics(1);
  }
  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(UntilSettled(
                  [&] { return Move(c, Dir(1, "K1"), "h", Dir(2, "T2"), "nh", DirEntryType::kRegularFile); }),
              0)
        << "the retry";
  }
  EXPECT_EQ(e2e::moves::OpenRecords(cluster.meta_dir(1)), 0u);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// Server 1: K1 with the file h; server 2: T2. The destination is killed after noting where the
// file comes from and before storing it: no name came, the source keeps its own, and the retried
// move lands over the stale note; the new name's unlink then goes through, and no note is left.
TEST(MdsMoveWindowTest, ANoteWithoutItsNameStopsNothing) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=" + std::to_string(kWindowBoundMs)});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    const std::string made = MakeDirs(*s, {Seed(n == 1 ? "K1" : "T2")});
    if (!made.empty() || n != 1) return made;
    testsupport::FileSeed fs;
    fs.dir_id = "K1";
    fs.name = "h";
    fs.targets = {kWindowTarget};
    return s->MakeFile(fs).first == OrvuErr::OK ? "" : "seed h";
  };
  e2e::MdsCluster cluster(options);
  ::setenv("ORVU_TEST_KILL_AT", "file-insert-noted", 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(started) << cluster.error();
  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_NE(Move(c, Dir(1, "K1"), "h", Dir(2, "T2"), "nh", DirEntryType::kRegularFile), 0);
  }
  ASSERT_TRUE(e2e::moves::DiedByItself(cluster.pid(2))) << "the destination did not die at its kill point";
  cluster.KillServer(2);
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(UntilSettled([&] {
                return Move(c1, Dir(1, "K1"), "h", Dir(2, "T2"), "nh", DirEntryType::kRegularFile);
              }),
              0);
    TestClient c2(cluster.addr(2), cluster.tcp_port(2));
    EXPECT_EQ(UntilSettled([&] { return WindowUnlink(c2, Dir(2, "T2"), "nh"); }), 0);
  }
  ASSERT_TRUE(cluster.RestartServers([&] {
    std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(2);
    ASSERT_NE(kv, nullptr);
    LocalKV::KeyValueList notes;
    bool more = false;
    std::string from = "move_in/";
    EXPECT_EQ(kv->GetBatch(kv::kCfDefault, 100, from, more, notes, "move_in0"), OrvuErr::OK);
    EXPECT_TRUE(notes.empty()) << notes.size() << " notes left";
  })) << cluster.error();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

}  // namespace

namespace {

// Which of names dir_id holds, read offline from server n's store (group: its mirror group, 0
// for none).
std::map<std::string, std::string> MirrorWindowNames(const e2e::MdsCluster& cluster, unsigned n,
                                                     uint16_t group, const std::string& dir_id,
                                                     const std::vector<std::string>& names) {
  std::string error;
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, group, &error);
  if (!s) return {{"<unopened>", error}};
  std::map<std::string, std::string> held;
  DirRefOut dir = s->RefDir(dir_id, group != 0);
  if (!dir.dir) return {{"<unreadable>", OrvuErrToStr(dir.err)}};
  for (const std::string& name : names) {
    auto [err, dentry] = dir.dir->GetDentry(name);
    if (err == OrvuErr::OK && dentry) held[name] = dentry->eid();
  }
  return held;
}

}  // namespace

// Servers 1 (master) and 2 (secondary) hold mirror group 1 with the mirrored directory TM;
// server 3 holds K3 with the directory E3 (e). E3 moves to TM as ne, and the master dies once its
// secondary stored the insert and before its answer; the source, unanswered, keeps its record
// and is then stopped, and the mgr makes the secondary master. The new master knows where ne
// came from: its rename and rmdir answer TryAgain while the source is silent (before, the rename
// went through and the source's undo then left the directory under two names). Once the source
// runs again, the first change of its old name settles the move and the directory has one name.
TEST(MdsMoveWindowTest, AMirroredDestinationsSecondaryThatTakesOverKnowsTheMovesSource) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 3;
  options.groups = {e2e::MdsGroup{1, 1, 2}};
  options.list_servers = true;
  // The pair serves at once, its master forwarding from the first request on.
  options.clean_stop = true;
  options.server_args = {"enable_multi_channel=true",
                         "mirror_rpc_timeout_ms=" + std::to_string(kWindowBoundMs)};
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, n == 3 ? 0 : 1, &error);
    if (!s) return error;
    if (n == 3) return MakeDirs(*s, {Seed("K3"), Seed("E3", "K3", "e")});
    testsupport::DirSeed tm = Seed("TM");
    tm.mirrored = true;
    return MakeDirs(*s, {tm});
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  // Armed in the master alone: the secondary that takes over passes the point too, when the
  // source's undo asks it.
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ::setenv("ORVU_TEST_KILL_AT", "dir-insert-forwarded", 1);
  const bool armed = cluster.StartServer(1);
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(armed) << cluster.error();

  const EntryInfo k3 = Dir(3, "K3");
  const EntryInfo tm(1, "tesk", "TM", "TM", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  {
    TestClient c(cluster.addr(3), cluster.tcp_port(3));
    EXPECT_NE(Move(c, k3, "e", tm, "ne"), 0);
  }
  ASSERT_TRUE(e2e::moves::DiedByItself(cluster.pid(1))) << "the master did not die" << cluster.Diagnostics(1);
  cluster.KillServer(1);
  ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(3)));
  cluster.mgr().Update([](testpeers::MgrCluster& m) {
    m.mds_states.masters = {2};
    m.mds_states.secondaries = {1};
  });
  bool switched = false;
  for (int i = 0; i < e2e::kPollRounds && !switched; ++i) {
    switched = e2e::Slurp(cluster.log_path(2)).find("Switch to master") != std::string::npos;
    if (!switched) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(switched) << cluster.Diagnostics(2);

  // A new master may refuse mirrored requests for a moment while it settles into its role: the
  // first answer that decides anything counts.
  const auto decided = [](const std::function<int()>& request) {
    int r = -1;
    for (int round = 0; round < 100; ++round) {
      r = request();
      if (r == 0 || r == kTryAgain || r == static_cast<int>(OrvuErr::DontExist)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  };
  {
    TestClient c2(cluster.addr(2), cluster.tcp_port(2));
    EXPECT_EQ(decided([&] { return Move(c2, tm, "ne", tm, "ne2"); }), kTryAgain) << "rename of the new name";
    EXPECT_EQ(decided([&] { return WindowRmDir(c2, tm, "ne"); }), kTryAgain) << "rmdir of the new name";
  }
  ::kill(cluster.pid(3), SIGCONT);

  // The source's rename of the old name ends the move first: undone (the old name renamed) or
  // committed (the old name gone).
  int settled = -1;
  {
    TestClient c3(cluster.addr(3), cluster.tcp_port(3));
    settled = UntilSettled([&] { return Move(c3, k3, "e", k3, "e3"); });
  }
  ASSERT_TRUE(settled == 0 || settled == static_cast<int>(OrvuErr::DontExist))
      << settled << cluster.Diagnostics();
  EXPECT_EQ(e2e::moves::OpenRecords(cluster.meta_dir(3)), 0u);
  ASSERT_EQ(cluster.StopServers({3, 2}), (std::vector<int>{0, 0})) << cluster.Diagnostics();
  using Names = std::map<std::string, std::string>;
  const Names old_side = settled == 0 ? Names{{"e3", "E3"}} : Names{};
  const Names new_side = settled == 0 ? Names{} : Names{{"ne", "E3"}};
  EXPECT_EQ(MirrorWindowNames(cluster, 3, 0, "K3", {"e", "e3"}), old_side);
  EXPECT_EQ(MirrorWindowNames(cluster, 2, 1, "TM", {"ne", "ne2"}), new_side);
}
