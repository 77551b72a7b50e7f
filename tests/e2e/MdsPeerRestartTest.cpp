// A metadata server killed (-9) and started again is reachable from the other one as soon as it
// listens: server 1's requests to server 2 while it was down failed and marked their NIC pair
// unreachable, and that mark must not hold server 1's requests back until the NIC detector's
// next pass (every 5 s). Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using PeerRestartClock = std::chrono::steady_clock;

std::string PeerRestartHashDirs(unsigned, const std::string& meta) {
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

// A mkdir in the root through server 1, whose inode server 2 makes (2037): 0 once both answer.
int PeerRestartMkDir(TestClient& client, const std::string& name) {
  MkDirMsg req;
  req.u = 1000;
  req.g = 1000;
  req.m = 040777;
  req.umask = 022;
  req.pei = EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0);
  req.name = name;
  req.fe.path = "/" + name;
  SendOpts opts;
  opts.feature_flags = static_cast<uint16_t>(MkDirMsg::kFlagFileEvent | 0x40);
  ClientReply reply = client.Request(req, opts);
  if (reply.status == ClientReply::kSpecial) return -2;
  if (const auto* resp = reply.As<MkDirRespMsg>()) return static_cast<int>(resp->result);
  return -1;
}

// True when a TCP connection to addr:port is accepted (the listener is up).
bool PeerRestartListens(const std::string& addr, uint16_t port) {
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

// Server 2 is killed and, after server 1 failed to reach it for a while, started again; a load of
// mkdirs through server 1 runs all along. The first one that succeeds comes within 1 s of server
// 2's listener being up (the figure is printed); before, server 1 failed every request to server
// 2 at once ("Failed to connect by all available routes") until its NIC detector's next pass,
// which comes anywhere within 5 s, so a few rounds show it.
TEST(MdsPeerRestartTest, ARestartedPeerIsReachedWithinASecondOfItsListener) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the owner's sender check needs.
  options.server_args = {"enable_multi_channel=true", "mirror_rpc_timeout_ms=2000"};
  options.seed = PeerRestartHashDirs;
  // Server 2 alone in the metadata pool: every new directory's inode goes there.
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
        CapacityLayerMap{{0, {std::list<uint16_t>{2}, {}, {}, {}}}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string addr1 = cluster.addr(1);
  const uint16_t port1 = cluster.tcp_port(1);
  const std::string addr2 = cluster.addr(2);
  const uint16_t port2 = cluster.tcp_port(2);
  {
    TestClient client(addr1, port1);
    int r = -2;
    for (int i = 0; i < e2e::kPollRounds && r == -2; ++i) {
      r = PeerRestartMkDir(client, "warm");
      if (r == -2) std::this_thread::sleep_for(e2e::kPoll);
    }
    ASSERT_EQ(r, 0) << cluster.Diagnostics();
  }

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    cluster.KillServer(2);
    // The load: mkdirs through server 1 back to back, each under a new name, until one succeeds
    // after the listener is up (bounded).
    std::atomic<bool> listening{false};
    std::atomic<bool> stop{false};
    PeerRestartClock::time_point listen_at{};
    PeerRestartClock::time_point ok_at{};
    unsigned failed_while_down = 0;
    std::thread load([&] {
      TestClient client(addr1, port1);
      const auto give_up = PeerRestartClock::now() + std::chrono::seconds(90);
      for (unsigned k = 0; !stop && PeerRestartClock::now() < give_up; ++k) {
        const bool up = listening.load();
        const int r = PeerRestartMkDir(client, fmt::format("r{}-{}", round, k));
        if (r == 0 && up) {
          ok_at = PeerRestartClock::now();
          return;
        }
        if (!up && r != 0) ++failed_while_down;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread probe([&] {
      const auto give_up = PeerRestartClock::now() + std::chrono::seconds(90);
      while (!stop && PeerRestartClock::now() < give_up) {
        if (PeerRestartListens(addr2, port2)) {
          listen_at = PeerRestartClock::now();
          listening = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Down long enough for server 1's reconnects to fail and mark the pair.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const bool started = cluster.StartServer(2);
    probe.join();
    load.join();
    stop = true;
    ASSERT_TRUE(started) << cluster.error();
    ASSERT_TRUE(listening.load()) << "server 2 never listened";
    ASSERT_NE(ok_at, PeerRestartClock::time_point{}) << cluster.Diagnostics(1);
    EXPECT_GT(failed_while_down, 0u) << "server 1 reached server 2 while it was down";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(ok_at - listen_at);
    std::cout << "[ figure ] first request through server 1 answered " << after.count()
              << " ms after server 2 listened (round " << round << ")" << std::endl;
    RecordProperty(fmt::format("reached_after_listen_ms_{}", round), static_cast<int>(after.count()));
    EXPECT_LT(after, std::chrono::milliseconds(1000)) << cluster.Diagnostics(1);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}
