#include "common/net/sock/rdma/RDMASocketImpl.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <deque>
#include <thread>

#include "common/net/sock/MetaTCPServer.h"
#include "common/net/sock/rdma/InProcVerbs.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"

using namespace msgsrv_test;

namespace {

// A listening RDMA socket on the in-process fabric and connects to it.
class RdmaSocketPair {
 public:
  explicit RdmaSocketPair(rdma::InProcVerbs* fabric) : fabric_(fabric) {
    listener_ = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{}, fabric);
    listener_->Bind(0);
    listener_->Listen();
    port_ = ntohs(listener_->GetLocalAddr().sin_port);
  }

  // Connects a new client and accepts it; the accepted end in *server (the caller owns it).
  std::unique_ptr<RDMASocketImpl> Connect(std::unique_ptr<Socket>* server, int* nullAccepts = nullptr) {
    auto client = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{}, fabric_);
    client->SetBuffers(8, 4096);
    std::thread t([&] {
      struct sockaddr_in sa {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port_);
      client->Connect(reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    });
    for (int i = 0; i < 500 && !*server; i++) {
      struct pollfd pfd {listener_->GetFD(), POLLIN, 0};
      if (poll(&pfd, 1, 10) <= 0) continue;
      while (!*server && listener_->CheckDelayedEvents()) {
        struct sockaddr_storage peer {};
        socklen_t len = sizeof(peer);
        Socket* s = listener_->Accept(reinterpret_cast<struct sockaddr*>(&peer), &len);
        if (s == nullptr && nullAccepts != nullptr) (*nullAccepts)++;
        server->reset(s);
      }
    }
    t.join();
    return client;
  }
  uint16_t port() const { return port_; }

 private:
  rdma::InProcVerbs* fabric_;
  std::unique_ptr<RDMASocketImpl> listener_;
  uint16_t port_ = 0;
};

TEST(RDMASocketImplTest, ConnectAcceptSendRecv) {
  rdma::InProcVerbs fabric;
  RdmaSocketPair pair(&fabric);
  std::unique_ptr<Socket> server;
  int nulls = 0;
  auto client = pair.Connect(&server, &nulls);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(nulls, 1);  // the connection request, then the established connection
  EXPECT_EQ(client->peer_name_, "127.0.0.1:" + std::to_string(pair.port()));
  EXPECT_EQ(server->GetFD(), ibvsock_get_recv_completion_fd(dynamic_cast<RDMASocketImpl*>(server.get())->ibvsock()));
  EXPECT_NE(dynamic_cast<RDMASocket*>(server.get())->GetIbvDevice(), nullptr);
  // Both ends report their transport (the pool checks it against the peer NIC it chose).
  EXPECT_EQ(client->nic_type_, NICADDRTYPE_RDMA);
  EXPECT_EQ(server->nic_type_, NICADDRTYPE_RDMA);

  EXPECT_EQ(client->Send("hello", 5, 0), 5);
  char buf[16];
  EXPECT_EQ(server->RecvT(buf, sizeof(buf), 0, 1000), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // A timed-out receive leaves the connection usable.
  EXPECT_THROW(server->RecvT(buf, sizeof(buf), 0, 0), SocketTimeoutException);
  EXPECT_FALSE(dynamic_cast<RDMASocket*>(server.get())->NonblockingRecvCheck());
  EXPECT_EQ(server->Send("back", 4, 0), 4);
  EXPECT_EQ(client->Recv(buf, sizeof(buf), 0), 4);
  client->CheckConnection();

  // After the peer is gone every receive fails as a disconnect.
  client.reset();
  EXPECT_THROW(dynamic_cast<RDMASocket*>(server.get())->CheckConnection(), SocketDisconnectException);
  try {
    server->RecvT(buf, sizeof(buf), 0, 100);
    ADD_FAILURE();
  } catch (SocketDisconnectException& e) {
    EXPECT_NE(std::string(e.what()).find("Received disconnect from 127.0.0.1:"), std::string::npos) << e.what();
  }
}

TEST(RDMASocketImplTest, ConnectFailuresAndBindErrors) {
  rdma::InProcVerbs fabric;
  {
    ScopedTestLog log;
    RDMASocketImpl sock({}, &fabric);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(9);
    try {
      sock.Connect(reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
      ADD_FAILURE();
    } catch (SocketConnectRejectException& e) {
      EXPECT_STREQ(e.what(), "127.0.0.1:9 rejected connection");
    }
    EXPECT_TRUE(log.Contains("Failed to connect RDMASocket. peername=127.0.0.1:9"));
  }
  {
    RDMASocketImpl sock({}, &fabric);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &sa.sin_addr);
    sa.sin_port = htons(9);
    try {
      sock.Connect(reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
      ADD_FAILURE();
    } catch (SocketConnectRejectException&) {
      ADD_FAILURE();
    } catch (SocketConnectException& e) {
      EXPECT_STREQ(e.what(), "RDMASocket unable to connect to: 192.0.2.7:9");
    }
  }
  {
    RDMASocketImpl sock({}, &fabric);
    in_addr other{};
    inet_pton(AF_INET, "192.0.2.7", &other);
    EXPECT_THROW(sock.BindToAddr(other.s_addr, 0), SocketException);
    EXPECT_EQ(sock.GetIbvDevice(), nullptr);
    RDMASocketImpl bound({}, &fabric);
    bound.BindToAddr(htonl(INADDR_LOOPBACK), 0);
    EXPECT_EQ(bound.GetIbvDevice(), fabric.device());
  }
  fabric.FailNext(rdma::InProcVerbs::Op::kCreateId, ENODEV);
  try {
    RDMASocketImpl sock({}, &fabric);
    ADD_FAILURE();
  } catch (SocketException& e) {
    EXPECT_STREQ(e.what(), ("ibvsock_get_sock_valid err=" + std::to_string(ENODEV)).c_str());
  }
  ScopedTestLog log;
  RDMASocketImpl idle({}, &fabric);
  idle.ShutdownAndRecvDisconnect(1500);
}

// Hands queued works to the test, which serves them as a worker would.
class ServingQueue : public TCPServerWorkQueue {
 public:
  ~ServingQueue() override {
    for (Work* w : works_) {
      char buf[8];
      w->Process(buf, 0, buf, sizeof(buf));  // refuses and closes
      delete w;
    }
  }
  void AddDirectWork(Work* work, unsigned) override { Add(work); }
  void AddIndirectWork(Work* work, unsigned) override { Add(work); }
  // The oldest queued work within 5 s, or null; the caller owns it.
  Work* Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(5), [&] { return !works_.empty(); });
    if (works_.empty()) return nullptr;
    Work* w = works_.front();
    works_.pop_front();
    return w;
  }

 private:
  void Add(Work* work) {
    std::lock_guard<std::mutex> lock(mutex_);
    works_.push_back(work);
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Work*> works_;
};

class QuickListener : public MetaTCPServer {
 public:
  using MetaTCPServer::MetaTCPServer;
  using TCPServerV2::set_wait_ms;
  ~QuickListener() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }
};

// An RDMA connection carries requests through the stream listener and the request work as a
// TCP connection does: the listener queues each request, the work answers it and gives the
// connection back, and the next request on it is queued again.
TEST(RdmaEndToEndTest, RequestsThroughListenerAndWork) {
  ScopedTestLog log(kLogWarn);
  FakeClockOffsetNs() = 0;
  Time::SetClockSource(&FakeClock);
  {
    MsgTestApp app;
    ServingQueue normal;
    MetaWorkQueues queues;
    queues.normal = {{0, &normal}, {1, &normal}};
    auto listener = std::make_unique<QuickListener>("connlis1", &app, queues, 2);
    listener->set_wait_ms(20);
    app.ring.Set({listener.get()});
    listener->Start();

    rdma::InProcVerbs fabric;
    RdmaSocketPair pair(&fabric);
    std::unique_ptr<Socket> server;
    auto client = pair.Connect(&server);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(listener->accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server.get()));
    server.release();

    for (uint32_t i = 0; i < 5; i++) {
      EchoMsg req(kEchoType, 100 + i);
      std::string wire = Wire(req);
      ASSERT_EQ(client->Send(wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
      // The listener queues the request; a worker (this thread) serves it.
      std::unique_ptr<Work> work(normal.Take());
      ASSERT_NE(work, nullptr) << "request " << i << " not queued";
      char in[256];
      char out[256];
      work->Process(in, sizeof(in), out, sizeof(out));

      char buf[64];
      ASSERT_EQ(client->RecvExactT(buf, kMsgHeaderLen, 0, 5000), static_cast<ssize_t>(kMsgHeaderLen));
      NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
      EXPECT_EQ(h.msg_type, kEchoType + 1);
      ASSERT_EQ(client->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000),
                static_cast<ssize_t>(h.msg_len - kMsgHeaderLen));
      uint32_t v = 0;
      std::memcpy(&v, buf + kMsgHeaderLen, 4);
      EXPECT_EQ(v, 101 + i);
    }
    listener.reset();
    client.reset();
  }
  Time::SetClockSource(nullptr);
}

}  // namespace
