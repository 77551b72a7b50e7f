#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/net/sock/StandardSocket.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Time.h"
#include "tests/common/net/sock/SockTestUtil.h"

namespace {

// A connected stream pair; both ends owned by the fixture.
class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandardSocket *a = nullptr, *b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    a_.reset(a);
    b_.reset(b);
  }
  std::unique_ptr<StandardSocket> a_, b_;
};

int GetIntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

std::atomic<int64_t> g_coarse_step_ms{0};
std::atomic<int64_t> g_coarse_now_ms{0};

// Each read of the coarse clock advances it by g_coarse_step_ms; other clocks are real.
void SteppingCoarseClock(clockid_t id, struct timespec* ts) {
  if (id != CLOCK_MONOTONIC_COARSE) {
    clock_gettime(id, ts);
    return;
  }
  int64_t now = g_coarse_now_ms.fetch_add(g_coarse_step_ms) + 5000;
  ts->tv_sec = now / 1000;
  ts->tv_nsec = (now % 1000) * 1000000;
}

}  // namespace

TEST_F(SocketPairTest, PairEndsAreNamedByDescriptorAndCarryLoopbackPeer) {
  EXPECT_EQ(a_->peer_name_, "Localhost:PeerFD#" + std::to_string(a_->GetFD()));
  EXPECT_EQ(a_->peer_ip_.ToStr(), "127.0.0.1");
  EXPECT_TRUE(a_->first_used());
  EXPECT_EQ(a_->ToStr(), "0.0.Localhost:PeerFD#" + std::to_string(a_->GetFD()) + "." + std::to_string(a_->GetFD()));
}

TEST_F(SocketPairTest, RecvExactCollectsPiecesAndCountsBytes) {
  HighResolutionStats stats;
  b_->stats_ = &stats;
  std::thread writer([&] {
    a_->Send("abc", 3, 0);
    usleep(20000);
    a_->Send("defgh", 5, 0);
  });
  char buf[8];
  EXPECT_EQ(b_->RecvExactT(buf, 8, 0, 5000), 8);
  writer.join();
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(stats.net_bytes_received, 8u);
  // The shared dummy record is never written.
  EXPECT_EQ(Socket::fake_stats_.net_bytes_sent, 0u);
}

// Bytes kept read ahead come before the descriptor's for every kind of receive and wait, and
// bytes kept later go in front of those kept before.
TEST_F(SocketPairTest, ReadAheadIsServedBeforeTheDescriptor) {
  HighResolutionStats stats;
  b_->stats_ = &stats;
  a_->Send("xyz", 3, 0);
  b_->KeepReadAhead("cd", 2);
  b_->KeepReadAhead("ab", 2);
  EXPECT_EQ(b_->read_ahead(), 4u);
  EXPECT_TRUE(b_->WaitForIncomingData(0));
  char buf[8] = {};
  EXPECT_EQ(b_->Recv(buf, 3, MSG_PEEK), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(b_->read_ahead(), 4u) << "a peek takes nothing";
  EXPECT_EQ(b_->RecvT(buf, 1, 0, 0), 1);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(b_->RecvExactT(buf, 6, 0, 1000), 6);
  EXPECT_EQ(std::string(buf, 6), "bcdxyz");
  EXPECT_EQ(b_->read_ahead(), 0u);
  EXPECT_EQ(stats.net_bytes_received, 7u) << "each byte counted once, when taken";
  EXPECT_FALSE(b_->WaitForIncomingData(0));
  EXPECT_THROW(b_->RecvT(buf, 1, 0, 0), SocketTimeoutException);
}

// Held bytes leave in front of the next send, in the same call (the peer's one receive takes
// both), and ahead of anything the socket receives or waits for, so no exchange waits on them.
TEST_F(SocketPairTest, HeldOutputGoesWithTheNextSendOrBeforeAnyReceive) {
  using Use = std::function<void(StandardSocket&)>;
  char byte = 0;
  const struct {
    const char* name;
    Use use;
    std::string peer_gets;
  } cases[] = {
      {"send", [](StandardSocket& s) { s.Send("EOS", 3, 0); }, "REQEOS"},
      {"send to", [](StandardSocket& s) { s.Sendto("EOS", 3, 0, nullptr, 0); }, "REQEOS"},
      {"flush", [](StandardSocket& s) { s.FlushHeldOutput(); }, "REQ"},
      {"timed receive", [&](StandardSocket& s) { EXPECT_THROW(s.RecvT(&byte, 1, 0, 0), SocketTimeoutException); },
       "REQ"},
      {"receive within a wait", [&](StandardSocket& s) { EXPECT_THROW(s.RecvWithin(&byte, 1, 1), SocketTimeoutException); },
       "REQ"},
      {"exact receive", [&](StandardSocket& s) { EXPECT_THROW(s.RecvExactT(&byte, 1, 0, 0), SocketTimeoutException); },
       "REQ"},
      {"wait for data", [](StandardSocket& s) { EXPECT_FALSE(s.WaitForIncomingData(0)); }, "REQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HighResolutionStats stats;
    a_->stats_ = &stats;
    a_->HoldOutput("RE", 2);
    a_->HoldOutput("Q", 1);
    EXPECT_EQ(a_->held_output(), 3u);
    char buf[16] = {};
    EXPECT_EQ(::recv(b_->GetFD(), buf, sizeof(buf), MSG_DONTWAIT), -1) << "nothing sent while held";
    c.use(*a_);
    EXPECT_EQ(a_->held_output(), 0u);
    const ssize_t got = ::recv(b_->GetFD(), buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), c.peer_gets);
    EXPECT_EQ(stats.net_bytes_sent, c.peer_gets.size());
    a_->stats_ = &Socket::fake_stats_;
  }
}

TEST_F(SocketPairTest, TimedReceiveErrors) {
  char buf[4];
  // No data: time-out at once with a zero wait.
  try {
    b_->RecvT(buf, sizeof(buf), 0, 0);
    FAIL() << "no time-out";
  } catch (SocketTimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "Recv timed out from " + b_->peer_name_);
    EXPECT_EQ(e.name(), "SocketTimeoutException");
  }
  // Pending data is returned even with a zero wait.
  a_->Send("x", 1, 0);
  EXPECT_EQ(b_->RecvT(buf, sizeof(buf), 0, 0), 1);

  // A closed stream is a soft disconnect, also inside RecvExactT.
  a_.reset();
  try {
    b_->RecvExactT(buf, sizeof(buf), 0, 1000);
    FAIL() << "no disconnect";
  } catch (SocketDisconnectException& e) {
    EXPECT_EQ(std::string(e.what()), "Soft disconnect peer=" + b_->peer_name_);
  }
}

// The one-call timed receive: data arriving later wakes it, silence ends it after the wait
// given to this call (not one given to an earlier call, nor the socket's configured time-out),
// a close is a disconnect, and kept bytes come first without a wait.
TEST_F(SocketPairTest, ReceiveWithinAWaitEndsOnDataSilenceOrClose) {
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  char buf[16] = {};
  std::thread writer([&] {
    usleep(30000);
    a_->Send("late", 4, 0);
  });
  ssize_t got = -1;
  EXPECT_NO_THROW(got = b_->RecvWithin(buf, sizeof(buf), 5000));
  writer.join();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buf, 4), "late");

  // Each call's own wait, whichever came before, also after the configured time-out (10 s) was
  // set in between.
  const int waits[] = {40, 40, 200, 40};
  for (size_t i = 0; i < std::size(waits); ++i) {
    const int wait = waits[i];
    SCOPED_TRACE(i);
    if (i == 1) b_->SetRecvTimeo(10);
    const auto start = Clock::now();
    try {
      b_->RecvWithin(buf, sizeof(buf), wait);
      FAIL() << "no time-out";
    } catch (SocketTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), "Recv timed out from " + b_->peer_name_);
    }
    const auto took = ms_since(start);
    EXPECT_GE(took, wait - 5);
    EXPECT_LT(took, wait + 1000);
  }
  a_->Send("x", 1, 0);
  EXPECT_EQ(b_->RecvWithin(buf, sizeof(buf), -1), 1);
  // A zero wait takes only what is there.
  EXPECT_THROW(b_->RecvWithin(buf, sizeof(buf), 0), SocketTimeoutException);

  // A descriptor that does not block still waits for what comes within the wait.
  fcntl(b_->GetFD(), F_SETFL, fcntl(b_->GetFD(), F_GETFL) | O_NONBLOCK);
  std::thread late([&] {
    usleep(30000);
    a_->Send("nb", 2, 0);
  });
  got = -1;
  EXPECT_NO_THROW(got = b_->RecvWithin(buf, sizeof(buf), 5000));
  late.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(buf, 2), "nb");
  const auto start = Clock::now();
  EXPECT_THROW(b_->RecvWithin(buf, sizeof(buf), 40), SocketTimeoutException);
  EXPECT_GE(ms_since(start), 35);

  b_->KeepReadAhead("ab", 2);
  EXPECT_EQ(b_->RecvWithin(buf, sizeof(buf), 1), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");

  std::thread closer([&] {
    usleep(20000);
    a_.reset();
  });
  EXPECT_THROW(b_->RecvWithin(buf, sizeof(buf), 5000), SocketDisconnectException);
  closer.join();
}

// A process stopped (SIGSTOP, a frozen VM) in a timed receive past its wait, its data arriving
// meanwhile: resumed, the receive ends early (a receive with a time-out is never restarted) and
// takes what is there. It used to report silence, and a mirror master took its buddy's answer
// for none.
TEST_F(SocketPairTest, AReceiveResumedPastItsWaitTakesWhatArrivedMeanwhile) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char buf[16] = {};
    int code = 3;
    try {
      code = b_->RecvWithin(buf, sizeof(buf), 300) == 4 && std::string(buf, 4) == "late" ? 0 : 1;
    } catch (SocketTimeoutException&) {
      code = 2;
    } catch (...) {
    }
    _exit(code);
  }
  usleep(100000);
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  a_->Send("late", 4, 0);
  usleep(600000);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the receive reported silence";
}

TEST_F(SocketPairTest, SlowExactReceiveLogsAboveOneSecond) {
  struct Case {
    int64_t elapsedMs;
    size_t lines;
  };
  for (Case c : {Case{1000, 0}, Case{1001, 1}}) {
    ScopedTestLog log;
    g_coarse_step_ms = c.elapsedMs;
    Time::SetClockSource(SteppingCoarseClock);
    a_->Send("abcd", 4, 0);
    char buf[4];
    b_->RecvExactT(buf, 4, 0, 1000);
    Time::SetClockSource(nullptr);
    EXPECT_EQ(log.Count("Recv used=1001ms from=127.0.0.1 read=4"), c.lines) << log.Read();
    EXPECT_EQ(log.Count("Recv used="), c.lines);
  }
}

TEST_F(SocketPairTest, ShutdownAndRecvDisconnect) {
  // Peer silent and open: the drain's time-out reaches the caller.
  EXPECT_THROW(b_->ShutdownAndRecvDisconnect(10), SocketTimeoutException);
  // Peer closes after sending some data: the drain ends quietly.
  a_->Send("left over", 9, 0);
  a_.reset();
  EXPECT_NO_THROW(b_->ShutdownAndRecvDisconnect(1000));
}

// A peer that keeps sending while it is dropped: the drain ends within its one deadline and
// reads at most kMaxDrainBytes, however long the peer goes on.
TEST_F(SocketPairTest, ShutdownAndRecvDisconnectIsBoundedAgainstAStreamingPeer) {
  for (int waitMs : {0, 1, 200}) {
    SCOPED_TRACE(waitMs);
    SetUp();
    HighResolutionStats stats;
    b_->stats_ = &stats;
    std::atomic<bool> stop{false};
    const int fd = a_->GetFD();
    std::thread streamer([&] {
      const std::vector<char> chunk(64, 's');
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop && std::chrono::steady_clock::now() < until) {
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE) break;
        usleep(200);
      }
    });
    usleep(20000);  // some data waits already, more keeps coming
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(b_->ShutdownAndRecvDisconnect(waitMs), SocketTimeoutException);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    streamer.join();
    EXPECT_LT(took, std::chrono::milliseconds(waitMs) + std::chrono::seconds(3));
    EXPECT_LE(stats.net_bytes_received, StandardSocket::kMaxDrainBytes);
    EXPECT_GT(stats.net_bytes_received, 0u);
  }
}

TEST_F(SocketPairTest, UnsupportedTransfersAreRefused) {
  char c = 0;
  uint64_t v = 0;
  for (auto call : std::vector<std::function<void()>>{
           [&] { a_->read(&c, &c, 1, 0, 0, 0); }, [&] { a_->write(&c, &c, 1, 0, 0, 0); },
           [&] { a_->readv(&c, 1, &v, &v, 0, &v, 0); }, [&] { a_->writev(&c, 1, &v, &v, 0, &v, 0); }}) {
    try {
      call();
      ADD_FAILURE() << "not refused";
    } catch (SocketException& e) {
      EXPECT_STREQ(e.what(), "tcp doesn't support gds");
    }
  }
  ScopedTestLog log;
  struct iovec* iov = nullptr;
  EXPECT_THROW(a_->ZcopyRecvT(&iov, 1, 0, 0), SocketException);
  EXPECT_TRUE(log.Contains("Reached here is unexpected as TCP does not support zero copy"));
  char* pbuf = &c;
  uint32_t psize = 9;
  a_->GetParityBufferInfo(&pbuf, &psize);
  EXPECT_EQ(pbuf, nullptr);
  EXPECT_EQ(psize, 0u);
  // Zero-copy send is a plain send.
  EXPECT_EQ(a_->ZcopySend("z", 1, 0, nullptr), 1);
  EXPECT_EQ(b_->RecvT(&c, 1, 0, 1000), 1);
  EXPECT_EQ(c, 'z');
}

TEST(StandardSocketTest, DatagramEmptyReceiveAndZeroLengthSend) {
  ScopedTestLog log;
  StandardSocket rx(AF_INET, SOCK_DGRAM, 0, {});
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  rx.Bind(lo, 0);
  struct sockaddr_in sa {};
  socklen_t len = sizeof(sa);
  getsockname(rx.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);

  StandardSocket tx(AF_INET, SOCK_DGRAM, 0, {});
  EXPECT_EQ(tx.Sendto("", 0, 0, reinterpret_cast<struct sockaddr*>(&sa), len), 0);
  // An empty datagram really sent arrives as a 0-byte receive, not as a disconnect.
  ASSERT_EQ(sendto(tx.GetFD(), "", 0, 0, reinterpret_cast<struct sockaddr*>(&sa), len), 0);
  char buf[8];
  struct sockaddr_in from {};
  socklen_t fromLen = sizeof(from);
  EXPECT_EQ(rx.RecvfromT(buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen, 1000), 0);
  EXPECT_TRUE(log.Contains("Received empty UDP datagram. from=" + rx.peer_name_ + ", ip=127.0.0.1, port="))
      << log.Read();

  EXPECT_EQ(tx.Sendto("hi", 2, 0, reinterpret_cast<struct sockaddr*>(&sa), len), 2);
  fromLen = sizeof(from);
  EXPECT_EQ(rx.RecvfromT(buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen, 1000), 2);
  try {
    rx.RecvfromT(buf, sizeof(buf), 0, nullptr, nullptr, 0);
    FAIL();
  } catch (SocketTimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "Receive from " + rx.peer_name_ + " timed out");
  }
}

TEST(StandardSocketTest, LinkLocalSendWithoutAnyScopeSendsNothing) {
  StandardSocket tx(AF_INET6, SOCK_DGRAM, 0, {});
  IpAddr ll;
  ASSERT_TRUE(SocketTk::IpstrToAddr("fe80::1", &ll));
  EXPECT_EQ(tx.Sendto("x", 1, 0, ll, 9, 0), -1);
}

TEST(StandardSocketTest, BindPortRange) {
  ScopedTestLog log;
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  // The three ports are taken from the ephemeral range, which parallel tests use for their own
  // connections: a neighbour may take one between our probe and our bind, so such a round is
  // started again with another base.
  bool ran = false;
  for (int round = 0; round < 50 && !ran; ++round) {
    uint16_t base = FreeLoopbackPort();
    if (base > 65533) continue;
    StandardSocket busy0(AF_INET, SOCK_STREAM, 0, {});
    StandardSocket busy1(AF_INET, SOCK_STREAM, 0, {});
    try {
      busy0.Bind(lo, base);
      busy1.Bind(lo, static_cast<uint16_t>(base + 1));
    } catch (SocketException&) {
      continue;
    }
    EXPECT_EQ(busy0.peer_name_, "Listen127.0.0.1:" + std::to_string(base));

    StandardSocket one(AF_INET, SOCK_STREAM, 0, {});
    std::string before = one.peer_name_;
    try {
      one.Bind(lo, base, 0);
      FAIL() << "bound a busy port";
    } catch (SocketException& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to bind to ip: 127.0.0.1 port: " + std::to_string(base) + "~" +
                                           std::to_string(base) + ". SysErr: " + std::strerror(EADDRINUSE));
    }
    EXPECT_EQ(one.peer_name_, before);
    EXPECT_TRUE(log.Contains("Failed to bind to addr. base_port=" + std::to_string(base) + " port_shift=0"));

    StandardSocket shifted(AF_INET, SOCK_STREAM, 0, {});
    try {
      shifted.Bind(lo, base, 2);
    } catch (SocketException&) {
      continue;  // base + 2 went to a neighbour
    }
    EXPECT_EQ(shifted.peer_name_, "Listen127.0.0.1:" + std::to_string(base + 2));
    ran = true;
  }
  EXPECT_TRUE(ran) << "no three free neighbouring ports in 50 rounds";
}

TEST(StandardSocketTest, KeepAliveTimingAndUserTimeout) {
  StandardSocket tcp(AF_INET6, SOCK_STREAM, 0, {});
  for (bool on : {true, false}) {
    tcp.SetSoKeepAlive(on);
    EXPECT_EQ(GetIntOpt(tcp.GetFD(), SOL_SOCKET, SO_KEEPALIVE), on ? 1 : 0);
    EXPECT_EQ(GetIntOpt(tcp.GetFD(), IPPROTO_TCP, TCP_KEEPIDLE), 3);
    EXPECT_EQ(GetIntOpt(tcp.GetFD(), IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(GetIntOpt(tcp.GetFD(), IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(GetIntOpt(tcp.GetFD(), IPPROTO_TCP, TCP_USER_TIMEOUT), 6000);
  }
  // A unix socket takes SO_KEEPALIVE only (the TCP options would fail on it).
  StandardSocket local(AF_UNIX, SOCK_STREAM, 0, {});
  EXPECT_NO_THROW(local.SetSoKeepAlive(true));
}

TEST(StandardSocketTest, ReceiveBufferOnlyGrows) {
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  int current = s.GetSoRcvBuf();
  s.SetSoRcvBuf(current);
  EXPECT_EQ(s.GetSoRcvBuf(), current);
  s.SetSoRcvBuf(current * 4);
  // The kernel doubles what it is given: current * 2 * 2.
  EXPECT_EQ(s.GetSoRcvBuf(), current * 4);
  StandardSocket v6(AF_INET6, SOCK_DGRAM, 0, {});
  EXPECT_NO_THROW(v6.SetSoBroadcast(true));
  EXPECT_EQ(GetIntOpt(v6.GetFD(), SOL_SOCKET, SO_BROADCAST), 0);
}

TEST(StandardSocketTest, ConnectByHostAndAddress) {
  StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  listener.Bind(lo, 0);
  listener.Listen();
  struct sockaddr_in sa {};
  socklen_t len = sizeof(sa);
  getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);

  StandardSocket byName(AF_INET, SOCK_STREAM, 0, {});
  byName.Connect("localhost", port);
  EXPECT_EQ(byName.peer_name_, "localhost:" + std::to_string(port));
  EXPECT_EQ(byName.peer_ip_.ToStr(), "127.0.0.1");
  // The descriptor is blocking again after the connect.
  EXPECT_EQ(fcntl(byName.GetFD(), F_GETFL) & O_NONBLOCK, 0);

  StandardSocket byAddr(AF_INET, SOCK_STREAM, 0, {});
  byAddr.Connect(lo, port);
  EXPECT_EQ(byAddr.peer_name_, "127.0.0.1:" + std::to_string(port));

  std::unique_ptr<StandardSocket> accepted(listener.Accept(nullptr, nullptr));
  EXPECT_EQ(accepted->peer_ip_.ToStr(), "127.0.0.1");
  EXPECT_EQ(accepted->peer_name_.rfind("127.0.0.1:", 0), 0u);
}

TEST(StandardSocketTest, ConnectFailures) {
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  s.peer_name_ = "";
  try {
    s.Connect("", 7001);  // resolves locally to nothing, no DNS query
    FAIL();
  } catch (SocketConnectException& e) {
    EXPECT_STREQ(e.what(), "Unable to resolve hostname: ");
  }
  EXPECT_EQ(s.peer_name_, "");

  uint16_t port = FreeLoopbackPort();
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  try {
    s.Connect(lo, port);
    FAIL();
  } catch (SocketConnectException& e) {
    std::string what = e.what();
    std::string peer = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(what == "Cant connect to " + peer || what.rfind("Cant connect to peer=" + peer, 0) == 0) << what;
  }
}

namespace {

// Records the address the base's Connect(ip, port) builds instead of connecting.
class RecordingSocket : public StandardSocket {
 public:
  RecordingSocket() : StandardSocket(AF_INET6, SOCK_STREAM, 0, {}) {}
  void Connect(const struct sockaddr* addr, socklen_t len) override {
    std::memcpy(&last_, addr, len);
    len_ = len;
  }
  using StandardSocket::Connect;
  struct sockaddr_storage last_ {};
  socklen_t len_ = 0;
};

NicAddress NicWith(const char* ip, int scope) {
  NicAddress n;
  SocketTk::IpstrToAddr(ip, &n.ip);
  n.scope = scope;
  return n;
}

}  // namespace

TEST(SocketConnectTest, AddressFamiliesAndLinkLocalScope) {
  struct Case {
    const char* ip;
    std::list<NicAddress> nics;
    socklen_t len;
    uint32_t scope;
  };
  const Case cases[] = {
      {"fe80::7", {NicWith("10.0.0.1", 2), NicWith("2001:db8::1", 5), NicWith("fe80::1", 6)}, 28, 5},
      {"fe80::7", {NicWith("10.0.0.1", 2)}, 28, 0},
      {"2001:db8::9", {NicWith("2001:db8::1", 5)}, 28, 0},
      {"10.0.0.9", {NicWith("2001:db8::1", 5)}, 16, 0},
  };
  for (const Case& c : cases) {
    RecordingSocket s;
    s.nic_list_ = c.nics;
    IpAddr ip;
    SocketTk::IpstrToAddr(c.ip, &ip);
    s.Connect(ip, 7001);
    ASSERT_EQ(s.len_, c.len) << c.ip;
    if (c.len == 28) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&s.last_);
      EXPECT_EQ(in6->sin6_family, AF_INET6);
      EXPECT_EQ(in6->sin6_scope_id, c.scope) << c.ip;
      EXPECT_EQ(ntohs(in6->sin6_port), 7001);
    } else {
      EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&s.last_)->sin_family, AF_INET);
    }
  }
  // A family that is neither IPv4 nor IPv6 is connected as IPv4.
  RecordingSocket odd;
  IpAddr weird;
  weird.family = 7;
  odd.Connect(weird, 1);
  EXPECT_EQ(odd.len_, 16u);
}

TEST(SocketConnectTest, ConnectTimesOutWhenThePeerNeverAnswers) {
  // A listener with a full accept queue drops further handshakes, so the next connect hangs.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = Loopback4(0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof(sa);
  getsockname(lfd, reinterpret_cast<struct sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);

  std::vector<std::unique_ptr<StandardSocket>> fillers;
  bool timedOut = false;
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  for (int i = 0; i < 4 && !timedOut; i++) {
    auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    EXPECT_EQ(s->conn_timeout_ms(), 5000);
    s->set_conn_timeout_ms(200);
    try {
      s->Connect(lo, port);
      fillers.push_back(std::move(s));
    } catch (SocketConnectException& e) {
      EXPECT_EQ(std::string(e.what()), "Timeout(timeo=200ms) connecting to: 127.0.0.1:" + std::to_string(port));
      timedOut = true;
    }
  }
  close(lfd);
  EXPECT_TRUE(timedOut);
}

TEST(SocketExceptionTest, ClassNamesAndCatchByBase) {
  struct Case {
    std::function<void()> raise;
    const char* name;
  };
  const Case cases[] = {
      {[] { throw SocketException("m"); }, "SocketException"},
      {[] { throw SocketConnectException("m"); }, "SocketConnectException"},
      {[] { throw SocketConnectRejectException("m"); }, "SocketConnectRejectException"},
      {[] { throw SocketTimeoutException("m"); }, "SocketTimeoutException"},
      {[] { throw SocketDisconnectException("m"); }, "SocketDisconnectException"},
      {[] { throw SocketInterruptedPollException("m"); }, "SocketInterruptedPollException"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
    } catch (SocketException& e) {
      EXPECT_EQ(e.name(), c.name);
      EXPECT_STREQ(e.what(), "m");
    }
  }
  EXPECT_THROW(throw SocketConnectRejectException("r"), SocketConnectException);
}
