#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/AckMsgEx.h"
#include "common/net/sock/DatagramNode.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/UDPServer.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/SocketTk.h"
#include "tests/common/net/sock/SockTestUtil.h"

namespace {

std::atomic<int> g_handled[5000];
std::atomic<bool> g_process_ok{true};

// Records its arrival; 1019 answers with an empty 1020-less reply of type 1018.
class RecordingMsg : public SimpleMsg {
 public:
  explicit RecordingMsg(uint16_t type) : SimpleMsg(type) {}
  bool Process(RespCtx& ctx) override {
    g_handled[msg_type()]++;
    if (msg_type() == 1019) ctx.SendResponse(SimpleMsg(1018));
    return g_process_ok;
  }
};

// An acknowledgeable push whose payload is only the ack id (string of alignment 1).
class PushMsg : public AcknowledgeableMsgEncDec<PushMsg> {
 public:
  PushMsg() : AcknowledgeableMsgEncDec(1070) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

class TestFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    switch (type) {
      case 4003:
        return std::make_unique<AckMsgEx>();
      case 1019:
      case 1020:
      case 1023:
      case 2009:
        return std::make_unique<RecordingMsg>(type);
      default:
        return std::make_unique<SimpleMsg>(0);
    }
  }
};

class TestApp : public AbstractApp, public NetApp {
 public:
  TestApp() { Thread::SetCurrentApp(this); }
  ~TestApp() override { Thread::SetCurrentApp(nullptr); }
  void Run() override {}
  void StopModules() override {}
  bool enable_multi_channel() override { return multi_channel; }
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  AckCache* ack_store() override { return &acks; }
  std::string QueryCidrByIp(IpAddr& ip) override { return ip.IsIpv4() && ip.addr[0] == 127 ? "127.0.0.0/8" : ""; }
  int CidrToId(const std::string& cidr) override { return cidr.empty() ? -1 : 4; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return nics; }
  void UpdateNodeOp(Socket*, unsigned type, unsigned) override {
    if (type == 1) acks_counted++;
  }

  bool multi_channel = false;
  TestFactory factory;
  AckCache acks;
  std::shared_ptr<std::list<NicAddress>> nics = std::make_shared<std::list<NicAddress>>();
  std::atomic<int> acks_counted{0};
};

NicAddress Nic(const char* ip, NicAddrType type = NICADDRTYPE_STANDARD) {
  NicAddress n;
  SocketTk::IpstrToAddr(ip, &n.ip);
  n.type = type;
  return n;
}

class FakeNode : public DatagramNode {
 public:
  FakeNode(uint32_t id, uint16_t port, std::list<NicAddress> nics) : id_(id), port_(port), nics_(std::move(nics)) {}
  uint32_t num_id() const override { return id_; }
  std::string node_name() const override { return "node" + std::to_string(id_); }
  NodeType node_type() const override { return NodeType::kMgr; }
  uint16_t port_udp() override { return port_; }
  std::list<NicAddress> nic_list() override { return nics_; }
  std::string version() override { return "7.2.0"; }
  bool HasFeature(unsigned) override { return true; }

 private:
  uint32_t id_;
  uint16_t port_;
  std::list<NicAddress> nics_;
};

// A plain UDP peer on 127.0.0.1.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = Loopback4(0);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Peer() { close(fd_); }
  uint16_t port() const { return port_; }

  void SendRaw(const std::vector<char>& bytes, uint16_t to) {
    struct sockaddr_in sa = Loopback4(to);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  }
  void Send(const NetMessage& msg, uint16_t to) { SendRaw(Bytes(msg), to); }
  static std::vector<char> Bytes(const NetMessage& msg) {
    std::vector<char> buf(4096);
    bool ok = false;
    buf.resize(msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok));
    return buf;
  }
  // One datagram within waitMs, with its sender; empty when none came.
  std::vector<char> Receive(int waitMs, struct sockaddr_in* from = nullptr) {
    struct pollfd pfd {};
    pfd.fd = fd_;
    pfd.events = POLLIN;
    if (poll(&pfd, 1, waitMs) != 1) return {};
    std::vector<char> buf(65536);
    struct sockaddr_in src {};
    socklen_t len = sizeof(src);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&src), &len);
    if (from) *from = src;
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }
  void ReplyTo(const struct sockaddr_in& to, const NetMessage& msg) {
    std::vector<char> bytes = Bytes(msg);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
  }

 private:
  int fd_;
  uint16_t port_;
};

// Waits (bounded) until cond holds.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

// The ack id of a pushed datagram: header, then u32 length and the characters.
std::string AckIdOf(const std::vector<char>& dgram) {
  if (dgram.size() < 44) return "";
  uint32_t len;
  std::memcpy(&len, dgram.data() + 40, 4);
  if (dgram.size() < 44 + len) return "";
  return std::string(dgram.data() + 44, len);
}

// "<upper hex>-<upper hex>-dgramLis-<node id>"
bool IsAckIdFor(const std::string& id, uint32_t node) {
  auto hex = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  size_t dash = id.find('-');
  size_t tag = id.find("-dgramLis-");
  if (dash == std::string::npos || tag == std::string::npos || tag <= dash) return false;
  return hex(id.substr(0, dash)) && hex(id.substr(dash + 1, tag - dash - 1)) &&
         id.substr(tag + 10) == std::to_string(node);
}

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& c : g_handled) c = 0;
    g_process_ok = true;
  }
  // The stop ends the listener's wait at once: its poll bound is only a fallback.
  void Stop(AbstractUDPServer& s) {
    const auto begun = std::chrono::steady_clock::now();
    s.TerminateSelf();
    s.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(AbstractUDPServer::kWaitMs / 2));
  }
};

}  // namespace

TEST_F(UdpServerTest, MainServerDispatchesItsTypesAndDropsOthers) {
  ScopedTestLog log;
  TestApp app;
  std::list<NicAddress> nics;
  UDPServer server(&app, nullptr, nics, &app.acks, 0);
  ASSERT_EQ(server.udp_socks().size(), 1u);
  EXPECT_EQ(server.udp_socks()[0]->sock->family(), AF_INET6);
  EXPECT_NE(server.udp_port(), 0);
  server.Start();

  Peer peer;
  // Accepted type with a reply: the reply comes back from the server's port.
  peer.Send(RecordingMsg(1019), server.udp_port());
  struct sockaddr_in from {};
  std::vector<char> reply = peer.Receive(5000, &from);
  ASSERT_GE(reply.size(), 40u);
  EXPECT_EQ(ntohs(from.sin_port), server.udp_port());
  uint16_t replyType;
  std::memcpy(&replyType, reply.data() + 16, 2);
  EXPECT_EQ(replyType, 1018);

  peer.Send(RecordingMsg(1023), server.udp_port());
  EXPECT_TRUE(Eventually([] { return g_handled[1023] == 1; }));

  // A stream-only type: no reply, one ERR line.
  peer.Send(RecordingMsg(2009), server.udp_port());
  EXPECT_TRUE(Eventually([&] { return log.Contains("which is invalid within current context from=127.0.0.1"); }));
  EXPECT_EQ(g_handled[2009], 0);
  EXPECT_TRUE(peer.Receive(50).empty());

  g_process_ok = false;
  peer.Send(RecordingMsg(1020), server.udp_port());
  EXPECT_TRUE(Eventually([&] { return log.Contains("Problem encountered when handle msg=Heartbeat from=127.0.0.1"); }));
  Stop(server);
}

TEST_F(UdpServerTest, RegistrationServerAcceptsOnlyHeartbeatsAndAcks) {
  ScopedTestLog log;
  TestApp app;
  std::list<NicAddress> nics;
  RegistrationUDPServer server(&app, nullptr, nics, &app.acks, 0, 0);
  server.Start();
  Peer peer;
  peer.Send(RecordingMsg(1023), server.udp_port());
  EXPECT_TRUE(Eventually([&] { return log.Contains("Received invalid msg=MapOsds from=127.0.0.1"); }));
  EXPECT_EQ(g_handled[1023], 0);
  g_process_ok = false;
  peer.Send(RecordingMsg(1020), server.udp_port());
  EXPECT_TRUE(Eventually([&] { return log.Contains("Unexpected msg=Heartbeat"); }));
  EXPECT_EQ(g_handled[1020], 1);
  Stop(server);
}

TEST_F(UdpServerTest, MalformedOrSequencedDatagramsAreRefused) {
  ScopedTestLog log;
  TestApp app;
  std::list<NicAddress> nics;
  UDPServer server(&app, nullptr, nics, &app.acks, 0);
  server.Start();
  Peer peer;

  std::vector<char> good = Peer::Bytes(RecordingMsg(1023));
  std::vector<char> longer = good;
  longer.push_back(0);
  RecordingMsg sequenced(1023);
  sequenced.set_seqno(5);
  RecordingMsg done(1023);
  done.set_seqdone(1);
  struct Case {
    std::vector<char> bytes;
    std::string line;
  };
  const Case cases[] = {
      {{}, "Received invalid msg. peer=127.0.0.1, msg_type=0, msg_length=0, recv_res is 0"},
      {longer, "msg_type=1023, msg_length=40, recv_res is 41"},
      {Peer::Bytes(sequenced), "msg_type=1023, msg_length=40, recv_res is 40"},
  };
  for (const Case& c : cases) {
    peer.SendRaw(c.bytes, server.udp_port());
    EXPECT_TRUE(Eventually([&] { return log.Contains(c.line); })) << c.line << "\n" << log.Read();
  }
  peer.Send(done, server.udp_port());
  EXPECT_TRUE(Eventually([&] { return log.Count("msg_type=1023, msg_length=40, recv_res is 40") == 2; }));
  // The same bytes, well formed, are handled.
  peer.SendRaw(good, server.udp_port());
  EXPECT_TRUE(Eventually([] { return g_handled[1023] == 1; }));
  Stop(server);
}

TEST_F(UdpServerTest, OwnDatagramsAreRecognisedByPortAndStoredAddress) {
  TestApp app;
  std::list<NicAddress> nics{Nic("10.0.0.1")};
  UDPServer server(&app, nullptr, nics, &app.acks, 0);
  uint16_t own = htons(server.udp_port());
  auto v4 = [](const char* ip, uint16_t port) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
  };
  auto v6 = [](const char* ip, uint16_t port) {
    struct sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = port;
    inet_pton(AF_INET6, ip, &sa.sin6_addr);
    return sa;
  };
  auto is_self = [&](auto sa) { return server.IsDGramFromSelf(reinterpret_cast<struct sockaddr*>(&sa)); };
  EXPECT_TRUE(is_self(v6("::ffff:127.0.0.1", own)));
  EXPECT_FALSE(is_self(v6("::ffff:127.0.0.1", static_cast<uint16_t>(own + 1))));
  EXPECT_TRUE(is_self(v4("10.0.0.1", own)));
  EXPECT_FALSE(is_self(v4("10.0.0.2", own)));
  // Only the stored bytes count: an IPv4 NIC does not match its mapped IPv6 form.
  EXPECT_FALSE(is_self(v6("::ffff:10.0.0.1", own)));
}

TEST_F(UdpServerTest, MultiChannelOpensOneSocketPerTcpNic) {
  ScopedTestLog log(kLogDbg);
  TestApp app;
  app.multi_channel = true;
  *app.nics = {Nic("127.0.0.1"), Nic("10.9.9.9", NICADDRTYPE_RDMA), Nic("127.0.0.2"), Nic("::1")};
  UDPServer server(&app, nullptr, *app.nics, &app.acks, 0);
  ASSERT_EQ(server.udp_socks().size(), 3u);
  EXPECT_EQ(server.udp_socks()[0]->sock->family(), AF_INET);
  EXPECT_EQ(server.udp_socks()[2]->sock->family(), AF_INET6);
  EXPECT_EQ(server.udp_socks()[0]->sock->cidr_, "127.0.0.0/8");
  EXPECT_EQ(server.udp_socks()[0]->sock->cidr_id_, 4);
  EXPECT_EQ(server.udp_socks()[2]->sock->cidr_id_, -1);
  EXPECT_EQ(server.udp_socks()[1]->sock->peer_name_.rfind("Listen127.0.0.2:", 0), 0u);
  // Only the last socket's port is kept.
  struct sockaddr_in6 last {};
  socklen_t len = sizeof(last);
  getsockname(server.udp_socks()[2]->sock->GetFD(), reinterpret_cast<struct sockaddr*>(&last), &len);
  EXPECT_EQ(server.udp_port(), ntohs(last.sin6_port));

  UdpSocket* s0 = server.udp_socks()[0].get();
  UdpSocket* s1 = server.udp_socks()[1].get();
  UdpSocket* s2 = server.udp_socks()[2].get();
  // Per-network choice only once enabled by the owner.
  EXPECT_EQ(server.GetUdpSock("127.0.0.0/8"), s0);
  server.set_enable_mc(true);
  EXPECT_EQ(server.GetUdpSock("127.0.0.0/8"), s0);
  server.UdpSockIdxInc("127.0.0.0/8");
  EXPECT_EQ(server.GetUdpSock("127.0.0.0/8"), s1);
  EXPECT_EQ(server.GetUdpSock("192.168.0.0/16"), s0);
  EXPECT_TRUE(log.Contains("Failed to found udp socket cidr=192.168.0.0/16"));

  // The global index goes round all three sockets.
  server.set_enable_mc(false);
  std::vector<UdpSocket*> seen;
  for (int i = 0; i < 4; i++) {
    seen.push_back(server.GetUdpSock(""));
    server.UdpSockIdxInc("");
  }
  EXPECT_EQ(seen, (std::vector<UdpSocket*>{s0, s1, s2, s0}));

  TestApp* current = &app;
  current->nics->clear();
  try {
    UDPServer none(&app, nullptr, {}, &app.acks, 0);
    FAIL();
  } catch (ModuleInitException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize the socket");
  }
}

TEST_F(UdpServerTest, SilentPeerGetsEveryTryAndTheSendFails) {
  ScopedTestLog log(kLogDbg);
  TestApp app;
  std::list<NicAddress> nics;
  UDPServer server(&app, nullptr, nics, &app.acks, 0);
  server.Start();
  Peer peer;
  auto node = std::make_shared<FakeNode>(3, peer.port(), std::list<NicAddress>{Nic("127.0.0.1")});
  PushMsg msg;
  EXPECT_FALSE(server.SendToNodeWithAck(node, &msg, false, 1000, 0));
  EXPECT_TRUE(peer.Receive(0).empty());

  EXPECT_FALSE(server.SendToNodeWithAck(node, &msg, true, 50, 4));
  std::vector<std::string> ids;
  for (std::vector<char> d = peer.Receive(100); !d.empty(); d = peer.Receive(100)) ids.push_back(AckIdOf(d));
  ASSERT_EQ(ids.size(), 4u);
  for (const std::string& id : ids) {
    EXPECT_TRUE(IsAckIdFor(id, 3)) << id;
    EXPECT_EQ(id, ids[0]);  // one id per call and node
  }
  EXPECT_EQ(log.Count("wait_acks_timeo=50ms and retry"), 3u);
  EXPECT_EQ(log.Count("wait_acks_timeo=50ms and exit"), 1u);
  EXPECT_TRUE(log.Contains("Failed to get ack msg_type=RefreshPool node_type=mgr node_name=node3 node_id=3 port=" +
                           std::to_string(peer.port())));
  EXPECT_EQ(app.acks.size(), 0u);
  Stop(server);
}

TEST_F(UdpServerTest, AcknowledgingPeerEndsTheWait) {
  ScopedTestLog log;
  TestApp app;
  std::list<NicAddress> nics;
  UDPServer server(&app, nullptr, nics, &app.acks, 0);
  server.Start();
  Peer peer;
  std::thread acker([&] {
    struct sockaddr_in from {};
    std::vector<char> d = peer.Receive(5000, &from);
    if (!d.empty()) peer.ReplyTo(from, AckMsg(AckIdOf(d)));
  });
  auto node = std::make_shared<FakeNode>(7, peer.port(), std::list<NicAddress>{Nic("127.0.0.1")});
  PushMsg msg;
  EXPECT_TRUE(server.SendToNodeWithAck(node, &msg, true, 10000, 4));
  acker.join();
  EXPECT_TRUE(Eventually([&] { return app.acks_counted == 1; }));
  EXPECT_FALSE(log.Contains("retry"));
  Stop(server);
}

TEST_F(UdpServerTest, PlainSendsRepeatPassesAndSkipFilteredNics) {
  TestApp app;
  std::list<NicAddress> nics;
  class OnlyLoopback : public AddrFilter {
   public:
    size_t NumNets() const override { return 1; }
    bool IsContained(const IpAddr& a) const override { return SocketTk::IsLoopbackAddr(&a); }
  } filter;
  UDPServer server(&app, &filter, nics, &app.acks, 0);
  Peer peer;
  auto node = std::make_shared<FakeNode>(2, peer.port(),
                                         std::list<NicAddress>{Nic("10.1.1.1"), Nic("127.0.0.1"), Nic("127.0.0.1")});
  RecordingMsg msg(1023);
  AbstractUDPServer::Nodes nodes{node};
  server.SendToNodes(nodes, &msg, -1, 0);
  EXPECT_TRUE(peer.Receive(50).empty());
  server.SendToNodes(nodes, &msg, 1, 10);
  int got = 0;
  while (!peer.Receive(100).empty()) got++;
  EXPECT_EQ(got, 4);  // two passes, two loopback NICs each, none to the filtered address
}

TEST(AckIdTest, PrefixForm) {
  EXPECT_EQ(AbstractUDPServer::AckIdPrefix(0x5F3A1B2C, 28) + "3", "5F3A1B2C-1C-dgramLis-3");
  EXPECT_EQ(AbstractUDPServer::AckIdPrefix(0xA, 0), "A-0-dgramLis-");
}

namespace {

// Lets a test force a failed re-arm (adding an armed socket a second time fails with EEXIST).
class ArmableServer : public UDPServer {
 public:
  using UDPServer::UDPServer;
  void Rearm(UdpSocket* s, int op) { HandleEpollEvents(s, op); }
};

}  // namespace

TEST_F(UdpServerTest, SocketClosedAfterFailedRearmIsNeverUsedAgain) {
  ScopedTestLog log;
  TestApp app;
  app.multi_channel = true;
  *app.nics = {Nic("127.0.0.1"), Nic("127.0.0.2")};
  ArmableServer server(&app, nullptr, *app.nics, &app.acks, 0);
  UdpSocket* first = server.udp_socks()[0].get();
  UdpSocket* second = server.udp_socks()[1].get();
  server.Rearm(first, EPOLL_CTL_ADD);
  EXPECT_TRUE(first->dead());
  EXPECT_TRUE(log.Contains("Failed to re-arm sock in epoll set. fd="));
  EXPECT_TRUE(log.Contains("Disconnecting to node. peer=Listen127.0.0.1:"));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(server.GetUdpSock(""), second);
    server.UdpSockIdxInc("");
  }

  Peer peer;
  FakeNode node(5, peer.port(), {Nic("127.0.0.1")});
  RecordingMsg msg(1023);
  server.SendMsgToNode(node, &msg);
  struct sockaddr_in from {};
  EXPECT_FALSE(peer.Receive(5000, &from).empty());
  EXPECT_EQ(from.sin_addr.s_addr, htonl(0x7F000002));  // left through the live socket

  server.Rearm(second, EPOLL_CTL_ADD);
  EXPECT_EQ(server.GetUdpSock(""), nullptr);
  server.SendMsgToNode(node, &msg);
  EXPECT_TRUE(log.Contains("Failed to send udpmsg by all routes. node_id=5, node_name=node5, node_type=mgr, error="));
}

TEST_F(UdpServerTest, DatagramToAnAddressLeavesOnItsNetworksSocket) {
  TestApp app;
  app.multi_channel = true;
  *app.nics = {Nic("127.0.0.1"), Nic("127.0.0.2")};
  ArmableServer server(&app, nullptr, *app.nics, &app.acks, 0);
  server.set_enable_mc(true);
  Peer peer;
  IpAddr to;
  SocketTk::IpstrToAddr("127.0.0.1", &to);
  std::vector<char> bytes = Peer::Bytes(RecordingMsg(1023));
  struct sockaddr_in from {};
  // Both sockets serve 127.0.0.0/8: the choice stays on the first until a send fails.
  for (int i = 0; i < 2; i++) {
    server.SendBufToAddr(to, peer.port(), bytes.data(), bytes.size());
    EXPECT_EQ(peer.Receive(5000, &from), bytes);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(0x7F000001));
  }

  server.Rearm(server.udp_socks()[0].get(), EPOLL_CTL_ADD);
  server.Rearm(server.udp_socks()[1].get(), EPOLL_CTL_ADD);
  EXPECT_THROW(server.SendBufToAddr(to, peer.port(), bytes.data(), bytes.size()), SocketException);
  EXPECT_TRUE(peer.Receive(50).empty());
}

TEST_F(UdpServerTest, ExclusiveRegistrationBindRefusesATakenPort) {
  ScopedTestLog log;
  TestApp app;
  std::list<NicAddress> nics;
  UDPServer main(&app, nullptr, nics, &app.acks, 0);
  // Address reuse lets a second shared bind in; the exclusive one is refused.
  EXPECT_NO_THROW(RegistrationUDPServer(&app, nullptr, nics, &app.acks, main.udp_port(), 0));
  try {
    RegistrationUDPServer exclusive(&app, nullptr, nics, &app.acks, main.udp_port(), 1);
    FAIL();
  } catch (ModuleInitException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize the socket");
  }
  EXPECT_TRUE(log.Contains("UDP socket Unable to bind to ip: :: port: " + std::to_string(main.udp_port()) + "~" +
                           std::to_string(main.udp_port())));
  EXPECT_TRUE(log.Contains("Unabled to initialize udp socket"));
}
