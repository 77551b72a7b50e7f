/*
 * Sends requests through MsgLib::SendReqToNode and SendReqToOsd to scripted peers on the loopback
 * address. A target struct names an id or a mirror group with the stores that resolve it, and an
 * args struct holds the message, the timeout and an optional budget. The tests judge the result
 * code, the number of requests that reached the peer and the log. A fake clock replaces the real
 * one in the fixture, so waits of a minute take no time.
 */
#include <gtest/gtest.h>

#include "common/cluster/MirrorMapper.h"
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

// Other message types get no reply, and Requests counts this one type, so whatever else a
// connection carries does not disturb the counts.
PeerAction Echo(const PeerMsg& m) {
  if (m.header.msg_type != kTestReqType) return PeerAction::None();
  return PeerAction::Reply(SimpleIntMsg(kTestRespType, 1));
}

// Sleeping moves the time forward by the requested amount. Code that measures elapsed time sees
// the pause, and the recorded pauses can be compared exactly.
class FakeClock : public MsgLib::RouteClock {
 public:
  uint64_t NowMs() override { return now; }
  void SleepMs(unsigned ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  uint64_t now = 1000;
  std::vector<unsigned> sleeps;
};

class MsgRoutesTest : public ::testing::Test {
 protected:
  MsgRoutesTest() { MsgLib::SetRouteClock(&clock); }
  // The route clock outlives the fixture, so the pointer has to be taken back before the clock
  // member is destroyed.
  ~MsgRoutesTest() override { MsgLib::SetRouteClock(nullptr); }

  // A registered node of the registry's kind served by peer.
  NodeRef AddPeerNode(NodeStoreServers& store, uint32_t id, ScriptedPeer& p, const std::string& version = "7.3.0.0.B.R") {
    auto node = std::make_shared<Node>("n" + std::to_string(id), id, 0, p.port(),
                                       std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    node->SetVersion(1, version);
    store.AddNode(node);
    return node;
  }
  // Counts from the start of the peer's life. Tests that send several times compare the count
  // before and after a call.
  size_t Requests(ScriptedPeer& p) {
    size_t n = 0;
    for (uint16_t t : p.received_types()) n += t == kTestReqType;
    return n;
  }

  // Members are destroyed in reverse order, so the node store goes before the peer that serves its
  // nodes, and app goes last.
  NodesTestApp app;
  LogCapture log;
  FakeClock clock;
  ScriptedPeer peer{&Echo};
  NodeStoreServers mds{NodeType::kMds, true};
  OsdStateStore mds_states{NodeType::kMds};
  MirrorMapper mds_groups{nullptr};
  SimpleIntMsg req{kTestReqType, 7};
};

TEST_F(MsgRoutesTest, LocalSecondaryAsksToTryAgainWithoutWaiting) {
  LocalNode self("self", 3, 0, 0);
  app.local = &self;
  std::list<uint16_t> promoted;
  mds_groups.SyncGroupsFromLists({1}, {OsdGroup{4, 3}}, 0, nullptr, promoted);
  // Id 1 is a group here because a mirror map is given, and the last field selects the secondary,
  // node 3. That is the local node itself, so nothing is sent and no pause is taken.
  ReqRespNode target{1, &mds, nullptr, {}, &mds_groups, true};
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqToNode(&target, &args), OrvuErr::TryAgain);
  EXPECT_TRUE(log.Contains("Failed to send to myself=3"));
  EXPECT_TRUE(clock.sleeps.empty());
  // self lives on this test's stack, so the pointer must not stay behind in app.
  app.local = nullptr;
}

TEST_F(MsgRoutesTest, TryAgainIsWaitedOutForSixtySeconds) {
  ScriptedPeer busy([](const PeerMsg& m) {
    if (m.header.msg_type != kTestReqType) return PeerAction::None();
    return PeerAction::Reply(SpecialRespMsg(0, "busy"));
  });
  AddPeerNode(mds, 4, busy);
  ReqRespNode target{4, &mds, nullptr, {}, nullptr, false};
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqToNode(&target, &args), OrvuErr::TryAgain);
  // One attempt at 0 s and one after each pause: 31 pauses of 2 s end at 62 s, the first step past
  // sixty, which makes 32 requests.
  EXPECT_EQ(Requests(busy), 32u);
  EXPECT_EQ(clock.sleeps.size(), 31u);
  for (unsigned s : clock.sleeps) EXPECT_EQ(s, 2000u);
  EXPECT_TRUE(log.Contains("Retried rpc peer=mds.n4.4 msg="));
  // The node found for the id is not handed back through args, which still holds the null that the
  // caller passed.
  EXPECT_EQ(args.node, nullptr);
}

// With a budget the pauses and the attempts share it: the last pause is cut to what is left, and
// no attempt starts once it is spent.
TEST_F(MsgRoutesTest, BudgetBoundsTheTryAgainWaits) {
  ScriptedPeer busy([](const PeerMsg& m) {
    if (m.header.msg_type != kTestReqType) return PeerAction::None();
    return PeerAction::Reply(SpecialRespMsg(0, "busy"));
  });
  AddPeerNode(mds, 4, busy);
  ReqRespNode target{4, &mds, nullptr, {}, nullptr, false};
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Min());
  args.budget_ms = 5000;
  EXPECT_EQ(MsgLib::SendReqToNode(&target, &args), OrvuErr::TryAgain);
  // Attempts start at 0, 2000 and 4000 ms. The third pause is cut from 2000 to the 1000 ms left,
  // which uses up the 5000 and rules out a fourth attempt.
  EXPECT_EQ(Requests(busy), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<unsigned>{2000, 2000, 1000}));
  // Each attempt waited exactly what was left, never the 120 s minimum.
  EXPECT_TRUE(args.timeout.exact_timeout);
  // Left over from the last attempt, which started at 4000 of 5000 ms. The exchange itself costs
  // nothing, since the fake clock moves just in SleepMs.
  EXPECT_EQ(args.timeout.timeout_ms, 1000);
}

// Reaches node 4 in two ways, as master of group 1 and by its own id. In these rows the group path
// refuses maint and warning, which the id path serves; down is refused by both.
TEST_F(MsgRoutesTest, GroupStateChecksSkipWhatIdsServe) {
  AddPeerNode(mds, 4, peer);
  std::list<uint16_t> promoted;
  mds_groups.SyncGroupsFromLists({1}, {OsdGroup{4, 5}}, 0, nullptr, promoted);
  struct Case {
    OsdReachState reach;
    OsdConsistencyState consistency;
    OrvuErr via_group, by_id;
  } cases[] = {
      {OsdReachState::kMaint, OsdConsistencyState::kClean, OrvuErr::RpcSendFailed, OrvuErr::OK},
      {OsdReachState::kPend, OsdConsistencyState::kDirty, OrvuErr::OK, OrvuErr::OK},
      {OsdReachState::kPend, OsdConsistencyState::kDirty2, OrvuErr::OK, OrvuErr::OK},
      {OsdReachState::kDown, OsdConsistencyState::kDirty, OrvuErr::RpcSendFailed, OrvuErr::RpcSendFailed},
      {OsdReachState::kUp, OsdConsistencyState::kWarning, OrvuErr::RpcSendFailed, OrvuErr::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OsdStateStore::StateToStr(CombinedOsdState(c.reach, c.consistency)));
    mds_states.SetState(4, CombinedOsdState(c.reach, c.consistency));
    for (bool via_group : {true, false}) {
      // The peer is shared by all ten sends, so each one is judged by the difference.
      size_t before = Requests(peer);
      ReqRespNode target{via_group ? 1u : 4u, &mds, &mds_states, {}, via_group ? &mds_groups : nullptr, false};
      ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Min());
      OrvuErr want = via_group ? c.via_group : c.by_id;
      EXPECT_EQ(MsgLib::SendReqToNode(&target, &args), want);
      // The state is written back into the target even when the request is refused.
      EXPECT_EQ(target.state.reach_state, c.reach);
      EXPECT_EQ(Requests(peer) - before, want == OrvuErr::OK ? 1u : 0u);
    }
  }
  // The message prints the consistency part alone: this is the maint/clean row, skipped because of
  // its reach state and yet shown as clean.
  EXPECT_TRUE(log.Contains("Skip rpc with node=mds.n4.4 node_state=clean node_type=mds"));
}

TEST_F(MsgRoutesTest, UnknownNodesVersionGateAndCallerNode) {
  ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Min());
  ReqRespNode unknown{9, &mds, nullptr, {}, nullptr, false};
  EXPECT_EQ(MsgLib::SendReqToNode(&unknown, &args), OrvuErr::UknownNode);
  // No group was synced in this test, so group 2 leads to no node and fails like an unknown node
  // id.
  ReqRespNode no_group{2, &mds, nullptr, {}, &mds_groups, false};
  EXPECT_EQ(MsgLib::SendReqToNode(&no_group, &args), OrvuErr::UknownNode);
  EXPECT_TRUE(log.Contains("Invalid node=2 node_type=mds"));

  AddPeerNode(mds, 6, peer, "7.1.0.B.R");
  SimpleIntMsg refresh(1052, 0);
  ReqRespArgs gated(nullptr, &refresh, kTestRespType, RpcTimeoutCfg::Min());
  ReqRespNode old_peer{6, &mds, nullptr, {}, nullptr, false};
  // The node's version is too low for this message type, and the refusal comes before any
  // connection: the peer has accepted none.
  EXPECT_EQ(MsgLib::SendReqToNode(&old_peer, &gated), OrvuErr::NotSupported);
  EXPECT_EQ(peer.accepted(), 0u);

  // The caller's node is asked although the id names no node.
  NodeRef six = mds.RefNode(6);
  ReqRespArgs mine(six.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqToNode(&unknown, &mine), OrvuErr::OK);
  EXPECT_EQ(mine.node, six.get());
  EXPECT_NE(mine.resp_msg, nullptr);
}

// Resolves in steps: a group gives an osd, the osd map gives its node and the node store the
// address, while the state is looked up by osd id. Osds 21 and 22 share node 2, but 22 has no
// state; 23, the master of group 8, has a state but no node.
TEST_F(MsgRoutesTest, StorageTargets) {
  NodeStoreServers oss(NodeType::kOss, false);
  OsdMapper osds(nullptr);
  OsdStateStore states(NodeType::kOss);
  MirrorMapper groups(&osds, nullptr);
  AddPeerNode(oss, 2, peer);
  osds.SyncOsdsFromLists({21, 22}, {2, 2});
  states.SetState(21, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
  states.SetState(23, CombinedOsdState(OsdReachState::kMaint, OsdConsistencyState::kDirty2));
  std::list<uint16_t> promoted;
  groups.SyncGroupsFromLists({8}, {OsdGroup{23, 21}}, 0, nullptr, promoted);

  struct Case {
    uint16_t id;
    bool group, secondary;
    OrvuErr result;
    size_t sent;
  } cases[] = {
      {21, false, false, OrvuErr::OK, 1},
      {22, false, false, OrvuErr::RpcSendFailed, 0},  // mapped, no state
      {30, false, false, OrvuErr::UnknownOsd, 0},
      {8, true, true, OrvuErr::OK, 1},
      {8, true, false, OrvuErr::RpcSendFailed, 0},  // consistency 3 in a mirror group
      {9, true, false, OrvuErr::UnknownOsd, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = Requests(peer);
    ReqRespOsd target{c.id, &osds, &oss, &states, {}, c.group ? &groups : nullptr, nullptr, nullptr, c.secondary};
    ReqRespArgs args(nullptr, &req, kTestRespType, RpcTimeoutCfg::Min());
    EXPECT_EQ(MsgLib::SendReqToOsd(&target, &args), c.result);
    EXPECT_EQ(Requests(peer) - before, c.sent);
    EXPECT_EQ(args.node, nullptr);
  }
  // Without a group the same number is printed for both ids.
  EXPECT_TRUE(log.Contains("Unknown osd id group_id=30 osd_id=30"));
  EXPECT_TRUE(log.Contains("Invalid osd group=9"));
  EXPECT_TRUE(log.Contains("Retried rpc peer=22 msg="));
  std::vector<PeerMsg> got = peer.received();
  ASSERT_FALSE(got.empty());
  // The header names the osd that was resolved and not the group. The last request delivered was
  // the one to the secondary of group 8, which is 21.
  EXPECT_EQ(got.back().header.target_id, 21);
}

}  // namespace
