#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/net/sock/IncomingPreprocessedMsgWork.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"

using namespace msgsrv_test;

namespace {

class IncomingPreprocessedMsgWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.ring.Set({&endpoint_});
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server_, &client);
    client_.reset(client);
    server_->cidr_id_ = 3;
    FakeClockOffsetNs() = 0;
    Time::SetClockSource(&FakeClock);
    EchoMsg::text = "v";
    EchoMsg::slow_by_us = 0;
  }
  void TearDown() override {
    Time::SetClockSource(nullptr);
    delete returned_;
    returned_ = nullptr;
    if (!ran_) delete server_;  // no work took it
    ran_ = false;
  }

  // The listener read the header; the client has sent the rest. The work runs with an input
  // buffer of lenIn bytes.
  void Run(const std::string& wire, unsigned lenIn, uint64_t queuedUs = 0) {
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    if (wire.size() > kMsgHeaderLen) SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    work_ = std::make_unique<IncomingPreprocessedMsgWork>(&app_, server_, header);
    ran_ = true;
    work_->set_queued_time_us(queuedUs);
    std::vector<char> in(lenIn + 1), out(4096);
    work_->Process(in.data(), lenIn, out.data(), static_cast<unsigned>(out.size()));
  }
  // The connection came back to the listener after the request.
  bool GivenBack() {
    SockHandoverPipe::Record rec{};
    if (!endpoint_.Next(&rec)) return false;
    returned_ = rec.sock;
    // Bytes the socket holds read ahead are not seen by an epoll set: such a connection must be
    // handed over for reading at once.
    const auto kind = server_->read_ahead() != 0 ? SockHandoverPipe::kPending : SockHandoverPipe::kReturned;
    return rec.kind == kind && rec.sock == server_;
  }
  // What the next reader of the connection gets, read ahead or not, in order, up to now.
  std::string Unread() {
    std::string got;
    char buf[256];
    for (;;) {
      try {
        const ssize_t n = server_->RecvT(buf, sizeof(buf), 0, 0);
        got.append(buf, static_cast<size_t>(n));
      } catch (SocketException&) {
        return got;
      }
    }
  }
  std::string LastIoTimeoLine() {
    std::istringstream in(log_.Read());
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.find("IOTIMEO ") != std::string::npos) last = line;
    }
    return last;
  }

  ScopedTestLog log_;
  MsgTestApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  Socket* returned_ = nullptr;
  bool ran_ = false;
  std::unique_ptr<StandardSocket> client_;
  std::unique_ptr<IncomingPreprocessedMsgWork> work_;
};

TEST_F(IncomingPreprocessedMsgWorkTest, ServesAndGivesTheConnectionBack) {
  EchoMsg req(kEchoType, 41);
  Run(Wire(req), 4);  // the payload fills the buffer exactly
  EXPECT_EQ(ReadIntReply(client_.get()), 42u);
  ASSERT_TRUE(GivenBack());
  EXPECT_EQ(returned_->stats_, &Socket::fake_stats_);
  EXPECT_EQ(work_->cidr_stats()[3].net_bytes_received, kMsgHeaderLen + 4);
  EXPECT_GT(work_->cidr_stats()[3].net_bytes_sent, 0u);
  EXPECT_FALSE(work_->timing());  // the IOTIMEO line replaces the worker's own
  EXPECT_TRUE(log_.Contains("Start process msg=7001 from=0.0.Localhost:PeerFD#"));
}

TEST_F(IncomingPreprocessedMsgWorkTest, RefusedRequestsGetNoReplyAndACloseCase) {
  struct Case {
    const char* name;
    std::string wire;
    unsigned len_in;
    uint64_t auth_hash;
    std::vector<std::string> lines;
  };
  EchoMsg echo(kEchoType, 1);
  FailMsg fail;
  const Case cases[] = {
      {"length below the header", HeaderOnly(kEchoType, 39), 64, 0,
       {"Received msg op=7001 payload=4294967295 buflen=64 osd=0 from=0.0.Localhost:PeerFD#"}},
      {"type 0", HeaderOnly(0, 40), 64, 0, {"Received msg op=Invalid payload=0 buflen=64 osd=0 from="}},
      {"payload one byte over the buffer", Wire(echo), 3, 0, {"Received msg op=7001 payload=4 buflen=3 osd=0"}},
      {"type without a class", HeaderOnly(2011, 40), 64, 0, {"Received a invalid msg from=0.0.Localhost:PeerFD#"}},
      {"handler fails", Wire(fail), 64, 0, {"Failed to handle msg peer=0.0.Localhost:PeerFD#"}},
      {"peer not authenticated", Wire(echo), 64, 77,
       {"Rejecting msg from unauth peer=0.0.Localhost:PeerFD#", "Failed to handle msg peer="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    app_.auth_hash = c.auth_hash;
    Run(c.wire, c.len_in);
    EXPECT_TRUE(PeerClosed(client_.get()));
    for (const std::string& line : c.lines) EXPECT_TRUE(log_.Contains(line)) << line;
  }
}

TEST_F(IncomingPreprocessedMsgWorkTest, AuthenticationGatesEveryRequestButAuthChannel) {
  app_.auth_hash = 77;
  EchoMsg auth(IncomingPreprocessedMsgWork::kAuthChannelType, 9);
  Run(Wire(auth), 64);
  EXPECT_EQ(ReadIntReply(client_.get()), 10u);
  ASSERT_TRUE(GivenBack());

  TearDown();
  SetUp();
  app_.auth_hash = 77;
  server_->authenticated_ = true;
  EchoMsg echo(kEchoType, 1);
  Run(Wire(echo), 64);
  EXPECT_EQ(ReadIntReply(client_.get()), 2u);
  EXPECT_TRUE(GivenBack());
  EXPECT_FALSE(log_.Contains("Rejecting msg"));
}

TEST_F(IncomingPreprocessedMsgWorkTest, IoTimeoLevelFollowsTheThresholds) {
  struct Case {
    uint16_t type;
    uint64_t queued_us;
    int64_t compute_us;
    const char* level;
  };
  const Case cases[] = {
      {kEchoType, 500000, 0, "[CTX]"},         {kEchoType, 500001, 0, "[INFO]"},
      {kSlowType, 0, 1500001, "[INFO]"},       {kSlowType, 0, 1400000, "[CTX]"},
      {kQuietType, 900000, 0, "[CTX]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " queued " << c.queued_us << " compute " << c.compute_us);
    TearDown();
    SetUp();
    EchoMsg::slow_by_us = c.compute_us;
    EchoMsg req(c.type, 1);
    Run(Wire(req), 64, c.queued_us);
    ReadIntReply(client_.get());
    ASSERT_TRUE(GivenBack());
    std::string line = LastIoTimeoLine();
    EXPECT_EQ(line.rfind(c.level, 0), 0u) << line;
    EXPECT_NE(line.find("IOTIMEO \"op=" + std::to_string(c.type) + " queued="), std::string::npos) << line;
    EXPECT_NE(line.find(" msg=[v] from=0.0.Localhost:PeerFD#"), std::string::npos) << line;
  }
}

TEST_F(IncomingPreprocessedMsgWorkTest, MessageTextCannotForgeALogLine) {
  EchoMsg::text = "name=a\n[ERR] forged";
  EchoMsg req(kEchoType, 1);
  Run(Wire(req), 64);
  ReadIntReply(client_.get());
  ASSERT_TRUE(GivenBack());
  EXPECT_NE(LastIoTimeoLine().find("msg=[name=a\\x0a[ERR] forged]"), std::string::npos);
  EXPECT_FALSE(log_.Contains("\n[ERR] forged"));
}

TEST_F(IncomingPreprocessedMsgWorkTest, PeerGoneDuringThePayloadClosesTheConnection) {
  EchoMsg req(kEchoType, 1);
  std::string header = Wire(req).substr(0, kMsgHeaderLen);
  client_->Shutdown();
  Run(header, 64);
  EXPECT_TRUE(PeerClosed(client_.get()));
  EXPECT_TRUE(log_.Contains("Disconnect by peer=0.0.Localhost:PeerFD#"));
}

// A payload the work reads itself (an RDMA one, or one too large for its listener) has one
// deadline in all, not one per receive: a peer trickling a byte now and then loses the worker
// once the total is up. The fake clock moves a second per byte.
TEST_F(IncomingPreprocessedMsgWorkTest, TrickledPayloadMeetsOneTotalDeadline) {
  const std::string header = HeaderOnly(kEchoType, kMsgHeaderLen + 32);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    while (!done && sent < 31) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      FakeClockOffsetNs() += 1000000000;
      try {
        SendAll(client_.get(), "p");
      } catch (SocketException&) {
        return;
      }
      ++sent;
    }
  });
  Run(header, 64);
  done = true;
  trickle.join();
  EXPECT_LE(sent.load(), IncomingPreprocessedMsgWork::kRecvTimeoutMs / 1000 + 2);
  EXPECT_TRUE(PeerClosed(client_.get()));
  EXPECT_TRUE(log_.Contains("Connection timed out peer=0.0.Localhost:PeerFD#"));
}

// While channel authentication is on, the refusal of an unauthenticated peer comes before its
// payload: the work does not wait for bytes that never come.
TEST_F(IncomingPreprocessedMsgWorkTest, UnauthenticatedPeerIsRefusedBeforeItsPayload) {
  app_.auth_hash = 77;
  const auto start = std::chrono::steady_clock::now();
  Run(HeaderOnly(kEchoType, kMsgHeaderLen + 32), 64);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(PeerClosed(client_.get()));
  EXPECT_TRUE(log_.Contains("Rejecting msg from unauth peer=0.0.Localhost:PeerFD#"));
}

TEST_F(IncomingPreprocessedMsgWorkTest, HandlerThatTakesTheConnectionKeepsIt) {
  TakeOverMsg req;
  Run(Wire(req), 64);
  ASSERT_TRUE(GivenBack());
  EXPECT_EQ(returned_->stats_, &Socket::fake_stats_);  // nothing points into the finished work
  // Exactly one hand-over, and no close.
  struct pollfd pfd {};
  pfd.fd = endpoint_.accepted_sock_pipe()->read_fd();
  pfd.events = POLLIN;
  EXPECT_EQ(poll(&pfd, 1, 50), 0);
  EXPECT_FALSE(log_.Contains("Failed to handle msg"));
}

// The handler's reply context carries the worker's extra buffer and the work's statistics entry
// of the connection's network; the request is not an in-process one.
TEST_F(IncomingPreprocessedMsgWorkTest, ReplyContextCarriesExtraBufferAndStatistics) {
  LastContext() = SeenContext{};
  char extra[128];
  SimpleIntMsg req(kContextType, 5);
  std::string wire = Wire(req);
  SendAll(client_.get(), wire.substr(kMsgHeaderLen));
  work_ = std::make_unique<IncomingPreprocessedMsgWork>(&app_, server_,
                                                        NetMessageHeader::Parse(wire.data(), wire.size()));
  ran_ = true;
  work_->set_extra_buf(extra, sizeof(extra));
  std::vector<char> in(64), out(4096);
  work_->Process(in.data(), 64, out.data(), static_cast<unsigned>(out.size()));
  EXPECT_EQ(ReadIntReply(client_.get()), 6u);
  ASSERT_TRUE(GivenBack());
  const SeenContext& seen = LastContext();
  EXPECT_EQ(seen.extra_buf, extra);
  EXPECT_EQ(seen.extra_buf_len, sizeof(extra));
  EXPECT_EQ(seen.stats, &work_->cidr_stats()[3]);
  EXPECT_EQ(seen.sock_stats, seen.stats);
  EXPECT_FALSE(seen.in_process);
  // Back with the listener, the socket counts into no work any more.
  EXPECT_EQ(returned_->stats_, &Socket::fake_stats_);
}

TEST_F(IncomingPreprocessedMsgWorkTest, OnlyReadOnlyTypesSkipTheResyncDelay) {
  // Each work owns its connection (and closes it, unprocessed).
  StandardSocket* other_server = nullptr;
  StandardSocket* other_client = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &other_server, &other_client);
  std::unique_ptr<StandardSocket> other_client_owner(other_client);
  ran_ = true;
  IncomingPreprocessedMsgWork stat(&app_, server_, NetMessageHeader::Parse(HeaderOnly(2015, 40).data(), 40));
  IncomingPreprocessedMsgWork other(&app_, other_server, NetMessageHeader::Parse(HeaderOnly(2016, 40).data(), 40));
  EXPECT_TRUE(stat.CanSkipResyncOplogDelay());
  EXPECT_FALSE(other.CanSkipResyncOplogDelay());
  EXPECT_EQ(stat.GetCidrId(), 3);
}

// A queue that goes away at shutdown deletes its works unprocessed: the connection each holds
// is closed with it, not leaked.
TEST_F(IncomingPreprocessedMsgWorkTest, WorkDeletedUnprocessedClosesItsConnection) {
  EchoMsg req(kEchoType, 1);
  const std::string wire = Wire(req);
  work_ = std::make_unique<IncomingPreprocessedMsgWork>(&app_, server_,
                                                        NetMessageHeader::Parse(wire.data(), wire.size()));
  ran_ = true;  // the work owns the connection now
  work_.reset();
  char byte = 0;
  EXPECT_EQ(::recv(client_->GetFD(), &byte, 1, 0), 0) << "the peer sees the end of the stream";
}
// A connection kept after a request serves the peer's next one on the same worker only when all
// of it has arrived and the listener would give it a normal work queue; anything else, and a
// worker that lets go, gives it back to the listener with its bytes unread, as after any request,
// or held read ahead by the socket and handed over for reading. A request whose successor was
// read ahead with it is not kept at all: its descriptor would not show what is already here.
TEST_F(IncomingPreprocessedMsgWorkTest, FollowUpTakesOnlyAWholeRequestOfANormalQueue) {
  EchoMsg first(kEchoType, 1);
  EchoMsg next(kEchoType, 7);
  const std::string whole = Wire(next);
  // Longer than the follow-up's one look: its payload is left for Process to read.
  constexpr size_t kLongPayload = IncomingPreprocessedMsgWork::kFollowUpPeekLen + 100;
  const std::string longer =
      HeaderOnly(kEchoType, static_cast<uint32_t>(kMsgHeaderLen + kLongPayload)) + std::string(kLongPayload, 'p');
  const auto Whole = [](uint16_t type) { return HeaderOnly(type, kMsgHeaderLen + 4) + std::string(4, '\0'); };
  struct Case {
    const char* name;
    std::string sent;  // by the peer after the first reply
    bool ready;        // the worker saw the descriptor ready (else it lets go)
    uint64_t auth_hash;
    bool close_peer;
    bool followed;
    bool payload_taken = true;  // a followed request's payload came with its header
    bool sole = false;          // the worker keeps no other connection
  };
  const Case cases[] = {
      {"whole request", whole, true, 0, false, true},
      {"whole request and the start of the next", whole + whole.substr(0, 10), true, 0, false, true},
      {"whole request longer than one look", longer, true, 0, false, true, false},
      {"worker lets go", whole, false, 0, false, false},
      {"nothing arrived", "", true, 0, false, false},
      {"header without its payload", whole.substr(0, kMsgHeaderLen), true, 0, false, false},
      {"part of a header", whole.substr(0, 10), true, 0, false, false},
      {"type of the control queue", HeaderOnly(1013, kMsgHeaderLen), true, 0, false, false},
      {"type of the close queue", HeaderOnly(3003, kMsgHeaderLen), true, 0, false, false},
      // A resync stream keeps its worker for the peer's whole job: the listener places it.
      {"opens a session store stream", Whole(2113), true, 0, false, false},
      {"opens a raw tree stream", Whole(2115), true, 0, false, false},
      // ... but one directory's, on a worker that keeps nothing else: nothing waits behind it.
      {"opens a raw tree stream, sole connection", Whole(2115), true, 0, false, true, true, true},
      {"opens an operation log stream, sole connection", Whole(2149), true, 0, false, false, true, true},
      {"opens a database range stream", Whole(2143), true, 0, false, false},
      {"opens an operation log stream", Whole(2149), true, 0, false, false},
      {"opens a clients stream", Whole(3037), true, 0, false, false},
      {"type 0", HeaderOnly(0, kMsgHeaderLen), true, 0, false, false},
      {"peer not authenticated", whole, true, 77, false, false},
      {"peer closed", "", true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    app_.auth_hash = 0;
    const std::string wire = Wire(first);
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    work_ = std::make_unique<IncomingPreprocessedMsgWork>(&app_, server_,
                                                          NetMessageHeader::Parse(wire.data(), wire.size()));
    ran_ = true;
    work_->set_followable(true);
    work_->set_follow_up(true);
    std::vector<char> in(64), out(4096);
    work_->Process(in.data(), 64, out.data(), static_cast<unsigned>(out.size()));
    EXPECT_EQ(ReadIntReply(client_.get()), 2u);
    // Kept by the work, not given back yet, and counting into no finished work.
    EXPECT_EQ(work_->held_fd(), server_->GetFD());
    struct pollfd pfd {};
    pfd.fd = endpoint_.accepted_sock_pipe()->read_fd();
    pfd.events = POLLIN;
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    EXPECT_EQ(server_->stats_, &Socket::fake_stats_);

    if (!c.sent.empty()) SendAll(client_.get(), c.sent);
    if (c.close_peer) client_.reset();
    app_.auth_hash = c.auth_hash;
    work_->set_sole_hold(c.sole);
    std::unique_ptr<Work> follow(work_->TakeFollowUp(c.ready));
    EXPECT_EQ(work_->held_fd(), -1);
    if (c.followed && c.sole) {
      // Its handler is the server's, not this test's: taken whole, nothing else read.
      ASSERT_NE(follow, nullptr);
      auto* again = static_cast<IncomingPreprocessedMsgWork*>(follow.get());
      EXPECT_EQ(again->header().msg_type, 2115);
      EXPECT_TRUE(again->payload_read());
      EXPECT_EQ(Unread(), "");
      continue;
    }
    if (c.followed) {
      ASSERT_NE(follow, nullptr);
      auto* again = static_cast<IncomingPreprocessedMsgWork*>(follow.get());
      EXPECT_EQ(again->header().msg_type, kEchoType);
      EXPECT_EQ(again->header().msg_len, c.sent.size() >= longer.size() ? longer.size() : whole.size());
      EXPECT_EQ(again->payload_read(), c.payload_taken);
      // Nothing of the stream beyond the request is lost or reordered.
      const size_t taken = c.payload_taken ? again->header().msg_len : kMsgHeaderLen;
      if (!c.payload_taken) {  // its payload does not fit this test's buffer
        EXPECT_EQ(Unread(), c.sent.substr(taken));
        continue;
      }
      EXPECT_EQ(again->payload(), std::vector<char>(whole.begin() + kMsgHeaderLen, whole.end()));
      again->Process(in.data(), 64, out.data(), static_cast<unsigned>(out.size()));
      EXPECT_EQ(ReadIntReply(client_.get()), 8u);
      ASSERT_TRUE(GivenBack());
      EXPECT_EQ(Unread(), c.sent.substr(taken));
      continue;
    }
    EXPECT_EQ(follow, nullptr);
    ASSERT_TRUE(GivenBack());
    if (c.close_peer) continue;
    EXPECT_EQ(Unread(), c.sent);
  }
}

// A work that is not followable (another queue's type), or that its worker did not mark, gives
// the connection back at once as before; so does one whose socket holds the next request read
// ahead, handed over for reading at once.
TEST_F(IncomingPreprocessedMsgWorkTest, UnmarkedUnfollowableOrReadAheadWorkGivesTheConnectionBack) {
  struct Case {
    const char* name;
    bool followable;
    bool marked;
    bool read_ahead;
  };
  const Case cases[] = {
      {"not followable", false, true, false},
      {"not marked", true, false, false},
      {"next request read ahead", true, true, true},
  };
  EchoMsg next(kEchoType, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    EchoMsg req(kEchoType, 3);
    const std::string wire = Wire(req);
    // As the listener's one receive leaves them: the payload read, the next request read ahead.
    const std::string ahead = Wire(next);
    if (c.read_ahead) server_->KeepReadAhead(ahead.data(), ahead.size());
    work_ = std::make_unique<IncomingPreprocessedMsgWork>(&app_, server_,
                                                          NetMessageHeader::Parse(wire.data(), wire.size()));
    work_->SetPayload(std::vector<char>(wire.begin() + kMsgHeaderLen, wire.end()));
    ran_ = true;
    work_->set_followable(c.followable);
    work_->set_follow_up(c.marked);
    std::vector<char> in(64), out(4096);
    work_->Process(in.data(), 64, out.data(), static_cast<unsigned>(out.size()));
    EXPECT_EQ(ReadIntReply(client_.get()), 4u);
    EXPECT_EQ(work_->held_fd(), -1);
    ASSERT_TRUE(GivenBack());
    EXPECT_EQ(work_->TakeFollowUp(true), nullptr);
    if (c.read_ahead) {
      EXPECT_EQ(Unread(), ahead);
    }
  }
}

}  // namespace
