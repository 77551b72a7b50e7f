// A move to another server whose insert the destination holds (a pause, a frozen VM, a slow
// disk) after it checked that its sender still waits, and stores once the sender gave up: the
// source, its answer not come, asks the destination whether the name holds the entry (a file)
// or takes the insert back with a repeat and a withdraw (a directory; an open file's name, which
// moves alone, is asked for by a lookup). Answered from the tree
// while the held insert had not stored yet, the source kept its name and the insert then added
// the second. The destination's insert now holds the name's lock, under which it checks its
// sender, and the question and the withdraw wait for it: the entry has one name once the source
// settled the move. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::TestClient;
using testsupport::FileSeeder;
using namespace e2e::moves;

constexpr int kHeldMs = 4000;
constexpr uint32_t kMoverId = 71;

struct HeldInsert {
  const char* name;
  const char* pause;   // ORVU_PAUSE_POINT at the destination
  DirEntryType type;   // what moves: K1/f (a file) or K1/d (the directory D1)
  bool open = false;   // K1/f is open: its name alone moves (the open-file road)
};

class MdsHeldInsertTest : public ::testing::TestWithParam<HeldInsert> {};

TEST_P(MdsHeldInsertTest, AnInsertHeldPastItsSendersBudgetLeavesOneName) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const HeldInsert c = GetParam();
  const e2e::Steps step;
  std::string moved_id;
  // The source gives up after 2 s; the destination holds the first insert 4 s (not the repeat
  // by which the source takes a directory's back).
  e2e::MdsCluster::Options options = TwoServers({"mirror_rpc_timeout_ms=2000"});
  options.server_env[2] = {std::string("ORVU_PAUSE_POINT=") + c.pause + ":" + std::to_string(kHeldMs) + ":1"};
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    if (n == 2) return MakeDirs(*s, {Seed("T2")});
    const std::string made = MakeDirs(*s, {Seed("K1"), Seed("D1", "K1", "d")});
    if (!made.empty()) return made;
    testsupport::FileSeed fs;
    fs.dir_id = "K1";
    fs.name = "f";
    fs.targets = {101};
    auto file = s->MakeFile(fs);
    if (file.first != OrvuErr::OK) return "seed f";
    moved_id = c.type == DirEntryType::kDirectory ? "D1" : file.second.entry_id;
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo k1 = Dir(1, "K1");
  const EntryInfo t2 = Dir(2, "T2");
  const char* old_name = c.type == DirEntryType::kDirectory ? "d" : "f";

  TestClient::Options patient;
  patient.timeout_ms = 60000;
  patient.node_id = kMoverId;
  cluster.mgr().ListClient(kMoverId, e2e::MdsCluster::kMgrAddr);
  TestClient client(cluster.addr(1), cluster.tcp_port(1), patient);
  std::string text;
  uint16_t features = e2e::mirror3::kRenameLinkAware;
  if (c.open) {
    const EntryInfo f(1, "K1", moved_id, "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    std::string handle;
    ASSERT_TRUE(e2e::mirror3::OpenFile(client, f, kMoverId, &handle, &text)) << text;
    features |= e2e::mirror3::kRenameOpenFileRoad;
  }
  const auto sent = std::chrono::steady_clock::now();
  const int moved = Move(client, k1, old_name, t2, "n", c.type, &text, features);
  step("the move answered " + std::to_string(moved) + ": " + text);
  // The held insert has gone on (stored or dropped) before the names are counted.
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(kHeldMs + 1500));

  // The dust settled: the source's record of the move is gone (its resolver asks again).
  ASSERT_TRUE(RecordsEnd(cluster.meta_dir(1))) << cluster.Diagnostics(1);
  bool ok = false;
  const std::map<std::string, std::string> at_source = e2e::mirror3::Listing(cluster, 1, k1, &ok, &text);
  ASSERT_TRUE(ok) << text;
  const std::map<std::string, std::string> at_destination = e2e::mirror3::Listing(cluster, 2, t2, &ok, &text);
  ASSERT_TRUE(ok) << text;
  const size_t names = e2e::mirror3::NamesOf(at_source, moved_id) + e2e::mirror3::NamesOf(at_destination, moved_id);
  EXPECT_EQ(names, 1u) << "K1/" << old_name << ": " << at_source.count(old_name) << ", T2/n: "
                       << at_destination.count("n") << cluster.Diagnostics();
  // A move answered as done (OK, or RofFile where the name alone moved) is the one that holds.
  if (e2e::mirror3::MoveAnswered(moved)) {
    EXPECT_EQ(at_destination.count("n"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, MdsHeldInsertTest,
                         ::testing::Values(HeldInsert{"File", "file-insert-landing", DirEntryType::kRegularFile},
                                           HeldInsert{"Dir", "dir-insert-landing", DirEntryType::kDirectory},
                                           HeldInsert{"OpenFile", "dentry-insert-landing", DirEntryType::kRegularFile, true}),
                         [](const ::testing::TestParamInfo<HeldInsert>& info) { return std::string(info.param.name); });

}  // namespace
