// A move between two real orvu-mds processes whose destination is killed (-9) inside it and
// started again: the source's resolver settles the move as soon as the destination listens, not
// at its next back-off step (1, 5, 30, 60 s). Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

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

using testpeers::TestClient;
using testsupport::FileSeeder;
using ResolverRestartClock = std::chrono::steady_clock;

constexpr uint16_t kResolverRestartTarget = 101;

bool ResolverRestartListens(const std::string& addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Server 1: K1 with the file f; server 2: T2. Server 2 stores the insert of f's move and is
// killed before its answer; it stays down past the resolver's first two steps, so the next one
// is 30 s away, then starts again. The move ends within a few seconds of server 2 listening (the
// figure is printed; before, it waited for the 30 s step): f has one name, n, on server 2, its
// chunk, and no disposal record.
TEST(MdsResolverRestartTest, AMoveResolvesSoonAfterItsDestinationIsBack) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  EntryInfo f;
  e2e::MdsCluster::Options options = e2e::moves::TwoServers({"mirror_rpc_timeout_ms=2000"});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    const std::string made = e2e::moves::MakeDirs(*s, {e2e::moves::Seed(n == 1 ? "K1" : "T2")});
    if (!made.empty() || n != 1) return made;
    testsupport::FileSeed fs;
    fs.dir_id = "K1";
    fs.name = "f";
    fs.targets = {kResolverRestartTarget};
    auto file = s->MakeFile(fs);
    if (file.first != OrvuErr::OK) return "seed f";
    f = file.second;
    return "";
  };
  e2e::MdsCluster cluster(options);
  ::setenv("ORVU_TEST_KILL_AT", "file-insert-before-reply", 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(started) << cluster.error();
  testpeers::OssChunk chunk;
  chunk.data = {'d', 'f'};
  chunk.attrs.size = 2;
  cluster.oss().store().Put(f.entry_id, kResolverRestartTarget, chunk);

  {
    TestClient c(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_NE(e2e::moves::Move(c, e2e::moves::Dir(1, "K1"), "f", e2e::moves::Dir(2, "T2"), "n",
                               DirEntryType::kRegularFile),
              0);
  }
  ASSERT_TRUE(e2e::moves::DiedByItself(cluster.pid(2))) << "the destination did not die at its kill point";
  cluster.KillServer(2);
  ASSERT_EQ(e2e::moves::OpenRecords(cluster.meta_dir(1)), 1u) << cluster.Diagnostics(1);
  // Past the 1 s and 5 s steps: the resolver's next own step is 30 s away.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_EQ(e2e::moves::OpenRecords(cluster.meta_dir(1)), 1u) << cluster.Diagnostics(1);

  std::atomic<bool> stop{false};
  ResolverRestartClock::time_point listen_at{};
  std::thread probe([&] {
    const auto give_up = ResolverRestartClock::now() + std::chrono::seconds(90);
    while (!stop && ResolverRestartClock::now() < give_up) {
      if (ResolverRestartListens(cluster.addr(2), cluster.tcp_port(2))) {
        listen_at = ResolverRestartClock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool restarted = cluster.StartServer(2);
  stop = !restarted;
  probe.join();
  ASSERT_TRUE(restarted) << cluster.error();
  ASSERT_NE(listen_at, ResolverRestartClock::time_point{}) << "server 2 never listened";
  // Bounded well below the 30 s step the resolver would otherwise wait for.
  const auto give_up = listen_at + std::chrono::seconds(20);
  while (e2e::moves::OpenRecords(cluster.meta_dir(1)) != 0 && ResolverRestartClock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(ResolverRestartClock::now() - listen_at);
  ASSERT_EQ(e2e::moves::OpenRecords(cluster.meta_dir(1)), 0u) << cluster.Diagnostics(1);
  std::cout << "[ figure ] move resolved " << took.count() << " ms after its destination listened" << std::endl;
  RecordProperty("resolved_after_listen_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, std::chrono::milliseconds(8000)) << cluster.Diagnostics(1);

  ASSERT_TRUE(cluster.RestartServers([&] {
    for (unsigned n : {1u, 2u}) {
      std::string error;
      std::unique_ptr<FileSeeder> s = FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
      ASSERT_NE(s, nullptr) << error;
      DirRefOut dir = s->RefDir(n == 1 ? "K1" : "T2", false);
      ASSERT_TRUE(dir.dir) << OrvuErrToStr(dir.err);
      auto [old_err, old_dentry] = dir.dir->GetDentry("f");
      EXPECT_NE(old_err, OrvuErr::OK) << "the old name is left on server " << n;
      auto [new_err, new_dentry] = dir.dir->GetDentry("n");
      if (n == 2) {
        ASSERT_EQ(new_err, OrvuErr::OK);
        EXPECT_EQ(new_dentry->eid(), f.entry_id);
      }
      std::string value;
      EXPECT_NE(s->kv().Get(kv::kCfDisposal, f.entry_id, &value), OrvuErr::OK) << "disposal on server " << n;
    }
    EXPECT_TRUE(cluster.oss().store().Get(f.entry_id, kResolverRestartTarget).has_value()) << "f lost its chunk";
  })) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}
