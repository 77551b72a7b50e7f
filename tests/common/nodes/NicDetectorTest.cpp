// The NIC detector: local checks against the test namespace's veth interface (run inside
// scripts/netns-run), pool passes over real pools with a scripted coarse clock, the probe works,
// removed nodes and the class-level probes.
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/net/sock/Socket.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/rdma/InProcVerbs.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/NicDetectorWork.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Time.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

// Shared by the tests of this program and not reset between them; Advance adds to it, so scripted
// time carries on from one test to the next. Atomic because detector threads can read it while a
// test moves it.
std::atomic<int64_t> g_coarse_ms{9000000};

// Replaces the coarse monotonic clock alone; other clocks stay real. Sleeping in a test therefore
// does not bring a scripted period closer to its end.
void ScriptedCoarseClock(clockid_t id, struct timespec* ts) {
  if (id != CLOCK_MONOTONIC_COARSE) {
    clock_gettime(id, ts);
    return;
  }
  // Splits milliseconds into seconds and nanoseconds: 9004999 becomes 9004 s and 999000000 ns.
  int64_t ms = g_coarse_ms.load();
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
}

// Serves as application and RDMA settings at once, so RDMA checks run against the in-process
// fabric, whose port state a test can set.
class DetectorApp : public NodesTestApp, public RdmaSettings {
 public:
  uint32_t GetNodeType() override { return static_cast<uint32_t>(node_type); }
  NicDetectorV2* GetNicDetector() override { return detector; }
  // The pools reach the detector through the application's own forwarding.
  bool HasNicDetector() override { return NodesApp::HasNicDetector(); }
  void AddDetectPool(NodeConnPool* pool) override { NodesApp::AddDetectPool(pool); }
  std::string QueryCidrByIp(IpAddr& ip) override {
    // An address missing from the map yields an empty CIDR, so tests that do not care about
    // networks can leave cidrs unfilled.
    auto it = cidrs.find(ip.ToStr());
    return it == cidrs.end() ? "" : it->second;
  }
  rdma::Verbs& verbs() override { return fabric; }

  NodeType node_type = NodeType::kMds;
  // Not owned. The fixture sets it after building its detector and clears it before that detector
  // is destroyed.
  NicDetectorV2* detector = nullptr;
  std::map<std::string, std::string> cidrs;
  rdma::InProcVerbs fabric;
};

// Counts lines that begin with the level in brackets and contain the text. This tells a message
// logged at INFO from the same message at DBG, which a search for the text alone would not.
size_t CountAt(const LogCapture& log, const char* level, const std::string& text) {
  std::istringstream in(log.Read());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string("[") + level + "]", 0) == 0 && line.find(text) != std::string::npos) n++;
  }
  return n;
}

// True when the shell command exits with 0. Its output is discarded, so a failure shows up just as
// a false result.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Answers the probes' mirror pings.
PeerAction Pong(const PeerMsg& m) {
  // A message of another type gets no reply.
  if (m.header.msg_type == 1105) return PeerAction::Reply(SimpleIntMsg(1106, 0));
  return PeerAction::None();
}

// Drives the detector by hand: a test sets the period's start with BeginLoop, moves the scripted
// clock with Advance and runs one turn with LoopStep. The detector's workers stand still until a
// test starts them, so queued works can be counted without a race.
class NicDetectorTest : public ::testing::Test {
 protected:
  NicDetectorTest() {
    Time::SetClockSource(ScriptedCoarseClock);
    self_.set_node_type(NodeType::kMds);
    app_.local = &self_;
    app_.detector = &detector_;
  }
  ~NicDetectorTest() override {
    // Runs before the members are destroyed, so the application no longer points at the detector
    // or the local node while they go.
    app_.detector = nullptr;
    app_.local = nullptr;
    Time::SetClockSource(nullptr);
  }

  // The one port applies to each NIC in the list. Tests pass port 1, where nobody listens, when
  // probes have to fail.
  std::shared_ptr<Node> MakePeer(uint32_t id, uint16_t port, std::list<NicAddress> nics) {
    auto node = std::make_shared<Node>("peer" + std::to_string(id), id, 0, port, nics, nullptr);
    node->set_node_type(NodeType::kMds);
    return node;
  }
  // The pool's copy of its first peer NIC.
  static NicAddress& PeerNic(NodeConnPool* pool, int i = 0) { return *std::next(pool->nic_list_ptr()->begin(), i); }
  // Moves scripted time without sleeping. With the loop driven by hand, nothing reacts until the
  // next LoopStep.
  void Advance(int64_t ms) { g_coarse_ms += ms; }
  size_t Queued() { return detector_.work_queue()->direct_work_list_size(); }

  DetectorApp app_;
  LocalNode self_{"self", 1, 0, 0};
  // Declared last and so destroyed first, while the application and the local node still exist.
  NicDetectorV2 detector_{8};
};

}  // namespace

TEST_F(NicDetectorTest, EightDirectWorkersOnItsOwnQueueStartBeforeTheLoop) {
  ASSERT_EQ(detector_.workers().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const Worker& w = *detector_.workers()[i];
    // Worker names count from 1, so index 0 is nicdw1 and index 7 is nicdw8.
    EXPECT_EQ(w.name(), "nicdw" + std::to_string(i + 1));
    EXPECT_EQ(w.work_type(), QueueWorkType::kDirect);
    EXPECT_EQ(w.queue().lock(), detector_.work_queue());
    EXPECT_FALSE(w.started());
  }
  EXPECT_EQ(detector_.name(), "NicDetectorV2");
  EXPECT_EQ(detector_.PeriodMs(), 5000u);
  app_.node_type = NodeType::kMgr;
  // The default period follows the node type, 5000 for an MDS and 2000 for a manager, and is
  // looked up again on each call. An explicit period wins: 300 is returned although the type is
  // still manager.
  EXPECT_EQ(detector_.PeriodMs(), 2000u);
  detector_.set_period_ms(300);
  EXPECT_EQ(detector_.PeriodMs(), 300u);
  app_.node_type = NodeType::kMds;
  detector_.set_period_ms(0);

  // A detector of its own: its workers run until it is destroyed, which must happen before the
  // captured log goes away.
  LogCapture log;
  {
    NicDetectorV2 running{8};
    running.set_period_ms(0);
    running.Start();
    // The stop request follows the start at once, yet each worker must have been started. This
    // holds only if the workers start before the loop looks at the request.
    running.TerminateSelf();
    running.Join();
    for (const auto& w : running.workers()) EXPECT_TRUE(w->started());
  }
  EXPECT_EQ(log.Count("Module stopped"), 1u);
}

TEST_F(NicDetectorTest, LocalNicsAreCheckedEachPeriodButNeverOnAClient) {
  app_.local_nics->clear();
  // No interface has this name, so a check that runs has to turn the state from 0 to 1. An
  // unchanged 0 therefore means that no check ran.
  app_.local_nics->push_back(MakeNic("10.250.0.2", NICADDRTYPE_STANDARD, 0, "orvu-nosuch0"));
  NicAddress& nic = app_.local_nics->front();
  ScriptedPeer peer(Pong);
  auto node = MakePeer(3, peer.port(), {MakeNic("127.0.0.1")});
  for (NodeType type : {NodeType::kClient, NodeType::kMds, NodeType::kMgr}) {
    SCOPED_TRACE(NodeTypeToStr(type));
    app_.node_type = type;
    // The round before may have left a 1 here, which would hide whether this round's check ran.
    nic.set_state(0);
    detector_.BeginLoop();
    // The pool has no failed pair, so its pass queues no work. A queued work would stay
    // outstanding, because no worker runs here, and would hold up the passes of later rounds.
    detector_.AddDetectPool(node->conn_pool());
    const int64_t period = type == NodeType::kMgr ? 2000 : 5000;
    // One millisecond short of the period nothing may happen: 4999 of 5000, or 1999 of 2000 for a
    // manager. The Advance(1) below reaches the boundary exactly.
    Advance(period - 1);
    detector_.LoopStep();
    EXPECT_EQ(nic.state(), 0);
    EXPECT_EQ(detector_.pending_pools().size(), 1u);
    Advance(1);
    detector_.LoopStep();
    // On a client the NIC keeps its state although the period is over, while the pool pass still
    // runs.
    EXPECT_EQ(nic.state(), type == NodeType::kClient ? 0 : 1);
    EXPECT_TRUE(detector_.pending_pools().empty());  // the pool pass ran
  }
}

TEST_F(NicDetectorTest, TheVethInterfaceGoingDownAndUpMarksItsNics) {
  if (if_nametoindex("orvu-veth1") == 0) GTEST_SKIP() << "needs the veth pair of scripts/netns-run";
  LogCapture log(kLogDbg);
  auto nics = std::make_shared<std::list<NicAddress>>();
  // Two NICs share one interface and address but differ in type, so one change of the link has to
  // reach both.
  nics->push_back(MakeNic("10.250.0.2", NICADDRTYPE_STANDARD, 0, "orvu-veth1"));
  nics->push_back(MakeNic("10.250.0.2", NICADDRTYPE_NAMED, 0, "orvu-veth1"));
  NicAddress& tcp = nics->front();
  NicAddress& named = nics->back();
  const std::string tcp_line = "Local nic(name=orvu-veth1 ip=10.250.0.2 type=0) is ";
  const std::string named_line = "Local nic(name=orvu-veth1 ip=10.250.0.2 type=2) is ";

  detector_.DetectLocalNics(nics);
  EXPECT_EQ(tcp.state(), 0);
  EXPECT_EQ(named.state(), 0);
  // The state was 0 and stays 0, so the result is logged at DBG. INFO is kept for a change of
  // state, as the steps below show.
  EXPECT_EQ(CountAt(log, "DBG", tcp_line + "valid"), 1u);
  EXPECT_EQ(CountAt(log, "DBG", named_line + "valid"), 1u);
  // One line for two NICs: the named one is judged without the TCP bind.
  EXPECT_EQ(log.Count("Check local tcp addr=(ip=10.250.0.2 type=tcp state=up"), 1u);

  ASSERT_TRUE(Sh("ip link set orvu-veth1 down"));
  struct timespec before = tcp.state_change_time();
  detector_.DetectLocalNics(nics);
  EXPECT_EQ(tcp.state(), 1);
  EXPECT_EQ(named.state(), 1);
  // Seconds and nanoseconds are joined into one number, so a difference in either field shows that
  // the change of state set a new time.
  EXPECT_NE(tcp.state_change_time().tv_nsec + tcp.state_change_time().tv_sec * 1000000000L,
            before.tv_nsec + before.tv_sec * 1000000000L);
  EXPECT_EQ(CountAt(log, "INFO", tcp_line + "invalid"), 1u);
  EXPECT_EQ(CountAt(log, "INFO", named_line + "invalid"), 1u);
  // Judged without a socket.
  EXPECT_EQ(log.Count("Check local tcp addr="), 1u);
  detector_.DetectLocalNics(nics);
  // The NICs were already invalid, so the repeated check leaves the INFO count at 1 and writes its
  // line at DBG.
  EXPECT_EQ(CountAt(log, "INFO", tcp_line + "invalid"), 1u);
  EXPECT_EQ(CountAt(log, "DBG", tcp_line + "invalid"), 1u);

  ASSERT_TRUE(Sh("ip link set orvu-veth1 up"));
  // The link may need a moment before the address is usable, so it is polled up to 100 times, 10
  // ms apart, before the result is checked.
  for (int i = 0; i < 100 && NicDetectorV2::DetectLocalNic(*nics, tcp) != 0; ++i) usleep(10000);
  detector_.DetectLocalNics(nics);
  EXPECT_EQ(tcp.state(), 0);
  EXPECT_EQ(named.state(), 0);
  EXPECT_EQ(CountAt(log, "INFO", named_line + "valid"), 1u);
}

TEST_F(NicDetectorTest, AddressesAreBoundThroughASocketOfTheirFamily) {
  if (if_nametoindex("orvu-veth1") == 0) GTEST_SKIP() << "needs the veth pair of scripts/netns-run";
  // With nodad the kernel skips duplicate address detection. Otherwise the address would be
  // tentative for a while and a bind to it would fail.
  ASSERT_TRUE(Sh("ip -6 addr add fd00:250::2/64 dev orvu-veth1 nodad"));
  LogCapture log(kLogDbg);
  struct Case {
    const char* ip;
    bool valid;
  };
  // One owned and one foreign address for each family. The interface is up and the same
  // throughout, so the bind alone decides the result.
  for (Case c : {Case{"fd00:250::2", true}, Case{"fd00:250::99", false}, Case{"10.250.0.99", false},
                 Case{"10.250.0.2", true}}) {
    SCOPED_TRACE(c.ip);
    std::list<NicAddress> nics{MakeNic(c.ip, NICADDRTYPE_STANDARD, 0, "orvu-veth1")};
    EXPECT_EQ(NicDetectorV2::CheckLocalTcp(nics, nics.front()), c.valid);
    EXPECT_EQ(NicDetectorV2::DetectLocalNic(nics, nics.front()), c.valid ? 0u : 1u);
    const std::string failed = "Local address is invalidate addr=(ip=" + std::string(c.ip) +
                               " type=tcp state=up scope=-1 mark=0 metric=0) err=Cannot assign requested address";
    // Both calls above try the bind, so a foreign address logs the failure twice and an owned one
    // not at all.
    EXPECT_EQ(log.Count(failed), c.valid ? 0u : 2u);
  }
}

TEST_F(NicDetectorTest, RdmaNicsAreValidWhileTheirPortIsActive) {
  LogCapture log;
  std::list<NicAddress> nics{MakeNic("127.0.0.1", NICADDRTYPE_RDMA)};
  EXPECT_TRUE(NicDetectorV2::CheckLocalRDMA(nics, nics.front()));
  app_.fabric.SetPort(rdma::PortState::kDown, rdma::LinkLayer::kInfiniband);
  EXPECT_FALSE(NicDetectorV2::CheckLocalRDMA(nics, nics.front()));
  // The port is made active again, so the failure that follows can come from the address alone.
  app_.fabric.SetPort(rdma::PortState::kActive, rdma::LinkLayer::kInfiniband);
  // No device behind the address: the bind fails and the NIC is invalid.
  std::list<NicAddress> off{MakeNic("10.1.2.3", NICADDRTYPE_RDMA)};
  EXPECT_FALSE(NicDetectorV2::CheckLocalRDMA(off, off.front()));
  EXPECT_EQ(log.Count("Failed to check local rdma ip=10.1.2.3 err="), 1u);
}

TEST_F(NicDetectorTest, APoolPassQueuesOneWorkPerFailedPair) {
  LogCapture log(kLogDbg);
  // Added to the one NIC the application already has, which makes three local NICs.
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) app_.local_nics->push_back(MakeNic(ip));
  std::vector<NicAddress*> locals;
  // The pointers stay valid because elements of a std::list do not move.
  for (NicAddress& l : *app_.local_nics) locals.push_back(&l);
  auto node = MakePeer(3, 1, {MakeNic("127.0.0.5"), MakeNic("127.0.0.6", NICADDRTYPE_RDMA),
                              MakeNic("127.0.0.7", NICADDRTYPE_STANDARD, 1, "down0")});
  NodeConnPool* pool = node->conn_pool();
  for (int i = 0; i < 3; ++i) {
    // Marks all nine pairs, three peer NICs by three local ones, so the number of works depends on
    // how the pass groups them and not on missing marks.
    for (NicAddress* l : locals) NodeConnPool::MarkUnreachable(PeerNic(pool, i), l);
  }
  // Handed over twice before the pass: probed once.
  detector_.AddDetectPool(pool);
  detector_.AddDetectPool(pool);
  detector_.BeginLoop();
  Advance(5000);
  detector_.LoopStep();
  // Three works for the TCP peer NIC, one for the RDMA one, none for the down one.
  EXPECT_EQ(Queued(), 4u);
  // Equal to the queue length because no worker has been started: nothing was taken off the queue
  // and nothing has finished.
  EXPECT_EQ(detector_.works_in_flight(), 4u);
  EXPECT_TRUE(detector_.pending_pools().empty());
  EXPECT_EQ(CountAt(log, "DBG", "Peer nic(name=down0 ip=127.0.0.7) is down and skip"), 1u);
  // While works are outstanding no pass runs, however long it takes.
  detector_.AddDetectPool(pool);
  // Twelve periods of 5000 go by, so time alone would have allowed another pass.
  Advance(60000);
  detector_.LoopStep();
  EXPECT_EQ(Queued(), 4u);
  EXPECT_EQ(detector_.pending_pools().size(), 1u);
}

TEST_F(NicDetectorTest, AFailedProbeHandsThePoolToTheNextPass) {
  LogCapture log(kLogCtx);
  ScriptedPeer peer(Pong);
  // The peer NIC's port has nobody listening: every probe fails.
  auto node = MakePeer(3, 1, {MakeNic("127.0.0.1")});
  NodeConnPool* pool = node->conn_pool();
  NicAddress* local = &app_.local_nics->front();
  NodeConnPool::MarkUnreachable(PeerNic(pool), local);
  for (const auto& w : detector_.workers()) w->Start();
  detector_.AddDetectPool(pool);
  detector_.BeginLoop();
  Advance(5000);
  detector_.LoopStep();
  // Waits in real time, up to 500 times 10 ms, because the workers are real threads that the
  // scripted clock does not control.
  for (int i = 0; i < 500 && detector_.WorksOutstanding(); ++i) usleep(10000);
  ASSERT_FALSE(detector_.WorksOutstanding());
  // The pass emptied the set, so the pool is here because the failed probe put it back.
  EXPECT_EQ(detector_.pending_pools(), std::set<NodeConnPool*>{pool});
  EXPECT_TRUE(NodeConnPool::IsUnreachable(PeerNic(pool), local));
  // The next pass comes a period after the last work ended.
  detector_.LoopStep();
  // At 4999 the pool must still be waiting and the log still shows one probe; the last millisecond
  // further down starts the second.
  Advance(4999);
  detector_.LoopStep();
  EXPECT_EQ(detector_.pending_pools().size(), 1u);
  EXPECT_EQ(CountAt(log, "CTX", "Detect node="), 1u);
  // The second pass probes again; the failing probe, racing this thread, hands the pool back.
  Advance(1);
  detector_.LoopStep();
  EXPECT_EQ(CountAt(log, "CTX", "Detect node="), 2u);
  for (int i = 0; i < 500 && detector_.WorksOutstanding(); ++i) usleep(10000);
  EXPECT_EQ(detector_.pending_pools(), std::set<NodeConnPool*>{pool});

  // Once the pair works again, the probe clears it and the pool is left alone.
  auto good = MakePeer(4, peer.port(), {MakeNic("127.0.0.1")});
  NodeConnPool::MarkUnreachable(PeerNic(good->conn_pool()), local);
  detector_.AddDetectPool(good->conn_pool());
  Advance(5000);
  detector_.LoopStep();
  // A second period is stepped because the first step may do no more than notice that the earlier
  // work has ended, from which a new period counts.
  Advance(5000);
  detector_.LoopStep();
  for (int i = 0; i < 500 && detector_.WorksOutstanding(); ++i) usleep(10000);
  EXPECT_FALSE(NodeConnPool::IsUnreachable(PeerNic(good->conn_pool()), local));
  // Looks for this pool alone, since the one on port 1 keeps failing and coming back to the set.
  EXPECT_EQ(detector_.pending_pools().count(good->conn_pool()), 0u);
}

TEST_F(NicDetectorTest, ARemovedNodeStaysWhileAWorkMapsToItsPool) {
  NodeStoreServers mds(NodeType::kMds, true);
  ASSERT_TRUE(mds.AddNode(MakePeer(3, 1, {MakeNic("127.0.0.1")})));
  // A weak reference shows when the node is freed without keeping it alive.
  std::weak_ptr<Node> gone = mds.RefNode(3);
  NodeConnPool* pool = gone.lock()->conn_pool();
  NodeConnPool::MarkUnreachable(PeerNic(pool), &app_.local_nics->front());
  detector_.AddDetectPool(pool);
  detector_.BeginLoop();
  Advance(5000);
  detector_.LoopStep();
  // No worker runs yet, so the work stays queued and keeps referring to the pool while the node is
  // removed.
  ASSERT_EQ(detector_.works_in_flight(), 1u);

  ASSERT_TRUE(mds.DelNode(3));
  EXPECT_EQ(detector_.del_node_count(), 1u);
  detector_.ClearDelNodePools();
  // Clearing now must not drop the node: the queued work still uses its pool and would be left
  // with a dangling pointer.
  EXPECT_EQ(detector_.del_node_count(), 1u);
  EXPECT_FALSE(gone.expired());

  // The work runs (and fails, booking the pool again); the next pass lets the node go.
  for (const auto& w : detector_.workers()) w->Start();
  for (int i = 0; i < 500 && detector_.WorksOutstanding(); ++i) usleep(10000);
  ASSERT_FALSE(detector_.WorksOutstanding());
  EXPECT_EQ(detector_.pending_pools().size(), 1u);
  Advance(5000);
  detector_.LoopStep();
  EXPECT_EQ(detector_.del_node_count(), 0u);
  EXPECT_TRUE(gone.expired());
  // The pool has to leave this set along with its node, because the set holds plain pointers that
  // do not keep a pool alive.
  EXPECT_TRUE(detector_.pending_pools().empty());

  // A node someone else still holds stays until it is let go.
  auto held = MakePeer(5, 1, {MakeNic("127.0.0.1")});
  // Here no work uses the pool; the test's own reference is what holds the node back, until the
  // reset below.
  detector_.BackupDelNode(held);
  detector_.ClearDelNodePools();
  EXPECT_EQ(detector_.del_node_count(), 1u);
  held.reset();
  detector_.ClearDelNodePools();
  EXPECT_EQ(detector_.del_node_count(), 0u);
}

TEST_F(NicDetectorTest, ClientRemovalsAndRegistryTeardownHandTheirNodesToTheDetector) {
  std::weak_ptr<Node> left;
  std::weak_ptr<Node> client;
  {
    NodeStoreServers oss(NodeType::kOss, true);
    ASSERT_TRUE(oss.AddNode(MakePeer(7, 1, {MakeNic("127.0.0.1")})));
    left = oss.RefNode(7);
    NodeStoreClients clients(true);
    auto c = std::make_shared<Node>("client8", 8, 0, 1, std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    c->set_node_type(NodeType::kClient);
    clients.AddNode(c);
    client = c;
    // Drops the test's own reference, so that after the removal the detector is what keeps the
    // node alive.
    c.reset();
    ASSERT_TRUE(clients.DelNode(8));
    EXPECT_EQ(detector_.del_node_count(), 1u);
  }
  EXPECT_FALSE(left.expired());
  EXPECT_FALSE(client.expired());
  // One node came from DelNode, the other from the destruction of oss at the end of the block,
  // which hands over a node nobody removed.
  EXPECT_EQ(detector_.del_node_count(), 2u);
  detector_.ClearDelNodePools();
  EXPECT_TRUE(left.expired());
  EXPECT_TRUE(client.expired());
}

TEST_F(NicDetectorTest, ProbeWorksCheckEveryRecordedPairOfAnRdmaPeer) {
  app_.local_nics->clear();
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    app_.local_nics->push_back(MakeNic(ip, NICADDRTYPE_RDMA, ip[8] == '4' ? 0 : 1));
  }
  // The peer shares network a with the two down NICs, while the NIC that is up sits in network b.
  // No recorded pair can therefore be probed with success.
  app_.cidrs = {{"127.0.0.9", "a"}, {"127.0.0.2", "a"}, {"127.0.0.3", "a"}, {"127.0.0.4", "b"}};
  auto node = MakePeer(3, 1, {MakeNic("127.0.0.9", NICADDRTYPE_RDMA)});
  NodeConnPool* pool = node->conn_pool();
  auto peer_nics = pool->nic_list_ptr();
  NicAddress& peer = peer_nics->front();
  for (NicAddress& l : *app_.local_nics) NodeConnPool::MarkUnreachable(peer, &l);

  // The test supplies the map, the set and their mutex itself, so a work can run on this thread
  // without a detector loop.
  auto works = std::make_shared<NicDetectorWork::WorkMap>();
  auto failed = std::make_shared<NicDetectorWork::PoolSet>();
  auto mutex = std::make_shared<std::mutex>();
  char in[4096], out[4096];
  {
    // Two down local NICs are cleared without a probe; the third, in another network, fails.
    NicDetectorWork work(works, failed, mutex, pool, peer_nics, &peer, nullptr);
    // The work must be in the map before it runs, as Process takes its own entry out again; the
    // checks below see the map empty.
    works->emplace(&work, pool);
    work.Process(in, sizeof(in), out, sizeof(out));
  }
  EXPECT_TRUE(works->empty());
  EXPECT_EQ(*failed, std::set<NodeConnPool*>{pool});
  {
    // The record of failed pairs is read and emptied under its own mutex.
    std::lock_guard<std::mutex> lock(peer.unreachable_mutex());
    ASSERT_EQ(peer.unreachable().size(), 1u);
    EXPECT_EQ(peer.unreachable().begin()->first->ip.ToStr(), "127.0.0.4");
    // Leaves nothing recorded, which sets up the second work below.
    peer.unreachable().clear();
  }
  // An empty record by the time the work runs: nothing probed, nothing booked.
  failed->clear();
  {
    NicDetectorWork work(works, failed, mutex, pool, peer_nics, &peer, nullptr);
    works->emplace(&work, pool);
    work.Process(in, sizeof(in), out, sizeof(out));
  }
  // The entry is removed even when there was nothing to probe; otherwise the work would count as
  // outstanding for good.
  EXPECT_TRUE(works->empty());
  EXPECT_TRUE(failed->empty());
}

TEST_F(NicDetectorTest, TheSynchronousProbeAndTheReachabilityTest) {
  ScriptedPeer peer(Pong);
  NicAddress* local = &app_.local_nics->front();
  auto up = MakePeer(3, peer.port(), {MakeNic("127.0.0.1")});
  NodeConnPool::MarkUnreachable(PeerNic(up->conn_pool()), local);
  detector_.AddDetectPool(up->conn_pool());
  // The pool was booked beforehand, so the empty set below shows that the direct probe also takes
  // it off the waiting list once it succeeds.
  detector_.SyncDetectPool(up->conn_pool());
  EXPECT_FALSE(NodeConnPool::IsUnreachable(PeerNic(up->conn_pool()), local));
  EXPECT_TRUE(detector_.pending_pools().empty());
  EXPECT_TRUE(NicDetectorV2::CheckIfPeerIsReachable(up, true));
  EXPECT_TRUE(NicDetectorV2::CheckIfPeerIsReachable(up, false));

  auto dead = MakePeer(4, 1, {MakeNic("127.0.0.1")});
  NodeConnPool::MarkUnreachable(PeerNic(dead->conn_pool()), local);
  detector_.SyncDetectPool(dead->conn_pool());
  // A failed direct probe books the pool, just as a failed work does, so a later pass can try
  // again.
  EXPECT_EQ(detector_.pending_pools(), std::set<NodeConnPool*>{dead->conn_pool()});
  // The pool's failure to connect reaches the caller.
  EXPECT_THROW(NicDetectorV2::CheckIfPeerIsReachable(dead, false), SocketConnectException);

  // A stop request ends the probe before it starts; nothing failed, nothing is booked again.
  detector_.ClearDelNodePools();
  detector_.TerminateSelf();
  detector_.SyncDetectPool(dead->conn_pool());
  EXPECT_TRUE(detector_.pending_pools().empty());
}

TEST_F(NicDetectorTest, ExpiryOverARegistryOfOnlyTheLocalNodeIsZero) {
  NodeStoreServers mds(NodeType::kMds, true);
  auto self = std::make_shared<LocalNode>("me", 1, 0, 0);
  mds.SetLocalNode(self);
  app_.local = self.get();
  EXPECT_EQ(NicDetectorV2::ExpireLowPriorityStreamsByRole(&mds), 0);
  // A null registry is accepted and counts as nothing to expire.
  EXPECT_EQ(NicDetectorV2::ExpireLowPriorityStreamsByRole(nullptr), 0);
  // Points back at the fixture's node, because self is a local of this test and app_ outlives it.
  app_.local = &self_;
}

TEST_F(NicDetectorTest, NodesRemovedWhileTheDetectorProbesTheirPoolsAreReleasedSafely) {
  // The detector runs on its own thread here, so its periods must pass in real time instead of
  // waiting for Advance.
  Time::SetClockSource(nullptr);
  // A short period and a short wait give many passes while nodes are being removed, so probing and
  // removal overlap.
  detector_.set_period_ms(5);
  detector_.set_wait_ms(1);
  NodeStoreServers mds(NodeType::kMds, true);
  std::vector<std::weak_ptr<Node>> nodes;
  // Ids 2 to 31, thirty nodes, each with a port where probes fail, so their pools keep coming back
  // for another pass.
  for (uint32_t id = 2; id < 32; ++id) {
    ASSERT_TRUE(mds.AddNode(MakePeer(id, 1, {MakeNic("127.0.0.1")})));
    nodes.push_back(mds.RefNode(id));
  }
  detector_.Start();
  // Another thread records failed pairs (handing the pools over) and removes the nodes.
  std::thread remover([&] {
    Thread::SetCurrentApp(&app_);  // as every module thread has it
    NicAddress* local = &app_.local_nics->front();
    for (uint32_t id = 2; id < 32; ++id) {
      // Holds the node while its pools are used, since the pool pointers below do not keep it
      // alive.
      std::shared_ptr<Node> node = mds.RefNode(id);
      for (NodeConnPool* pool : {node->conn_pool(), node->sync_pool()}) {
        // Keeps the NIC list alive during the call, which is given a reference to its first
        // element.
        auto nics = pool->nic_list_ptr();
        pool->AddUnreachable(nics, nics->front(), local, false, false);
      }
      // Gives the detector time to pick up the pools before their node is removed.
      usleep(2000);
      node.reset();
      mds.DelNode(id);
    }
  });
  remover.join();
  bool all_gone = false;
  for (int i = 0; i < 1000 && !all_gone; ++i) {
    // Both conditions are needed: an empty list of removed nodes does not by itself prove that
    // each node was freed. The wait ends after about ten seconds.
    all_gone = detector_.del_node_count() == 0;
    for (auto& n : nodes) all_gone = all_gone && n.expired();
    if (!all_gone) usleep(10000);
  }
  detector_.TerminateSelf();
  // After the join the detector's loop no longer runs, so it cannot change the set while it is
  // checked.
  detector_.Join();
  EXPECT_TRUE(all_gone);
  EXPECT_TRUE(detector_.pending_pools().empty());
}
