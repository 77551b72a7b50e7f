// The test mgr's announcement of newly registered metadata servers, against two UDP sockets on
// loopback that register as servers 1 and 2; its answer to a mirror peer's consistency report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/NicAddress.h"
#include "common/toolkit/SocketTk.h"
#include "common/nodes/HeartbeatMsg.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

// A UDP socket on 127.0.0.1 that plays a registering server.
class FakeServer {
 public:
  // Binding with the zeroed sin_port lets the kernel pick a free port, and getsockname reads back
  // which one it picked. If any of the three calls fails, port_ stays 0; the constructor reports
  // nothing itself.
  FakeServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~FakeServer() {
    if (fd_ >= 0) close(fd_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }

  // Sends one heartbeat datagram to the mgr's UDP port, with the socket's own port in port_udp.
  // True means only that the datagram left whole, not that the mgr has handled it, so callers
  // follow up with WaitForServers when they need the registration to have taken effect.
  bool Register(testpeers::TestMgr& mgr, uint32_t id) {
    HeartbeatMsg hb;
    hb.set_feature_flags(HeartbeatMsg::kFlagIpv6 | HeartbeatMsg::kFlagVersion);
    hb.node_type = NodeType::kMds;
    hb.version_code = HeartbeatMsg::kVersionCode;
    hb.version = "7.5.0.0.T.M";
    hb.node_name = "mds" + std::to_string(id);
    hb.node_id = id;
    hb.port_udp = port_;
    // The TCP port is derived from the id, so the announcement can be tied to its server: id 2
    // gives 1002, which the test expects back.
    hb.port_tcp = 1000 + static_cast<uint16_t>(id);
    NicAddress nic;
    nic.set_name("lo");
    SocketTk::IpstrToAddr("127.0.0.1", &nic.ip);
    hb.nic_list = {nic};
    std::vector<char> bytes = testpeers::ScriptedPeer::Encode(hb);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mgr.udp_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next heartbeat that arrives within timeout_ms.
  std::optional<HeartbeatMsg> NextHeartbeat(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both end as nullopt.
    if (poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<char> buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // Besides short datagrams this catches recv's -1. The cast keeps the comparison signed, and
    // the check keeps the payload length computed below from wrapping.
    if (n < static_cast<ssize_t>(kMsgHeaderLen)) return std::nullopt;
    NetMessageHeader header = NetMessageHeader::Parse(buf.data(), static_cast<size_t>(n));
    // A datagram of another type is consumed and ends the call with nullopt; the call does not go
    // on waiting for a heartbeat behind it.
    if (header.msg_type != HeartbeatMsg::kMsgType) return std::nullopt;
    HeartbeatMsg hb;
    hb.header() = header;
    if (!hb.DecodePayload(buf.data() + kMsgHeaderLen, static_cast<size_t>(n) - kMsgHeaderLen)) return std::nullopt;
    return hb;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Polls the mgr's server list, since a registration over UDP gives the sender nothing to wait on.
// 250 rounds of 4 ms make it give up after about one second.
bool WaitForServers(testpeers::TestMgr& mgr, size_t n) {
  for (int i = 0; i < 250; ++i) {
    if (mgr.cluster().mds.size() >= n) return true;
    usleep(4000);
  }
  return false;
}

TEST(TestMgrTest, AnnouncesANewServerToTheOnesBeforeIt) {
  testpeers::TestMgr mgr("127.0.0.1");
  mgr.SetPushNewNodes(true);
  FakeServer first, second, third;
  ASSERT_TRUE(first.Register(mgr, 1));
  // The first server has to be in the list before the second registers. The two send from separate
  // sockets, so without this wait the mgr might see them in either order.
  ASSERT_TRUE(WaitForServers(mgr, 1));
  ASSERT_TRUE(second.Register(mgr, 2));
  ASSERT_TRUE(WaitForServers(mgr, 2));

  std::optional<HeartbeatMsg> hb = first.NextHeartbeat(2000);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->node_id, 2u);
  EXPECT_EQ(hb->node_name, "mds2");
  EXPECT_EQ(hb->port_udp, second.port());
  EXPECT_EQ(hb->port_tcp, 1002);
  ASSERT_EQ(hb->nic_list.size(), 1u);
  EXPECT_EQ(hb->nic_list.front().ip.ToStr(), "127.0.0.1");
  EXPECT_TRUE(hb->ack_id().empty()) << "nobody owes the mgr an answer";
  // The newcomer is not told of itself, and a server registering again is no news.
  EXPECT_FALSE(second.NextHeartbeat(100).has_value());
  // The list already holds two servers, so WaitForServers could not tell when this repeat has been
  // handled; the 200 ms wait on the first server covers that time instead.
  ASSERT_TRUE(second.Register(mgr, 2));
  EXPECT_FALSE(first.NextHeartbeat(200).has_value());

  // Without announcements a third server reaches nobody.
  mgr.SetPushNewNodes(false);
  ASSERT_TRUE(third.Register(mgr, 3));
  // Seeing three servers shows that the mgr has taken the registration in, so the silence checked
  // next is not just a datagram still under way.
  ASSERT_TRUE(WaitForServers(mgr, 3));
  EXPECT_FALSE(first.NextHeartbeat(200).has_value());
  EXPECT_FALSE(second.NextHeartbeat(100).has_value());
}

// A master reports its secondary behind (1055): a real mgr answers and records it, so later
// state downloads show it; a script can make it answer a result without recording, or stay
// silent.
TEST(TestMgrTest, AnswersAConsistencyReportAndRecordsItUnlessScripted) {
  testpeers::TestMgr mgr("127.0.0.1");
  // The three lists run in parallel, one position per server, so the last consistency entry
  // belongs to server 2.
  mgr.Update([](testpeers::MgrCluster& c) {
    c.mds_states.ids = {1, 2};
    c.mds_states.reach = {0, 0};
    c.mds_states.consistency = {0, 0};
  });
  auto state_of_2 = [&mgr] { return mgr.cluster().mds_states.consistency.back(); };
  // Each report opens a connection of its own, so the one left waiting by a silent mgr cannot
  // disturb another report.
  auto report = [&mgr](uint8_t state, int timeout_ms) {
    testpeers::TestClient client("127.0.0.1", mgr.tcp_port());
    SetOsdConsistencyStatesMsg req(NodeType::kMds, {2}, {state});
    testpeers::SendOpts opts;
    opts.timeout_ms = timeout_ms;
    return client.Request(req, opts);
  };

  testpeers::ClientReply reply = report(3, 5000);
  ASSERT_NE(reply.As<SetOsdConsistencyStatesRespMsg>(), nullptr) << reply.ToStr();
  EXPECT_EQ(reply.As<SetOsdConsistencyStatesRespMsg>()->value(), 0u);
  EXPECT_EQ(state_of_2(), 3);

  mgr.SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult, 0});
  // State 1 differs from the recorded 3, so a scripted answer that did record would show up in the
  // check below.
  reply = report(1, 5000);
  ASSERT_NE(reply.As<SetOsdConsistencyStatesRespMsg>(), nullptr) << reply.ToStr();
  EXPECT_EQ(state_of_2(), 3) << "a scripted answer records nothing";

  mgr.SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kSilence});
  // The wait is short because a silent mgr makes the client sit out the whole timeout.
  reply = report(0, 300);
  EXPECT_EQ(reply.status, testpeers::ClientReply::kTimeout) << reply.ToStr();
  EXPECT_EQ(state_of_2(), 3);
  // The count covers every report that arrived: the one answered normally, the scripted one and
  // the one met with silence.
  EXPECT_EQ(mgr.Count(SetOsdConsistencyStatesMsg::kMsgType), 3u);
}

}  // namespace
