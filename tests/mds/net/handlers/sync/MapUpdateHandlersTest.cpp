// Pushed node removals, target mappings and unmappings, and the mapping query, through the
// server's factory and handlers with the stores of a test application: who may push, how each
// is answered, and what it leaves in the mapping, the pools and the state store.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/Pool.h"
#include "common/net/message/AckMsg.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/MapUpdateMsgs.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

// Pushes cluster map changes and the mapping query through serialization, factory and handler, and
// checks the replies and the resulting state. Deliver sends from this mgr address unless a test
// names another, and the fixture's constructor makes it known to the application. Replies come
// back as raw datagrams, which Read and MapResults decode. Registries, mapper, pool store and
// state store belong to one test, so each test first adds the servers it maps targets to, and
// later pushes work on what earlier ones left.
constexpr const char* kMgrIp = "10.9.0.1";

class Sink : public MsgSink {
 public:
  // Keeps a copy of each datagram, as the reply buffer ends with Deliver, and reports it as sent
  // in full.
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

class MapUpdateHandlersTest : public ::testing::Test {
 protected:
  // Without this entry the default sender would be unknown, and the pushes would be dropped
  // without a reply.
  MapUpdateHandlersTest() { app_.mgr_addrs.push_back(kMgrIp); }

  // Serialises msg, reads it back through the server's factory and runs its handler as a
  // datagram from `from` (an IPv4 text, or an IPv6 one); returns what the handler sent back.
  std::vector<std::string> Deliver(const NetMessage& msg, const char* from = kMgrIp) {
    char wire[8192];
    bool ok = false;
    uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
    EXPECT_TRUE(ok);
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(static_cast<const char*>(wire), size_t{len});
    EXPECT_EQ(in->msg_type(), msg.msg_type());
    // Large enough for either address family. Zeroing it also leaves the port at 0.
    struct sockaddr_storage ss {};
    if (std::strchr(from, ':') != nullptr) {
      auto* sa = reinterpret_cast<struct sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      inet_pton(AF_INET6, from, &sa->sin6_addr);
    } else {
      auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      inet_pton(AF_INET, from, &sa->sin_addr);
    }
    Sink sink;
    char buf[65536];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    // Dropped pushes must report success too; tests recognise a drop by the empty reply list and
    // the log.
    EXPECT_TRUE(in->Process(ctx));
    return sink.sent;
  }

  // Decodes a reply as M. A different message type is recorded as a test failure but decoding goes
  // on; a payload that does not decode gives null, so callers check the pointer. The wire text
  // must hold at least a full header.
  template <class M>
  static std::unique_ptr<M> Read(const std::string& wire) {
    auto m = std::make_unique<M>();
    m->header() = NetMessageHeader::Parse(wire.data(), wire.size());
    EXPECT_EQ(m->msg_type(), M::kMsgType);
    if (!m->DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen)) return nullptr;
    return m;
  }

  std::vector<uint32_t> MapResults(const std::vector<std::string>& sent) {
    EXPECT_EQ(sent.size(), 1u);
    // The expectation above does not stop the function, so this return keeps sent[0] from being
    // read when nothing was sent.
    if (sent.size() != 1) return {};
    auto resp = Read<MapOsdsRespMsg>(sent[0]);
    return resp ? resp->results.get() : std::vector<uint32_t>{};
  }

  void AddOss(uint32_t id) {
    // Log lines join type, name and id, so id 9 appears as oss.oss-9.9.
    auto node = std::make_shared<Node>("oss-" + std::to_string(id), id, 8003, 8004, std::list<NicAddress>{}, nullptr);
    node->set_node_type(NodeType::kOss);
    app_.oss.AddNode(node);
  }

  LogCapture log_{kLogDbg};
  synctest::SyncTestApp app_;
  NetMessageFactory factory_;
};

TEST_F(MapUpdateHandlersTest, MappingAnswersPerPairAndMovesWithoutANewLine) {
  AddOss(9);
  AddOss(10);
  // The second pair names a pool that does not exist.
  std::vector<uint32_t> results = MapResults(Deliver(MapOsdsMsg({{101, 1}, {102, 77}, {103, 1}}, 9)));
  // Results match the pairs by position. The failure for 102 in the middle does not keep 103 from
  // being mapped.
  EXPECT_EQ(results, (std::vector<uint32_t>{0, static_cast<uint32_t>(OrvuErr::UnknownPool), 0}));
  EXPECT_TRUE(app_.osd_mapper.HasOsd(101));
  EXPECT_FALSE(app_.osd_mapper.HasOsd(102));
  EXPECT_TRUE(app_.pool_store.GetPool(1)->HasOsd(103));
  // One line each for 101 and 103; the refused 102 logs none. The count is still 2 after the move
  // below.
  EXPECT_EQ(log_.Count("Mapping osd. "), 2u);
  EXPECT_TRUE(log_.Contains("Mapping osd. 101 => oss.oss-9.9"));
  CombinedOsdState st;
  ASSERT_TRUE(app_.osd_states.GetState(101, st));
  EXPECT_EQ(st.reach_state, OsdReachState::kPend);

  // A mapped target moves to the new node, keeps its pool and logs no mapping.
  EXPECT_EQ(MapResults(Deliver(MapOsdsMsg({{101, 1}}, 10))), (std::vector<uint32_t>{0}));
  EXPECT_EQ(app_.osd_mapper.GetNodeID(101), 10u);
  EXPECT_TRUE(app_.pool_store.GetPool(1)->HasOsd(101));
  EXPECT_EQ(log_.Count("Mapping osd. "), 2u);

  // An empty list answers an empty result list.
  EXPECT_TRUE(MapResults(Deliver(MapOsdsMsg({}, 9))).empty());
}

TEST_F(MapUpdateHandlersTest, AckIdGetsAnAckInsteadOfTheTypedReply) {
  AddOss(9);
  MapOsdsMsg map({{101, 1}}, 9);
  map.SetAckId("ack-7");
  std::vector<std::string> sent = Deliver(map);
  ASSERT_EQ(sent.size(), 1u);
  auto ack = Read<AckMsg>(sent[0]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack_id(), "ack-7");
  EXPECT_TRUE(app_.osd_mapper.HasOsd(101)) << "the update was applied";

  // The order of the two rounds matters. The first, without an ack id, unmaps 101 and gets the
  // typed reply; the second finds it already unmapped and is still acknowledged.
  for (bool with_ack : {false, true}) {
    SCOPED_TRACE(with_ack);
    UnmapOsdMsg unmap(101);
    if (with_ack) unmap.SetAckId("u-1");
    sent = Deliver(unmap);
    ASSERT_EQ(sent.size(), 1u);
    if (with_ack) {
      ASSERT_TRUE(Read<AckMsg>(sent[0]));
    } else {
      auto resp = Read<UnmapOsdRespMsg>(sent[0]);
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->value(), 0u) << "also for a target that is not mapped";
    }
  }
  EXPECT_FALSE(app_.osd_mapper.HasOsd(101));
  EXPECT_FALSE(app_.pool_store.GetPool(1)->HasOsd(101));
}

TEST_F(MapUpdateHandlersTest, RemovingAStorageServerClearsItsTargetsAndAgainAnswersZero) {
  AddOss(9);
  AddOss(10);
  MapResults(Deliver(MapOsdsMsg({{101, 1}, {102, 1}}, 9)));
  MapResults(Deliver(MapOsdsMsg({{201, 1}}, 10)));
  // The second round asks for a server that is already gone and must get the same 0, while the
  // removal is logged only once over both rounds.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> sent = Deliver(RemoveNodeMsg(2, 9));
    ASSERT_EQ(sent.size(), 1u);
    auto resp = Read<RemoveNodeRespMsg>(sent[0]);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->value(), 0u);
  }
  EXPECT_EQ(app_.oss.RefNode(9), nullptr);
  CombinedOsdState st;
  for (uint16_t osd : {101, 102}) {
    EXPECT_FALSE(app_.osd_mapper.HasOsd(osd));
    EXPECT_FALSE(app_.pool_store.GetPool(1)->HasOsd(osd));
    EXPECT_FALSE(app_.osd_states.GetState(osd, st));
  }
  EXPECT_TRUE(app_.osd_mapper.HasOsd(201)) << "another server's targets stay";
  EXPECT_EQ(log_.Count("Node removed. node=oss.oss-9.9"), 1u);
  // The remaining storage server is 10. The test adds no metadata server itself, yet one is
  // counted.
  EXPECT_TRUE(log_.Contains("Number of nodes in the system. mds.size=1, oss.size=1"));
}

TEST_F(MapUpdateHandlersTest, OtherTypesAndTheOwnIdRemoveNothing) {
  AddOss(9);
  auto mds = std::make_shared<Node>("mds-5", 5, 8001, 8002, std::list<NicAddress>{}, nullptr);
  mds->set_node_type(NodeType::kMds);
  app_.mds.AddNode(mds);
  // Id 9 exists only as a storage server and id 5 only as a metadata server. The type selects the
  // registry, so {2, 5} does not touch metadata server 5, and types 3, 4, 5 and 7 leave server 9
  // alone. The pair with kLocalId is the server's own id. Each request still gets its typed reply.
  struct Case {
    uint16_t type;
    uint32_t id;
  } cases[] = {{3, 9}, {4, 9}, {5, 9}, {7, 9}, {1, synctest::SyncTestApp::kLocalId}, {2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RemoveNodeMsg rm(c.type, c.id);
    rm.set_feature_flags(RemoveNodeMsg::kFlagText);
    rm.text = "reason";
    std::vector<std::string> sent = Deliver(rm);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(Read<RemoveNodeRespMsg>(sent[0]));
  }
  EXPECT_NE(app_.oss.RefNode(9), nullptr);
  EXPECT_NE(app_.mds.RefNode(5), nullptr);
  EXPECT_FALSE(log_.Contains("Node removed."));
  // A metadata server goes from its own registry.
  Deliver(RemoveNodeMsg(1, 5));
  EXPECT_EQ(app_.mds.RefNode(5), nullptr);
}

TEST_F(MapUpdateHandlersTest, PushesCountOnlyFromAKnownMgrInEitherAddressForm) {
  AddOss(9);
  MapOsdsMsg map({{101, 1}}, 9);
  // With an ack id set, the empty reply below shows that an unknown sender does not even get an
  // acknowledgement.
  map.SetAckId("a");
  EXPECT_TRUE(Deliver(map, "10.66.0.1").empty());
  EXPECT_TRUE(Deliver(RemoveNodeMsg(2, 9), "10.66.0.1").empty());
  EXPECT_TRUE(Deliver(UnmapOsdMsg(101), "fe80::1").empty());
  EXPECT_FALSE(app_.osd_mapper.HasOsd(101));
  EXPECT_NE(app_.oss.RefNode(9), nullptr);
  EXPECT_EQ(log_.Count("Dropped msg=MapOsds from unknown mgr sender=10.66.0.1"), 1u);
  // One line for each of the three dropped pushes, whatever the message type or the address family
  // of the sender.
  EXPECT_EQ(log_.Count("from unknown mgr sender="), 3u);

  // The IPv4-mapped form of a mgr address is that address.
  EXPECT_EQ(Deliver(map, "::ffff:10.9.0.1").size(), 1u);
  EXPECT_TRUE(app_.osd_mapper.HasOsd(101));
}

TEST_F(MapUpdateHandlersTest, MappingQueryAnswersTheWholeMapAscending) {
  auto query = [&] {
    std::vector<std::string> sent = Deliver(GetOsdMappingsMsg(), "10.66.0.1");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? nullptr : Read<GetOsdMappingsRespMsg>(sent[0]);
  };
  std::unique_ptr<GetOsdMappingsRespMsg> empty = query();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->osd_ids.get().empty());

  AddOss(9);
  AddOss(10);
  // Sent with 303 before 101, and 202 follows from another server, so neither the order of arrival
  // nor grouping by server would give the ascending result.
  MapResults(Deliver(MapOsdsMsg({{303, 1}, {101, 1}}, 9)));
  MapResults(Deliver(MapOsdsMsg({{202, 1}}, 10)));
  std::vector<std::string> sent = Deliver(GetOsdMappingsMsg(), "10.66.0.1");
  ASSERT_EQ(sent.size(), 1u);
  // Three mappings: a 14-byte target list, then at offset 14 the 20-byte node list.
  ASSERT_EQ(sent[0].size(), kMsgHeaderLen + 14 + 20);
  auto resp = Read<GetOsdMappingsRespMsg>(sent[0]);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->osd_ids.get(), (std::list<uint16_t>{101, 202, 303}));
  // Runs parallel to the target list: 101 is on 9, 202 on 10 and 303 on 9. A server is repeated
  // for each of its targets.
  EXPECT_EQ(resp->node_ids.get(), (std::list<uint32_t>{9, 10, 9}));
}

}  // namespace
