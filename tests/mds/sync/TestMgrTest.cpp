// The test management node itself, as the sync tests and the end-to-end tests use it: its
// datagram side, its scripted stream answers, its records and its pushes, and the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/net/message/AckMsg.h"
#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/HeartbeatRequestMsg.h"
#include "common/net/message/MapUpdateMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeListMsgs.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/BuildPaths.h"

using testpeers::MgrAnswer;
using testpeers::ScriptedPeer;
using testpeers::TestMgr;

namespace {

constexpr const char* kMgrIp = "10.250.0.1";
constexpr const char* kServerIp = "10.250.0.2";

struct sockaddr_in Addr(const char* ip, uint16_t port) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A bound datagram socket of the "server" side.
class Udp {
 public:
  explicit Udp(const char* ip) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    struct sockaddr_in sa = Addr(ip, 0);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Udp() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  void SendTo(const NetMessage& msg, const char* ip, uint16_t port) {
    std::vector<char> bytes = ScriptedPeer::Encode(msg);
    struct sockaddr_in to = Addr(ip, port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
  }
  // One datagram within timeout_ms, with its source; empty when none came.
  std::vector<char> Recv(int timeout_ms, std::string* from = nullptr) {
    struct pollfd pfd {fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return {};
    std::vector<char> buf(65536);
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&sa), &len);
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    if (from != nullptr) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
      *from = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
    }
    return buf;
  }

 private:
  int fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

template <class M>
bool ReadMsg(const std::vector<char>& wire, M& out) {
  if (wire.size() < kMsgHeaderLen) return false;
  out.header() = NetMessageHeader::Parse(wire.data(), wire.size());
  return out.msg_type() == M::kMsgType && out.DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen);
}

class TestMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Udp probe(kServerIp);
    if (!probe.ok()) GTEST_SKIP() << "the test network is not configured here";
  }
};

TEST_F(TestMgrTest, AnswersHeartbeatRequestsAndAcksRegistrations) {
  TestMgr mgr(kMgrIp);
  Udp server(kServerIp);
  server.SendTo(HeartbeatRequestMsg(), kMgrIp, mgr.udp_port());
  HeartbeatMsg hb;
  ASSERT_TRUE(ReadMsg(server.Recv(2000), hb));
  EXPECT_EQ(hb.node_type, NodeType::kMgr);
  EXPECT_TRUE(hb.is_master);
  EXPECT_EQ(hb.port_tcp, mgr.tcp_port());
  ASSERT_EQ(hb.nic_list.size(), 1u);
  EXPECT_EQ(hb.nic_list.front().ip.ToStr(), kMgrIp);

  HeartbeatMsg reg;
  reg.node_type = NodeType::kMds;
  reg.node_name = "mds-3";
  reg.node_id = 3;
  reg.SetAckId("r-1");
  server.SendTo(reg, kMgrIp, mgr.udp_port());
  AckMsg ack;
  std::vector<char> ack_wire = server.Recv(2000);  // the id is a view into it
  ASSERT_TRUE(ReadMsg(ack_wire, ack));
  EXPECT_EQ(ack.ack_id(), "r-1");
  mgr.SetAckHeartbeats(false);
  server.SendTo(reg, kMgrIp, mgr.udp_port());
  EXPECT_TRUE(server.Recv(300).empty()) << "a silent mgr";
  ASSERT_TRUE(mgr.WaitFor(1020, 2, 2000));
  std::vector<testpeers::MgrRecord> recs = mgr.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0].udp);
  EXPECT_EQ(recs[0].type, 1019);
  EXPECT_EQ(recs[0].from, std::string(kServerIp) + ":" + std::to_string(server.port()));
  EXPECT_LE(recs[0].at_ms, recs[2].at_ms);
  EXPECT_EQ(mgr.cluster().mds.size(), 1u);
}

// The client list a server fetches for its session purge: the listed test clients, once each.
TEST_F(TestMgrTest, ListsTheTestClients) {
  TestMgr mgr(kMgrIp);
  auto fetch = [&] {
    GetNodesRespMsg resp;
    std::vector<char> wire = mgr.PushStream(GetNodesMsg(static_cast<uint32_t>(NodeType::kClient)), kMgrIp,
                                            mgr.tcp_port(), 2000);
    EXPECT_TRUE(ReadMsg(wire, resp));
    std::vector<std::pair<uint32_t, NodeType>> out;
    for (const auto& n : resp.nodes) out.emplace_back(n->num_id(), n->node_type());
    return out;
  };
  EXPECT_TRUE(fetch().empty());
  mgr.ListClient(77, kServerIp);
  mgr.ListClient(78, kServerIp);
  mgr.ListClient(77, kServerIp);
  using Want = std::vector<std::pair<uint32_t, NodeType>>;
  EXPECT_EQ(fetch(), (Want{{77, NodeType::kClient}, {78, NodeType::kClient}}));
}

TEST_F(TestMgrTest, ScriptedStreamAnswers) {
  TestMgr mgr(kMgrIp);
  ChangeOsdConsistencyStatesMsg change;
  change.node_type = 1;
  auto ask = [&](int timeout_ms) { return mgr.PushStream(change, kMgrIp, mgr.tcp_port(), timeout_ms); };

  ChangeOsdConsistencyStatesRespMsg resp;
  ASSERT_TRUE(ReadMsg(ask(2000), resp));
  EXPECT_EQ(resp.value(), 0u);

  mgr.SetAnswer(1057, MgrAnswer{MgrAnswer::kResult, 35});
  ASSERT_TRUE(ReadMsg(ask(2000), resp));
  EXPECT_EQ(resp.value(), 35u);

  mgr.SetAnswer(1057, MgrAnswer{MgrAnswer::kNormal, 0, 300});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadMsg(ask(2000), resp));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  mgr.SetAnswer(1057, MgrAnswer{MgrAnswer::kSilence});
  EXPECT_TRUE(ask(300).empty());
  mgr.SetAnswer(1057, MgrAnswer{MgrAnswer::kClose});
  EXPECT_TRUE(ask(2000).empty());
  EXPECT_EQ(mgr.Count(1057), 5u);

  // A capacity report is read in the counted-collection layout and kept.
  SetOsdInfoMsg report;
  report.node_type = 1;
  report.infos.Sel().push_back(OsdInfo{3, "/meta", 100, 40, 10, 4, 0});
  SetOsdInfoRespMsg accepted;
  ASSERT_TRUE(ReadMsg(mgr.PushStream(report, kMgrIp, mgr.tcp_port(), 2000), accepted));
  EXPECT_EQ(accepted.value(), 0u);
  EXPECT_EQ(mgr.cluster().capacities.at(3).free_bytes, 40);
}

// A node's own state change is a compare and set: one published from a download older than the
// master's report of it would erase that report (the master then never resyncs it). Only a forced
// change overwrites.
TEST_F(TestMgrTest, AStateChangeAppliesOnlyOverTheStateItWasMadeFrom) {
  TestMgr mgr(kMgrIp);
  mgr.Update([](testpeers::MgrCluster& c) {
    c.mds_states.ids = {1, 2};
    c.mds_states.reach = {0, 0};
    c.mds_states.consistency = {0, 3};
  });
  struct Case {
    const char* what;
    uint8_t old_state, new_state;
    bool forced;
    uint32_t result;
    uint8_t held;  // node 2's state afterwards
  };
  const Case cases[] = {
      {"stale clean over the master's mark", 0, 0, false, 1, 3},
      {"from the state held", 3, 1, false, 0, 1},
      {"forced over another", 0, 2, true, 0, 2},
  };
  for (const Case& c : cases) {
    ChangeOsdConsistencyStatesMsg change;
    change.node_type = 1;
    std::list<uint16_t> ids = {2};
    std::list<uint8_t> olds = {c.old_state};
    std::list<uint8_t> news = {c.new_state};
    change.ids.PointTo(&ids);
    change.old_states.PointTo(&olds);
    change.new_states.PointTo(&news);
    if (c.forced) change.set_feature_flags(ChangeOsdConsistencyStatesMsg::kFlagForce);
    ChangeOsdConsistencyStatesRespMsg resp;
    ASSERT_TRUE(ReadMsg(mgr.PushStream(change, kMgrIp, mgr.tcp_port(), 2000), resp)) << c.what;
    EXPECT_EQ(resp.value(), c.result) << c.what;
    const testpeers::MgrCluster now = mgr.cluster();
    EXPECT_EQ(now.mds_states.consistency.back(), c.held) << c.what;
    EXPECT_EQ(now.mds_states.consistency.front(), 0u) << c.what << ": another node's state";
  }
}

TEST_F(TestMgrTest, PushesLeaveFromTheRegisteredAddress) {
  TestMgr mgr(kMgrIp);
  Udp server(kServerIp);
  UnmapOsdMsg unmap(7);
  unmap.SetAckId("p-1");
  ASSERT_TRUE(mgr.PushDatagram(unmap, kServerIp, server.port()));
  std::string from;
  UnmapOsdMsg got;
  ASSERT_TRUE(ReadMsg(server.Recv(2000, &from), got));
  EXPECT_EQ(got.osd_id, 7);
  EXPECT_EQ(from, std::string(kMgrIp) + ":" + std::to_string(mgr.udp_port()));
  // The acknowledgement comes back and is recorded.
  server.SendTo(AckMsg("p-1"), kMgrIp, mgr.udp_port());
  EXPECT_TRUE(mgr.WaitFor(4003, 1, 2000));

  ScriptedPeer stream([](const testpeers::PeerMsg&) { return testpeers::PeerAction::Reply(UnmapOsdRespMsg(0)); },
                      kServerIp);
  std::vector<char> reply = mgr.PushStream(UnmapOsdMsg(8), kServerIp, stream.port(), 2000);
  UnmapOsdRespMsg resp;
  ASSERT_TRUE(ReadMsg(reply, resp));
}

TEST_F(TestMgrTest, TheProcessServesUntilSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(buildpaths::kTestMgrBinary, buildpaths::kTestMgrBinary, "--addr", kMgrIp, nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  struct pollfd pfd {out[0], POLLIN, 0};
  char c = 0;
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 5000) > 0 && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  unsigned udp = 0;
  unsigned tcp = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "ready addr=10.250.0.1 tcp=%u udp=%u", &tcp, &udp), 2) << line;
  if (udp != 0) {
    Udp server(kServerIp);
    server.SendTo(HeartbeatRequestMsg(), kMgrIp, static_cast<uint16_t>(udp));
    HeartbeatMsg hb;
    EXPECT_TRUE(ReadMsg(server.Recv(2000), hb));
    EXPECT_EQ(hb.port_tcp, tcp);
  }
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the process did not stop on SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
