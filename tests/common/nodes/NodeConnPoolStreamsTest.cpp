/*
 * Runs a connection pool against scripted peers on loopback addresses and checks its records of
 * unreachable NIC pairs, its special streams, its idle passes and the expiry of connections over
 * worse pairs. A test builds a node with MakePeer, takes sockets from the node's pool, and then
 * compares counters, log lines and what the peer received. Time is moved by writing two globals
 * that ScriptedClock reads, so ages of minutes need no sleeping. The fixture installs that clock
 * and removes it again. It resets the wall-clock offset for each test but not the coarse time, so
 * tests may rely on differences of coarse time and not on its value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgTk.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/toolkit/Time.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

// Milliseconds. A test moves it forward and it is not put back, so the next test in the same
// process starts from the later value.
std::atomic<int64_t> g_coarse_ms{7000000};
// Moves only CLOCK_REALTIME. Tests put it back to 0 right after the call that should see old
// stamps, so that later stamps are real time again.
std::atomic<int64_t> g_wall_offset_ms{0};

// Coarse monotonic time is fully scripted; wall-clock time is real time moved by an offset, so
// NIC state-change stamps taken with the real clock can be made old.
void ScriptedClock(clockid_t id, struct timespec* ts) {
  if (id == CLOCK_MONOTONIC_COARSE) {
    // Split into seconds and nanoseconds: 7000500 ms becomes 7000 s and 500000000 ns.
    int64_t ms = g_coarse_ms.load();
    ts->tv_sec = ms / 1000;
    ts->tv_nsec = (ms % 1000) * 1000000;
    return;
  }
  clock_gettime(id, ts);
  if (id == CLOCK_REALTIME) {
    // The sum is made in nanoseconds so that the fraction carries into the seconds: 10 s 700000000
    // ns with an offset of 4500 ms is 15200000000 ns, which splits into 15 s and 200000000 ns.
    int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + g_wall_offset_ms.load() * 1000000;
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
  }
}

class CidrApp : public NodesTestApp {
 public:
  // Uses find rather than operator[], so asking about an unknown address adds no entry to the map.
  std::string QueryCidrByIp(IpAddr& ip) override {
    auto it = cidrs.find(ip.ToStr());
    return it == cidrs.end() ? "" : it->second;
  }
  // Keyed by the address text that ToStr gives; a test has to spell its keys the same way for a
  // lookup to hit.
  std::map<std::string, std::string> cidrs;
};

PeerAction Answer(const PeerMsg&) { return PeerAction::Reply(SimpleIntMsg(kTestRespType, 0)); }

// Gives a pointer to the element inside the application's list, not to a copy, because unreachable
// records are kept per local NIC pointer. A std::list doesn't move its elements, so the pointer
// survives later push_back calls. Null when no NIC has the address.
NicAddress* LocalNic(CidrApp& app, const char* ip) {
  for (NicAddress& n : *app.local_nics) {
    if (n.ip.ToStr() == ip) return &n;
  }
  return nullptr;
}

class StreamsTest : public ::testing::Test {
 protected:
  // app and self are already built when this body runs; the scripted clock is in place before a
  // test body makes its nodes and connections.
  StreamsTest() {
    Time::SetClockSource(ScriptedClock);
    g_wall_offset_ms = 0;
    self.set_node_type(NodeType::kMds);
    app.local = &self;
  }
  // self is declared after app and so is destroyed first; the pointer to it is cleared before that
  // happens. The clock source is process-wide and would otherwise carry over into other tests.
  ~StreamsTest() override {
    app.local = nullptr;
    Time::SetClockSource(nullptr);
  }

  std::unique_ptr<Node> MakePeer(uint16_t port, std::list<NicAddress> nics) {
    auto node = std::make_unique<Node>("peer", 3, 0, port, nics, nullptr);
    // The node type shows up as "oss@" in the log lines that the tests count.
    node->set_node_type(NodeType::kOss);
    return node;
  }

  CidrApp app;
  LocalNode self{"self", 1, 0, 0};
  // Work space lent to CheckPair. This one has to hold the whole ping, so a test can make the
  // probe fail by stating a smaller size.
  char buf[4096];
  char resp[4096];
};

}  // namespace

TEST_F(StreamsTest, CheckPairProbesOnlyPairsThatCanWorkAndClearsThemOnAReply) {
  LogCapture log;
  app.local_nics->push_back(MakeNic("127.0.0.2", NICADDRTYPE_STANDARD, 1));
  app.local_nics->push_back(MakeNic("127.0.0.3"));
  app.cidrs = {{"127.0.0.1", "a"}, {"127.0.0.2", "a"}, {"127.0.0.3", "b"}};
  NicAddress* up = LocalNic(app, "127.0.0.1");
  NicAddress* down = LocalNic(app, "127.0.0.2");
  NicAddress* other_net = LocalNic(app, "127.0.0.3");

  ScriptedPeer answering(Answer);
  auto node = MakePeer(answering.port(), {MakeNic("127.0.0.1")});
  NodeConnPool* pool = node->conn_pool();
  // Held until the end of the test because peer refers to an element of this list.
  auto nics = pool->nic_list_ptr();
  NicAddress& peer = nics->front();
  // Four records on one peer NIC, the null one standing for an unbound connection, so each check
  // below starts with something to clear or keep. The cast is needed because a braced list must
  // have a single element type.
  for (NicAddress* l : {up, down, other_net, static_cast<NicAddress*>(nullptr)}) NodeConnPool::MarkUnreachable(peer, l);

  // A down local NIC: cleared without a probe.
  EXPECT_TRUE(pool->CheckPair(nics, peer, down, buf, sizeof(buf), resp, sizeof(resp)));
  EXPECT_FALSE(NodeConnPool::IsUnreachable(peer, down));
  EXPECT_EQ(answering.accepted(), 0u);
  // Local and peer in different networks: nothing to probe, the record stays.
  EXPECT_FALSE(pool->CheckPair(nics, peer, other_net, buf, sizeof(buf), resp, sizeof(resp)));
  EXPECT_TRUE(NodeConnPool::IsUnreachable(peer, other_net));
  EXPECT_EQ(answering.accepted(), 0u);

  const std::string endpoint = "127.0.0.1:" + std::to_string(answering.port());
  EXPECT_TRUE(pool->CheckPair(nics, peer, up, buf, sizeof(buf), resp, sizeof(resp)));
  EXPECT_FALSE(NodeConnPool::IsUnreachable(peer, up));
  EXPECT_EQ(log.Count("tcp: 127.0.0.1 -> " + endpoint + " is recovered"), 1u);
  // Lists what the peer has received since it started, so the single entry also shows that the two
  // checks before sent nothing.
  EXPECT_EQ(answering.received_types(), (std::vector<uint16_t>{1105}));

  // The unbound pair is probed as well; having no local NIC, it is logged with the address
  // 0.0.0.0.
  EXPECT_TRUE(pool->CheckPair(nics, peer, nullptr, buf, sizeof(buf), resp, sizeof(resp)));
  EXPECT_FALSE(NodeConnPool::IsUnreachable(peer, nullptr));
  EXPECT_EQ(log.Count("tcp: 0.0.0.0 -> " + endpoint + " is recovered"), 1u);

  // A buffer too small for the ping: nothing is sent and the pair stays recorded.
  NodeConnPool::MarkUnreachable(peer, up);
  // Only the stated size is small, the array itself is not. The check has to fail on that size
  // although the peer would answer.
  EXPECT_FALSE(pool->CheckPair(nics, peer, up, buf, 8, resp, sizeof(resp)));
  EXPECT_TRUE(NodeConnPool::IsUnreachable(peer, up));
}

TEST_F(StreamsTest, CheckPairKeepsThePairWhenThePeerAcceptsButDoesNotAnswer) {
  LogCapture log;
  // The peer accepts and then closes on the first message, so the connection succeeds but the
  // reply never comes. An accepted connection alone must not clear the record. Local and peer
  // address are the same here, so the network check can't be what fails.
  ScriptedPeer mute([](const PeerMsg&) { return PeerAction::Close(); });
  auto node = MakePeer(mute.port(), {MakeNic("127.0.0.1")});
  NodeConnPool* pool = node->conn_pool();
  auto nics = pool->nic_list_ptr();
  NicAddress* local = &app.local_nics->front();
  NodeConnPool::MarkUnreachable(nics->front(), local);
  EXPECT_FALSE(pool->CheckPair(nics, nics->front(), local, buf, sizeof(buf), resp, sizeof(resp)));
  EXPECT_TRUE(NodeConnPool::IsUnreachable(nics->front(), local));
  EXPECT_EQ(log.Count("tcp: 127.0.0.1 -> 127.0.0.1:" + std::to_string(mute.port()) +
                      " connect success but tx/rx msg failed"),
            1u);
}

// The per-network count covers lent and available streams together, which is why it stays put when
// a stream is merely lent or returned and drops when one is closed.
TEST_F(StreamsTest, SpecialStreamsAreLentPerNetworkAndRetiredByAge) {
  app.cidrs = {{"127.0.0.1", "net-a"}};
  ScriptedPeer peer(Answer);
  auto node = MakePeer(peer.port(), {MakeNic("127.0.0.1")});
  NodeConnPool* pool = node->conn_pool();

  // The peer has no NIC in this network; the result is null, not an exception.
  EXPECT_EQ(pool->AcquireSpecialSocket("net-b"), nullptr);
  Socket* a = pool->AcquireSpecialSocket("net-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool->special_stream_count("net-a"), 1u);
  // Lent: a second caller gets a stream of its own, outside the ordinary counters.
  Socket* b = pool->AcquireSpecialSocket("net-a");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool->special_stream_count("net-a"), 2u);
  EXPECT_EQ(pool->estab_conns(), 0u);

  pool->ReleaseSpecialStreamSocket("net-a", a);
  EXPECT_EQ(pool->AcquireSpecialSocket("net-a"), a);

  // Puts a and b at 901 s of age. Releasing a closes it, so the count goes from 2 to 1 with b
  // still lent. c is made after the jump and has age 0, so of the next two releases b is closed
  // and c is kept: 2 becomes 1 again.
  g_coarse_ms += 901 * 1000;
  pool->ReleaseSpecialStreamSocket("net-a", a);
  EXPECT_EQ(pool->special_stream_count("net-a"), 1u);
  Socket* c = pool->AcquireSpecialSocket("net-a");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pool->special_stream_count("net-a"), 2u);
  pool->ReleaseSpecialStreamSocket("net-a", b);  // as old as a
  pool->ReleaseSpecialStreamSocket("net-a", c);
  EXPECT_EQ(pool->special_stream_count("net-a"), 1u);
  Socket* d = pool->AcquireSpecialSocket("net-a");
  EXPECT_EQ(d, c);
  pool->ReleaseSpecialStreamSocket("net-a", d);

  // A new port closes the available streams; an unchanged one keeps them.
  std::set<NicAddress*> went_down;
  pool->UpdateNics(peer.port(), {MakeNic("127.0.0.1")}, went_down);
  EXPECT_EQ(pool->special_stream_count("net-a"), 1u);
  // The cast wraps 65535 to 0, which still differs from the old port.
  pool->UpdateNics(static_cast<uint16_t>(peer.port() + 1), {MakeNic("127.0.0.1")}, went_down);
  EXPECT_EQ(pool->special_stream_count("net-a"), 0u);

  NodeConnPool named(*node, "/nonexistent/orvu-test.sock");
  EXPECT_EQ(named.AcquireSpecialSocket(""), nullptr);
}

TEST_F(StreamsTest, InvalidatingOneStreamClosesTheAvailableStreamsOfEveryNetwork) {
  LogCapture log;
  app.local_nics->push_back(MakeNic("127.0.0.2"));
  app.cidrs = {{"127.0.0.1", "a"}, {"127.0.0.2", "b"}};
  ScriptedPeer on_a(Answer, "127.0.0.1");
  // Takes the port of the first peer because a node has one port for all its NICs.
  ScriptedPeer on_b(Answer, "127.0.0.2", on_a.port());
  auto node = MakePeer(on_a.port(), {MakeNic("127.0.0.1"), MakeNic("127.0.0.2")});
  NodeConnPool* pool = node->conn_pool();

  Socket* a1 = pool->AcquireSpecialSocket("a");
  Socket* a2 = pool->AcquireSpecialSocket("a");
  Socket* b1 = pool->AcquireSpecialSocket("b");
  Socket* b2 = pool->AcquireSpecialSocket("b");
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  EXPECT_EQ(b1->peer_ip_.ToStr(), "127.0.0.2");
  pool->ReleaseSpecialStreamSocket("b", b1);
  pool->ReleaseSpecialStreamSocket("a", a2);

  // a1 is closed together with the available a2 and b1, so "a" goes from 2 to 0 and "b" from 2 to
  // 1, with three disconnect lines in the log.
  pool->InvalidateSpecialStreamSocket("a", a1);
  EXPECT_EQ(pool->special_stream_count("a"), 0u);
  EXPECT_EQ(pool->special_stream_count("b"), 1u);  // b2 is lent and stays
  EXPECT_EQ(log.Count("Disconnected to node. peer=oss@"), 3u);

  // Unknown network or stream: logged, nothing closed.
  pool->InvalidateSpecificSpecialStreamSocket("c", b2);
  EXPECT_EQ(log.Count("Tried to remove a socket not found in the pool."), 1u);
  EXPECT_EQ(pool->special_stream_count("b"), 1u);
  pool->ReleaseSpecialStreamSocket("b", b2);
}

TEST_F(StreamsTest, IdlePassesCloseUnusedConnectionsAndSpecialStreams) {
  ScriptedPeer peer(Answer);
  auto node = MakePeer(peer.port(), {MakeNic("127.0.0.1")});
  NodeConnPool* pool = node->conn_pool();
  Socket* idle = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* lent = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* special = pool->AcquireSpecialSocket("");
  ASSERT_TRUE(idle && lent && special);
  pool->ReleaseSocket(idle);
  pool->ReleaseSpecialStreamSocket("", special);

  // The first pass finds the connections used and just takes that mark away. The second finds idle
  // and special untouched since then and closes these two. The lent connection is skipped however
  // many passes run.
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 0u);
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 2u);
  EXPECT_EQ(pool->estab_conns(), 1u);
  EXPECT_EQ(pool->special_stream_count(""), 0u);
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 0u);
  EXPECT_EQ(pool->estab_conns(), 1u);

  // A use between two passes keeps the connection.
  pool->ReleaseSocket(lent);
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 0u);
  // Without this use the next pass would close the connection, as two passes in a row did above.
  pool->ReleaseSocket(pool->AcquireSocket(nullptr, *app.local_nics, true));
  EXPECT_EQ(pool->DisconnAndResetIdleStreams(), 0u);
  EXPECT_EQ(pool->estab_conns(), 1u);

  // The failed-NIC close takes only recently used available connections over a failed NIC.
  EXPECT_EQ(pool->InvalidateAllNicsErrStreams({}, {}), 0u);
  // Passed as the second argument, for NICs of the peer; the first set stays empty, so a match can
  // come from the peer's side only.
  SimpleNicAddressSet failed_peer{SimpleNicAddress{MakeNic("127.0.0.1").ip, NICADDRTYPE_STANDARD}};
  EXPECT_EQ(pool->InvalidateAllNicsErrStreams({}, failed_peer), 0u);  // idle since the last pass
  pool->ReleaseSocket(pool->AcquireSocket(nullptr, *app.local_nics, true));
  EXPECT_EQ(pool->DisconnAndResetNicsErrStreams({}, failed_peer), 1u);
  EXPECT_EQ(pool->estab_conns(), 0u);
}

namespace {

struct ExpiryCase {
  const char* name;
  int64_t wall_offset_ms;  // how long ago (beyond now) the local NICs changed state
  // Applied after the four connections exist, so the connection over the first pair is there but
  // its pair no longer counts.
  bool first_pair_unreachable;
  // Connections over (peer NIC index, local NIC index) expected to be marked.
  std::vector<std::pair<int, int>> expired;
};

}  // namespace

TEST_F(StreamsTest, LowPriorityConnectionsAreExpiredOnceABetterPairIsStable) {
  app.cfg.enable_multi_channel.value = true;
  app.local_nics->push_back(MakeNic("127.0.0.2"));
  ScriptedPeer on_1(Answer, "127.0.0.1");
  ScriptedPeer on_3(Answer, "127.0.0.3", on_1.port());

  // Pairs are {peer, local} and rank by list order, peer first. With {0,0} stable for 6 s the
  // other three are expired. With fresh stamps nothing is stable enough and nothing is expired.
  // With {0,0} unreachable the next best pair {0,1} is kept, and {0,0} is expired along with both
  // pairs of peer NIC 1.
  const ExpiryCase cases[] = {
      {"stable first pair keeps only itself", 6000, false, {{0, 1}, {1, 0}, {1, 1}}},
      {"first local NIC just came back", 0, false, {}},
      {"unreachable pair is not acceptable", 6000, true, {{0, 0}, {1, 0}, {1, 1}}},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Going down and up again gives each local NIC a fresh change stamp and leaves it up, so the
    // age seen later comes from the offset of the case alone.
    for (NicAddress& l : *app.local_nics) {
      l.set_state(1);
      l.set_state(0);
    }
    auto node = MakePeer(on_1.port(), {MakeNic("127.0.0.1"), MakeNic("127.0.0.3")});
    NodeConnPool* pool = node->conn_pool();
    auto nics = pool->nic_list_ptr();
    NicAddress* peer_nic[2] = {&nics->front(), &nics->back()};
    NicAddress* local_nic[2] = {LocalNic(app, "127.0.0.1"), LocalNic(app, "127.0.0.2")};

    // One connection over each pair: records steer each acquisition to the pair wanted.
    std::map<Socket*, std::pair<int, int>> pairs;
    for (int p = 0; p < 2; ++p) {
      for (int l = 0; l < 2; ++l) {
        for (int q = 0; q < 2; ++q) {
          for (int m = 0; m < 2; ++m) {
            // Marks the three pairs not wanted. For p=0, l=1 these are {0,0}, {1,0} and {1,1},
            // which leaves {0,1} as the route to take.
            if (q != p || m != l) NodeConnPool::MarkUnreachable(*peer_nic[q], local_nic[m]);
          }
        }
        // The socket is kept until the checks below, so the pool can't lend it again and has to
        // make a new connection for the next pair.
        Socket* s = pool->AcquireSocket(nullptr, *app.local_nics, true);
        ASSERT_NE(s, nullptr);
        pairs[s] = {p, l};
        for (NicAddress* n : peer_nic) {
          // The records are guarded by the NIC's mutex. They must go before the next turn: the
          // marks of two turns together would cover all four pairs.
          std::lock_guard<std::mutex> g(n->unreachable_mutex());
          n->unreachable().clear();
        }
      }
    }
    if (c.first_pair_unreachable) NodeConnPool::MarkUnreachable(*peer_nic[0], local_nic[0]);

    g_wall_offset_ms = c.wall_offset_ms;
    EXPECT_EQ(pool->ExpireLowPriorityStreams(), c.expired.size());
    g_wall_offset_ms = 0;
    for (auto& [s, pair] : pairs) {
      bool want = std::find(c.expired.begin(), c.expired.end(), pair) != c.expired.end();
      EXPECT_EQ(log.Count("SetExpiredForce tcp " + local_nic[pair.second]->ip.ToStr() + "=>" +
                          peer_nic[pair.first]->ip.ToStr()),
                want ? 1u : 0u)
          << pair.first << "," << pair.second;
      pool->ReleaseSocket(s);
    }
    // Expired connections are closed at release, the others kept.
    EXPECT_EQ(pool->estab_conns(), 4u - c.expired.size());
  }

  // Without multi-channel no connection carries a pair, so none is ever expired.
  app.cfg.enable_multi_channel.value = false;
  // The same offset was enough for expiry in the first case, so time isn't what holds it back
  // here.
  g_wall_offset_ms = 6000;
  auto plain = MakePeer(on_1.port(), {MakeNic("127.0.0.3"), MakeNic("127.0.0.1")});
  Socket* s = plain->conn_pool()->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plain->conn_pool()->ExpireLowPriorityStreams(), 0u);
  plain->conn_pool()->ReleaseSocket(s);
  g_wall_offset_ms = 0;
}

TEST_F(StreamsTest, NicStatusRowsNameUnboundPairsByTheAnyAddress) {
  std::list<NicAddress> nics = {MakeNic("127.0.0.1"), MakeNic("::1")};
  auto with_records = std::shared_ptr<Node>(MakePeer(1, nics).release());
  auto without = std::shared_ptr<Node>(MakePeer(1, nics).release());
  auto list = with_records->conn_pool()->nic_list_ptr();
  NodeConnPool::MarkUnreachable(list->front(), nullptr);
  NodeConnPool::MarkUnreachable(list->front(), &app.local_nics->front());
  NodeConnPool::MarkUnreachable(list->back(), nullptr);
  // The sync pool has its own NIC list, so this record is separate from the one above and is
  // reported in a row of its own.
  NodeConnPool::MarkUnreachable(with_records->sync_pool()->nic_list_ptr()->back(), nullptr);
  // Makes the records 4.5 s old; the age is reported in whole seconds, rounded down to 4.
  g_wall_offset_ms = 4500;

  std::vector<DumpNicStatusData> rows = mc::MsgTk::GetNicStatusData({without, with_records});
  g_wall_offset_ms = 0;
  // One row per NIC with records: two from the connection pool and one from the sync pool. The
  // sync pool's first NIC has no record and gets no row, and neither does the node without
  // records.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].sync_pool);
  EXPECT_EQ(rows[0].node_id, 3);
  EXPECT_EQ(rows[0].ip, "127.0.0.1");
  ASSERT_EQ(rows[0].unreachable.size(), 2u);
  EXPECT_EQ(rows[0].unreachable[0].ip, "0.0.0.0");
  EXPECT_EQ(rows[0].unreachable[0].age_secs, 4u);
  EXPECT_EQ(rows[0].unreachable[1].ip, "127.0.0.1");
  EXPECT_EQ(rows[1].ip, "::1");
  ASSERT_EQ(rows[1].unreachable.size(), 1u);
  EXPECT_EQ(rows[1].unreachable[0].ip, "::");
  EXPECT_EQ(rows[1].unreachable[0].age_secs, 4u);
  EXPECT_TRUE(rows[2].sync_pool);
  EXPECT_EQ(rows[2].unreachable[0].ip, "::");
}
