/*
 * Drives a connection pool over real TCP connections to scripted peers on loopback and checks
 * set-up messages, the connection limit, choice of route, ageing, invalidation and the back-off of
 * failed NIC pairs. AcquireSocket lends a socket, and the borrower gives it back with
 * ReleaseSocket or has it closed with InvalidateSock; the tests follow this through the counters
 * for established and available connections. Failures are provoked by connecting to a port whose
 * listener is gone, and retries are counted by their log lines. Tests that depend on age or
 * back-off install FakeClock and must remove it before they end, since the clock source is shared
 * by the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/Decoder.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NicPairRetry.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/SetChannelDirectMsgEx.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::ScriptedPeer;

namespace {

// Milliseconds. Tests add to it and never set it back, so only differences mean anything.
std::atomic<int64_t> g_fake_ms{5000000};

// Scripts coarse monotonic time and passes other clocks through to the system. 5000250 ms becomes
// 5000 s and 250000000 ns.
void FakeClock(clockid_t id, struct timespec* ts) {
  if (id != CLOCK_MONOTONIC_COARSE) {
    clock_gettime(id, ts);
    return;
  }
  int64_t ms = g_fake_ms.load();
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
}

size_t WarnLines(const LogCapture& log, const std::string& text) {
  std::istringstream in(log.Read());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches at the start of the line only, so it is a prefix test. The
    // same text logged at another level isn't counted, and a line counts once even if the text
    // occurs in it twice.
    if (line.rfind("[WARN]", 0) == 0 && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A port on which nothing listens: bound once, then released.
uint16_t DeadPort() {
  // The port is read while the peer still exists; its destruction on return ends the listening.
  ScriptedPeer probe(nullptr);
  uint16_t port = probe.port();
  return port;
}

class PoolTest : public ::testing::Test {
 protected:
  // Nodes are held by the test body and so are destroyed before app and peer, which their pools
  // use until the end.
  std::unique_ptr<Node> MakePeer(uint16_t port, std::list<NicAddress> nics = {MakeNic("127.0.0.1")}) {
    auto node = std::make_unique<Node>("peer", 3, 0, port, nics, nullptr);
    node->set_node_type(NodeType::kOss);
    return node;
  }

  NodesTestApp app;
  ScriptedPeer peer{nullptr};
};

}  // namespace

TEST_F(PoolTest, NewConnectionSendsSetupMessagesOnlyWhenTheirConditionsHold) {
  LocalNode local("self", 21, 0, 0);
  local.set_node_type(NodeType::kMds);

  {
    // No authentication file, direct channel, no local node: nothing precedes the first request.
    auto node = MakePeer(peer.port());
    Socket* s = node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
    ASSERT_NE(s, nullptr);
    // The wait has to run out: the connection is open, but not one message arrives within 100 ms.
    EXPECT_FALSE(peer.WaitForMessages(1, 100));
    node->conn_pool()->ReleaseSocket(s);
  }

  app.cfg.conn_auth_hash = 0x1122334455667788ull;
  // A new node, because set-up messages go out when a connection is made and a pooled one would
  // send none. The three conditions now hold: a hash is set, the channel isn't direct, and a local
  // node is passed below.
  auto node = MakePeer(peer.port());
  node->conn_pool()->set_channels_direct(false);
  Socket* s = node->conn_pool()->AcquireSocket(&local, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(peer.WaitForMessages(3, 5000));
  std::vector<testpeers::PeerMsg> got = peer.received();
  ASSERT_EQ(got.size(), 3u);
  // The order matters as well as the set: authentication first, then the direct flag, then the
  // peer information, which are decoded below in that order.
  EXPECT_EQ(peer.received_types(), (std::vector<uint16_t>{4007, 4001, 4011}));
  for (const auto& m : got) EXPECT_EQ(m.header.compat_flags, 1);

  AuthenticateChannelMsg auth;
  // The payload starts after the 40-byte header.
  ASSERT_TRUE(auth.DecodePayload(got[0].bytes.data() + 40, got[0].bytes.size() - 40));
  EXPECT_EQ(auth.value(), 0x1122334455667788ull);
  // Starts at 7 so that the expected 0 must come from decoding and can't be a leftover.
  SetChannelDirectMsg direct(7);
  // 40 bytes of header and one 4-byte value.
  ASSERT_EQ(got[1].bytes.size(), 44u);
  ASSERT_TRUE(direct.DecodePayload(got[1].bytes.data() + 40, 4));
  EXPECT_EQ(direct.value(), 0u);
  PeerInfoMsg info;
  ASSERT_TRUE(info.DecodePayload(got[2].bytes.data() + 40, got[2].bytes.size() - 40));
  EXPECT_EQ(info.node_type(), NodeType::kMds);
  EXPECT_EQ(info.node_id(), 21u);
  node->conn_pool()->ReleaseSocket(s);
}

TEST(ChannelSetupMsgTest, ShortPayloadsFailDecoding) {
  // Three little-endian 32-bit words: 5, 9 and 1.
  const char bytes[12] = {5, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0};
  PeerInfoMsg info;
  // Four bytes hold the node type but not the id. Decoding fails, yet the type already read stays
  // set, so a caller has to look at the result and not at the fields.
  EXPECT_FALSE(info.DecodePayload(bytes, 4));
  EXPECT_EQ(info.node_type(), static_cast<NodeType>(5));
  EXPECT_EQ(info.node_id(), 0u);
  PeerInfoMsg full;
  EXPECT_TRUE(full.DecodePayload(bytes, 12));  // extra bytes are ignored
  EXPECT_EQ(full.node_id(), 9u);

  AuthenticateChannelMsg a8, a7;
  EXPECT_TRUE(a8.DecodePayload(bytes, 8));
  // The low word comes first: 5 ends up in the lower half and 9 in the upper.
  EXPECT_EQ(a8.value(), 0x0000000900000005ull);
  // One byte short of the 64-bit value; unlike the two-field message above, nothing is taken over
  // and the value stays 0.
  EXPECT_FALSE(a7.DecodePayload(bytes, 7));
  EXPECT_EQ(a7.value(), 0u);

  // With the leading compat word the fields move by 4 bytes.
  SetChannelDirectMsg direct;
  // Has to be set before decoding, which looks at the header flags to find where the fields start.
  // The 5 is then the compat word and the 9 the value.
  direct.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  EXPECT_TRUE(direct.DecodePayload(bytes, 8));
  EXPECT_EQ(direct.compat_word(), 5u);
  EXPECT_EQ(direct.value(), 9u);
  SetChannelDirectMsg shortDirect;
  shortDirect.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  // Four bytes are used up by the leading word, so none are left for the value.
  EXPECT_FALSE(shortDirect.DecodePayload(bytes, 4));
}

TEST(ChannelSetupMsgTest, SetChannelDirectSwitchesTheReceivingSocket) {
  std::list<NicAddress> nics;
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, nics, &a, &b);
  // The pair comes back as raw pointers; ownership is taken here so that both sockets are closed
  // at the end of the test.
  std::unique_ptr<StandardSocket> ga(a), gb(b);
  char buf[64];
  NetMessage::RespCtx ctx(a, nullptr, buf, sizeof(buf));
  // A value other than zero means direct, so 5 works like 1. The 0 in the middle makes the last
  // step a real switch back rather than a state left over from the first.
  for (auto [value, direct] : {std::pair{5u, true}, {0u, false}, {1u, true}}) {
    SetChannelDirectMsgEx msg;
    msg.set_value(value);
    EXPECT_TRUE(msg.Process(ctx));
    EXPECT_EQ(a->direct_, direct) << value;
  }
}

TEST_F(PoolTest, LimitWithAndWithoutWait) {
  app.cfg.nr_conn_socks_pernode.value = 2;
  auto node = MakePeer(peer.port());
  NodeConnPool* pool = node->conn_pool();
  Socket* s1 = pool->AcquireSocket(nullptr, *app.local_nics, false);
  Socket* s2 = pool->AcquireSocket(nullptr, *app.local_nics, false);
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s2, nullptr);
  // At the limit a caller that doesn't wait gets null, not an exception, and the count of
  // established connections stays at 2.
  EXPECT_EQ(pool->AcquireSocket(nullptr, *app.local_nics, false), nullptr);
  EXPECT_EQ(pool->estab_conns(), 2u);

  auto waiter = std::async(std::launch::async, [&] {
    // The application is set for the calling thread, so the new thread needs it before it uses the
    // pool.
    Thread::SetCurrentApp(&app);
    return pool->AcquireSocket(nullptr, *app.local_nics, true);
  });
  // Still blocked after 100 ms, which shows that the waiter neither fails nor goes past the limit.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pool->ReleaseSocket(s2);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Socket* again = waiter.get();
  EXPECT_EQ(again, s2);
  // The waiter gets the released connection, not a new one: it is no longer on its first use, and
  // the peer has accepted two connections in total.
  EXPECT_FALSE(again->first_used());
  EXPECT_EQ(peer.accepted(), 2u);
  pool->ReleaseSocket(s1);
  pool->ReleaseSocket(again);
}

TEST_F(PoolTest, DownFirstNicFallsBackToTheSecond) {
  LogCapture log;
  // The third argument of MakeNic marks the first NIC as down; the pool has to pass over it
  // without trying to connect.
  auto node = MakePeer(peer.port(), {MakeNic("127.0.0.2", NICADDRTYPE_STANDARD, 1), MakeNic("127.0.0.1")});
  Socket* s = node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->peer_ip_.ToStr(), "127.0.0.1");
  EXPECT_EQ(log.Count("Peer nic is down and try next peer=127.0.0.2"), 1u);
  EXPECT_EQ(log.Count("protocol=" + NetworkCard::NicTypeToStr(NICADDRTYPE_STANDARD) + "+fallback_route"), 1u);
  node->conn_pool()->ReleaseSocket(s);

  // A second connection to the same address and type logs no "Connected" line.
  app.cfg.nr_conn_socks_pernode.value = 6;
  Socket* a = node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  // a takes back the connection released above, so it is b that makes the pool connect anew.
  Socket* b = node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  EXPECT_EQ(log.Count("Connected peer=oss@127.0.0.1:" + std::to_string(peer.port()) + " protocol="), 1u);
  node->conn_pool()->ReleaseSocket(a);
  node->conn_pool()->ReleaseSocket(b);
}

TEST_F(PoolTest, NoRouteThrowsAndLogsOncePerRunOfFailures) {
  LogCapture log;
  uint16_t dead = DeadPort();
  // The second NIC offers RDMA, which this pool can't use, so the peer is left without any working
  // route.
  auto node = MakePeer(dead, {MakeNic("127.0.0.1"), MakeNic("127.0.0.3", NICADDRTYPE_RDMA)});
  NodeConnPool* pool = node->conn_pool();
  for (int i = 0; i < 2; ++i) {
    try {
      pool->AcquireSocket(nullptr, *app.local_nics, true);
      FAIL() << "connected to a dead port";
    } catch (const SocketConnectException& e) {
      EXPECT_STREQ(e.what(), "Connect failed on all available routes");
    }
  }
  // Both failed attempts gave their slots back; otherwise repeated failures would use up the
  // limit.
  EXPECT_EQ(pool->estab_conns(), 0u);
  EXPECT_EQ(log.Count("Failed to connect by all nics peer=oss.peer.3"), 1u);
  // This line comes with each failed call, while the one before it is held back after the first
  // failure.
  EXPECT_EQ(log.Count("Failed to connect by all available routes"), 2u);

  // A success in between lets the next total failure log again.
  auto own = std::make_unique<ScriptedPeer>(nullptr);
  auto live = MakePeer(own->port());
  Socket* s = live->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  live->conn_pool()->ReleaseSocket(s);
  own.reset();
  // The released connection would simply be lent again, so it is closed to force a new attempt at
  // the port that is now dead. With false the call takes available sockets whether or not they
  // were used recently.
  live->conn_pool()->InvalidateAllAvailSocks(false);
  EXPECT_THROW(live->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  EXPECT_THROW(live->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  // The two failures here add one line to the one from the first node.
  EXPECT_EQ(log.Count("Failed to connect by all nics peer="), 2u);
}

TEST_F(PoolTest, RdmaOnlyPeerIsUnreachableWithoutRdmaHere) {
  auto node = MakePeer(peer.port(), {MakeNic("127.0.0.1", NICADDRTYPE_RDMA)});
  EXPECT_FALSE(node->conn_pool()->rdma_capable());
  EXPECT_THROW(node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  // The peer does listen on this port, so zero accepted connections shows that the RDMA NIC isn't
  // tried over TCP instead.
  EXPECT_EQ(peer.accepted(), 0u);
}

TEST_F(PoolTest, OldSocketIsClosedOnRelease) {
  Time::SetClockSource(&FakeClock);
  auto node = MakePeer(peer.port());
  NodeConnPool* pool = node->conn_pool();
  Socket* s = pool->AcquireSocket(nullptr, *app.local_nics, true);
  // Age runs from the moment of connecting and isn't restarted by use. At 899 s the release keeps
  // the socket; 2 s later, at 901 s, the release closes it although it was lent again in between.
  g_fake_ms += 899 * 1000;
  pool->ReleaseSocket(s);
  EXPECT_EQ(pool->avail_conns(), 1u);
  s = pool->AcquireSocket(nullptr, *app.local_nics, true);
  g_fake_ms += 2 * 1000;
  pool->ReleaseSocket(s);
  EXPECT_EQ(pool->avail_conns(), 0u);
  EXPECT_EQ(pool->estab_conns(), 0u);
  Time::SetClockSource(nullptr);
}

TEST_F(PoolTest, InvalidateSockTakesAvailableSocketsAlongButNotThoseInUse) {
  auto node = MakePeer(peer.port());
  NodeConnPool* pool = node->conn_pool();
  Socket* broken = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* busy = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* idle1 = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* idle2 = pool->AcquireSocket(nullptr, *app.local_nics, true);
  pool->ReleaseSocket(idle1);
  pool->ReleaseSocket(idle2);

  std::string summary = pool->SocketConn(true, false);
  // Two of the four connections are lent and two available; the route line below ends with the
  // same two numbers, established and then available.
  EXPECT_EQ(summary.substr(0, summary.find('\n')), "max_conn=6 estab_conns=4 avail_conns=2");
  std::string route = "127.0.0.1 to " + broken->peer_name_ + " 4 2 \n";
  EXPECT_NE(summary.find(route), std::string::npos) << summary;

  std::string name;
  bool has_time = false;
  EXPECT_TRUE(pool->GetFirstPeerName(NICADDRTYPE_STANDARD, &name, &has_time));
  EXPECT_TRUE(has_time);

  // Closes the broken socket and the two available ones, so 4 established become 1. The busy one
  // is left alone because its borrower may be in the middle of an exchange, and it can still be
  // returned afterwards.
  pool->InvalidateSock(broken);
  EXPECT_EQ(pool->estab_conns(), 1u);
  EXPECT_EQ(pool->avail_conns(), 0u);
  // With no available socket to ask, the call fails and puts "busy" in place of a name.
  EXPECT_FALSE(pool->GetFirstPeerName(NICADDRTYPE_STANDARD, &name, &has_time));
  EXPECT_EQ(name, "busy");
  pool->ReleaseSocket(busy);
  EXPECT_EQ(pool->avail_conns(), 1u);
}

TEST_F(PoolTest, IdlePassSparesRecentlyUsedSockets) {
  auto node = MakePeer(peer.port());
  NodeConnPool* pool = node->conn_pool();
  Socket* a = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* b = pool->AcquireSocket(nullptr, *app.local_nics, true);
  pool->ReleaseSocket(a);
  pool->ReleaseSocket(b);
  // Clears the mark of recent use by hand, as an idle pass would. Of the two available sockets a
  // is now closed and b is kept; a must not be touched after the next call.
  a->active_ = false;
  EXPECT_EQ(pool->InvalidateAllAvailSocks(true), 1u);
  EXPECT_EQ(pool->avail_conns(), 1u);
  EXPECT_EQ(pool->estab_conns(), 1u);
}

TEST_F(PoolTest, DestroyingThePoolClosesItsSockets) {
  LogCapture log;
  {
    auto node = MakePeer(peer.port());
    Socket* a = node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
    // Left lent on purpose: the pool owns sockets that are out as well and closes both when it is
    // destroyed.
    node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
    node->conn_pool()->ReleaseSocket(a);
  }
  EXPECT_EQ(log.Count("Closing connections size=2"), 1u);
  EXPECT_EQ(log.Count("Disconnected sock="), 2u);
}

TEST_F(PoolTest, ReleasingASocketTwiceOrFromAnotherPoolChangesNothing) {
  LogCapture log;
  auto node = MakePeer(peer.port());
  auto other = MakePeer(peer.port());
  Socket* s = node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* foreign = other->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  node->conn_pool()->ReleaseSocket(s);
  // Were the socket accepted a second time, it would be available twice and could be lent to two
  // callers at once. A socket of another pool is refused in the same way, and it stays lent in its
  // own pool, which takes it back at the end.
  node->conn_pool()->ReleaseSocket(s);
  node->conn_pool()->ReleaseSocket(foreign);
  EXPECT_EQ(node->conn_pool()->avail_conns(), 1u);
  EXPECT_EQ(log.Count("Tried to release a socket that was not handed out"), 2u);
  other->conn_pool()->ReleaseSocket(foreign);
}

TEST_F(PoolTest, FailedPairsAreRecordedOnlyWithANicDetector) {
  LogCapture log;
  LocalNode self("self", 1, 0, 0);
  self.set_node_type(NodeType::kMds);
  app.local = &self;
  uint16_t dead = DeadPort();

  auto node = MakePeer(dead);
  // Without a detector the failure is logged, but the pair isn't recorded and the pool isn't
  // handed over for detection.
  EXPECT_THROW(node->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  EXPECT_TRUE(node->conn_pool()->nic_list_ptr()->front().unreachable().empty());
  EXPECT_TRUE(app.detect_pools.empty());
  EXPECT_EQ(log.Count("Failed to connnect peer=oss@127.0.0.1:" + std::to_string(dead)), 1u);

  app.nic_detector = true;
  Time::SetClockSource(&FakeClock);
  // A new node, so that its NICs carry nothing over from the first part.
  auto watched = MakePeer(dead);
  EXPECT_THROW(watched->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  NicAddress& peer_nic = watched->conn_pool()->nic_list_ptr()->front();
  // The connection wasn't bound to a local NIC, so the record is under null, which the log shows
  // as 0.0.0.0.
  EXPECT_TRUE(NodeConnPool::IsUnreachable(peer_nic, nullptr));
  EXPECT_EQ(app.detect_pools, (std::vector<NodeConnPool*>{watched->conn_pool()}));
  EXPECT_EQ(log.Count("Local 0.0.0.0 can't conn to peer=127.0.0.1(tcp)"), 1u);

  // The recorded pair is skipped while its back-off runs: no further connection attempt is made.
  const std::string attempt = "Establishing new tcp connection to=oss@127.0.0.1:" + std::to_string(dead);
  const size_t attempts = log.Count(attempt);
  // The clock stands still, so the back-off can't end by itself. The call still throws, but no new
  // attempt appears in the log.
  EXPECT_THROW(watched->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  EXPECT_EQ(log.Count(attempt), attempts);
  EXPECT_EQ(log.Count("Local 0.0.0.0 can't conn to peer="), 1u);
  Time::SetClockSource(nullptr);
  // Points to a local variable of this test and so has to be cleared before returning.
  app.local = nullptr;
}

namespace {

// A peer whose only NIC failed, on a pool with and without multi-channel (an unbound pair, or
// one bound to the local NIC).
class PoolRetryTest : public PoolTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A detector has to be present for failed pairs to be recorded at all, and the fake clock is in
  // place before the first failure starts a back-off.
  void SetUp() override {
    app.cfg.enable_multi_channel.value = GetParam();
    self.set_node_type(NodeType::kMds);
    app.local = &self;
    app.nic_detector = true;
    Time::SetClockSource(&FakeClock);
  }
  // self belongs to this class and is destroyed before app in the base, so the pointer is cleared
  // first.
  void TearDown() override {
    Time::SetClockSource(nullptr);
    app.local = nullptr;
  }
  // Records are looked up by the pointer to the local NIC; without multi-channel the connection is
  // unbound and the key is null.
  const NicAddress* local_key() { return GetParam() ? &app.local_nics->front() : nullptr; }
  // Identifies the peer's first NIC together with the local side, as needed to ask the pool how
  // long the pair has still to wait.
  NicPairRetry::Key key(NodeConnPool* pool) { return NicPairRetry::KeyOf(pool->nic_list_ptr()->front(), local_key()); }

  LocalNode self{"self", 1, 0, 0};
};

}  // namespace

// The peer's listener comes back while its pair is marked: the first request after the back-off
// connects and clears the record, without waiting for the NIC detector.
TEST_P(PoolRetryTest, AMarkedPairIsTriedAgainAfterItsBackOff) {
  LogCapture log;
  const uint16_t dead = DeadPort();
  auto node = MakePeer(dead);
  NodeConnPool* pool = node->conn_pool();
  EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  ASSERT_TRUE(NodeConnPool::IsUnreachable(pool->nic_list_ptr()->front(), local_key()));
  // The clock hasn't moved since the failure, so the full first back-off is left.
  EXPECT_EQ(pool->pair_retry().MsUntilDue(key(pool)), NicPairRetry::kFirstMs);

  // Listens on the very port that just failed. From here on a connection would succeed, so a
  // failure can only come from the back-off.
  ScriptedPeer back(nullptr, "127.0.0.1", dead);
  // Within the back-off the pair is not tried: the failure is at once and nothing connects.
  g_fake_ms += NicPairRetry::kFirstMs - 1;
  EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, false), SocketConnectException);
  EXPECT_EQ(back.accepted(), 0u);

  EXPECT_TRUE(app.reachable_again.empty());

  // Together with the step before this makes exactly kFirstMs: a pair is due when the time is
  // reached, not one tick later.
  g_fake_ms += 1;
  Socket* s = pool->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  pool->ReleaseSocket(s);
  EXPECT_FALSE(NodeConnPool::IsUnreachable(pool->nic_list_ptr()->front(), local_key()));
  // Success removes the retry entry too, so a later failure starts again with the first back-off
  // and not with a doubled one.
  EXPECT_EQ(pool->pair_retry().size(), 0u);
  // The application hears once that the peer is back (its waiting work goes on).
  EXPECT_EQ(app.reachable_again, (std::vector<std::pair<NodeType, uint32_t>>{{NodeType::kOss, 3}}));
  EXPECT_EQ(log.Count("tcp: " + std::string(GetParam() ? "127.0.0.1" : "0.0.0.0") + " -> 127.0.0.1:" +
                      std::to_string(dead) + " is recovered"),
            1u);
  // Once recovered, a broken connection takes the ordinary road again.
  pool->InvalidateAllAvailSocks(false);
  s = pool->AcquireSocket(nullptr, *app.local_nics, false);
  ASSERT_NE(s, nullptr);
  pool->ReleaseSocket(s);
  EXPECT_EQ(app.reachable_again.size(), 1u) << "a pair that was not marked is no news";
}

// A peer that stays down: one connection attempt per back-off, the back-off doubling up to its
// cap, and the failure reported once, not per retry.
TEST_P(PoolRetryTest, APeerThatStaysDownCostsOneAttemptPerBackOff) {
  LogCapture log;
  const uint16_t dead = DeadPort();
  auto node = MakePeer(dead);
  NodeConnPool* pool = node->conn_pool();
  const std::string attempt = "Establishing new tcp connection to=oss@127.0.0.1:" + std::to_string(dead);
  EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
  // Follows the wait the pool should be using. Each round makes three calls that must not connect,
  // moves the clock by exactly this wait, and then expects one attempt. After it the wait is
  // doubled, from kFirstMs to twice kFirstMs in round 0, and held at kMaxMs once doubling would
  // pass it.
  int64_t backoff = NicPairRetry::kFirstMs;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const size_t before = log.Count(attempt);
    for (int i = 0; i < 3; ++i) {
      EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
    }
    EXPECT_EQ(log.Count(attempt), before) << "tried within the back-off";
    g_fake_ms += backoff;
    EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, true), SocketConnectException);
    EXPECT_EQ(log.Count(attempt), before + 1);
    backoff = std::min(backoff * 2, NicPairRetry::kMaxMs);
    // Exact equality works because the fake clock doesn't move between the failed attempt and this
    // question.
    EXPECT_EQ(pool->pair_retry().MsUntilDue(key(pool)), backoff);
  }
  // Only warnings count here; the pair was reported when it was first marked, and the six retries
  // add nothing at that level.
  EXPECT_EQ(WarnLines(log, "can't conn to peer=127.0.0.1(tcp)"), 1u);
  EXPECT_TRUE(NodeConnPool::IsUnreachable(pool->nic_list_ptr()->front(), local_key()));
}

INSTANTIATE_TEST_SUITE_P(Channels, PoolRetryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Multi" : "Single"; });

// A second NIC that works is used while the first one's pair is marked, even once the marked
// pair is due: marked pairs are only the last resort.
TEST_F(PoolTest, AMarkedPairIsTriedOnlyWhenNoOtherRouteWorks) {
  LogCapture log;
  LocalNode self("self", 1, 0, 0);
  self.set_node_type(NodeType::kMds);
  app.local = &self;
  app.nic_detector = true;
  Time::SetClockSource(&FakeClock);
  const uint16_t dead = DeadPort();
  // Same port number as the dead address, since the node uses one port for both of its NICs.
  ScriptedPeer second(nullptr, "127.0.0.2", dead);
  auto node = MakePeer(dead, {MakeNic("127.0.0.1"), MakeNic("127.0.0.2")});
  NodeConnPool* pool = node->conn_pool();
  // The first NIC is tried, fails and is marked, and the second one carries the connection.
  Socket* s = pool->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  // Closing instead of releasing makes the next request choose a route again.
  pool->InvalidateSock(s);
  ASSERT_TRUE(NodeConnPool::IsUnreachable(pool->nic_list_ptr()->front(), nullptr));
  const std::string first_attempt = "Establishing new tcp connection to=oss@127.0.0.1:" + std::to_string(dead);
  EXPECT_EQ(log.Count(first_attempt), 1u);
  // No back-off is longer than kMaxMs, so the marked pair is due for certain. The count of
  // attempts to the first NIC must still stay at 1, while the second accepts its second
  // connection.
  g_fake_ms += NicPairRetry::kMaxMs;
  s = pool->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  pool->InvalidateSock(s);
  EXPECT_EQ(log.Count(first_attempt), 1u);
  EXPECT_EQ(second.accepted(), 2u);
  Time::SetClockSource(nullptr);
  app.local = nullptr;
}

namespace {

// An application whose peer-network lookup fails while a connection is being made.
class FailingFilterApp : public NodesTestApp {
 public:
  // Throws a type that isn't a connection error, so it tests that the pool cleans up after an
  // exception it doesn't expect and not just after a failed connect.
  const PeerNetFilter* net_filter() override {
    if (fail) throw std::runtime_error("filter lookup failed");
    return nullptr;
  }
  bool fail = true;
};

}  // namespace

TEST(PoolSlotTest, ExceptionWhileConnectingGivesTheSlotBack) {
  FailingFilterApp app;
  // With a single slot, one that wasn't given back would make the second request, which doesn't
  // wait, return null.
  app.cfg.nr_conn_socks_pernode.value = 1;
  ScriptedPeer peer(nullptr);
  Node node("peer", 3, 0, peer.port(), {MakeNic("127.0.0.1")}, nullptr);
  node.set_node_type(NodeType::kOss);
  NodeConnPool* pool = node.conn_pool();
  // The exception reaches the caller with its own type and isn't turned into a
  // SocketConnectException.
  EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, false), std::runtime_error);
  EXPECT_EQ(pool->estab_conns(), 0u);

  app.fail = false;
  Socket* s = pool->AcquireSocket(nullptr, *app.local_nics, false);
  ASSERT_NE(s, nullptr) << "the one slot is free again";
  pool->ReleaseSocket(s);
}
