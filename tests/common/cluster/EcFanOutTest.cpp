/*
 * Sends one request to the members of an EC group over real sockets and checks the answer, result
 * and socket handling per member. SendReqToEcSlaves looks the group up in the EC map, skips the
 * master, sends to the chosen members and then collects their replies, each with its own
 * arguments. SendReqToOsd with send_only and RecvResp are the two halves of such an exchange and
 * are also tested alone. Scripted peers answer with the target id they were addressed by, so a
 * reply mixed up between members is visible. The fixture swaps the route clock and must put it
 * back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

// Answers each request with the target id it was addressed to, after delay_ms.
PeerAction AnswerTarget(const PeerMsg& m, int delay_ms) {
  if (m.header.msg_type != kTestReqType) return PeerAction::None();
  return PeerAction::Reply(SimpleIntMsg(kTestRespType, m.header.target_id), delay_ms);
}

// Time stands still at 0 and a sleep returns at once, so pauses between attempts do not slow the
// tests. Waiting on a socket is unaffected.
class NoSleep : public MsgLib::RouteClock {
 public:
  uint64_t NowMs() override { return 0; }
  void SleepMs(unsigned ms) override { slept += ms; }
  unsigned slept = 0;
};

// Counts test requests alone, since a peer also records whatever else arrives on its connections.
size_t Requests(ScriptedPeer& p) {
  size_t n = 0;
  for (uint16_t t : p.received_types()) n += t == kTestReqType;
  return n;
}

// Yields 0 if there is no reply or one of another type; no target here has id 0.
uint32_t Answer(const ECResp& r) {
  auto* msg = dynamic_cast<SimpleIntMsg*>(r.args->resp_msg);
  return msg ? msg->value() : 0;
}

// Targets 11..16 of group 5, each on its own storage server (node id = target - 10).
class EcFanOutTest : public ::testing::Test {
 protected:
  EcFanOutTest() {
    MsgLib::SetRouteClock(&clock);
    std::list<uint16_t> targets;
    std::list<uint32_t> nodes;
    for (uint16_t osd = 11; osd <= 16; ++osd) {
      targets.push_back(osd);
      nodes.push_back(osd - 10u);
      states.SetState(osd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    }
    osds.SyncOsdsFromLists(targets, nodes);
  }
  // The clock is a member of the fixture, so MsgLib must drop its pointer before the member is
  // destroyed.
  ~EcFanOutTest() override { MsgLib::SetRouteClock(nullptr); }

  // The sync replaces the whole map, leaving group 5 as its sole entry.
  void Group(uint16_t master, std::vector<uint16_t> members, uint16_t k = 4, uint16_t m = 2) {
    ec.SyncECGroupMapFromLists({5}, {ECGroup{k, m, master, std::move(members)}});
  }
  NodeRef AddServer(uint32_t id, ScriptedPeer& p) {
    auto node = std::make_shared<Node>("s" + std::to_string(id), id, 0, p.port(),
                                       std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    oss.AddNode(node);
    return node;
  }
  // As the EC map is set, 5 is a group id here and not a target. The results name single members
  // and carry no map.
  ReqRespOsd GroupTarget() { return ReqRespOsd{5, &osds, &oss, &states, {}, nullptr, nullptr, &ec, false}; }

  NodesTestApp app;
  LogCapture log;
  NoSleep clock;
  NodeStoreServers oss{NodeType::kOss, false};
  OsdMapper osds{nullptr};
  OsdStateStore states{NodeType::kOss};
  ECMapper ec;
  SimpleIntMsg req{kTestReqType, 7};
};

TEST_F(EcFanOutTest, MembersByTypeComeBackSortedByPosition) {
  // Slower answers from the earlier positions, so replies arrive in reverse order.
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (uint32_t id = 1; id <= 6; ++id) {
    // Delays are 90, 60 and 30 ms for servers 1 to 3 and none for the rest.
    int delay = id <= 3 ? (4 - int(id)) * 30 : 0;
    peers.push_back(std::make_unique<ScriptedPeer>([delay](const PeerMsg& m) { return AnswerTarget(m, delay); }));
    AddServer(id, *peers.back());
  }
  // Rotated left by 5: 16 11 12 13 | 14 15, the master first.
  Group(16, {11, 12, 13, 14, 15, 16});
  struct Case {
    ECSendType type;
    std::vector<uint16_t> osds;
    std::vector<int32_t> indexes;
  } cases[] = {
      {kECSendData, {11, 12, 13}, {1, 2, 3}},
      {kECSendParity, {14, 15}, {4, 5}},
      {kECSendAll, {11, 12, 13, 14, 15}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ReqRespOsd group = GroupTarget();
    ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
    std::vector<int> prepared;
    std::vector<ECResp> out;
    // The callback receives the position of the member whose arguments are being prepared; the
    // order recorded must match the sorted results.
    MsgLib::SendReqToEcSlaves(&group, &args, out, c.type, [&](ReqRespArgs*, int i) { prepared.push_back(i); }, 5);
    ASSERT_EQ(out.size(), c.osds.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].index, c.indexes[i]);
      EXPECT_EQ(out[i].osd.id, c.osds[i]);
      EXPECT_EQ(out[i].osd.ec_map, nullptr);
      EXPECT_EQ(out[i].result, OrvuErr::OK);
      EXPECT_TRUE(out[i].args->send_only);
      EXPECT_EQ(out[i].args->sock, nullptr);
      EXPECT_EQ(Answer(out[i]), c.osds[i]);  // each reply read from its own member's socket
    }
    EXPECT_EQ(prepared, c.indexes);
    // Replies belong to the arguments of the single members; those passed in serve as a template
    // and stay without a reply.
    EXPECT_EQ(args.resp_msg, nullptr);
  }
  EXPECT_EQ(Requests(*peers[5]), 0u);  // the master is never asked
}

TEST_F(EcFanOutTest, FailuresStayWithTheirMember) {
  std::atomic<int> asked{0};
  ScriptedPeer fine([](const PeerMsg& m) { return AnswerTarget(m, 0); });
  ScriptedPeer silent([](const PeerMsg&) { return PeerAction::None(); });
  // The type is tested before the counter is raised, so that no other message uses up the one
  // "busy" answer.
  ScriptedPeer busy_once([&](const PeerMsg& m) {
    if (m.header.msg_type != kTestReqType) return PeerAction::None();
    if (asked++ == 0) return PeerAction::Reply(SpecialRespMsg(0, "busy"));
    return AnswerTarget(m, 0);
  });
  AddServer(1, fine);
  AddServer(2, silent);
  AddServer(3, busy_once);
  // Server 6 holds the master, 16, which is not asked.
  AddServer(6, fine);
  // 14: no storage server registered; 15: down.
  states.SetState(15, CombinedOsdState(OsdReachState::kDown, OsdConsistencyState::kClean));
  Group(16, {11, 12, 13, 14, 15, 16});

  ReqRespOsd group = GroupTarget();
  // The time-out is short because the silent member really lets it run out.
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(40));
  std::vector<ECResp> out;
  MsgLib::SendReqToEcSlaves(&group, &args, out, kECSendAll, nullptr, 0);
  ASSERT_EQ(out.size(), 5u);
  // In order 11 to 15: answered, silent, answered on the second try, no such server, down. Server
  // 5 is not registered either, yet 15 fails like an unreachable target and not as an unknown
  // node: its state decides first.
  const OrvuErr want[] = {OrvuErr::OK, OrvuErr::RpcSendFailed, OrvuErr::OK, OrvuErr::UknownNode,
                          OrvuErr::RpcSendFailed};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].osd.id, 11 + i);
    EXPECT_EQ(out[i].result, want[i]) << out[i].osd.id;
    EXPECT_EQ(out[i].args->sock, nullptr);
  }
  EXPECT_EQ(Answer(out[2]), 13u);  // asked again after its "try again"
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(log.Count("Failed rpc err='"), 1u);  // the silent member, once, at the end
  EXPECT_TRUE(log.Contains("Failed to ref osd=14"));
}

TEST_F(EcFanOutTest, MembersWaitingForASocketShareTheBudget) {
  // One socket per node and two members on it: the second waits until the first has its reply.
  app.cfg.nr_conn_socks_pernode.value = 1;
  // Targets 11 and 12 now share node 1. The master 13 sits on node 3, which needs no server
  // because it is never contacted.
  osds.SyncOsdsFromLists({11, 12, 13}, {1, 1, 3});
  ScriptedPeer fine([](const PeerMsg& m) { return AnswerTarget(m, 10); });
  AddServer(1, fine);
  Group(13, {11, 12, 13}, 2, 1);
  {
    ReqRespOsd group = GroupTarget();
    ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
    std::vector<ECResp> out;
    MsgLib::SendReqToEcSlaves(&group, &args, out, kECSendAll, nullptr, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].result, OrvuErr::OK);
    EXPECT_EQ(out[1].result, OrvuErr::OK);
    EXPECT_EQ(Answer(out[1]), 12u);
    // A single accepted connection proves that the second request reused the first one's socket.
    EXPECT_EQ(fine.accepted(), 1u);
  }
  // A node that never answers: the member holding the socket fails, the waiting one gives up.
  ScriptedPeer silent([](const PeerMsg&) { return PeerAction::None(); });
  oss.DelNode(1);
  AddServer(1, silent);
  ReqRespOsd group = GroupTarget();
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(20));
  std::vector<ECResp> out;
  MsgLib::SendReqToEcSlaves(&group, &args, out, kECSendAll, nullptr, 0);
  ASSERT_EQ(out.size(), 2u);
  // Member 11 got the socket and timed out. Member 12 never obtained one, so its request was not
  // sent: it reports TryAgain, and the peer saw one request.
  EXPECT_EQ(out[0].result, OrvuErr::RpcSendFailed);
  EXPECT_EQ(out[1].result, OrvuErr::TryAgain);
  EXPECT_EQ(Requests(silent), 1u);
}

TEST_F(EcFanOutTest, ReplyOfANodeNoLongerRegisteredIsNotRead) {
  ScriptedPeer slow([](const PeerMsg& m) { return AnswerTarget(m, 20); });
  struct Case {
    const char* name;
    bool re_register;
  } cases[] = {{"removed", false}, {"replaced by another record", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A weak pointer, because holding the node here would keep it alive and spoil the expiry
    // checks.
    std::weak_ptr<Node> sent_to = AddServer(1, slow);
    ReqRespOsd member{11, &osds, &oss, &states, {}, nullptr, nullptr, nullptr, false};
    // Far longer than the 20 ms the reply takes, so a failure below cannot be a time-out.
    ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
    // With send_only the call returns after sending and leaves the socket in args for RecvResp.
    args.send_only = true;
    ASSERT_EQ(MsgLib::SendReqToOsd(&member, &args), OrvuErr::OK);
    ASSERT_NE(args.sock, nullptr);
    oss.DelNode(1);
    EXPECT_FALSE(sent_to.expired());  // the socket's pool lives on with the exchange
    // The new record has the same id and peer. RecvResp must still refuse it, so it has to compare
    // the record the request went to, not the id.
    if (c.re_register) AddServer(1, slow);
    EXPECT_EQ(MsgLib::RecvResp(&member, &args, true), OrvuErr::UknownNode);
    EXPECT_EQ(args.sock, nullptr);
    EXPECT_EQ(args.resp_msg, nullptr);
    EXPECT_TRUE(sent_to.expired());
    // Clears a re-registered node as well, so the next round does not meet the old record.
    oss.DelNode(1);
  }
  EXPECT_EQ(log.Count("Failed to ref osd=11"), 2u);

  // Registered throughout: the reply is read, a time-out with more asks to come back.
  NodeRef node = AddServer(1, slow);
  ReqRespOsd member{11, &osds, &oss, &states, {}, nullptr, nullptr, nullptr, false};
  // 1 ms against a reply that takes 20: the first RecvResp runs out of time but keeps the socket,
  // and the second, with a longer limit, picks up the same reply.
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(1));
  args.send_only = true;
  ASSERT_EQ(MsgLib::SendReqToOsd(&member, &args), OrvuErr::OK);
  EXPECT_EQ(MsgLib::RecvResp(&member, &args, true), OrvuErr::TryAgain);
  EXPECT_NE(args.sock, nullptr);
  args.timeout = RpcTimeoutCfg::Exact(5000);
  EXPECT_EQ(MsgLib::RecvResp(&member, &args, false), OrvuErr::OK);
  EXPECT_EQ(args.sock, nullptr);
  EXPECT_EQ(args.sock_node, nullptr);
  ASSERT_NE(args.resp_msg, nullptr);
  EXPECT_EQ(static_cast<SimpleIntMsg*>(args.resp_msg)->value(), 11u);
}

TEST_F(EcFanOutTest, ReplyCutBySlowLinkIsReadWhole) {
  // The 1-ms polls must not give up inside a message: the stream would go on in its middle.
  for (size_t split : {size_t(20), size_t(42)}) {
    SCOPED_TRACE(split);
    ScriptedPeer slow_link([split](const PeerMsg& m) { return AnswerTarget(m, 0).Split(split, 30); });
    AddServer(1, slow_link);
    AddServer(2, slow_link);
    // Rotated, the master 12 comes first, so 11 is the one member asked.
    Group(12, {11, 12}, 1, 1);
    ReqRespOsd group = GroupTarget();
    ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
    std::vector<ECResp> out;
    MsgLib::SendReqToEcSlaves(&group, &args, out, kECSendAll, nullptr, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, OrvuErr::OK);
    EXPECT_EQ(Answer(out[0]), 11u);
    // The peer lives for one round; its nodes must go before the next round registers the same ids
    // at another port.
    oss.DelNode(1);
    oss.DelNode(2);
  }
}

TEST_F(EcFanOutTest, MissingMapOrGroupSendsNothing) {
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Exact(50));
  // Shared by the three calls, so the final check for emptiness covers them together.
  std::vector<ECResp> out;
  ReqRespOsd no_map{5, &osds, &oss, &states, {}, nullptr, nullptr, nullptr, false};
  MsgLib::SendReqToEcSlaves(&no_map, &args, out, kECSendAll, nullptr, 0);
  EXPECT_TRUE(log.Contains("EC mapper is null"));
  ReqRespOsd group = GroupTarget();
  // The EC map is still empty, so this is the first "not found". The three-member list for 4+2,
  // which needs six, logs the same text and makes it two.
  MsgLib::SendReqToEcSlaves(&group, &args, out, kECSendAll, nullptr, 0);
  // A member list shorter than k + m is refused whole.
  Group(11, {11, 12, 13}, 4, 2);
  MsgLib::SendReqToEcSlaves(&group, &args, out, kECSendAll, nullptr, -7);
  EXPECT_EQ(log.Count("EC group 5 not found"), 2u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
