#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <vector>

#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/SockHandoverPipe.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/net/sock/rdma/InProcVerbs.h"
#include "common/net/sock/rdma/RDMASocketImpl.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/SocketTk.h"
#include "tests/common/net/sock/SockTestUtil.h"

namespace {

class FakeListener : public StreamListenerEndpoint {
 public:
  SockHandoverPipe* accepted_sock_pipe() override { return &pipe_; }

  // The next record within 5 s, or false.
  bool Next(SockHandoverPipe::Record* rec) {
    struct pollfd pfd {};
    pfd.fd = pipe_.read_fd();
    pfd.events = POLLIN;
    return poll(&pfd, 1, 5000) == 1 && pipe_.Receive(rec);
  }
  bool Idle() {
    struct pollfd pfd {};
    pfd.fd = pipe_.read_fd();
    pfd.events = POLLIN;
    return poll(&pfd, 1, 0) == 0;
  }

 private:
  SockHandoverPipe pipe_{false};
};

// The application of the calling thread while the test runs; its RDMA runs over an in-process fabric.
class TestApp : public AbstractApp, public NetApp, public RdmaSettings {
 public:
  explicit TestApp(bool knowsNetworks) : knows_networks_(knowsNetworks) {
    ring_.Set({&listeners_[0], &listeners_[1]});
    Thread::SetCurrentApp(this);
  }
  ~TestApp() override { Thread::SetCurrentApp(nullptr); }

  void Run() override {}
  void StopModules() override { stopped_ = true; }
  std::string QueryCidrByIp(IpAddr&) override { return knows_networks_ ? "127.0.0.0/8" : ""; }
  int CidrToId(const std::string& cidr) override { return knows_networks_ && cidr == "127.0.0.0/8" ? 7 : -1; }
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return ring_.Next(); }
  rdma::Verbs& verbs() override { return fabric_; }

  rdma::InProcVerbs fabric_;
  FakeListener listeners_[2];
  std::atomic<bool> stopped_{false};

 private:
  bool knows_networks_;
  StreamListenerRing ring_;
};

// Short waits so a test's stop does not take the full 3 s.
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

// The first wait is interrupted, the second fails for good.
class FailingAcceptor : public ConnAcceptor {
 public:
  using ConnAcceptor::ConnAcceptor;
  std::atomic<int> waits{0};

 protected:
  int WaitForEvents(struct epoll_event*, int, int) override {
    errno = waits++ == 0 ? EINTR : EBADF;
    return -1;
  }
};

std::unique_ptr<StandardSocket> ConnectV4(uint16_t port) {
  auto client = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  client->Connect(lo, port);
  return client;
}

int GetIntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

}  // namespace

TEST(ConnAcceptorTest, AcceptsIpv4ClientsAndHandsThemRoundRobin) {
  ScopedTestLog log;
  TestApp app(true);
  uint16_t port = FreeLoopbackPort();
  std::list<NicAddress> nics;
  QuickAcceptor acceptor(&app, nics, port);
  EXPECT_TRUE(log.Contains("Listening for TCP connections. port=" + std::to_string(port)));
  EXPECT_FALSE(log.Contains("Listening for RDMA connections"));
  acceptor.Start();

  // With two listeners the first connection goes to index 1, then 0, then 1 again.
  const int order[] = {1, 0, 1};
  for (int want : order) {
    auto client = ConnectV4(port);
    SockHandoverPipe::Record rec{};
    ASSERT_TRUE(app.listeners_[want].Next(&rec));
    EXPECT_TRUE(app.listeners_[1 - want].Idle());
    EXPECT_EQ(rec.kind, SockHandoverPipe::kNewConnection);
    EXPECT_EQ(rec.padding, 0u);
    std::unique_ptr<Socket> sock(rec.sock);

    // An IPv4 client arrives through the dual-stack socket as IPv4-mapped IPv6.
    EXPECT_TRUE(sock->peer_ip_.IsIpv6() && sock->peer_ip_.IsIpv4Mapped());
    EXPECT_EQ(sock->peer_ip_.ToStr(), "127.0.0.1");
    EXPECT_TRUE(sock->local_ip_.IsIpv4Mapped());
    EXPECT_EQ(sock->local_name_, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(sock->cidr_, "127.0.0.0/8");
    EXPECT_EQ(sock->cidr_id_, 7);
    EXPECT_EQ(GetIntOpt(sock->GetFD(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(GetIntOpt(sock->GetFD(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(GetIntOpt(sock->GetFD(), IPPROTO_TCP, TCP_USER_TIMEOUT), 6000);

    client->Send("hi", 2, 0);
    char buf[2];
    EXPECT_EQ(sock->RecvExactT(buf, 2, 0, 5000), 2);
  }
  EXPECT_EQ(log.Count("Accepted new connection from=127.0.0.1:"), 3u);
  EXPECT_TRUE(log.Contains("local=127.0.0.1:" + std::to_string(port)));
}

// With an RDMA entry the acceptor listens over the application's verbs as well, on the same port.
TEST(ConnAcceptorTest, RdmaConnectionsAreTaggedAndHandedOver) {
  ScopedTestLog log;
  TestApp app(true);
  uint16_t port = FreeLoopbackPort();
  NicAddress rdma;
  SocketTk::IpstrToAddr("127.0.0.1", &rdma.ip);
  rdma.type = NICADDRTYPE_RDMA;
  std::list<NicAddress> nics{rdma};
  QuickAcceptor acceptor(&app, nics, port);
  EXPECT_TRUE(log.Contains("Listening for RDMA connections. port=" + std::to_string(port)));
  EXPECT_TRUE(log.Contains("Listening for TCP connections. port=" + std::to_string(port)));
  acceptor.Start();

  RDMASocketImpl client({}, &app.fabric_);
  client.Connect("127.0.0.1", port);
  SockHandoverPipe::Record rec{};
  ASSERT_TRUE(app.listeners_[1].Next(&rec));
  EXPECT_EQ(rec.kind, SockHandoverPipe::kNewConnection);
  std::unique_ptr<Socket> sock(rec.sock);
  ASSERT_NE(dynamic_cast<RDMASocketImpl*>(sock.get()), nullptr);
  EXPECT_EQ(sock->nic_type_, NICADDRTYPE_RDMA);
  EXPECT_EQ(sock->peer_ip_.ToStr(), "127.0.0.1");
  EXPECT_EQ(sock->local_name_, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(sock->cidr_, "127.0.0.0/8");
  EXPECT_EQ(sock->cidr_id_, 7);
  EXPECT_TRUE(log.Contains("Accepted new RDMA connection from=127.0.0.1:"));

  client.Send("hi", 2, 0);
  char buf[2];
  EXPECT_EQ(sock->RecvT(buf, 2, 0, 5000), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(ConnAcceptorTest, ApplicationWithoutClientNetworksTagsNothing) {
  TestApp app(false);
  uint16_t port = FreeLoopbackPort();
  std::list<NicAddress> nics;
  QuickAcceptor acceptor(&app, nics, port);
  acceptor.Start();
  auto client = ConnectV4(port);
  SockHandoverPipe::Record rec{};
  ASSERT_TRUE(app.listeners_[1].Next(&rec));
  std::unique_ptr<Socket> sock(rec.sock);
  EXPECT_EQ(sock->cidr_, "");
  EXPECT_EQ(sock->cidr_id_, -1);
}

TEST(ConnAcceptorTest, ConstructionFailures) {
  ScopedTestLog log;
  TestApp app(true);
  uint16_t port = FreeLoopbackPort();

  // An RDMA endpoint that can't bind fails the construction before any TCP socket is made.
  NicAddress rdma;
  SocketTk::IpstrToAddr("10.0.0.5", &rdma.ip);
  rdma.type = NICADDRTYPE_RDMA;
  std::list<NicAddress> rdmaNics{rdma};
  app.fabric_.FailNext(rdma::InProcVerbs::Op::kBindAddr, EADDRNOTAVAIL);
  try {
    ConnAcceptor acceptor(&app, rdmaNics, port);
    FAIL();
  } catch (ModuleInitException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize socket");
  }
  EXPECT_TRUE(log.Contains("RDMA socket error. err=RDMASocket unable to bind to port: " + std::to_string(port)));
  EXPECT_FALSE(log.Contains("Listening for TCP connections"));

  // The port was never bound: a second acceptor gets it; a third one can't.
  std::list<NicAddress> nics;
  QuickAcceptor first(&app, nics, port);
  try {
    ConnAcceptor second(&app, nics, port);
    FAIL();
  } catch (ModuleInitException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize socket");
  }
  EXPECT_TRUE(log.Contains("TCP socket error. err=Unable to bind to port: " + std::to_string(port) + ". SysErr: "));
}

// Waits that never time out: only the stop's wake-up can end the thread.
class EndlessWaitAcceptor : public ConnAcceptor {
 public:
  using ConnAcceptor::ConnAcceptor;

 protected:
  int WaitForEvents(struct epoll_event* events, int maxEvents, int) override {
    return ConnAcceptor::WaitForEvents(events, maxEvents, -1);
  }
};

TEST(ConnAcceptorTest, TerminateRequestWakesTheIdleWait) {
  ScopedTestLog log(kLogDbg);
  TestApp app(true);
  std::list<NicAddress> nics;
  EndlessWaitAcceptor acceptor(&app, nics, FreeLoopbackPort());
  acceptor.Start();
  usleep(100000);  // let it enter its idle wait
  acceptor.TerminateSelf();
  ASSERT_TRUE(acceptor.TimedJoin(60000));
  EXPECT_TRUE(log.Contains("Module stopped"));
  EXPECT_FALSE(app.stopped_);
  // A late second stop writes into the still-open wake-up, not into a closed descriptor.
  acceptor.TerminateSelf();
}

TEST(ConnAcceptorTest, FailedWaitStopsTheServerInsteadOfRunningOnDeaf) {
  ScopedTestLog log;
  TestApp app(true);
  std::list<NicAddress> nics;
  uint16_t port = FreeLoopbackPort();
  FailingAcceptor acceptor(&app, nics, port);
  acceptor.Start();
  ASSERT_TRUE(acceptor.TimedJoin(10000));
  EXPECT_EQ(acceptor.waits, 2);  // EINTR was retried
  EXPECT_TRUE(app.stopped_);
  EXPECT_TRUE(log.Contains("Unrecoverable epoll_wait error. sys_err=Bad file descriptor"));
  EXPECT_TRUE(log.Contains("Thread connac encountered an unrecoverable error:"));
  // The listening socket was released with the thread.
  StandardSocket again(AF_INET6, SOCK_STREAM, 0, {});
  EXPECT_NO_THROW(again.Bind(port));
}

// Lowers the process's descriptor limit to its lowest free descriptor number plus above, until
// Restore or the end of the scope.
class LowFdLimit {
 public:
  explicit LowFdLimit(rlim_t above) {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    const int lowest = dup(0);
    close(lowest);
    struct rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest) + above;
    lowered_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowFdLimit() { Restore(); }
  LowFdLimit(const LowFdLimit&) = delete;
  LowFdLimit& operator=(const LowFdLimit&) = delete;
  bool lowered() const { return lowered_; }
  void Restore() {
    if (lowered_) setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  struct rlimit old_ {};
  bool lowered_ = false;
};

// Connections may not take the descriptors the process keeps in reserve, and at the limit itself
// a pending connection cannot even be taken from the kernel's queue (the listening socket stays
// readable). Either way the acceptor closes new connections at once (the peers see the close)
// and writes a line or two, not spinning on them and filling the log; once descriptors are free
// again connections are handed over as before.
TEST(ConnAcceptorTest, ConnectionsBeyondTheDescriptorLimitAreClosedAtOnce) {
  struct Case {
    const char* name;
    rlim_t free;  // descriptors left free under the lowered limit
  };
  for (const Case c : {Case{"only the reserve free", ConnAcceptor::kFdReserveMin},
                       Case{"no descriptor free", 0}}) {
    SCOPED_TRACE(c.name);
    ScopedTestLog log;
    TestApp app(true);
    std::list<NicAddress> nics;
    const uint16_t port = FreeLoopbackPort();
    QuickAcceptor acceptor(&app, nics, port);
    acceptor.Start();
    {
      // The thread is in its loop before the limit falls.
      auto first = ConnectV4(port);
      SockHandoverPipe::Record rec{};
      ASSERT_TRUE(app.listeners_[1].Next(&rec));
      delete rec.sock;
    }
    // The clients' sockets are made before the limit falls: a connect takes no descriptor.
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    LowFdLimit limit(c.free);
    ASSERT_TRUE(limit.lowered());
    const struct sockaddr_in to = Loopback4(port);
    unsigned closed = 0;
    for (int fd : clients) {
      if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to)) != 0) continue;
      struct pollfd pfd {};
      pfd.fd = fd;
      pfd.events = POLLIN;
      char byte;
      if (poll(&pfd, 1, 3000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    limit.Restore();
    for (int fd : clients) close(fd);
    EXPECT_EQ(closed, clients.size());
    EXPECT_TRUE(app.listeners_[0].Idle() && app.listeners_[1].Idle());
    EXPECT_EQ(log.Count("Continue after accept error"), 0u) << log.Read();
    EXPECT_GE(log.Count("new connections at the descriptor limit"), 1u) << log.Read();
    EXPECT_LE(log.Count("new connections at the descriptor limit"), 2u) << log.Read();

    auto client = ConnectV4(port);
    SockHandoverPipe::Record rec{};
    ASSERT_TRUE(app.listeners_[0].Next(&rec));
    std::unique_ptr<Socket> sock(rec.sock);
    EXPECT_EQ(sock->peer_ip_.ToStr(), "127.0.0.1");
  }
}
