// The local cluster of the README's main job, under CTest: orvu-mds on a fresh metadata
// directory registers with the test management node, which records the start-up requests in
// their order; the running server answers a mirror ping; SIGTERM stops it cleanly; a second
// start on the same directory registers again without a reservation. Skips where no namespace
// can be made (not root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/NetMessageHeader.h"
#include "tests/e2e/LocalCluster.h"
#include "tests/peers/ScriptedPeer.h"

namespace {

using e2e::Count;
using e2e::Slurp;

constexpr uint16_t kRegister = 1039;
constexpr uint16_t kHeartbeatRequest = 1019;
constexpr uint16_t kHeartbeat = 1020;
constexpr uint16_t kPeerInfo = 4011;

uint16_t FreePortInNamespace(const e2e::LocalCluster& cluster, int type) {
  uint16_t port = 0;
  cluster.InNamespace([&] {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    port = ntohs(sa.sin_port);
  });
  return port;
}

// One mirror ping to addr:port on a new connection; the reply's type and value, (0, 0) when none.
std::pair<uint16_t, uint32_t> MirrorPing(const e2e::LocalCluster& cluster, const char* addr, uint16_t port) {
  std::pair<uint16_t, uint32_t> result{0, 0};
  cluster.InNamespace([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    struct timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      const std::vector<char> req = testpeers::ScriptedPeer::Encode(MirrorPingMsg());
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        std::vector<char> buf(kMsgHeaderLen + 4);
        size_t got = 0;
        while (got < buf.size()) {
          ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got == buf.size()) {
          const NetMessageHeader h = NetMessageHeader::Parse(buf.data(), buf.size());
          result.first = h.msg_type;
          std::memcpy(&result.second, buf.data() + kMsgHeaderLen, 4);
        }
      }
    }
    close(fd);
  });
  return result;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class MdsRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-register-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    meta_ = dir_ + "/meta";
    std::filesystem::create_directory(meta_);
    // A fresh directory: formatted, no stored id. The last hash directory of each tree is present,
    // so the start takes the trees as made (making 5 x 128 x 128 directories is the storage
    // tests' business).
    std::ofstream(meta_ + "/format") << "version=4\n";
    for (const char* tree : {"dentries", "replica/dentries", "inodes", "replica/inodes", "replica/rof"}) {
      std::filesystem::create_directories(meta_ + "/" + tree + "/7F/7F");
    }
    std::ofstream(dir_ + "/planes.yaml") << "net_configs:\n  - net_name: a\n    cidr: {ipv4: 10.250.0.0/24, ipv6: ''}\n";
    log_ = dir_ + "/mds.log";
    cluster_ = std::make_unique<e2e::LocalCluster>(dir_);
  }
  void TearDown() override {
    cluster_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<std::string> ServerArgs() {
    return {"mds_data_dir=" + meta_, "log_file=" + log_, "cidr_priority_file=" + dir_ + "/planes.yaml",
            "sync_ip_whitelist_file=", "conn_subnet_filter_file=", "conn_mds_port=" + std::to_string(tcp_port_),
            "conn_mds_port_udp=" + std::to_string(udp_port_)};
  }

  std::string Diagnostics() { return Slurp(log_) + Slurp(dir_ + "/server.out") + Slurp(dir_ + "/mgr.out"); }

  std::string dir_;
  std::string meta_;
  std::string log_;
  uint16_t tcp_port_ = 0;
  uint16_t udp_port_ = 0;
  std::unique_ptr<e2e::LocalCluster> cluster_;
};

TEST_F(MdsRegistrationTest, RegistersServesStopsAndRegistersAgain) {
  if (!cluster_->StartMgr()) {
    if (cluster_->exit_code() == e2e::kSkip) GTEST_SKIP() << "no network and mount namespace here (needs root)";
    FAIL() << "the test mgr did not start: " << Slurp(dir_ + "/mgr.out");
  }
  tcp_port_ = FreePortInNamespace(*cluster_, SOCK_STREAM);
  udp_port_ = FreePortInNamespace(*cluster_, SOCK_DGRAM);
  ASSERT_TRUE(cluster_->StartServer(log_, ServerArgs())) << "exit=" << cluster_->exit_code() << "\n" << Diagnostics();
  const pid_t first = cluster_->server_pid();

  std::string log = Slurp(log_);
  EXPECT_LT(log.find("Register and fetch all information successfully."), log.find("Join modules")) << log;
  EXPECT_EQ(Slurp(meta_ + "/nodeid"), "100\n");

  // The start-up requests in their order (the repeated heartbeat requests of the search and the
  // peer information opening each connection left out).
  std::vector<std::pair<char, int>> types = cluster_->MgrTypes();
  types.erase(std::remove(types.begin(), types.end(), std::make_pair('u', int(kHeartbeatRequest))), types.end());
  types.erase(std::remove(types.begin(), types.end(), std::make_pair('t', int(kPeerInfo))), types.end());
  const std::vector<std::pair<char, int>> expected = {
      {'t', kRegister}, {'u', kHeartbeat}, {'t', 1088}, {'t', 1017}, {'t', 1017}, {'t', 1025}, {'t', 1066},
      {'t', 1053},      {'t', 1079},       {'t', 1214}, {'t', 1021}, {'t', 1021}, {'t', 1053}, {'t', 1017},
      {'t', 2079},      {'t', 2079},       {'t', 2079}, {'t', 2079}, {'t', 1145}, {'t', 1198}};
  ASSERT_GE(types.size(), expected.size()) << Slurp(cluster_->mgr_log());
  const std::vector<std::pair<char, int>> head(types.begin(), types.begin() + expected.size());
  EXPECT_EQ(head, expected) << Slurp(cluster_->mgr_log());

  const auto pong = MirrorPing(*cluster_, e2e::kServerAddr, tcp_port_);
  EXPECT_EQ(pong.first, MirrorPongMsg::kMsgType);
  EXPECT_EQ(pong.second, 1u);

  std::chrono::milliseconds stopped_after{0};
  EXPECT_EQ(cluster_->StopServer(e2e::kPollRounds, &stopped_after), 0) << Diagnostics();
  EXPECT_GT(stopped_after.count(), 0) << Diagnostics();
  EXPECT_LT(stopped_after, std::chrono::seconds(10));
  EXPECT_FALSE(Alive(first));

  ASSERT_TRUE(cluster_->StartServer(log_, ServerArgs())) << Diagnostics();
  types = cluster_->MgrTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), std::make_pair('t', int(kRegister))), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), std::make_pair('u', int(kHeartbeat))), 2);
  log = Slurp(log_);
  EXPECT_EQ(Count(log, "Register and fetch all information successfully."), 2u);
  EXPECT_EQ(Count(log, "Node ID reservation successful"), 1u);
  const pid_t second = cluster_->server_pid();
  EXPECT_EQ(cluster_->StopServer(), 0) << Diagnostics();

  const pid_t mgr = cluster_->mgr_pid();
  cluster_->StopMgr();
  EXPECT_FALSE(Alive(second));
  EXPECT_FALSE(Alive(mgr));
}

}  // namespace
