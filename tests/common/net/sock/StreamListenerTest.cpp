#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "common/net/sock/ListenerBuffer.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "common/threading/WorkerBarrier.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"

using namespace msgsrv_test;

namespace {

// Short waits so that a stop and a header time-out take milliseconds.
class TestListener : public MetaTCPServer {
 public:
  using MetaTCPServer::MetaTCPServer;
  using TCPServerV2::epoll_fd;
  using TCPServerV2::set_header_recv_timeout_ms;
  using TCPServerV2::set_wait_ms;
  ~TestListener() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }
};

class StreamListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetaWorkQueues queues;
    queues.normal = {{0, &normal_[0]}, {1, &normal_[1]}};
    queues.close = &close_;
    queues.control = &control_;
    queues.migrate = &migrate_;
    listener_ = std::make_unique<TestListener>("connlis1", &app_, queues, 2);
    listener_->set_wait_ms(20);
    app_.ring.Set({listener_.get()});
    listener_->Start();
  }
  void TearDown() override {
    listener_.reset();
    clients_.clear();
  }

  // A new connection handed to the listener; the test keeps the client end.
  StandardSocket* Connect(bool direct = true) {
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    server->direct_ = direct;
    clients_.emplace_back(client);
    EXPECT_TRUE(listener_->accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server));
    return client;
  }
  // A request with a 4-byte payload.
  static std::string Request(uint16_t type, uint16_t features = 0) {
    return HeaderOnly(type, kMsgHeaderLen + 4, features) + std::string(4, '\0');
  }

  ScopedTestLog log_;
  MsgTestApp app_;
  RecordingQueue normal_[2], close_, control_, migrate_;
  std::unique_ptr<TestListener> listener_;
  std::vector<std::unique_ptr<StandardSocket>> clients_;
};

TEST_F(StreamListenerTest, ChoosesTheQueueByMessageType) {
  struct Case {
    uint16_t type;
    uint16_t features;
    bool direct_conn;
    RecordingQueue* queue;
    bool direct_work;
  };
  // On this server 2011, 2137 and 2187 have no queue of their own and fall back to a normal queue
  // as indirect work; the rotation starts at queue 1.
  const Case cases[] = {
      {3003, 0, true, &close_, false},      {2181, 0, true, &migrate_, false},
      {4007, 0, true, &control_, false},    {1013, 0, false, &control_, false},
      {6007, 0, true, &control_, false},    {2015, 0, true, &normal_[1], true},
      {2015, 0, false, &normal_[0], false}, {2011, 0, true, &normal_[1], false},
      {2137, 2, true, &normal_[0], false},  {2187, 3, true, &normal_[1], false},
      {2187, 0, true, &normal_[0], false},
  };
  for (const Case& c : cases) {
    size_t before = c.queue->size();
    SendAll(Connect(c.direct_conn), Request(c.type, c.features));
    auto works = c.queue->WaitFor(before + 1);
    ASSERT_EQ(works.size(), before + 1) << "type " << c.type;
    EXPECT_EQ(works.back().work->header().msg_type, c.type);
    EXPECT_EQ(works.back().direct, c.direct_work) << "type " << c.type;
  }
  EXPECT_EQ(normal_[0].size() + normal_[1].size(), 6u);
  EXPECT_EQ(control_.size(), 3u);
  EXPECT_EQ(listener_->poll_list_size(), 0u);  // every connection now belongs to its work
}

TEST_F(StreamListenerTest, RoundRobinsOverTheNormalQueues) {
  for (int i = 0; i < 4; i++) {
    SendAll(Connect(), Request(kEchoType));
    RecordingQueue& expected = normal_[(i + 1) % 2];
    ASSERT_EQ(expected.WaitFor(i / 2 + 1).size(), size_t(i / 2 + 1)) << "request " << i;
  }
  EXPECT_EQ(normal_[0].size(), 2u);
  EXPECT_EQ(normal_[1].size(), 2u);
}

TEST_F(StreamListenerTest, HeaderInTwoHalvesIsServed) {
  StandardSocket* client = Connect();
  std::string req = Request(kEchoType);
  SendAll(client, req.substr(0, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendAll(client, req.substr(20));
  auto works = normal_[1].WaitFor(1);
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].work->header().msg_len, kMsgHeaderLen + 4);
}

TEST_F(StreamListenerTest, PartialHeaderThenSilenceClosesTheConnection) {
  listener_->set_header_recv_timeout_ms(150);
  StandardSocket* client = Connect();
  SendAll(client, Request(kEchoType).substr(0, 20));
  EXPECT_TRUE(PeerClosed(client));
  EXPECT_TRUE(log_.Contains("Connection timed out from=Localhost:PeerFD#"));
  EXPECT_EQ(normal_[0].size() + normal_[1].size(), 0u);
  EXPECT_EQ(listener_->poll_list_size(), 0u);
}

// A peer trickling its header one byte every 150 ms holds up no other connection of the listener,
// and its header gets one deadline from the first byte, not one per byte.
TEST_F(StreamListenerTest, SlowPeerDelaysNoOtherConnection) {
  listener_->set_header_recv_timeout_ms(1000);
  StandardSocket* slow = Connect();
  std::string header = Request(kEchoType).substr(0, kMsgHeaderLen);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < header.size() && !stop; ++i) {
      try {
        SendAll(slow, header.substr(i, 1));
      } catch (SocketException&) {
        return;  // closed by the listener
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  while (sent < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SendAll(Connect(), Request(kEchoType));
  auto works = normal_[1].WaitFor(1);
  size_t sent_when_served = sent;
  EXPECT_EQ(works.size(), 1u);
  EXPECT_LT(sent_when_served, header.size()) << "the fast request waited for the slow header";

  EXPECT_TRUE(PeerClosed(slow));
  stop = true;
  trickle.join();
  EXPECT_LT(sent.load(), header.size());
  EXPECT_TRUE(log_.Contains("Connection timed out from=Localhost:PeerFD#"));
  EXPECT_EQ(normal_[0].size() + normal_[1].size(), 1u);
}

// The listener reads the payload too: a work is queued only with the whole message, so a peer
// that trickles its payload never holds a worker, and the message keeps one deadline from its
// first byte while other connections are served.
TEST_F(StreamListenerTest, SlowPayloadNeverReachesAWorker) {
  listener_->set_header_recv_timeout_ms(600);
  StandardSocket* slow = Connect();
  const std::string whole = Request(kEchoType);
  SendAll(slow, whole.substr(0, kMsgHeaderLen + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SendAll(slow, whole.substr(kMsgHeaderLen + 1, 1));
  SendAll(Connect(), whole);
  auto works = normal_[1].WaitFor(1);
  ASSERT_EQ(works.size(), 1u);
  EXPECT_TRUE(PeerClosed(slow));
  EXPECT_EQ(normal_[0].size() + normal_[1].size(), 1u) << "the slow message was never queued";
  EXPECT_TRUE(log_.Contains("Connection timed out from=Localhost:PeerFD#"));

  // A payload split in two arrives whole in its work.
  StandardSocket* split = Connect();
  EchoMsg echo(kEchoType, 0x01020304);
  const std::string wire = Wire(echo);
  SendAll(split, wire.substr(0, kMsgHeaderLen + 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendAll(split, wire.substr(kMsgHeaderLen + 2));
  works = normal_[0].WaitFor(1);
  ASSERT_EQ(works.size(), 1u);
  ASSERT_TRUE(works[0].work->payload_read());
  EXPECT_EQ(std::string(works[0].work->payload().begin(), works[0].work->payload().end()),
            wire.substr(kMsgHeaderLen));
}

// With channel authentication on, a peer that has not authenticated is closed once its header
// is in; only the authentication request itself is read and queued.
TEST_F(StreamListenerTest, UnauthenticatedPeerIsClosedAtItsHeader) {
  app_.auth_hash = 77;
  StandardSocket* bare = Connect();
  SendAll(bare, Request(kEchoType).substr(0, kMsgHeaderLen));
  EXPECT_TRUE(PeerClosed(bare));
  EXPECT_TRUE(log_.Contains("Rejecting msg from unauth peer=0.0.Localhost:PeerFD#"));
  SendAll(Connect(), Request(IncomingPreprocessedMsgWork::kAuthChannelType));
  auto works = control_.WaitFor(1);
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].work->header().msg_type, IncomingPreprocessedMsgWork::kAuthChannelType);
  EXPECT_EQ(normal_[0].size() + normal_[1].size(), 0u);
}

// Before it authenticates a peer gets a few small authentication requests and no more: a large
// one, or one beyond the count, closes the connection at its header and reaches no queue.
TEST_F(StreamListenerTest, UnauthenticatedPeerGetsFewSmallAuthRequests) {
  app_.auth_hash = 77;
  const uint16_t auth = IncomingPreprocessedMsgWork::kAuthChannelType;
  struct Case {
    const char* name;
    uint32_t served_before;
    uint32_t msg_len;
    bool queued;
  };
  for (const Case& c : {Case{"small", 0, kMsgHeaderLen + 8, true},
                        Case{"last allowed", MsgServerApp::kUnauthMaxMsgs - 1, kMsgHeaderLen + 8, true},
                        Case{"one too many", MsgServerApp::kUnauthMaxMsgs, kMsgHeaderLen + 8, false},
                        Case{"too long", 0, MsgServerApp::kUnauthMsgMaxLen + 1, false},
                        Case{"4 MiB", 0, 4u << 20, false}}) {
    SCOPED_TRACE(c.name);
    const size_t before = control_.size();
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    clients_.emplace_back(client);
    server->unauth_msgs_ = c.served_before;
    ASSERT_TRUE(listener_->accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server));
    const std::string wire = HeaderOnly(auth, c.msg_len) + std::string(std::min<uint32_t>(c.msg_len, 4096) - kMsgHeaderLen, '\0');
    SendAll(client, wire);
    if (c.queued) {
      EXPECT_EQ(control_.WaitFor(before + 1).size(), before + 1);
    } else {
      EXPECT_TRUE(PeerClosed(client));
      EXPECT_EQ(control_.size(), before);
    }
  }
  EXPECT_EQ(log_.Count("Rejecting msg from unauth peer="), 3u) << log_.Read();
}

// The listeners together buffer at most listener_buffer_bytes of requests not yet whole: a large
// payload beyond it waits, unread, until bytes are free (or its deadline ends it), while small
// requests are always read.
TEST_F(StreamListenerTest, BufferCapMakesLargeRequestsWait) {
  app_.buffer_bytes = 100 * 1024;
  listener_->set_header_recv_timeout_ms(1500);
  const uint64_t waitsBefore = TCPServerV2::counters().buffer_waits.load();
  // A takes the first 64 KiB and waits for more than the cap leaves; its sender stops there.
  StandardSocket* a = Connect();
  SendAll(a, HeaderOnly(kEchoType, kMsgHeaderLen + 300 * 1024) + std::string(130 * 1024, 'a'));
  // B is whole, but its 50 KiB do not fit beside A's share: it waits.
  StandardSocket* b = Connect();
  const std::string bWire = HeaderOnly(kEchoType, kMsgHeaderLen + 50 * 1024) + std::string(50 * 1024, 'b');
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SendAll(b, bWire);
  // A small request passes both.
  SendAll(Connect(), Request(kEchoType));
  auto works = normal_[1].WaitFor(1);
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].work->header().msg_len, kMsgHeaderLen + 4);
  EXPECT_LE(ListenerBuffer::total(), app_.buffer_bytes + ListenerBuffer::kAlwaysGranted);
  EXPECT_GT(TCPServerV2::counters().buffer_waits.load(), waitsBefore);

  // A's deadline ends it and frees its share; B then gets its bytes and is queued whole.
  EXPECT_TRUE(PeerClosed(a));
  works = normal_[0].WaitFor(1);
  ASSERT_EQ(works.size(), 1u);
  ASSERT_TRUE(works[0].work->payload_read());
  EXPECT_EQ(works[0].work->payload().size(), 50u * 1024);
  // Queued works keep their shares until their payloads are copied.
  EXPECT_EQ(ListenerBuffer::total(), 50u * 1024 + 4);
  normal_[0].DrainAndClose();
  normal_[1].DrainAndClose();
  EXPECT_EQ(ListenerBuffer::total(), 0u);
}

// A connection that waits in the poll list without a request beyond the idle time-out is
// closed and counted; one line tells of each sweep.
TEST_F(StreamListenerTest, IdleConnectionIsClosedAndCounted) {
  app_.idle_sec = 1;
  const uint64_t before = TCPServerV2::counters().idle_closed.load();
  StandardSocket* idle = Connect();
  EXPECT_TRUE(PeerClosed(idle));
  EXPECT_EQ(TCPServerV2::counters().idle_closed.load(), before + 1);
  EXPECT_TRUE(log_.Contains("Closing 1 idle connections (idle over 1 s)")) << log_.Read();
}

// A listener whose poll fails stops through the module-failure path and is no longer chosen for
// connections.
TEST_F(StreamListenerTest, PollFailureLeavesTheRingAndStopsTheServer) {
  ASSERT_EQ(app_.ring.Next(), listener_.get());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(dup2(fds[0], listener_->epoll_fd()), 0);  // epoll_wait now fails with EINVAL
  close(fds[0]);
  close(fds[1]);
  for (int i = 0; i < 500 && app_.stops == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app_.stops.load(), 1);
  EXPECT_EQ(app_.ring.Next(), nullptr);
  EXPECT_FALSE(listener_->accepts_connections());
  EXPECT_TRUE(log_.Contains("Failed to epoll_wait err="));
}

// A listener that stops reading its pipe must not hold a worker forever: the hand-over gives up.
TEST(StreamListenerStop, AStopEndsAnIdleWaitAtOnce) {
  MsgTestApp app;
  RecordingQueue normal, close, control, migrate;
  MetaWorkQueues queues;
  queues.normal = {{0, &normal}};
  queues.close = &close;
  queues.control = &control;
  queues.migrate = &migrate;
  TestListener listener("connlis1", &app, queues, 1);
  // An hour: only the stop's wake-up can end the wait within the join's bound.
  listener.set_wait_ms(3600 * 1000);
  listener.Start();
  usleep(100000);
  listener.TerminateSelf();
  EXPECT_TRUE(listener.TimedJoin(60000));
}

TEST(SockHandoverPipeTest, FullPipeSendGivesUp) {
  auto pipe = std::make_unique<SockHandoverPipe>(true);
  pipe->set_send_timeout_ms(50);
  std::atomic<bool> refused{false};
  std::thread sender([&] {
    for (int i = 0; i < 1000000; ++i) {
      if (!pipe->Send(SockHandoverPipe::kReturned, nullptr)) {
        refused = true;
        return;
      }
    }
  });
  for (int i = 0; i < 500 && !refused; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(refused.load());
  if (refused) {
    sender.join();
  } else {
    sender.detach();
    pipe.release();  // the blocked sender still uses it
  }
}

TEST_F(StreamListenerTest, PeerClosingBeforeAHeaderClosesTheConnection) {
  StandardSocket* client = Connect();
  client->Shutdown();
  EXPECT_TRUE(PeerClosed(client));
  for (int i = 0; i < 100 && listener_->poll_list_size() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener_->poll_list_size(), 0u);
}

TEST_F(StreamListenerTest, PipeRecordsOfEveryKind) {
  // An unknown kind is only logged.
  ASSERT_TRUE(listener_->accepted_sock_pipe()->Send(static_cast<SockHandoverPipe::Kind>(7), nullptr));
  // A connection given back to a listener whose epoll set never saw it is registered anew.
  StandardSocket* server = nullptr;
  StandardSocket* client = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
  clients_.emplace_back(client);
  ASSERT_TRUE(listener_->accepted_sock_pipe()->Send(SockHandoverPipe::kReturned, server));
  SendAll(client, Request(kEchoType));
  ASSERT_EQ(normal_[1].WaitFor(1).size(), 1u);
  // A connection whose next request is already there is read without an epoll event.
  StandardSocket* server2 = nullptr;
  StandardSocket* client2 = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server2, &client2);
  clients_.emplace_back(client2);
  SendAll(client2, Request(kEchoType));
  ASSERT_TRUE(listener_->accepted_sock_pipe()->Send(SockHandoverPipe::kPending, server2));
  ASSERT_EQ(normal_[0].WaitFor(1).size(), 1u);
  EXPECT_TRUE(log_.Contains("Should never happen return_type=7"));
}

TEST_F(StreamListenerTest, LogsTheReceivedHeaderWithTheConnectionText) {
  StandardSocket* client = Connect();
  SendAll(client, Request(0));
  ASSERT_EQ(normal_[1].WaitFor(1).size(), 1u);
  std::string log = log_.Read();
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("Received msg=Invalid from=0.0.Localhost:PeerFD#"), std::string::npos);
}

TEST(StreamListenerControlTypes, FortyTypes) {
  int n = 0;
  for (int t = 0; t <= 0xFFFF; t++) n += TCPServerV2::IsControlType(static_cast<uint16_t>(t));
  EXPECT_EQ(n, 40);
  EXPECT_TRUE(TCPServerV2::IsControlType(1013));
  EXPECT_TRUE(TCPServerV2::IsControlType(6007));
  EXPECT_FALSE(TCPServerV2::IsControlType(3003));
}

TEST(MetaTCPServerQueues, MissingIndexFallsBackToTheLowest) {
  ScopedTestLog log;
  MsgTestApp app;
  RecordingQueue q0;
  MetaWorkQueues queues;
  queues.normal = {{0, &q0}};
  MetaTCPServer server("connlis1", &app, queues, 3);
  EXPECT_EQ(server.work_queue(0), &q0);  // index 1 is missing
  EXPECT_TRUE(log.Contains("rotate index not exist, rotate_index 1 size 1"));
  EXPECT_EQ(server.work_queue(0), &q0);
  EXPECT_EQ(server.work_queue(0), &q0);  // index 0
  EXPECT_EQ(server.rotate_index(), 0u);
}

// The round-trip cases' set-up: a worker started with buffers for any of their requests.
void StartWorker(std::vector<std::unique_ptr<Worker>>& workers, const std::string& name,
                 const std::shared_ptr<MultiWorkQueue>& queue) {
  workers.push_back(std::make_unique<Worker>(name, queue, QueueWorkType::kNormal));
  workers.back()->set_bufin_len(65536);
  workers.back()->set_bufout_len(65536);
  workers.back()->Start();
}

// The listener started on the app's ring with a short wait, and the test's end of a connection
// handed to it (null when the hand-over failed).
std::unique_ptr<StandardSocket> StartWithConnection(TestListener& listener, MsgTestApp& app) {
  listener.set_wait_ms(20);
  app.ring.Set({&listener});
  listener.Start();
  StandardSocket* server = nullptr;
  StandardSocket* raw = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &raw);
  std::unique_ptr<StandardSocket> client(raw);
  if (!listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server)) return nullptr;
  return client;
}

// Takes the listener off the ring and ends the workers, each woken by a dummy work to see its
// stop. Workers hand connections back through the listener's pipe: this comes before the
// listener goes.
void StopWorkers(MsgTestApp& app, std::vector<std::unique_ptr<Worker>>& workers) {
  app.ring.Set({});
  for (auto& w : workers) {
    w->TerminateSelf();
    auto* wake = new DummyWork();
    wake->set_timing(false);
    w->AddPersonalWork(wake);
    w->Join();
  }
}

// Listener, queues, workers and handler together: requests on one connection are answered one
// after the other, the connection going back to the listener after each.
TEST(StreamListenerRoundTrip, ServesSuccessiveRequestsOnOneConnection) {
  ScopedTestLog log(kLogInfo);
  MsgTestApp app;
  auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
  auto q1 = std::make_shared<MultiWorkQueue>(1, 1000);
  MetaWorkQueues queues;
  queues.normal = {{0, q0.get()}, {1, q1.get()}};
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& q : {q0, q1}) StartWorker(workers, "w" + std::to_string(workers.size()) + "-0", q);
  {
    TestListener listener("connlis1", &app, queues, 2);
    std::unique_ptr<StandardSocket> client = StartWithConnection(listener, app);
    ASSERT_NE(client, nullptr);
    for (uint32_t i = 0; i < 5; i++) {
      EchoMsg req(kEchoType, i);
      SendAll(client.get(), Wire(req));
      uint16_t type = 0;
      EXPECT_EQ(ReadIntReply(client.get(), &type), i + 1);
      EXPECT_EQ(type, kEchoType + 1);
    }
    client.reset();
    // The listener sees the close and drops the connection.
    for (int i = 0; i < 200 && listener.poll_list_size() != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listener.poll_list_size(), 0u);
    StopWorkers(app, workers);
  }
  EXPECT_EQ(app.stops.load(), 0);
}

// With an idle colleague a worker serves the connection's next requests itself; a request of the
// control queue's type on that connection still reaches the control queue through the listener,
// and the connection is back with the listener once the peer pauses.
TEST(StreamListenerRoundTrip, FollowUpsKeepEachTypeOnItsQueue) {
  ScopedTestLog log(kLogInfo);
  MsgTestApp app;
  auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
  RecordingQueue control;
  MetaWorkQueues queues;
  queues.normal = {{0, q0.get()}};
  queues.control = &control;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 2; i++) StartWorker(workers, "w0-" + std::to_string(i), q0);
  {
    TestListener listener("connlis1", &app, queues, 1);
    std::unique_ptr<StandardSocket> client = StartWithConnection(listener, app);
    ASSERT_NE(client, nullptr);
    for (uint32_t i = 0; i < 20; i++) {
      EchoMsg req(kEchoType, i);
      SendAll(client.get(), Wire(req));
      EXPECT_EQ(ReadIntReply(client.get()), i + 1);
    }
    for (int i = 0; i < 200 && listener.poll_list_size() != 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(listener.poll_list_size(), 1u);

    EchoMsg last(kEchoType, 100);
    SendAll(client.get(), Wire(last));
    EXPECT_EQ(ReadIntReply(client.get()), 101u);
    SendAll(client.get(), HeaderOnly(1013, kMsgHeaderLen));
    EXPECT_EQ(control.WaitFor(1).size(), 1u);
    StopWorkers(app, workers);
  }
  EXPECT_EQ(app.stops.load(), 0);
}

// A worker re-arms the connection it is done with itself, without a record through the pipe:
// the listener still lists it, so a peer that then stays silent is closed by the idle sweep.
TEST(StreamListenerRoundTrip, AConnectionAWorkerReturnedIsClosedWhenIdle) {
  ScopedTestLog log(kLogInfo);
  MsgTestApp app;
  auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
  MetaWorkQueues queues;
  queues.normal = {{0, q0.get()}};
  std::vector<std::unique_ptr<Worker>> workers;
  StartWorker(workers, "w0-0", q0);
  {
    TestListener listener("connlis1", &app, queues, 1);
    std::unique_ptr<StandardSocket> client = StartWithConnection(listener, app);
    ASSERT_NE(client, nullptr);
    EchoMsg req(kEchoType, 41);
    SendAll(client.get(), Wire(req));
    EXPECT_EQ(ReadIntReply(client.get()), 42u);
    // Back with the listener (the lone worker has no colleague to follow up for).
    for (int i = 0; i < 500 && listener.poll_list_size() != 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(listener.poll_list_size(), 1u);
    const uint64_t before = TCPServerV2::counters().idle_closed.load();
    app.idle_sec = 1;
    EXPECT_TRUE(PeerClosed(client.get()));
    EXPECT_EQ(TCPServerV2::counters().idle_closed.load(), before + 1);
    StopWorkers(app, workers);
  }
  EXPECT_EQ(app.stops.load(), 0);
}

// Fewer workers than connections: each worker keeps the connections it served and answers
// whichever sends next, all peers at once; a peer that closes while a worker holds its
// connection has it closed, the others are served on, and each goes back to the listener once
// idle.
TEST(StreamListenerRoundTrip, WorkersHoldingSeveralConnectionsServeEveryPeer) {
  ScopedTestLog log(kLogInfo);
  MsgTestApp app;
  auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
  MetaWorkQueues queues;
  queues.normal = {{0, q0.get()}};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 2; i++) StartWorker(workers, "w0-" + std::to_string(i), q0);
  {
    TestListener listener("connlis1", &app, queues, 1);
    std::vector<std::unique_ptr<StandardSocket>> clients;
    clients.push_back(StartWithConnection(listener, app));
    for (int i = 0; i < 3; i++) {
      StandardSocket* server = nullptr;
      StandardSocket* raw = nullptr;
      StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &raw);
      clients.emplace_back(raw);
      ASSERT_TRUE(listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server));
    }
    ASSERT_NE(clients.front(), nullptr);
    const auto run = [&](size_t first, size_t end, uint32_t base) {
      std::vector<std::thread> peers;
      for (size_t c = first; c < end; c++) {
        peers.emplace_back([&, c] {
          try {
            for (uint32_t i = 0; i < 50; i++) {
              EchoMsg req(kEchoType, base + i);
              SendAll(clients[c].get(), Wire(req));
              EXPECT_EQ(ReadIntReply(clients[c].get()), base + i + 1) << "peer " << c;
            }
          } catch (SocketException& e) {
            ADD_FAILURE() << "peer " << c << ": " << e.what();
          }
        });
      }
      for (auto& t : peers) t.join();
    };
    run(0, clients.size(), 0);
    // Held by the workers now, not listed: the peer's close reaches the one holding it.
    clients.front().reset();
    run(1, clients.size(), 1000);
    for (int i = 0; i < 500 && listener.poll_list_size() != clients.size() - 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(listener.poll_list_size(), clients.size() - 1);
    StopWorkers(app, workers);
  }
  EXPECT_EQ(app.stops.load(), 0);
}

// The only worker keeps peer A's connection, then blocks (in peer B's request, or parked on a
// barrier) until a request A sends for another queue has arrived there: a handler waiting for
// its peer's next step, or a job that parked the workers and waits for its peer, while a worker
// holds the connection that step comes on. No colleague idles to let that connection go; the
// listener does, and A's request reaches its queue.
TEST(StreamListenerRoundTrip, AConnectionABlockedOrParkedWorkerHoldsStillReachesItsQueue) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked on a barrier" : "blocked in a request");
    ScopedTestLog log(kLogInfo);
    MsgTestApp app;
    BlockRelease() = false;
    BlockEntered() = false;
    auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
    RecordingQueue control;
    MetaWorkQueues queues;
    queues.normal = {{0, q0.get()}};
    queues.control = &control;
    std::vector<std::unique_ptr<Worker>> workers;
    StartWorker(workers, "w0-0", q0);
    {
      TestListener listener("connlis1", &app, queues, 1);
      std::unique_ptr<StandardSocket> a = StartWithConnection(listener, app);
      ASSERT_NE(a, nullptr);
      StandardSocket* server = nullptr;
      StandardSocket* raw = nullptr;
      StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &raw);
      std::unique_ptr<StandardSocket> b(raw);
      ASSERT_TRUE(listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server));
      std::unique_ptr<WorkerBarrier> barrier;
      try {
        EchoMsg first(kEchoType, 1);
        SendAll(a.get(), Wire(first));
        EXPECT_EQ(ReadIntReply(a.get()), 2u);
        // A is the worker's now, B the listener's.
        for (int i = 0; i < 500 && listener.poll_list_size() != 1; i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(listener.poll_list_size(), 1u);
        if (parked) {
          barrier = WorkerBarrier::Park({workers.front().get()});
          barrier->WaitParked();
        } else {
          EchoMsg block(kBlockType, 5);
          SendAll(b.get(), Wire(block));
          for (int i = 0; i < 2500 && !BlockEntered().load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          ASSERT_TRUE(BlockEntered().load());
        }
        SendAll(a.get(), HeaderOnly(1013, kMsgHeaderLen));
        EXPECT_EQ(control.WaitFor(1).size(), 1u) << "the request waited behind its worker";
        BlockRelease() = true;
        if (!parked) {
          EXPECT_EQ(ReadIntReply(b.get()), 6u);
        }
      } catch (SocketException& e) {
        ADD_FAILURE() << e.what();
      }
      if (barrier) barrier->Release();
      BlockRelease() = true;
      StopWorkers(app, workers);
    }
    EXPECT_EQ(app.stops.load(), 0);
  }
}

// A peer that sends requests ahead of their replies, some cut between two sends: a worker's one
// receive may take more than its request, and what it took must reach whoever reads next (the
// same worker, another one, or the listener) whole and in order.
TEST(StreamListenerRoundTrip, RequestsSentAheadOfTheirRepliesAreAllAnsweredInOrder) {
  ScopedTestLog log(kLogInfo);
  MsgTestApp app;
  auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
  RecordingQueue control;
  MetaWorkQueues queues;
  queues.normal = {{0, q0.get()}};
  queues.control = &control;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 3; i++) StartWorker(workers, "w0-" + std::to_string(i), q0);
  {
    TestListener listener("connlis1", &app, queues, 1);
    std::unique_ptr<StandardSocket> client = StartWithConnection(listener, app);
    ASSERT_NE(client, nullptr);
    const auto wire = [](uint32_t v) {
      EchoMsg m(kEchoType, v);
      return Wire(m);
    };
    uint32_t next = 0;
    try {
      for (int round = 0; round < 20; round++) {
        std::string block;
        for (uint32_t i = 0; i < 3; i++) block += wire(next + i);
        const std::string cut = wire(next + 3);
        const size_t at = static_cast<size_t>(round) % cut.size();
        SendAll(client.get(), block + cut.substr(0, at));
        for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(ReadIntReply(client.get()), next + i + 1) << "round " << round;
        SendAll(client.get(), cut.substr(at));
        EXPECT_EQ(ReadIntReply(client.get()), next + 4) << "round " << round;
        next += 4;
      }
      // A request of another queue right behind one a worker serves reaches its queue (whose
      // test work keeps the connection).
      SendAll(client.get(), wire(next) + HeaderOnly(1013, kMsgHeaderLen));
      EXPECT_EQ(ReadIntReply(client.get()), next + 1);
    } catch (SocketException& e) {
      ADD_FAILURE() << e.what() << " after reply " << next;  // the workers still stop
    }
    EXPECT_EQ(control.WaitFor(1).size(), 1u);
    StopWorkers(app, workers);
  }
  EXPECT_EQ(app.stops.load(), 0);
}

// Peers coming and going over two queues' workers, as a busy server sees them: bursts of
// requests, some written ahead of their replies or cut in two, some waiting for a peer of their
// own (the worker lends its other connections meanwhile), pauses that leave a held connection
// idle, and an end at any moment (a half-close, a close right after a reply, a close with a
// request unanswered), while workers are stopped and replaced. Held, given, lent, let-go and
// reclaimed connections all meet here, on cores taken as busy, as idle and as measured. Every reply comes on its own connection, once and
// in order; every half-closed peer sees its connection closed; and once all are gone neither the
// listener nor a worker keeps any.
TEST(StreamListenerRoundTrip, ChurningPeersAreAnsweredInOrderAndNoConnectionOutlivesItsPeer) {
  ScopedTestLog log(kLogInfo);
  MsgTestApp app;
  auto q0 = std::make_shared<MultiWorkQueue>(0, 1000);
  auto q1 = std::make_shared<MultiWorkQueue>(1, 1000);
  MultiWorkQueue::ShareHolds({q0.get(), q1.get()});
  struct CoresReset {
    ~CoresReset() {
      MultiWorkQueue::ForceCores(0);
      MultiWorkQueue::ForceCoresBusy(-1);
    }
  } cores_reset;
  MultiWorkQueue::ForceCores(2);
  MetaWorkQueues queues;
  queues.normal = {{0, q0.get()}, {1, q1.get()}};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 3; i++) {
    StartWorker(workers, "w0-" + std::to_string(i), q0);
    StartWorker(workers, "w1-" + std::to_string(i), q1);
  }
  const uint32_t seed = static_cast<uint32_t>(std::random_device()());
  SCOPED_TRACE("seed " + std::to_string(seed));
  {
    TestListener listener("connlis1", &app, queues, 2);
    listener.set_wait_ms(20);
    app.ring.Set({&listener});
    listener.Start();
    std::mutex hand_over;
    const auto connect = [&]() -> std::unique_ptr<StandardSocket> {
      StandardSocket* server = nullptr;
      StandardSocket* raw = nullptr;
      StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &raw);
      std::unique_ptr<StandardSocket> client(raw);
      std::lock_guard<std::mutex> lock(hand_over);
      if (!listener.accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, server)) return nullptr;
      return client;
    };
    const auto wire = [](uint32_t v, uint16_t type = kEchoType) {
      EchoMsg m(type, v);
      return Wire(m);
    };
    constexpr uint32_t kPeers = 8;
    constexpr uint32_t kSessions = 30;  // per peer and phase
    std::atomic<uint32_t> answered{0};
    std::atomic<uint32_t> half_closed{0};
    const auto peer = [&](uint32_t p, uint32_t phase) {
      std::mt19937 rng(seed + p * 7919 + phase);
      for (uint32_t s = 0; s < kSessions; s++) {
        const uint32_t session = phase * kSessions + s;
        std::unique_ptr<StandardSocket> sock = connect();
        if (sock == nullptr) {
          ADD_FAILURE() << "hand-over failed, peer " << p << " session " << session;
          return;
        }
        uint32_t i = 0;
        try {
          const uint32_t n = 1 + rng() % 12;
          while (i < n) {
            const uint32_t v = (p << 24) | (session << 8) | i;
            const uint32_t kind = rng() % 6;
            uint32_t sent = 1;
            if (kind == 0) {
              SendAll(sock.get(), wire(v) + wire(v + 1));
              sent = 2;
            } else if (kind == 1) {
              const std::string whole = wire(v);
              const size_t at = 1 + rng() % (whole.size() - 1);
              SendAll(sock.get(), whole.substr(0, at));
              std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
              SendAll(sock.get(), whole.substr(at));
            } else {
              SendAll(sock.get(), wire(v, kind == 2 ? kLendType : kEchoType));
            }
            for (uint32_t k = 0; k < sent; k++) {
              uint16_t type = 0;
              const uint32_t got = ReadIntReply(sock.get(), &type);
              if (type != kEchoType + 1 || got != v + k + 1) {
                ADD_FAILURE() << "peer " << p << " session " << session << " request " << i + k << ": type "
                              << type << " value " << got << ", not " << v + k + 1;
                return;
              }
              answered.fetch_add(1);
            }
            i += sent;
            if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          }
          const uint32_t end = rng() % 4;
          if (end == 0) {
            SendAll(sock.get(), wire((p << 24) | (session << 8) | 0xff));
          } else if (end >= 2) {
            sock->Shutdown();
            if (!PeerClosed(sock.get())) {
              ADD_FAILURE() << "peer " << p << " session " << session << ": its connection outlived its half-close";
              return;
            }
            half_closed.fetch_add(1);
          }
        } catch (SocketException& e) {
          ADD_FAILURE() << "peer " << p << " session " << session << " request " << i << ": " << e.what();
          return;
        }
      }
    };
    // Meanwhile the pools shrink and grow, as a changed worker count does: a worker stopped at
    // once or after its current request, whatever it holds or follows, and a new one in its place.
    std::atomic<bool> churning{true};
    uint32_t replaced = 0;
    std::thread resizer([&] {
      std::mt19937 rng(seed ^ 0x5eed);
      while (churning.load() && replaced < 40) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 8));
        const size_t at = rng() % workers.size();
        Worker* old = workers[at].get();
        if (rng() % 2 == 0) {
          old->TerminateSelf();
        } else {
          old->FinishAndTerminal();
        }
        auto* wake = new DummyWork();
        wake->set_timing(false);
        old->AddPersonalWork(wake);
        if (!old->TimedJoin(10000)) {
          ADD_FAILURE() << "worker " << old->name() << " did not stop";
          old->Join();
        }
        std::vector<std::unique_ptr<Worker>> fresh;
        StartWorker(fresh, "w" + std::to_string(at % 2) + "-r" + std::to_string(replaced), at % 2 == 0 ? q0 : q1);
        workers[at] = std::move(fresh.front());
        replaced++;
      }
    });
    for (int phase = 0; phase < 3; phase++) {
      MultiWorkQueue::ForceCoresBusy(phase == 2 ? -1 : 1 - phase);
      std::vector<std::thread> peers;
      for (uint32_t p = 0; p < kPeers; p++) peers.emplace_back(peer, p, static_cast<uint32_t>(phase));
      for (auto& t : peers) t.join();
    }
    churning.store(false);
    resizer.join();
    EXPECT_GT(replaced, 0u);
    EXPECT_GT(answered.load(), kPeers * kSessions * 3);
    EXPECT_GT(half_closed.load(), 0u);
    for (int i = 0; i < 1000 && (listener.poll_list_size() != 0 || MultiWorkQueue::FairHolds() != 0); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(listener.poll_list_size(), 0u);
    EXPECT_EQ(MultiWorkQueue::FairHolds(), 0u);
    StopWorkers(app, workers);
  }
  EXPECT_EQ(app.stops.load(), 0);
}

}  // namespace
