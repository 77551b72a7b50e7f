// Objects a kill can leave half made, across real orvu-mds processes: a directory's inode file
// killed between its creation and its record ("inode_record_made") or just after it was put under
// its id ("inode_record_placed"), at another server (a far mkdir, 2037) and at the server of the
// name. After the restarts nothing of it is left: the far one's parent takes it back (2039) and
// the owner removes what was never made, the local one's start-up rolls it back; no inode file
// without record, no temporary file, and the name can be made again. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

// Before the record is whole, and once it is under its id.
constexpr const char* const kHalfMadePoints[] = {"inode_record_made", "inode_record_placed"};

EntryInfo HalfMadeRootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

std::string HalfMadeHashDirs(unsigned, const std::string& meta) {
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

// -2: the control reply "Rpc with osds need retry" (the capacity layers not taken in yet); -1: no
// typed reply.
int HalfMadeMkDir(const std::string& addr, uint16_t port, const std::string& name) {
  TestClient client(addr, port);
  MkDirMsg req;
  req.u = 1000;
  req.g = 1000;
  req.m = 040777;
  req.umask = 022;
  req.pei = HalfMadeRootEi();
  req.name = name;
  req.fe.path = "/" + name;
  SendOpts opts;
  opts.feature_flags = static_cast<uint16_t>(MkDirMsg::kFlagFileEvent | 0x40);
  ClientReply reply = client.Request(req, opts);
  if (reply.status == ClientReply::kSpecial) return -2;
  if (const auto* resp = reply.As<MkDirRespMsg>()) return static_cast<int>(resp->result);
  return -1;
}

int HalfMadeMkDirOnceReady(const std::string& addr, uint16_t port, const std::string& name) {
  int r = -1;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    r = HalfMadeMkDir(addr, port, name);
    if (r != -2) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return r;
}

bool HalfMadeExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Every file of the inode areas below meta that is not a whole record file: one without record,
// or a temporary one of a creation.
std::vector<std::string> HalfMadeDebris(const std::string& meta) {
  std::vector<std::string> out;
  for (const char* area : {"inodes", "replica/inodes"}) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::path(meta) / area;
    if (!std::filesystem::exists(root, ec)) continue;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string path = it->path().string();
      const std::string name = it->path().filename().string();
      if (name.rfind("#fSiDs#", 0) == 0) {
        out.push_back("temporary file " + path);
      } else if (lgetxattr(path.c_str(), "user.orvu", nullptr, 0) <= 0) {
        out.push_back("inode file without record " + path);
      }
    }
  }
  return out;
}

// A restart with the point armed, mkdirs until the armed server dies at it (none answered 0),
// and a restart without it.
void HalfMadeCut(e2e::MdsCluster& cluster, unsigned armed, const char* point, const std::string& name) {
  cluster.KillServer(armed);
  setenv("ORVU_KILL_POINT", point, 1);
  const bool started = cluster.StartServer(armed);
  unsetenv("ORVU_KILL_POINT");
  ASSERT_TRUE(started) << cluster.error();
  const pid_t pid = cluster.pid(armed);
  int cut = -1;
  // Until the point fires: a restarted server answers "retry" until it has the pool again, and
  // server 1's first send to a restarted server 2 fails on the connection it kept.
  for (int k = 0; k < e2e::kPollRounds && !HalfMadeExited(pid); ++k) {
    cut = HalfMadeMkDir(cluster.addr(1), cluster.tcp_port(1), name);
    EXPECT_NE(cut, 0) << "answered although the inode was never made";
    if (HalfMadeExited(pid)) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(HalfMadeExited(pid)) << "the kill point never fired; answer " << cut;
  cluster.KillServer(armed);
  ASSERT_TRUE(cluster.StartServer(armed)) << cluster.error();
}

}  // namespace

// The far mkdir: server 1 owns the root, server 2 is the only metadata pool member, so the new
// directory's inode is made at server 2 (2037), which is killed before the inode file is whole,
// or once it is whole and before its answer. Before, the first kill left an empty inode file
// there; server 1's take-back (2039) was refused as a damaged record and server 1 logged "Took
// back the inode" all the same: an orphan nothing removed. The second left a second link of the
// whole file under the temporary name, which the take-back of the inode left behind.
TEST(MdsHalfMadeTest, AFarMkDirKilledBeforeItsInodeIsWholeLeavesNothing) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the owner's sender check needs.
  options.server_args = {"enable_multi_channel=true", "mirror_rpc_timeout_ms=2000"};
  options.seed = HalfMadeHashDirs;
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
        CapacityLayerMap{{0, {std::list<uint16_t>{2}, {}, {}, {}}}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(HalfMadeMkDirOnceReady(cluster.addr(1), cluster.tcp_port(1), "warm"), 0) << cluster.Diagnostics();

  const std::string taken = "Took back the inode of an unnamed dir=";
  for (const char* point : kHalfMadePoints) {
    SCOPED_TRACE(point);
    const std::string name = std::string("cut-") + point;
    const size_t taken_before = e2e::Count(Slurp(cluster.log_path(1)), taken);
    HalfMadeCut(cluster, 2, point, name);
    if (HasFatalFailure()) return;
    // Server 1 hears no answer and takes the inode back on its resolver's timer.
    bool done = false;
    for (int k = 0; k < 6 * e2e::kPollRounds && !done; ++k) {
      done = e2e::Count(Slurp(cluster.log_path(1)), taken) > taken_before;
      if (!done) std::this_thread::sleep_for(e2e::kPoll);
    }
    EXPECT_TRUE(done) << cluster.Diagnostics(1);
    EXPECT_EQ(HalfMadeMkDirOnceReady(cluster.addr(1), cluster.tcp_port(1), name), 0) << cluster.Diagnostics();
  }

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const std::string& f : HalfMadeDebris(cluster.meta_dir(2))) ADD_FAILURE() << "server 2: " << f;
  std::string error;
  auto open = [&](unsigned n, const std::function<void(testsupport::FileSeeder&)>& use) {
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    if (seeder) use(*seeder);
  };
  e2e::SpreadCheck tree = e2e::CheckSpreadTree(2, "tesk", open);
  EXPECT_TRUE(error.empty()) << error;
  for (const std::string& f : tree.findings) ADD_FAILURE() << f;
  // The root, "warm" and one per cut.
  EXPECT_EQ(tree.dirs.size(), 2u + std::size(kHalfMadePoints));
}

// The same cut at the server of the name (the inode made where its parent is): start-up rolls
// the mkdir back by its intent, and takes the half-made inode file with it.
TEST(MdsHalfMadeTest, ALocalMkDirKilledBeforeItsInodeIsWholeLeavesNothing) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.seed = HalfMadeHashDirs;
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(HalfMadeMkDirOnceReady(cluster.addr(1), cluster.tcp_port(1), "warm"), 0) << cluster.Diagnostics();
  for (const char* point : kHalfMadePoints) {
    SCOPED_TRACE(point);
    const std::string name = std::string("cut-") + point;
    HalfMadeCut(cluster, 1, point, name);
    if (HasFatalFailure()) return;
    EXPECT_EQ(HalfMadeMkDirOnceReady(cluster.addr(1), cluster.tcp_port(1), name), 0) << cluster.Diagnostics();
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const std::string& f : HalfMadeDebris(cluster.meta_dir(1))) ADD_FAILURE() << f;
  std::string error;
  auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(seeder, nullptr) << error;
  e2e::TreeCheck tree = e2e::CheckTree(*seeder, "tesk");
  for (const std::string& f : tree.findings) ADD_FAILURE() << f;
  EXPECT_EQ(tree.dirs.size(), 2u + std::size(kHalfMadePoints));
}
