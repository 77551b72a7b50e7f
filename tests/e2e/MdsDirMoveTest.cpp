// Directory moves to another directory (2023 on the directory road) against real orvu-mds
// processes whose trees the test seeds before they start: a directory whose inode is on server
// 2 moved into a directory of server 2, a move whose three parts are all on server 1, a move
// into the moved directory's own descendant, and a move while the destination's owner is down.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "common/net/message/StatData.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::TestClient;
using testsupport::FileSeeder;
using namespace e2e::moves;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, 0, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

struct DirState {
  bool found = false;
  uint32_t subdirs = 0;
  std::string parent;
  uint32_t parent_mds = 0;
  std::tuple<int64_t, int64_t> ctime{0, 0};
};

DirState StateOf(FileSeeder& s, const std::string& id) {
  DirState out;
  DirRefOut dir = s.RefDir(id, false);
  if (!dir.dir) return out;
  out.found = true;
  StatData st;
  dir.dir->Stat(st, &out.parent_mds, &out.parent);
  out.ctime = {st.ctime.sec, st.ctime.nsec};
  std::shared_lock lock(dir.dir->lock());
  out.subdirs = dir.dir->disk_inode().nr_subdirs;
  return out;
}

std::string NameEid(FileSeeder& s, const std::string& dir_id, const std::string& name) {
  DirRefOut dir = s.RefDir(dir_id, false);
  if (!dir.dir) return "<no dir>";
  auto [err, dentry] = dir.dir->GetDentry(name);
  return err == OrvuErr::OK && dentry ? dentry->eid() : "<none>";
}

// Server 1: P1 with "d" (D1 on 2), "e" (E1 on 2) and "a" (A1) / "x" (X1) / "y" (Y2 on 2); L1 with
// "ld" (LD1) and M1. Server 2: B2 and the inodes D1, E1, Y2.
TEST(MdsDirMoveTest, MovesAcrossServersAndWithinOne) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::moves::TwoServers({"log_level=5"});
  DirState seeded[2];
  options.seed = [&seeded](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n);
    if (!s) return "no seeder";
    if (n == 1) {
      const std::string made =
          MakeDirs(*s, {Seed("P1"), Seed("A1", "P1", "a"), Seed("X1", "A1", "x"), Seed("Y2", "X1", "y", 2),
                        Seed("D1", "P1", "d", 2), Seed("E1", "P1", "e", 2), Seed("L1"), Seed("LD1", "L1", "ld"),
                        Seed("M1")});
      if (!made.empty()) return made;
      seeded[0] = StateOf(*s, "P1");
      return "";
    }
    const std::string made = MakeDirs(*s, {Seed("B2"), Seed("D1", "P1"), Seed("E1", "P1"), Seed("Y2", "X1")});
    if (!made.empty()) return made;
    // The seeder makes a directory's parent its own server; these parents are on server 1.
    for (const auto& [id, parent] : {std::pair{"D1", "P1"}, {"E1", "P1"}, {"Y2", "X1"}}) {
      DirRefOut dir = s->RefDir(id, false);
      EntryInfo at(2, parent, id, id, DirEntryType::kDirectory, 0);
      if (!dir.dir || dir.dir->SetParentMdsAndUpdateTime(&at, 1) != OrvuErr::OK) return std::string("parent ") + id;
    }
    seeded[1] = StateOf(*s, "B2");
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));

  EXPECT_EQ(Move(client, Dir(1, "P1"), "d", Dir(2, "B2"), "nd"), 0) << cluster.Diagnostics();
  // All three parts on server 1: insert and parent update over the in-process connection.
  EXPECT_EQ(Move(client, Dir(1, "L1"), "ld", Dir(1, "M1"), "ld2"), 0) << cluster.Diagnostics(1);
  // Into its own descendant, whose inode is on server 2.
  EXPECT_EQ(Move(client, Dir(1, "P1"), "a", Dir(2, "Y2"), "a2"), static_cast<int>(OrvuErr::InvalidArgument));
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  std::string text;
  EXPECT_NE(Move(client, Dir(1, "P1"), "e", Dir(2, "B2"), "ne", DirEntryType::kDirectory, &text), 0) << text;
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string log1 = Slurp(cluster.log_path(1));
  const std::string log2 = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(log2, "Received a mv dir insert msg"), 1u) << log2;
  EXPECT_EQ(Count(log2, "Received a upd dir parent msg"), 1u) << log2;
  EXPECT_EQ(Count(log1, "Received a mv dir insert msg"), 1u);
  EXPECT_EQ(Count(log1, "Received a upd dir parent msg"), 1u);
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(NameEid(*s, "P1", "d"), "<none>");
    EXPECT_EQ(NameEid(*s, "P1", "a"), "A1");
    EXPECT_EQ(NameEid(*s, "P1", "e"), "E1");
    const DirState p1 = StateOf(*s, "P1");
    EXPECT_EQ(p1.subdirs, seeded[0].subdirs - 1);
    EXPECT_GT(p1.ctime, seeded[0].ctime);
    EXPECT_EQ(NameEid(*s, "L1", "ld"), "<none>");
    EXPECT_EQ(NameEid(*s, "M1", "ld2"), "LD1");
    const DirState ld = StateOf(*s, "LD1");
    EXPECT_EQ(ld.parent, "M1");
    EXPECT_EQ(ld.parent_mds, 1u);
    EXPECT_EQ(StateOf(*s, "A1").parent, "P1");
  }
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(NameEid(*s, "B2", "nd"), "D1");
  EXPECT_EQ(NameEid(*s, "B2", "ne"), "<none>");
  EXPECT_EQ(NameEid(*s, "Y2", "a2"), "<none>");
  const DirState b2 = StateOf(*s, "B2");
  EXPECT_EQ(b2.subdirs, seeded[1].subdirs + 1);
  EXPECT_GT(b2.ctime, seeded[1].ctime);
  const DirState d1 = StateOf(*s, "D1");
  EXPECT_EQ(d1.parent, "B2");
  EXPECT_EQ(d1.parent_mds, 2u);
  EXPECT_EQ(StateOf(*s, "E1").parent, "P1");
}

}  // namespace
