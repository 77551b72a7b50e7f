// Moves out of a mirrored directory whose master dies in the middle: servers 1 (master) and 2
// (secondary) hold mirror group 1 with the mirrored directory SM, server 3 the destination T3.
// The master is killed (kill -9 at a named kill point) after the far half of a move landed and
// before its own commit reached the secondary, or after the secondary applied the commit and
// before the client's answer; the mgr then makes the secondary master. The new master ends the
// move from the copy of the move record it was sent: offline, the entry has exactly one name
// (the old one where the secondary never saw the commit, the new one where it did; the client
// was told of neither), the directory's parent pointer agrees with it, and a retry of the
// client's request answers success with the entry under its new name alone. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StatData.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;
using namespace e2e::moves;

bool DiedByItself(pid_t pid) {
  for (int round = 0; round < e2e::kPollRounds; ++round) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

size_t Entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

// What the offline stores say of the moved entry: the id under its old name in SM (server 2,
// the new master), under its new name in T3 (server 3), and a directory's parent pointer.
struct Where {
  std::string old_id;
  std::string new_id;
  std::string parent;
};

Where ReadOffline(const e2e::MdsCluster& cluster, const char* old_name, const char* new_name, bool dir) {
  Where w;
  std::string error;
  {
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(2), 2, 1, &error);
    EXPECT_NE(s, nullptr) << error;
    if (!s) return w;
    DirRefOut sm = s->RefDir("SM", true);
    EXPECT_TRUE(sm.dir);
    if (sm.dir) {
      auto [err, dentry] = sm.dir->GetDentry(old_name);
      if (err == OrvuErr::OK && dentry) w.old_id = dentry->eid();
    }
    if (dir) {
      DirRefOut sd = s->RefDir("SD", true);
      EXPECT_TRUE(sd.dir);
      if (sd.dir) {
        StatData st;
        uint32_t parent_mds = 0;
        sd.dir->Stat(st, &parent_mds, &w.parent);
      }
    }
  }
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(3), 3, 0, &error);
  EXPECT_NE(s, nullptr) << error;
  if (!s) return w;
  DirRefOut t3 = s->RefDir("T3", false);
  EXPECT_TRUE(t3.dir);
  if (t3.dir) {
    auto [err, dentry] = t3.dir->GetDentry(new_name);
    if (err == OrvuErr::OK && dentry) w.new_id = dentry->eid();
  }
  return w;
}

struct Case {
  const char* kill_at;
  bool dir;
  bool committed;  // the secondary applied the commit before the kill
};

class MdsMoveFailoverTest : public ::testing::TestWithParam<Case> {};

TEST_P(MdsMoveFailoverTest, TheSecondaryThatTakesOverFinishesTheMoveUnderOneName) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const Case c = GetParam();
  e2e::MdsCluster::Options options;
  options.servers = 3;
  options.groups = {e2e::MdsGroup{1, 1, 2}};
  options.list_servers = true;
  options.clean_stop = true;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, n == 3 ? 0 : 1, &error);
    if (!s) return error;
    if (n == 3) return MakeDirs(*s, {Seed("T3")});
    testsupport::DirSeed sm = Seed("SM");
    sm.mirrored = true;
    testsupport::DirSeed sd = Seed("SD", "SM", "d");
    sd.mirrored = true;
    return MakeDirs(*s, {sm, sd});
  };
  e2e::MdsCluster cluster(options);
  // Armed in every server of this start; only the source's master reaches it.
  ::setenv("ORVU_TEST_KILL_AT", c.kill_at, 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(started) << cluster.error();

  const EntryInfo sm(1, "tesk", "SM", "SM", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  const char* old_name = c.dir ? "d" : "f";
  const char* new_name = c.dir ? "nd" : "nf";
  const DirEntryType type = c.dir ? DirEntryType::kDirectory : DirEntryType::kRegularFile;
  std::string moved_id = "SD";
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    if (!c.dir) {
      MkFileMsg file;
      file.mode = 0100644;
      file.target_count = 1;
      file.pei = sm;
      file.name = old_name;
      testpeers::SendOpts opts;
      opts.seqno = 1;
      opts.seqdone = 0;
      opts.feature_flags = MkFileMsg::kFlagStripeHints;
      ClientReply reply = client.Request(file, opts);
      const auto* resp = reply.As<MkFileRespMsg>();
      ASSERT_TRUE(resp != nullptr && resp->result == OrvuErr::OK) << reply.ToStr() << cluster.Diagnostics();
      moved_id = resp->entry.entry_id;
      for (unsigned n = 1; n <= 3; ++n) {
        std::error_code ec;
        std::filesystem::create_directories(
            std::filesystem::path(cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(moved_id, n != 3))
                .parent_path(),
            ec);
      }
    }
    // The master dies at its kill point: no answer.
    EXPECT_NE(Move(client, sm, old_name, Dir(3, "T3"), new_name, type), 0);
  }
  ASSERT_TRUE(DiedByItself(cluster.pid(1))) << "the master did not die at " << c.kill_at << cluster.Diagnostics(1);
  cluster.KillServer(1);
  // The far half landed before the kill; a commit ended the master's record.
  EXPECT_EQ(Entries(cluster.meta_dir(1) + "/rename-intents"), c.committed ? 0u : 1u);

  cluster.mgr().Update([](testpeers::MgrCluster& m) {
    m.mds_states.masters = {2};
    m.mds_states.secondaries = {1};
  });
  bool switched = false;
  for (int i = 0; i < e2e::kPollRounds && !switched; ++i) {
    switched = e2e::Slurp(cluster.log_path(2)).find("Switch to master") != std::string::npos &&
               Entries(cluster.meta_dir(2) + "/rename-intents") == 0;
    if (!switched) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(switched) << cluster.Diagnostics(2);

  // Offline: one name, and the parent pointer with it.
  ASSERT_EQ(cluster.StopServers({3, 2}), (std::vector<int>{0, 0})) << cluster.Diagnostics();
  Where w = ReadOffline(cluster, old_name, new_name, c.dir);
  EXPECT_EQ(w.old_id, c.committed ? "" : moved_id) << c.kill_at;
  EXPECT_EQ(w.new_id, c.committed ? moved_id : "") << c.kill_at << cluster.Diagnostics(2);
  if (c.dir) {
    EXPECT_EQ(w.parent, c.committed ? "T3" : "SM") << c.kill_at;
  }

  // The client's retry, at the new master, moves it now or hears that it moved.
  ASSERT_TRUE(cluster.StartServers({3, 2})) << cluster.error();
  {
    TestClient client(cluster.addr(2), cluster.tcp_port(2));
    std::string text;
    int r = -1;
    // The new master may still refuse mirrored requests while it settles into its role.
    for (int i = 0; i < 250 && r != 0; ++i) {
      r = Move(client, sm, old_name, Dir(3, "T3"), new_name, type, &text);
      if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(r, 0) << text << cluster.Diagnostics(2);
  }
  ASSERT_EQ(cluster.StopServers({3, 2}), (std::vector<int>{0, 0})) << cluster.Diagnostics();
  w = ReadOffline(cluster, old_name, new_name, c.dir);
  EXPECT_EQ(w.old_id, "") << c.kill_at << ": retry";
  EXPECT_EQ(w.new_id, moved_id) << c.kill_at << ": retry";
  if (c.dir) {
    EXPECT_EQ(w.parent, "T3") << c.kill_at << ": retry";
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, MdsMoveFailoverTest,
                         ::testing::Values(Case{"dir-move-inserted", true, false},
                                           Case{"file-move-inserted", false, false},
                                           Case{"move-forwarded", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.dir ? "Directory" : "File") +
                                  (info.param.committed ? "Committed" : "");
                         });

}  // namespace
