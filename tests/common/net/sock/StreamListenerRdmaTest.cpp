/*
 * Drives a running listener thread over fake RDMA connections and checks what it does with an
 * event that brings no data, a broken connection and an idle one. Each fake wraps one end of a
 * Unix socket pair and shares a probe with the test, which sets the faults through it and reads
 * back checks, shutdowns and destruction. The listener runs on its own thread, so results are
 * polled for. A last test runs a request work directly, with a recording endpoint in place of the
 * listener.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/net/sock/MetaTCPServer.h"
#include "tests/common/net/sock/FakeRdmaSocket.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"

using namespace msgsrv_test;

namespace {

// The destructor stops and joins the thread itself, so that it has ended before any base class
// part is destroyed; a listener never started or already joined is not joined again.
class QuickListener : public MetaTCPServer {
 public:
  using MetaTCPServer::MetaTCPServer;
  using TCPServerV2::set_wait_ms;
  ~QuickListener() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }
};

// Polls up to 500 times, 10 ms apart, so about 5 s at most; the last call counts a result that
// came during the final sleep.
template <class Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class StreamListenerRdmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClockOffsetNs() = 0;
    // Set before Start() so that the listener thread runs on the fake clock from its first
    // reading.
    Time::SetClockSource(&FakeClock);
    MetaWorkQueues queues;
    queues.normal = {{0, &normal_[0]}, {1, &normal_[1]}};
    listener_ = std::make_unique<QuickListener>("connlis1", &app_, queues, 2);
    listener_->set_wait_ms(20);
    listener_->Start();
  }
  void TearDown() override {
    // The listener goes first: its thread must have ended before the client ends close and the
    // clock source is reset.
    listener_.reset();
    clients_.clear();
    Time::SetClockSource(nullptr);
  }

  // A new RDMA connection (or a TCP one without a probe) handed to the listener.
  StandardSocket* Connect(std::shared_ptr<FakeRdmaProbe> probe) {
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    clients_.emplace_back(client);
    Socket* sock = server;
    if (probe) sock = new FakeRdmaSocket(server, probe);
    EXPECT_TRUE(listener_->accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, sock));
    return client;
  }
  static std::string Request() { return HeaderOnly(kEchoType, kMsgHeaderLen + 4) + std::string(4, '\0'); }

  ScopedTestLog log_;
  MsgTestApp app_;
  RecordingQueue normal_[2];
  std::unique_ptr<QuickListener> listener_;
  std::vector<std::unique_ptr<StandardSocket>> clients_;
};

TEST_F(StreamListenerRdmaTest, EventWithoutDataIsRearmedAndNotQueued) {
  auto probe = std::make_shared<FakeRdmaProbe>();
  probe->force_no_data = true;
  StandardSocket* client = Connect(probe);
  SendAll(client, Request());
  // The request stays unread meanwhile, so a second check shows that the event was armed again
  // after the first.
  ASSERT_TRUE(WaitUntil([&] { return probe->checks >= 2; }));  // re-armed, and signalled again
  EXPECT_EQ(normal_[0].size() + normal_[1].size(), 0u);
  probe->force_no_data = false;
  // The rotation starts at index 1, so the first request queued lands there.
  EXPECT_EQ(normal_[1].WaitFor(1).size(), 1u);
  EXPECT_FALSE(probe->destroyed);
}

TEST_F(StreamListenerRdmaTest, BrokenConnectionFoundByTheCheckIsClosed) {
  auto probe = std::make_shared<FakeRdmaProbe>();
  probe->throw_disconnect = true;
  SendAll(Connect(probe), Request());
  ASSERT_TRUE(WaitUntil([&] { return probe->destroyed.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return listener_->poll_list_size() == 0; }));
  EXPECT_TRUE(log_.Contains("err=rdma peer gone"));
}

TEST_F(StreamListenerRdmaTest, IdleRdmaConnectionIsClosedAtTheSecondCheck) {
  auto probe = std::make_shared<FakeRdmaProbe>();
  Connect(probe);
  Connect(nullptr);  // TCP: never touched by the idle check
  // Both must be listed before the clock jumps, or the first check could miss the RDMA connection.
  ASSERT_TRUE(WaitUntil([&] { return listener_->poll_list_size() == 2; }));

  // First check: the connection counts as used since it arrived; only its flag is cleared.
  FakeClockOffsetNs() += int64_t(TCPServerV2::kRdmaIdleCheckMs + 1) * 1000000;
  // Nothing visible marks the first check, so the test allows ten of the listener's 20 ms waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(probe->destroyed);
  EXPECT_EQ(listener_->poll_list_size(), 2u);

  // Second check, with no request in between.
  FakeClockOffsetNs() += int64_t(TCPServerV2::kRdmaIdleCheckMs + 1) * 1000000;
  ASSERT_TRUE(WaitUntil([&] { return probe->destroyed.load(); }));
  EXPECT_EQ(probe->shutdowns.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return listener_->poll_list_size() == 1; }));
  EXPECT_TRUE(log_.Contains("Disconnecting idle RDMA connection. peer=rdma-peer"));
}

// A request work whose RDMA connection already holds the next request hands it on as pending.
TEST(RdmaRequestWork, NextRequestAlreadyThereIsHandedOnAsPending) {
  ScopedTestLog log;
  MsgTestApp app;
  RecordingEndpoint endpoint;
  app.ring.Set({&endpoint});
  StandardSocket* server = nullptr;
  StandardSocket* raw = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &raw);
  std::unique_ptr<StandardSocket> client(raw);
  auto probe = std::make_shared<FakeRdmaProbe>();
  auto* rdma = new FakeRdmaSocket(server, probe);

  EchoMsg first(kEchoType, 1), second(kEchoType, 2);
  std::string wire = Wire(first);
  // The first header goes straight to the work; the socket carries only its payload, then the
  // whole second request.
  SendAll(client.get(), wire.substr(kMsgHeaderLen) + Wire(second));
  IncomingPreprocessedMsgWork work(&app, rdma, NetMessageHeader::Parse(wire.data(), wire.size()));
  char in[64], out[256];
  work.Process(in, sizeof(in), out, sizeof(out));
  EXPECT_EQ(ReadIntReply(client.get()), 2u);

  SockHandoverPipe::Record rec{};
  ASSERT_TRUE(endpoint.Next(&rec));
  EXPECT_EQ(rec.kind, SockHandoverPipe::kPending);
  EXPECT_EQ(rec.sock, rdma);
  delete rec.sock;
}

}  // namespace
