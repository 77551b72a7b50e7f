// A node connection pool opening RDMA connections to the accept thread of another "server" in
// the same process: over the in-process verbs fabric, and over the system's verbs where the host
// has an RDMA device.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>

#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/SockHandoverPipe.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/net/sock/rdma/IBVSocket.h"
#include "common/net/sock/rdma/InProcVerbs.h"
#include "common/net/sock/rdma/RDMASocketImpl.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/port/FreePort.h"

using namespace nodestest;

namespace {

class PipeListener : public StreamListenerEndpoint {
 public:
  SockHandoverPipe* accepted_sock_pipe() override { return &pipe_; }

  // The next handed-over socket within 5 s, or null.
  std::unique_ptr<Socket> Next() {
    struct pollfd pfd {};
    pfd.fd = pipe_.read_fd();
    pfd.events = POLLIN;
    SockHandoverPipe::Record rec{};
    if (poll(&pfd, 1, 5000) != 1 || !pipe_.Receive(&rec)) return nullptr;
    return std::unique_ptr<Socket>(rec.sock);
  }

 private:
  SockHandoverPipe pipe_{false};
};

// Both sides' application: the pool's settings and the accept thread's listener, over one verbs.
class RdmaApp : public NodesTestApp, public RdmaSettings {
 public:
  explicit RdmaApp(rdma::Verbs& verbs) : verbs_(verbs) {}
  rdma::Verbs& verbs() override { return verbs_; }
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return &listener; }

  PipeListener listener;

 private:
  rdma::Verbs& verbs_;
};

class QuickAcceptor : public ConnAcceptor {
 public:
  using ConnAcceptor::ConnAcceptor;
  ~QuickAcceptor() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }

 protected:
  int WaitForEvents(struct epoll_event* events, int maxEvents, int) override {
    return ConnAcceptor::WaitForEvents(events, maxEvents, 50);
  }
};

std::string ReadType(Socket& sock, uint16_t* type) {
  char buf[4096];
  ssize_t n = sock.RecvT(buf, sizeof(buf), 0, 5000);
  NetMessageHeader h = NetMessageHeader::Parse(buf, static_cast<size_t>(n));
  *type = h.msg_type;
  return std::string(buf, static_cast<size_t>(n));
}

enum class Fabric { kInProcess, kSystem };

void PrintTo(Fabric f, std::ostream* os) { *os << (f == Fabric::kInProcess ? "in-process verbs" : "system verbs"); }

class NodeConnPoolRdmaTest : public ::testing::TestWithParam<Fabric> {
 protected:
  // The verbs of the run, and the peer and local addresses of its RDMA connection; false (after
  // a skip message) when the system's verbs can't carry one here.
  bool Prepare() {
    if (GetParam() == Fabric::kInProcess) {
      verbs_ = &fabric_;
      peer_ip_ = "127.0.0.1";
      local_ip_ = "127.0.0.2";  // the fabric has devices behind every 127/8 address
      return true;
    }
    verbs_ = &rdma::Verbs::System();
    if (!ibvsock_rdma_devs_exist(verbs_)) return false;
    // Any address the system's verbs find a device behind; the connection goes to itself.
    std::list<NicAddress> nics;
    NetworkCard::FindAllStandardNics(nics, true);
    std::unordered_set<std::string> all;
    for (NicAddress& n : nics) all.insert(n.ip.ToStr());
    NetworkCard::MatchRDMACapability(nics, all, NetworkCard::SystemRdma());
    for (NicAddress& n : nics) {
      if (n.type == NICADDRTYPE_RDMA) {
        peer_ip_ = local_ip_ = n.ip.ToStr();
        return true;
      }
    }
    return false;
  }

  rdma::InProcVerbs fabric_;
  rdma::Verbs* verbs_ = nullptr;
  std::string peer_ip_;
  std::string local_ip_;
};

}  // namespace

TEST_P(NodeConnPoolRdmaTest, PoolConnectsToTheAcceptThreadOverRdma) {
  if (!Prepare()) {
    GTEST_SKIP() << "the system's verbs list no usable RDMA device on this host; the in-process run covers the path";
  }
  LogCapture log;
  RdmaApp app(*verbs_);
  app.cfg.rdma_buf_num.value = 16;
  app.cfg.rdma_buf_size.value = 8192;
  app.cfg.rdma_tos.value = 0x1A4;  // only its low byte is used
  app.cfg.enable_multi_channel.value = true;  // ties each connection to a local NIC
  app.local_nics->push_back(MakeNic(local_ip_.c_str(), NICADDRTYPE_RDMA));

  // Both listeners of the acceptor take it (TCP is always made, on the same port).
  uint16_t port = testpeers::FreeAnyPort(SOCK_STREAM);
  std::list<NicAddress> serverNics{MakeNic(peer_ip_.c_str(), NICADDRTYPE_RDMA)};
  QuickAcceptor acceptor(&app, serverNics, port);
  acceptor.Start();

  Node peer("peer", 3, 0, port, {MakeNic(peer_ip_.c_str(), NICADDRTYPE_RDMA)}, nullptr);
  peer.set_node_type(NodeType::kMds);
  NodeConnPool* pool = peer.conn_pool();
  pool->set_rdma_capable(true);
  LocalNode self("self", 21, 0, 0);
  self.set_node_type(NodeType::kMds);

  Socket* sock = pool->AcquireSocket(&self, *app.local_nics, true);
  ASSERT_NE(sock, nullptr);
  auto* client = dynamic_cast<RDMASocketImpl*>(sock);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(sock->nic_type_, NICADDRTYPE_RDMA);
  // Bound to the local NIC before connecting, and named by its connection manager's local end.
  EXPECT_EQ(IpAddr(client->GetLocalAddr().sin_addr).ToStr(), local_ip_);
  EXPECT_EQ(sock->local_ip_.ToStr(), local_ip_);
  EXPECT_EQ(sock->local_name_.rfind(local_ip_ + ":", 0), 0u) << sock->local_name_;
  EXPECT_EQ(client->comm_cfg().buf_num, 16u);
  EXPECT_EQ(client->comm_cfg().buf_size, 8192u);
  if (GetParam() == Fabric::kInProcess) {
    EXPECT_EQ(fabric_.TypeOfService(client->ibvsock()->cm_id), 0xA4);
  }
  EXPECT_TRUE(log.Contains("Connected peer=mds@" + peer_ip_ + ":" + std::to_string(port) + " protocol=rdma"));

  std::unique_ptr<Socket> server = app.listener.Next();
  ASSERT_NE(server, nullptr);
  auto* accepted = dynamic_cast<RDMASocketImpl*>(server.get());
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(server->nic_type_, NICADDRTYPE_RDMA);
  EXPECT_EQ(server->peer_ip_.ToStr(), local_ip_);
  // The accepting side builds the connection with the geometry the pool asked for.
  EXPECT_EQ(accepted->ibvsock()->comm_ctx->buf_num, 16u);
  EXPECT_EQ(accepted->ibvsock()->comm_ctx->buf_size, 8192u);

  // The channel set-up reaches the listener side first, then an exchange runs both ways.
  uint16_t type = 0;
  ReadType(*server, &type);
  EXPECT_EQ(type, PeerInfoMsg::kMsgType);
  ASSERT_EQ(sock->Send("ping", 4, 0), 4);
  char buf[8];
  ASSERT_EQ(server->RecvT(buf, sizeof(buf), 0, 5000), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(server->Send("pong", 4, 0), 4);
  ASSERT_EQ(sock->RecvT(buf, sizeof(buf), 0, 5000), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");

  pool->ReleaseSocket(sock);
  EXPECT_EQ(pool->avail_conns(), 1u);
  // The pooled connection is lent again rather than a new one made.
  Socket* again = pool->AcquireSocket(&self, *app.local_nics, true);
  EXPECT_EQ(again, sock);
  pool->ReleaseSocket(again);
}

INSTANTIATE_TEST_SUITE_P(Fabrics, NodeConnPoolRdmaTest, ::testing::Values(Fabric::kInProcess, Fabric::kSystem),
                         [](const ::testing::TestParamInfo<Fabric>& p) {
                           return p.param == Fabric::kInProcess ? std::string("InProcess") : std::string("System");
                         });
