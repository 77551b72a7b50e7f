#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/sock/AbstractUDPServer.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/Thread.h"
#include "tests/common/nodes/NodesTestApp.h"

using namespace nodestest;

namespace {

// The datagram server of the tests: it only sends.
class SendingUdpServer : public AbstractUDPServer {
 public:
  explicit SendingUdpServer(NetApp* app) : AbstractUDPServer("udptest", app, nullptr, {}, nullptr, 0, false, 0, "") {}
  void HandleRequest(struct sockaddr*, NetMessage*, UdpSocket*) override {}
};

// A management node's datagram port on 127.0.0.1 that only records what arrives.
class MgrPort {
 public:
  MgrPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~MgrPort() { close(fd_); }
  uint16_t port() const { return port_; }
  // One datagram within wait_ms; empty when none came.
  std::vector<char> Receive(int wait_ms) {
    struct pollfd pfd {fd_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) != 1) return {};
    std::vector<char> buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : size_t(n));
    return buf;
  }
  std::vector<std::vector<char>> Drain() {
    std::vector<std::vector<char>> all;
    for (std::vector<char> d = Receive(50); !d.empty(); d = Receive(50)) all.push_back(std::move(d));
    return all;
  }

 private:
  int fd_;
  uint16_t port_;
};

// Each wait on the registry takes its whole time; on_wait runs before the registry is asked.
class FakeClock : public NodesTk::DiscoveryClock {
 public:
  uint64_t NowMs() override { return now; }
  bool WaitForMgr(const NodeStoreServers& mgr_nodes, int ms) override {
    waits.push_back(ms);
    if (on_wait) on_wait();
    if (mgr_nodes.WaitForMgr(1)) return true;
    now += ms;
    return false;
  }
  uint64_t now = 5000;
  std::vector<int> waits;
  std::function<void()> on_wait;
};

class IdleThread : public Thread {
 public:
  IdleThread() : Thread("idle") {}
  void Run() override {}
};

struct App : NodesTestApp {
  std::shared_ptr<Node> RefMasterMgr() override { return master; }
  AbstractUDPServer* GetUDPServer() override { return udp; }
  std::shared_ptr<Node> master;
  AbstractUDPServer* udp = nullptr;
};

class NodesTkMgrTest : public ::testing::Test {
 protected:
  NodesTkMgrTest() { app.udp = &udp; }
  ~NodesTkMgrTest() override { NodesTk::SetDiscoveryClock(nullptr); }

  std::shared_ptr<Node> MgrNode(const std::string& name, uint32_t id, uint16_t udp_port) {
    auto n = std::make_shared<Node>(name, id, udp_port, 0, std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    n->set_node_type(NodeType::kMgr);
    return n;
  }
  std::string Addresses() { return "127.0.0.1,,mgr-a,999.1.1.1,127.0.0.1"; }

  App app;
  LogCapture log{kLogDbg};
  SendingUdpServer udp{&app};
  NodeStoreServers mgr_nodes{NodeType::kMgr, true};
  MgrPort mgr;
};

void ExpectRequest(const std::vector<char>& d, uint16_t type, uint16_t flags) {
  ASSERT_EQ(d.size(), kMsgHeaderLen);
  NetMessageHeader h = NetMessageHeader::Parse(d.data(), d.size());
  EXPECT_EQ(h.msg_len, kMsgHeaderLen);
  EXPECT_EQ(h.msg_type, type);
  EXPECT_EQ(h.feature_flags, flags);
  EXPECT_EQ(h.compat_flags, 1);
  EXPECT_EQ(h.user_id, 0xFFFFFFFFu);
}

TEST_F(NodesTkMgrTest, HeartbeatRoundsFollowTheRetryDelayUntilTheTimeout) {
  FakeClock clock;
  NodesTk::SetDiscoveryClock(&clock);
  EXPECT_FALSE(NodesTk::WaitForMgrHeartbeats(nullptr, &udp, &mgr_nodes, Addresses(), mgr.port(), 3000));
  // Rounds at 0 and 1500 ms (the first delay is about a second); the wait at 2250 ms reaches 3000.
  EXPECT_EQ(clock.waits, (std::vector<int>{750, 750, 750, 750}));
  std::vector<std::vector<char>> got = mgr.Drain();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& d : got) ExpectRequest(d, 1019, 0x1D);
  EXPECT_EQ(log.Count("Send HeartbeatRequestMsg to peer_ip=127.0.0.1 port=" + std::to_string(mgr.port())), 4u);
  EXPECT_TRUE(log.Contains("got master mgr timeout"));

  // Nothing to send to still waits out the time.
  clock.waits.clear();
  EXPECT_FALSE(NodesTk::WaitForMgrHeartbeats(nullptr, &udp, &mgr_nodes, "mgr-a,,::zz", mgr.port(), 3000));
  EXPECT_EQ(clock.waits.size(), 4u);
  EXPECT_TRUE(mgr.Drain().empty());
}

TEST_F(NodesTkMgrTest, KnownMasterEndsTheWaitAfterOneRound) {
  auto m = MgrNode("m1", 1, 0);
  m->set_is_master(true);
  mgr_nodes.AddNode(m);
  EXPECT_TRUE(NodesTk::WaitForMgrHeartbeats(nullptr, &udp, &mgr_nodes, Addresses(), mgr.port(), 3000));
  EXPECT_EQ(mgr.Drain().size(), 2u);
}

TEST_F(NodesTkMgrTest, AnsweringMasterWakesTheWait) {
  // The management node answers the request; its heartbeat registers it as master, as the
  // datagram server's heartbeat handler does.
  std::thread answer([&] {
    if (mgr.Receive(10000).empty()) return;
    auto m = MgrNode("m1", 1, 0);
    m->set_is_master(true);
    mgr_nodes.AddNode(m);
  });
  EXPECT_TRUE(NodesTk::WaitForMgrHeartbeats(nullptr, &udp, &mgr_nodes, "127.0.0.1", mgr.port(), 0));
  answer.join();
  EXPECT_TRUE(log.Contains("Master mgr is coming online name=m1"));
}

TEST_F(NodesTkMgrTest, StopRequestEndsAWaitWithoutTimeout) {
  FakeClock clock;
  IdleThread thread;
  clock.on_wait = [&] {
    if (clock.waits.size() == 50) thread.TerminateSelf();
  };
  NodesTk::SetDiscoveryClock(&clock);
  EXPECT_FALSE(NodesTk::WaitForMgrHeartbeats(&thread, &udp, &mgr_nodes, "127.0.0.1", mgr.port(), 0));
  EXPECT_EQ(clock.waits.size(), 50u);
  EXPECT_FALSE(log.Contains("got master mgr timeout"));
  // 37.5 s in 750-ms waits: rounds at 0, 1.5 and 3 s, then 2 s apart (5.25 ... 9.75), 5 s apart
  // from 10 s (12 ... 27.75) and 7 s apart from 30 s (33).
  EXPECT_EQ(mgr.Drain().size(), 11u);
}

TEST_F(NodesTkMgrTest, MgrAddressRequestGoesOnceToEveryAddress) {
  struct Case {
    bool with_flag;
    uint16_t flags;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    // No route to the first address: the send fails, the others still go.
    std::string addresses = "192.0.2.1," + Addresses();
    NodesTk::SendGetAllMgrIpMsg(addresses, mgr.port(), &udp, c.with_flag);
    std::vector<std::vector<char>> got = mgr.Drain();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : got) ExpectRequest(d, 1173, c.flags);
  }
  EXPECT_EQ(log.Count("Socket Exception: "), 2u);
  EXPECT_EQ(log.Count("Send GetAllMgrIpMsg. peer_ip=127.0.0.1"), 4u);
}

TEST_F(NodesTkMgrTest, MasterNicsStatesRequestOnlyToMastersThatKnowIt) {
  EXPECT_FALSE(NodesTk::UpdateMgrMasterNicsStates());
  EXPECT_TRUE(log.Contains("Failed to ref mgr"));

  app.master = MgrNode("m1", 1, mgr.port());
  struct Case {
    const char* version;
    bool sent;
  } cases[] = {{"7.2.0.B.R", true}, {"7.3.0.1.B.R", true}, {"7.1.9.B.R", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    app.master->SetVersion(1, c.version);
    EXPECT_TRUE(NodesTk::UpdateMgrMasterNicsStates());
    std::vector<std::vector<char>> got = mgr.Drain();
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    // A master that announced no features gets only the NIC-state bit.
    if (c.sent) ExpectRequest(got[0], 1019, 0x10);
  }
}

}  // namespace
