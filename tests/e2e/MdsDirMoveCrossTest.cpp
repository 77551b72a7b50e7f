// Directory moves that race, stall or crash, against two real orvu-mds processes whose trees the
// test seeds: pairs of crossing moves sent to both servers at once (and to one server by two
// clients), then a walk from the tops of the trees must reach every directory exactly once with
// parent pointers that agree; a move whose peer is stopped (SIGSTOP) must not delay a move
// between other directories; and a destination killed right after its insert and before its
// reply, then both servers restarted, must leave the directory under its old name only, as the
// client's failed answer said, and so must a source killed after publishing the new parent. The
// file road the same: a file whose destination died after storing its insert, or whose source
// died after the insert was answered, keeps its old name alone and its chunk data.
// A retry of a move that committed, answered or not, is answered as the move was.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatData.h"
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

constexpr unsigned kPairs = 12;

std::string Id(const char* prefix, unsigned i) { return prefix + std::to_string(i); }

// Restarts server n (stopped) with the kill point armed for this start alone; the start's result.
bool StartArmed(e2e::MdsCluster& cluster, unsigned n, const char* point) {
  ::setenv("ORVU_TEST_KILL_AT", point, 1);
  const bool started = cluster.StartServer(n);
  ::unsetenv("ORVU_TEST_KILL_AT");
  return started;
}

// Server dead died by its armed kill point and left its move's record open on server 1, the
// source; restarted (a dead destination with the source, whose start-up resolves the record),
// the record ends. what names the case in failures.
void ExpectRecordEndsAfterRestart(e2e::MdsCluster& cluster, unsigned dead, const std::string& what) {
  ASSERT_TRUE(DiedByItself(cluster.pid(dead)))
      << what << (dead == 1 ? "the source" : "the destination") << " did not die at its kill point";
  cluster.KillServer(dead);
  const std::string meta1 = cluster.meta_dir(1);
  EXPECT_EQ(OpenRecords(meta1), 1u) << what;
  ASSERT_TRUE(cluster.StartServer(dead)) << cluster.error();
  if (dead != 1) {
    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  }
  EXPECT_TRUE(RecordsEnd(meta1)) << cluster.Diagnostics(1);
}

// Seeds the files names in dir_id on its targets; each one's entry in *files when given. "" or
// what failed.
std::string MakeFiles(FileSeeder& seeder, const std::string& dir_id, const std::vector<const char*>& names,
                      std::vector<uint16_t> targets, std::map<std::string, EntryInfo>* files) {
  for (const char* name : names) {
    testsupport::FileSeed fs;
    fs.dir_id = dir_id;
    fs.name = name;
    fs.targets = targets;
    auto made = seeder.MakeFile(fs);
    if (made.first != OrvuErr::OK) return std::string("seed ") + name;
    if (files != nullptr) (*files)[name] = made.second;
  }
  return "";
}

// Where every directory of the test lives (its inode and its dentries) and the names below it
// that any move of the test can make.
struct Tree {
  std::map<std::string, uint32_t> owner;
  std::map<std::string, std::vector<std::string>> slots;
  std::vector<std::string> tops;
};

// What one directory holds, read offline: its parent pointer and the ids under its known names.
struct Seen {
  bool found = false;
  std::string parent;
  std::vector<std::string> children;
};

// One seeder at a time: a seeder is the calling thread's application while it is open.
std::map<std::string, Seen> ReadOffline(const Tree& tree, const e2e::MdsCluster& cluster) {
  std::map<std::string, Seen> seen;
  for (uint32_t n = 1; n <= cluster.size(); ++n) {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    EXPECT_NE(s, nullptr) << error;
    if (!s) continue;
    for (const auto& [id, owner] : tree.owner) {
      if (owner != n) continue;
      DirRefOut dir = s->RefDir(id, false);
      if (!dir.dir) continue;
      Seen& out = seen[id];
      out.found = true;
      uint32_t parent_mds = 0;
      StatData st;
      dir.dir->Stat(st, &parent_mds, &out.parent);
      auto slots = tree.slots.find(id);
      if (slots == tree.slots.end()) continue;
      for (const std::string& name : slots->second) {
        auto [err, dentry] = dir.dir->GetDentry(name);
        if (err == OrvuErr::OK && dentry) out.children.push_back(dentry->eid());
      }
    }
  }
  return seen;
}

// The walk from the tops over the known names: every directory reached exactly once, each with
// the parent pointer of the directory that names it. Failures name the directory.
void ExpectOneTree(const Tree& tree, const std::map<std::string, Seen>& seen) {
  std::map<std::string, unsigned> reached;
  std::vector<std::pair<std::string, std::string>> queue;  // (dir, the dir that names it)
  for (const std::string& top : tree.tops) queue.push_back({top, "tesk"});
  for (size_t at = 0; at < queue.size() && at < 10 * tree.owner.size(); ++at) {
    const auto [id, parent] = queue[at];
    if (++reached[id] > 1) continue;
    auto it = seen.find(id);
    ASSERT_TRUE(it != seen.end() && it->second.found) << id;
    EXPECT_EQ(it->second.parent, parent) << "parent pointer of " << id;
    for (const std::string& child : it->second.children) queue.push_back({child, id});
  }
  for (const auto& [id, owner] : tree.owner) EXPECT_EQ(reached[id], 1u) << id << " on server " << owner;
}

TEST(MdsDirMoveCrossTest, CrossingMovesStalledPeersAndAKilledDestinationKeepOneTree) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  // Server 1: P1/a<i>=A<i>/s=AS<i>, Q1/c<i>=C<i>/s=CS<i> and d<i>=D<i>/s=DS<i>, L1/ld=LD1, M1,
  // K1/e=E1 and K1/f=F1. Server 2: P2/b<i>=B<i>/s=BS<i>, R2, T2.
  Tree tree;
  tree.tops = {"P1", "Q1", "P2"};
  std::vector<testsupport::DirSeed> on1{Seed("P1", "tesk", ""), Seed("Q1", "tesk", ""), Seed("L1", "tesk", ""),
                                        Seed("LD1", "L1", "ld"),    Seed("M1", "tesk", ""), Seed("K1", "tesk", ""),
                                        Seed("E1", "K1", "e"),      Seed("F1", "K1", "f")};
  std::vector<testsupport::DirSeed> on2{Seed("P2", "tesk", ""), Seed("R2", "tesk", ""), Seed("T2", "tesk", "")};
  tree.owner = {{"P1", 1}, {"Q1", 1}, {"P2", 2}};
  for (unsigned i = 0; i < kPairs; ++i) {
    for (const char* p : {"A", "C", "D"}) {
      const std::string top = std::string(p) == "A" ? "P1" : "Q1";
      const std::string lower = std::string(1, static_cast<char>(p[0] + 32));
      on1.push_back(Seed(Id(p, i), top, lower + std::to_string(i)));
      on1.push_back(Seed(Id(p, i) + "S", Id(p, i), "s"));
      tree.owner[Id(p, i)] = 1;
      tree.owner[Id(p, i) + "S"] = 1;
      tree.slots[top].push_back(lower + std::to_string(i));
      tree.slots[Id(p, i)] = {"s"};
    }
    on2.push_back(Seed(Id("B", i), "P2", "b" + std::to_string(i)));
    on2.push_back(Seed(Id("B", i) + "S", Id("B", i), "s"));
    tree.owner[Id("B", i)] = 2;
    tree.owner[Id("B", i) + "S"] = 2;
    tree.slots["P2"].push_back("b" + std::to_string(i));
    tree.slots[Id("B", i)] = {"s"};
    tree.slots[Id("A", i) + "S"] = {"b"};
    tree.slots[Id("B", i) + "S"] = {"a"};
    tree.slots[Id("C", i) + "S"] = {"d"};
    tree.slots[Id("D", i) + "S"] = {"c"};
  }

  e2e::MdsCluster::Options options = TwoServers();
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    return s ? MakeDirs(*s, n == 1 ? on1 : on2) : error;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  // Each pair: a<i> into b<i>'s subdirectory from server 1 while b<i> goes into a<i>'s from
  // server 2; and on server 1 alone, c<i> and d<i> the same way from two clients.
  unsigned both_ok = 0;
  unsigned any_ok = 0;
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    TestClient c2(cluster.addr(2), cluster.tcp_port(2));
    TestClient c3(cluster.addr(1), cluster.tcp_port(1));
    TestClient c4(cluster.addr(1), cluster.tcp_port(1));
    for (unsigned i = 0; i < kPairs; ++i) {
      std::atomic<int> go{0};
      int r[4] = {-2, -2, -2, -2};
      auto wait = [&go] {
        go.fetch_add(1);
        while (go.load() < 4) std::this_thread::yield();
      };
      const std::string n = std::to_string(i);
      std::thread t1([&] { wait(), r[0] = Move(c1, Dir(1, "P1"), "a" + n, Dir(2, Id("B", i) + "S"), "a"); });
      std::thread t2([&] { wait(), r[1] = Move(c2, Dir(2, "P2"), "b" + n, Dir(1, Id("A", i) + "S"), "b"); });
      std::thread t3([&] { wait(), r[2] = Move(c3, Dir(1, "Q1"), "c" + n, Dir(1, Id("D", i) + "S"), "c"); });
      std::thread t4([&] { wait(), r[3] = Move(c4, Dir(1, "Q1"), "d" + n, Dir(1, Id("C", i) + "S"), "d"); });
      t1.join(), t2.join(), t3.join(), t4.join();
      for (int k : {0, 2}) {
        // Each is done or refused as a loop (or, crossing, as a loop through the other).
        for (int j : {k, k + 1}) {
          EXPECT_TRUE(r[j] == 0 || r[j] == static_cast<int>(OrvuErr::InvalidArgument)) << "pair " << i << ": " << r[j];
        }
        both_ok += r[k] == 0 && r[k + 1] == 0;
        any_ok += r[k] == 0 || r[k + 1] == 0;
      }
    }
    EXPECT_EQ(both_ok, 0u);
    EXPECT_GT(any_ok, 0u);

    // A move whose destination's owner is stopped waits for it; a move between directories of
    // server 1 alone is answered meanwhile.
    ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(2)));
    std::atomic<bool> far_done{false};
    int far = -2;
    std::thread blocked([&] {
      TestClient c5(cluster.addr(1), cluster.tcp_port(1));
      far = Move(c5, Dir(1, "K1"), "f", Dir(2, "R2"), "nf");
      far_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    const int local = Move(c1, Dir(1, "L1"), "ld", Dir(1, "M1"), "ld2");
    const auto took = std::chrono::steady_clock::now() - started;
    const bool far_was_waiting = !far_done.load();
    ::kill(cluster.pid(2), SIGCONT);
    blocked.join();
    EXPECT_EQ(local, 0);
    EXPECT_TRUE(far_was_waiting) << "the far move did not wait for its stopped peer: " << far;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(far, 0);
  }
  tree.tops.push_back("L1");
  tree.tops.push_back("M1");
  tree.owner["L1"] = 1, tree.owner["M1"] = 1, tree.owner["LD1"] = 1;
  tree.slots["L1"] = {"ld"};
  tree.slots["M1"] = {"ld2"};

  // The destination dies right after storing the insert and before answering it.
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_TRUE(StartArmed(cluster, 2, "dir-insert-before-reply")) << cluster.error();
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    const int killed = Move(c1, Dir(1, "K1"), "e", Dir(2, "T2"), "ne");
    EXPECT_NE(killed, 0);
  }
  // Both restarted: the source's start-up takes the insert back.
  ASSERT_NO_FATAL_FAILURE(ExpectRecordEndsAfterRestart(cluster, 2, ""));

  // The source dies after publishing the new parent and before the insert: its start-up sets
  // the parent back (and finds no far name to take back).
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_TRUE(StartArmed(cluster, 1, "dir-move-parent-set")) << cluster.error();
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_NE(Move(c1, Dir(1, "K1"), "e", Dir(2, "T2"), "ne2"), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRecordEndsAfterRestart(cluster, 1, ""));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  tree.tops.push_back("K1");
  tree.tops.push_back("R2");
  tree.tops.push_back("T2");
  tree.owner["K1"] = 1, tree.owner["E1"] = 1, tree.owner["F1"] = 1, tree.owner["R2"] = 2, tree.owner["T2"] = 2;
  tree.slots["K1"] = {"e", "f"};
  tree.slots["R2"] = {"nf"};
  tree.slots["T2"] = {"ne", "ne2"};
  const std::map<std::string, Seen> seen = ReadOffline(tree, cluster);
  ExpectOneTree(tree, seen);
  // The killed move left its old name; the stalled one its new.
  EXPECT_EQ(seen.at("K1").children, (std::vector<std::string>{"E1"}));
  EXPECT_EQ(seen.at("R2").children, (std::vector<std::string>{"F1"}));
  EXPECT_TRUE(seen.at("T2").children.empty());
}

// Each moved file under its new name in T2 alone, with the chunk written before the move, and
// not queued for disposal.
void ExpectMoved(e2e::MdsCluster& cluster, const std::map<std::string, EntryInfo>& files,
                 const std::map<std::string, std::string>& moves, uint16_t target) {
  for (uint32_t n : {1u, 2u}) {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    for (const auto& [name, to] : moves) {
      const std::string& eid = files.at(name).entry_id;
      auto [err, seen] = s->ReadFile(n == 1 ? "K1" : "T2", false, n == 1 ? name : to);
      if (n == 2) {
        ASSERT_EQ(err, OrvuErr::OK) << name << " lost its new name";
        EXPECT_EQ(seen.entry.entry_id, eid) << name;
        EXPECT_EQ(seen.targets, (std::vector<uint16_t>{target})) << name;
      } else {
        EXPECT_EQ(err, OrvuErr::DontExist) << name << " kept its old name beside " << to;
      }
      std::string value;
      EXPECT_NE(s->kv().Get(kv::kCfDisposal, eid, &value), OrvuErr::OK) << name << " queued for disposal on " << n;
    }
  }
  for (const char* name : {"f", "g"}) {
    const auto chunk = cluster.oss().store().Get(files.at(name).entry_id, target);
    ASSERT_TRUE(chunk.has_value()) << name;
    EXPECT_EQ(chunk->data, (std::vector<char>{'d', 'a', 't', 'a', name[0]})) << name;
  }
}

// Server 1: K1 with the files f and g; server 2: T2 with the file nf (a chunk each at the test
// oss). Only the destination runs the moving file insert, so its kill point can be armed for
// both servers. A file insert whose answer never came may have landed, over a file of that name
// too, which taking the name back would lose: the far end decides. So f, moved over nf by an
// insert whose server died before its reply, and g, whose source died after the insert was
// answered, each end under the new name alone with their data, and the retry answers success.
TEST(MdsDirMoveCrossTest, AFileMoveKilledOnEitherSideEndsUnderOneNameWithItsData) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  constexpr uint16_t kTarget = 101;
  std::map<std::string, EntryInfo> files;
  e2e::MdsCluster::Options options = TwoServers();
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    const char* dir = n == 1 ? "K1" : "T2";
    if (s->MakeDir(Seed(dir)) != OrvuErr::OK) return "seed dir";
    return MakeFiles(*s, dir, n == 1 ? std::vector<const char*>{"f", "g"} : std::vector<const char*>{"nf"}, {kTarget},
                     &files);
  };
  e2e::MdsCluster cluster(options);
  ::setenv("ORVU_TEST_KILL_AT", "file-insert-before-reply", 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(started) << cluster.error();
  for (const auto& [name, file] : files) {
    testpeers::OssChunk chunk;
    chunk.data = {'d', 'a', 't', 'a', name[0]};
    chunk.attrs.size = static_cast<int64_t>(chunk.data.size());
    cluster.oss().store().Put(file.entry_id, kTarget, chunk);
  }
  const std::string meta1 = cluster.meta_dir(1);

  // The destination stores the insert over nf and dies before its reply: the client hears that
  // the outcome is not known (once the source gave up asking the dead destination again).
  {
    TestClient::Options patient;
    patient.timeout_ms = 30000;
    TestClient c1(cluster.addr(1), cluster.tcp_port(1), patient);
    const int r = Move(c1, Dir(1, "K1"), "f", Dir(2, "T2"), "nf", DirEntryType::kRegularFile);
    EXPECT_TRUE(r == static_cast<int>(OrvuErr::RpcSendFailed) || r == static_cast<int>(OrvuErr::RpcTimedout)) << r;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRecordEndsAfterRestart(cluster, 2, ""));

  // The source dies after the insert was answered and before its own name went.
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_TRUE(StartArmed(cluster, 1, "file-move-inserted")) << cluster.error();
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_NE(Move(c1, Dir(1, "K1"), "g", Dir(2, "T2"), "ng", DirEntryType::kRegularFile), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRecordEndsAfterRestart(cluster, 1, ""));
  // Offline, before any retry: each file has its new name alone, and the chunk written before the
  // move; neither is queued for disposal.
  const std::map<std::string, std::string> moves = {{"f", "nf"}, {"g", "ng"}};
  ASSERT_TRUE(cluster.RestartServers([&] { ExpectMoved(cluster, files, moves, kTarget); })) << cluster.error();
  // The client's retries hear what happened.
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(Move(c1, Dir(1, "K1"), "f", Dir(2, "T2"), "nf", DirEntryType::kRegularFile), 0);
    EXPECT_EQ(Move(c1, Dir(1, "K1"), "g", Dir(2, "T2"), "ng", DirEntryType::kRegularFile), 0);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// Server 1: K1 with the directories e, g and the files f, h. Server 2: T2. A client that repeats
// a move it got no answer for (or that it did) must hear the move's answer again, also after the
// source died at its commit point and restarted; a move of a name that never was is refused.
TEST(MdsDirMoveCrossTest, ARetryOfACommittedMoveAnswersAsTheMoveDid) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = TwoServers();
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n == 2) return MakeDirs(*s, {Seed("T2")});
    const std::string made = MakeDirs(*s, {Seed("K1"), Seed("E1", "K1", "e"), Seed("G1", "K1", "g")});
    return !made.empty() ? made : MakeFiles(*s, "K1", {"f", "h"}, testsupport::FileSeed().targets, nullptr);
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string meta1 = cluster.meta_dir(1);
  constexpr DirEntryType kDir = DirEntryType::kDirectory;
  constexpr DirEntryType kFile = DirEntryType::kRegularFile;
  {
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(Move(c1, Dir(1, "K1"), "e", Dir(2, "T2"), "ne", kDir), 0);
    EXPECT_EQ(Move(c1, Dir(1, "K1"), "e", Dir(2, "T2"), "ne", kDir), 0) << "retry of a directory move";
    EXPECT_EQ(Move(c1, Dir(1, "K1"), "f", Dir(2, "T2"), "nf", kFile), 0);
    EXPECT_EQ(Move(c1, Dir(1, "K1"), "f", Dir(2, "T2"), "nf", kFile), 0) << "retry of a file move";
    // Another destination, or a name that never was, is no retry.
    EXPECT_NE(Move(c1, Dir(1, "K1"), "e", Dir(2, "T2"), "other", kDir), 0);
    EXPECT_NE(Move(c1, Dir(1, "K1"), "none", Dir(2, "T2"), "nn", kFile), 0);
  }
  // The source dies right after each commit point, before its answer; restarted, it answers the
  // retry as the move.
  const std::vector<std::tuple<const char*, const char*, DirEntryType, const char*>> kills = {
      {"dir-move-unlinked", "g", kDir, "ng"}, {"file-move-unlinked", "h", kFile, "nh"}};
  for (const auto& [point, name, type, to] : kills) {
    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    ASSERT_TRUE(StartArmed(cluster, 1, point)) << cluster.error();
    {
      TestClient c1(cluster.addr(1), cluster.tcp_port(1));
      EXPECT_NE(Move(c1, Dir(1, "K1"), name, Dir(2, "T2"), to, type), 0) << point;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRecordEndsAfterRestart(cluster, 1, std::string(point) + ": "));
    TestClient c1(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(Move(c1, Dir(1, "K1"), name, Dir(2, "T2"), to, type), 0) << point << ": retry after the restart";
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  // Each moved entry has its new name alone.
  for (uint32_t n : {1u, 2u}) {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut dir = s->RefDir(n == 1 ? "K1" : "T2", false);
    ASSERT_TRUE(dir.dir) << n;
    for (const char* name : n == 1 ? std::vector<const char*>{"e", "f", "g", "h"}
                                   : std::vector<const char*>{"ne", "nf", "ng", "nh"}) {
      auto [err, dentry] = dir.dir->GetDentry(name);
      EXPECT_EQ(err == OrvuErr::OK && dentry != nullptr, n == 2) << name << " on server " << n;
    }
  }
}

}  // namespace

// Server 1: K1 with the files f, g and the directory e, L1/ld, M1. Server 2: R2. While server 2
// is stopped (SIGSTOP), a move between directories of server 1 is answered at once; the moves
// into R2 are answered within mirror_rpc_timeout_ms (not after minutes) with an error the client
// retries; the file move's record stays open, so its retry, an unlink of the name and a hard
// link of it (here or there) are answered TryAgain meanwhile, also within the bound. Once server 2 runs again the record ends
// one way, and the retries land: each entry under its new name alone.
TEST(MdsDirMoveCrossTest, AStoppedDestinationFailsOnlyItsMovesWithinTheBoundAndTheRetryLands) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  constexpr uint16_t kTarget = 101;
  constexpr int kBoundMs = 2000;
  std::map<std::string, EntryInfo> files;
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=" + std::to_string(kBoundMs)});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n != 1) return MakeDirs(*s, {Seed("R2")});
    const std::string made =
        MakeDirs(*s, {Seed("K1"), Seed("E1", "K1", "e"), Seed("L1"), Seed("LD1", "L1", "ld"), Seed("M1")});
    return !made.empty() ? made : MakeFiles(*s, "K1", {"f", "g"}, {kTarget}, &files);
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  for (const auto& [name, file] : files) {
    testpeers::OssChunk chunk;
    chunk.data = {'d', name[0]};
    chunk.attrs.size = 2;
    cluster.oss().store().Put(file.entry_id, kTarget, chunk);
  }
  const std::string meta1 = cluster.meta_dir(1);
  const auto unknown = [](int r) {
    return r == static_cast<int>(OrvuErr::RpcSendFailed) || r == static_cast<int>(OrvuErr::RpcTimedout);
  };
  using Clock = std::chrono::steady_clock;
  // A move asks the stopped server at most twice (the step, then whether it landed).
  const auto bound = std::chrono::milliseconds(4 * kBoundMs);
  TestClient::Options patient;
  patient.timeout_ms = 30000;

  ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(2)));
  std::atomic<bool> far_done{false};
  int far_file = -2;
  int far_dir = -2;
  Clock::duration far_file_took{};
  Clock::duration far_dir_took{};
  std::thread far([&] {
    TestClient c(cluster.addr(1), cluster.tcp_port(1), patient);
    auto at = Clock::now();
    far_file = Move(c, Dir(1, "K1"), "f", Dir(2, "R2"), "nf", DirEntryType::kRegularFile);
    far_file_took = Clock::now() - at;
    at = Clock::now();
    far_dir = Move(c, Dir(1, "K1"), "e", Dir(2, "R2"), "ne");
    far_dir_took = Clock::now() - at;
    far_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1));
    const auto at = Clock::now();
    EXPECT_EQ(Move(c, Dir(1, "L1"), "ld", Dir(1, "M1"), "ld2"), 0);
    EXPECT_LT(Clock::now() - at, std::chrono::milliseconds(kBoundMs));
    EXPECT_FALSE(far_done.load()) << "the far moves did not wait for their stopped peer";
  }
  far.join();
  EXPECT_TRUE(unknown(far_file)) << far_file;
  EXPECT_TRUE(unknown(far_dir)) << far_dir;
  EXPECT_LT(far_file_took, bound);
  EXPECT_LT(far_dir_took, bound);
  // The file's insert may wait in the stopped server: its record stays.
  EXPECT_EQ(OpenRecords(meta1), 1u);
  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1), patient);
    auto at = Clock::now();
    EXPECT_EQ(Move(c, Dir(1, "K1"), "f", Dir(2, "R2"), "nf", DirEntryType::kRegularFile),
              static_cast<int>(OrvuErr::TryAgain));
    EXPECT_LT(Clock::now() - at, bound);
    UnlinkFileMsg un;
    un.pei = Dir(1, "K1");
    un.name = "f";
    testpeers::SendOpts opts;
    opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
    at = Clock::now();
    const ClientReply gone = c.Request(un, opts);
    ASSERT_NE(gone.As<UnlinkFileRespMsg>(), nullptr);
    EXPECT_EQ(gone.As<UnlinkFileRespMsg>()->value(), static_cast<uint32_t>(OrvuErr::TryAgain));
    EXPECT_LT(Clock::now() - at, bound);
    // A new name of the file, here or on the stopped server, would share the data with the copy
    // of the inode the far name may yet keep.
    for (const EntryInfo& to : {Dir(1, "K1"), Dir(2, "R2")}) {
      HardlinkMsg link;
      link.from = EntryInfo(1, "K1", files.at("f").entry_id, "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
      link.from_dir = Dir(1, "K1");
      link.from_name = "f";
      link.to_dir = to;
      link.to_name = "fl";
      at = Clock::now();
      const ClientReply linked = c.RequestInSession(link);
      ASSERT_NE(linked.As<HardlinkRespMsg>(), nullptr) << to.entry_id;
      EXPECT_EQ(linked.As<HardlinkRespMsg>()->value(), static_cast<uint32_t>(OrvuErr::TryAgain)) << to.entry_id;
      EXPECT_LT(Clock::now() - at, bound);
    }
  }
  ASSERT_EQ(::kill(cluster.pid(2), SIGCONT), 0);
  EXPECT_TRUE(RecordsEnd(meta1)) << cluster.Diagnostics(1);
  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1), patient);
    auto retry = [&](const std::string& name, const std::string& to, DirEntryType type) {
      int r = -2;
      for (int i = 0; i < 50 && r != 0; ++i) {
        r = Move(c, Dir(1, "K1"), name, Dir(2, "R2"), to, type);
        if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return r;
    };
    EXPECT_EQ(retry("f", "nf", DirEntryType::kRegularFile), 0);
    EXPECT_EQ(retry("e", "ne", DirEntryType::kDirectory), 0);
    EXPECT_EQ(retry("g", "ng", DirEntryType::kRegularFile), 0);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  std::string error;
  for (uint32_t n : {1u, 2u}) {
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    for (const auto& [name, to] : std::map<std::string, std::string>{{"f", "nf"}, {"g", "ng"}}) {
      auto [err, seen] = s->ReadFile(n == 1 ? "K1" : "R2", false, n == 1 ? name : to);
      if (n == 1) {
        EXPECT_EQ(err, OrvuErr::DontExist) << name << " kept its old name";
      } else {
        ASSERT_EQ(err, OrvuErr::OK) << name;
        EXPECT_EQ(seen.entry.entry_id, files.at(name).entry_id) << name;
      }
      std::string value;
      EXPECT_NE(s->kv().Get(kv::kCfDisposal, files.at(name).entry_id, &value), OrvuErr::OK) << name << " on " << n;
    }
    EXPECT_EQ(s->ReadFile(n == 1 ? "K1" : "R2", false, "fl").first, OrvuErr::DontExist) << "a link was made on " << n;
  }
}

namespace {

// Server 1: K1 with the files f, g and h. Server 2: R2. A file move to R2 whose source dies with
// its record open (killed at the points after the record is written and after the insert is
// answered; or by SIGKILL after the move was answered unknown, server 2 being stopped, which
// leaves the record's end to the far end and gives the start-up's recovery nothing to rewrite)
// must still be found by an unlink of the old name once server 1 is back while server 2 is
// stopped: requests find a name's records in memory, which a start rebuilds from the folder. The
// unlink answers TryAgain and collects nothing, since the far name may yet hold the data. Once
// server 2 runs, the unlink ends the move first: an undone move's file goes as unlinked, a landed
// one's old name was gone already and its data stays with the new name.
TEST(MdsDirMoveCrossTest, AnUnlinkAfterARestartWaitsForTheMoveAKillLeftOpen) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  constexpr uint16_t kTarget = 101;
  constexpr int kBoundMs = 1000;
  constexpr int kTryAgain = static_cast<int>(OrvuErr::TryAgain);
  std::map<std::string, EntryInfo> files;
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=" + std::to_string(kBoundMs)});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n != 1) return MakeDirs(*s, {Seed("R2")});
    const std::string made = MakeDirs(*s, {Seed("K1")});
    return !made.empty() ? made : MakeFiles(*s, "K1", {"f", "g", "h"}, {kTarget}, &files);
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string meta1 = cluster.meta_dir(1);
  auto unlink = [&](const std::string& name) {
    TestClient c(cluster.addr(1), cluster.tcp_port(1));
    UnlinkFileMsg un;
    un.pei = Dir(1, "K1");
    un.name = name;
    testpeers::SendOpts opts;
    opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
    const ClientReply reply = c.Request(un, opts);
    return reply.As<UnlinkFileRespMsg>() != nullptr ? static_cast<int>(reply.As<UnlinkFileRespMsg>()->value())
                                                    : -1;
  };
  // The answer once it is not TryAgain (the server starting, or the recovery holding the record
  // for one more try of the stopped peer), within the bound.
  auto unlink_when_served = [&](const std::string& name) {
    int r = kTryAgain;
    for (int i = 0; i < 60 && r == kTryAgain; ++i) {
      r = unlink(name);
      if (r == kTryAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  };
  struct Case {
    const char* point;  // none: SIGKILL after the move was answered
    const char* name;
  };
  std::map<std::string, int> ended;
  for (const Case& c :
       {Case{"file-move-recorded", "f"}, Case{"file-move-inserted", "g"}, Case{nullptr, "h"}}) {
    SCOPED_TRACE(c.name);
    if (c.point != nullptr) {
      ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
      ASSERT_TRUE(StartArmed(cluster, 1, c.point)) << cluster.error();
    } else {
      ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(2)));
    }
    {
      TestClient::Options patient;
      patient.timeout_ms = 30000;
      TestClient c1(cluster.addr(1), cluster.tcp_port(1), patient);
      EXPECT_NE(
          Move(c1, Dir(1, "K1"), c.name, Dir(2, "R2"), std::string("n") + c.name, DirEntryType::kRegularFile),
          0);
    }
    if (c.point != nullptr) {
      ASSERT_TRUE(DiedByItself(cluster.pid(1))) << "the source did not die at its kill point";
      ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(2)));
    }
    cluster.KillServer(1);
    ASSERT_EQ(OpenRecords(meta1), 1u);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    // Served once a name without a record is answered for itself.
    ASSERT_EQ(unlink_when_served("none"), static_cast<int>(OrvuErr::DontExist));
    EXPECT_EQ(unlink(c.name), kTryAgain);
    EXPECT_EQ(OpenRecords(meta1), 1u);
    ASSERT_EQ(::kill(cluster.pid(2), SIGCONT), 0);
    ended[c.name] = unlink_when_served(c.name);
    EXPECT_EQ(OpenRecords(meta1), 0u);
  }
  // The insert of the kill after it was answered landed; the one recorded only never went; the
  // one the stopped server held may have gone either way (its sender had gone when it woke).
  EXPECT_EQ(ended["f"], 0);
  EXPECT_EQ(ended["g"], static_cast<int>(OrvuErr::DontExist));
  EXPECT_TRUE(ended["h"] == 0 || ended["h"] == static_cast<int>(OrvuErr::DontExist)) << ended["h"];
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::string error;
  std::unique_ptr<FileSeeder> s1 = FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(s1, nullptr) << error;
  std::string value;
  for (const char* name : {"f", "g", "h"})
    EXPECT_EQ(s1->ReadFile("K1", false, name).first, OrvuErr::DontExist) << name;
  EXPECT_NE(s1->kv().Get(kv::kCfDisposal, files.at("g").entry_id, &value), OrvuErr::OK)
      << "g's data was collected";
  s1.reset();
  std::unique_ptr<FileSeeder> s2 = FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
  ASSERT_NE(s2, nullptr) << error;
  for (const char* name : {"f", "g", "h"}) {
    auto [err, seen] = s2->ReadFile("R2", false, std::string("n") + name);
    const bool landed = ended[name] == static_cast<int>(OrvuErr::DontExist);
    EXPECT_EQ(err, landed ? OrvuErr::OK : OrvuErr::DontExist) << name;
    if (landed && err == OrvuErr::OK) {
      EXPECT_EQ(seen.entry.entry_id, files.at(name).entry_id) << name;
    }
  }
  EXPECT_NE(s2->kv().Get(kv::kCfDisposal, files.at("g").entry_id, &value), OrvuErr::OK);
}

}  // namespace
