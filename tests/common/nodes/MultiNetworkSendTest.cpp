/*
 * Sends one request to a peer that has an address in two networks and checks which answer the
 * sender reports. The application maps each address to its own network, so the CIDR list in a call
 * decides which of the two scripted peers is asked. Sends run as works on a queue drained by two
 * worker threads, so the fixture builds the queue and starts the workers before a test sends.
 * Peers and workers have to be gone before a captured log is destroyed.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MsgTk.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

constexpr const char* kPlaneA = "10.250.0.1";
constexpr const char* kPlaneB = "10.250.0.2";
// With a /32 prefix each address forms a network of its own, so the two never match each other's
// CIDR.
constexpr const char* kCidrA = "10.250.0.1/32";
constexpr const char* kCidrB = "10.250.0.2/32";
constexpr uint16_t kReqType = 1057;

// Adds one reply type to those the base factory can build and leaves other types to it. The
// override hides the base class's other CreateMessage overloads, which the using declaration
// brings back.
class PlanesFactory : public TestFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (type == ChangeOsdConsistencyStatesRespMsg::kMsgType) return std::make_unique<ChangeOsdConsistencyStatesRespMsg>();
    return TestFactory::CreateMessage(type);
  }
};

// Two networks, one address of this host in each.
class PlanesApp : public NodesTestApp {
 public:
  PlanesApp() {
    // Drops the NICs set up by the base class, so that the two planes are the whole list, A at the
    // front and B at the back.
    local_nics->clear();
    local_nics->push_back(MakeNic(kPlaneA));
    local_nics->push_back(MakeNic(kPlaneB));
  }
  // An address outside the two planes yields an empty CIDR, and CidrToId turns an unknown CIDR
  // into -1.
  std::string QueryCidrByIp(IpAddr& ip) override {
    std::string text = ip.ToStr();
    return text == kPlaneA ? kCidrA : text == kPlaneB ? kCidrB : "";
  }
  int CidrToId(const std::string& cidr) override { return cidr == kCidrA ? 1 : cidr == kCidrB ? 2 : -1; }
  AbstractNetMessageFactory* net_msg_factory() override { return &planes_factory; }
  PlanesFactory planes_factory;
};

// The port stays 0, so the kernel picks a free one and the bind tests whether this host owns the
// address, not whether a port is taken.
bool CanBind(const char* ip) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

PeerAction Result(uint32_t code) { return PeerAction::Reply(ChangeOsdConsistencyStatesRespMsg(code)); }

class MultiNetworkSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves queue null and workers empty. TearDown still runs then, and StopWorkers copes
    // because its loop has nothing to visit.
    if (!CanBind(kPlaneA) || !CanBind(kPlaneB)) GTEST_SKIP() << "test networks are not configured here";
    queue = std::make_shared<MultiWorkQueue>(7, 1000);
    for (int i = 0; i < 2; ++i) {
      workers.push_back(std::make_unique<Worker>("mc" + std::to_string(i), queue, QueueWorkType::kNormal));
      workers.back()->set_bufin_len(4096);
      workers.back()->set_bufout_len(8192);
      workers.back()->Start();
    }
  }
  // Harmless after a test that already called StopWorkers, because both lists are empty by then.
  void TearDown() override { StopWorkers(); }
  // Tests with a log capture call this before the capture ends: a worker still finishing a work
  // would otherwise log into a logger that is gone.
  void StopWorkers() {
    peers.clear();  // a work still waiting for a silent peer ends with the connection
    for (auto& w : workers) {
      // The stop request goes in before the wake-up work, so a worker roused by that work finds
      // the request already set.
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    workers.clear();
  }
  // A peer on both networks, at the same port, answering by script.
  std::shared_ptr<Node> StartPeers(ScriptedPeer::Script on_a, ScriptedPeer::Script on_b,
                                   std::list<NicAddress> nics = {MakeNic(kPlaneA), MakeNic(kPlaneB)}) {
    peers.push_back(std::make_unique<ScriptedPeer>(std::move(on_a), kPlaneA));
    uint16_t port = peers.back()->port();
    // A Node has one port for its whole NIC list, so the second peer must listen on the port the
    // first one was given. Both peers listen even when nics names one plane.
    peers.push_back(std::make_unique<ScriptedPeer>(std::move(on_b), kPlaneB, port));
    auto node = std::make_shared<Node>("mgr1", 1, 0, port, nics, nullptr);
    node->set_node_type(NodeType::kMgr);
    return node;
  }

  // Declared first and so destroyed last, after the peers, workers and queue below.
  PlanesApp app;
  std::shared_ptr<MultiWorkQueue> queue;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
};

}  // namespace

// A 0 beats a 35 in whichever order they arrive. In the first case A's 35 comes at once and B's 0
// after a delay of 100, yet the result is 0; in the second B's 0 comes first. With B silent, A's
// 35 is the result.
TEST_F(MultiNetworkSendTest, AnOkFromAnyNetworkWinsAndSilenceLeavesTheOtherAnswer) {
  const std::string both = std::string(kCidrA) + "," + kCidrB;
  struct Case {
    const char* name;
    int delay_a, delay_b;
    uint32_t code_a, code_b;
    bool silent_b;
    uint32_t want;
  } cases[] = {
      {"35 then 0", 0, 100, 35, 0, false, 0},
      {"0 then 35", 100, 0, 35, 0, false, 0},
      {"35 and silence", 0, 0, 35, 0, true, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = StartPeers([&](const PeerMsg&) { return PeerAction::Reply(ChangeOsdConsistencyStatesRespMsg(c.code_a), c.delay_a); },
                           [&](const PeerMsg&) {
                             return c.silent_b ? PeerAction::None()
                                               : PeerAction::Reply(ChangeOsdConsistencyStatesRespMsg(c.code_b), c.delay_b);
                           });
    SimpleIntMsg req(kReqType, 7);
    EXPECT_EQ(mc::MsgTk::SendReq(node, &req, ChangeOsdConsistencyStatesRespMsg::kMsgType, both, queue.get()), c.want);
    EXPECT_EQ(peers[0]->received_types(), (std::vector<uint16_t>{kReqType}));
    // With B silent the result rests on A alone, so B's receipt of the request is waited for
    // instead of read at once.
    EXPECT_TRUE(peers[1]->WaitForMessages(1, 5000));
    // Indexes 0 and 1 must mean the next case's peers, and the scripts refer to this round's c.
    peers.clear();
  }
}

TEST_F(MultiNetworkSendTest, NothingToSendOrNoStreamEndsAtOnce) {
  LogCapture log;
  // The peer is reachable on the first network only.
  auto node = StartPeers([](const PeerMsg&) { return Result(0); }, [](const PeerMsg&) { return Result(0); },
                         {MakeNic(kPlaneA)});
  SimpleIntMsg req(kReqType, 7);
  EXPECT_EQ(mc::MsgTk::SendReq(node, &req, ChangeOsdConsistencyStatesRespMsg::kMsgType, "", queue.get()), 3u);
  EXPECT_EQ(log.Count("MC send request new_cidr_list is null"), 1u);

  EXPECT_EQ(mc::MsgTk::SendReq(node, &req, ChangeOsdConsistencyStatesRespMsg::kMsgType, kCidrB, queue.get()), 3u);
  EXPECT_EQ(log.Count("Failed to acquire socket from=mgr.mgr1.1 cidr=10.250.0.2/32"), 1u);
  // The second peer does listen, so zero connections shows that the node's missing NIC stopped the
  // send, not a refused connection.
  EXPECT_EQ(peers[1]->accepted(), 0u);

  // A network no local NIC is up in is skipped before any work is made.
  (*app.local_nics).back().set_state(1);
  EXPECT_EQ(mc::MsgTk::SendReq(node, &req, ChangeOsdConsistencyStatesRespMsg::kMsgType, kCidrB, queue.get()), 3u);
  EXPECT_EQ(log.Count("No good local nic for cidr=10.250.0.2/32 and will not send msg to mgr.mgr1.1"), 1u);
  // TearDown would be too late: it runs after the test body's locals, log among them, are
  // destroyed.
  StopWorkers();
}

TEST_F(MultiNetworkSendTest, AWrongReplyTypeClosesTheStreamAndIsTriedOnceMore) {
  LogCapture log;
  std::atomic<int> calls{0};
  // The first call gets a reply of the wrong type and the second gets 0, so a single retry is
  // enough to succeed.
  auto node = StartPeers(
      [&](const PeerMsg&) { return calls++ == 0 ? PeerAction::Reply(SimpleIntMsg(kTestRespType, 0)) : Result(0); },
      [](const PeerMsg&) { return Result(0); }, {MakeNic(kPlaneA)});
  SimpleIntMsg req(kReqType, 7);
  EXPECT_EQ(mc::MsgTk::SendReq(node, &req, ChangeOsdConsistencyStatesRespMsg::kMsgType, kCidrA, queue.get()), 0u);
  EXPECT_EQ(log.Count("Receive invalid response msg_type=5001 expected_type=1058 peer=10.250.0.1 cidr=10.250.0.1/32"),
            1u);
  // Two accepted connections show that the retry used a new one; the count of one stream below
  // shows that the first was not kept.
  EXPECT_EQ(peers[0]->accepted(), 2u);
  EXPECT_EQ(node->conn_pool()->special_stream_count(kCidrA), 1u);
  // Also destroys the peers while calls, which their script refers to, still exists.
  StopWorkers();
}
