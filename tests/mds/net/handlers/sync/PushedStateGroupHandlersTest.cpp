// Pushed target-state notes, consistency states for this server, group updates, capacity-layer
// messages and the mgr address list, through the server's factory and handlers with the stores
// of a test application: who may send them, how each is answered and what it changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/AckMsg.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/GetAllMgrIpMsg.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

// Serializes a message, has the server's factory read the bytes back and runs the resulting
// handler as if a datagram had come from a chosen address. Replies land in a recording sink and
// are decoded again, so the codecs are exercised in both directions along with the handlers.
// Effects are read from the flags and state of one shared CoreSync, the group and pool stores, a
// temporary data directory and captured log lines. A raised flag stays up until a test lowers it,
// so checking a second message needs a reset in between. Derived fixtures turn a typed reply into
// plain numbers, which lets tables of cases be compared directly.
constexpr const char* kMgrIp = "10.9.0.1";
// Is left out of the application's mgr address list, so messages from here take the unknown-sender
// path.
constexpr const char* kStranger = "10.9.0.77";

// Stands in for the socket: stores a copy of each outgoing buffer and reports the full length as
// sent, so a handler sees a complete send.
class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

// Gives the exact bytes a peer would send, cut to the length Serialize returns. The check is
// EXPECT_TRUE because gtest's ASSERT macros need a function that returns void; the same holds for
// the other helpers here that return a value.
std::string Wire(const NetMessage& msg) {
  char wire[8192];
  bool ok = false;
  uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
  EXPECT_TRUE(ok);
  return std::string(wire, len);
}

// Connects the application and its CoreSync and gives each test its own data directory. Tests rely
// on kMgrIp being a known mgr and on the three refresh flags starting out false.
class PushedHandlersTest : public ::testing::Test {
 protected:
  PushedHandlersTest() {
    app_.mgr_addrs.push_back(kMgrIp);
    app_.sync = &sync_;
    // Lowered here so that a flag found raised later comes from the delivered message and not from
    // the starting state.
    sync_.force_states_ = false;
    sync_.force_capacity_pools_ = false;
    sync_.force_publish_capacity_ = false;
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/pushedXXXXXX";
    dir_ = mkdtemp(dir);
    app_.data_dir = dir_;
  }
  ~PushedHandlersTest() override { std::filesystem::remove_all(dir_); }

  // Reads the bytes back through the server's factory and runs the handler as a datagram from
  // `from`; what it sent back. A message the factory refuses gives {} and `refused`.
  std::vector<std::string> DeliverWire(const std::string& wire, const char* from = kMgrIp, bool want = true,
                                       bool* refused = nullptr) {
    // A refused message still comes back as an object, with type 0. Such a message never reaches
    // Process, so neither the sender nor the expected return value matters for it.
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (refused != nullptr) *refused = in->msg_type() == 0;
    if (in->msg_type() == 0) return {};
    // Zeroed first; just the family and the address are filled in, so the port stays 0.
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[65536];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    // `want` is the handler's own return value and is independent of whether a reply was sent: a
    // message may be handled successfully and yet produce no answer.
    EXPECT_EQ(in->Process(ctx), want);
    return sink.sent;
  }
  // A refused message and an unanswered one both give an empty list here. Tests that must tell
  // them apart use DeliverWire with `refused`, or check the effect as well.
  std::vector<std::string> Deliver(const NetMessage& msg, const char* from = kMgrIp, bool want = true) {
    return DeliverWire(Wire(msg), from, want);
  }

  template <class M>
  static std::unique_ptr<M> Read(const std::string& wire) {
    // Returns null when the payload does not decode. A wrong message type is recorded as a failure
    // but decoding still goes on, so callers check the pointer before using it.
    auto m = std::make_unique<M>();
    m->header() = NetMessageHeader::Parse(wire.data(), wire.size());
    EXPECT_EQ(m->msg_type(), M::kMsgType);
    if (!m->DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen)) return nullptr;
    return m;
  }

  // The assertion leaves this helper and not the calling test, so after a failed mapping the test
  // goes on with the targets mapped so far.
  void MapOsds(std::initializer_list<uint16_t> osds, uint16_t pool = 1) {
    for (uint16_t osd : osds) ASSERT_EQ(app_.osd_mapper.MapOsd(osd, 9, pool, nullptr).first, OrvuErr::OK);
  }

  LogCapture log_{kLogCtx};
  synctest::SyncTestApp app_;
  // kDirty reads as 1 in consistency_state_. Tests that expect no change send 0, so a state
  // applied by mistake would show.
  CoreSync sync_{OsdConsistencyState::kDirty};
  NetMessageFactory factory_;
  std::string dir_;
};

// ---- target state note and consistency state ----

TEST_F(PushedHandlersTest, StateNoteRaisesOnlyTheRefreshAndIsAckedWhenAsked) {
  EXPECT_TRUE(Deliver(RefreshOsdStatesMsg()).empty());
  EXPECT_TRUE(sync_.force_states_);
  EXPECT_FALSE(sync_.force_capacity_pools_);
  EXPECT_FALSE(sync_.force_publish_capacity_);
  EXPECT_EQ(sync_.consistency_state_, 1u);

  // The first note left the flag up; without this reset the check after the acked note would pass
  // even if that note did nothing.
  sync_.force_states_ = false;
  RefreshOsdStatesMsg acked;
  acked.SetAckId("st-1");
  std::vector<std::string> sent = Deliver(acked);
  ASSERT_EQ(sent.size(), 1u);
  auto ack = Read<AckMsg>(sent[0]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack_id(), "st-1");
  EXPECT_TRUE(sync_.force_states_);

  // Any feature bit is refused before the handler; a stranger's note changes nothing.
  sync_.force_states_ = false;
  RefreshOsdStatesMsg flagged;
  flagged.set_feature_flags(1);
  bool refused = false;
  // The flag is still false at this point and is checked once at the end, which covers both this
  // refused message and the stranger's note.
  DeliverWire(Wire(flagged), kMgrIp, true, &refused);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(Deliver(RefreshOsdStatesMsg(), kStranger).empty());
  EXPECT_FALSE(sync_.force_states_);
}

// Reduces the typed reply to its number, where 0 means accepted and 1 refused in these tests. 99
// stands for a missing or unreadable reply and matches neither.
class ConsistencyStateTest : public PushedHandlersTest {
 protected:
  uint32_t Answer(const SetOsdConsistencyStatesMsg& msg, const char* from = kMgrIp) {
    std::vector<std::string> sent = Deliver(msg, from);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return 99;
    auto resp = Read<SetOsdConsistencyStatesRespMsg>(sent[0]);
    EXPECT_TRUE(resp) << "never an AckMsg";
    // The header takes 40 bytes, which leaves 4 for the value. An ack carrying the id "abc" would
    // be 48 bytes: 40, a 4-byte length, three characters and a NUL.
    EXPECT_EQ(sent[0].size(), 44u);
    return resp ? resp->value() : 99;
  }
  // Ids and states are passed as separate lists so that a test can give them different lengths.
  static SetOsdConsistencyStatesMsg Msg(std::vector<uint16_t> ids, std::vector<uint8_t> states) {
    return SetOsdConsistencyStatesMsg(NodeType::kMds, std::move(ids), std::move(states));
  }
  void MakeRebuildLeftovers() {
    // The nested directory makes the backup non-empty, so removing it has to be recursive. It must
    // exist before the next line, because an ofstream creates no directories.
    std::filesystem::create_directories(dir_ + "/meta.db.backup/sub");
    std::ofstream(dir_ + "/meta.db.backup/sub/f") << "x";
    std::ofstream(dir_ + "/.rebuild.mark") << "";
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
};

TEST_F(ConsistencyStateTest, RefusedListsAndIdsChangeNothing) {
  MakeRebuildLeftovers();
  const uint16_t me = synctest::SyncTestApp::kLocalId;
  struct Case {
    SetOsdConsistencyStatesMsg msg;
    const char* line;
  } cases[] = {
      {Msg({me, me}, {0, 0}), "Invalid list size of osd id or state list"},
      {Msg({me}, {}), "Invalid list size of osd id or state list"},
      {Msg({}, {0}), "Invalid list size of osd id or state list"},
      {Msg({7}, {0}), "ID in msg does not match local node id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Three of the cases expect the same line, so the count has to grow by one per case; a plain
    // search would already be satisfied by the first.
    const size_t before = log_.Count(c.line);
    EXPECT_EQ(Answer(c.msg), 1u);
    EXPECT_EQ(log_.Count(c.line), before + 1);
  }
  // Neither from a sender that is no mgr and not the buddy.
  EXPECT_EQ(Answer(Msg({me}, {0}), kStranger), 1u);
  EXPECT_TRUE(log_.Contains("Dropped SetOsdConsistencyStatesMsg from unknown sender="));

  EXPECT_EQ(sync_.consistency_state_, 1u);
  EXPECT_FALSE(sync_.force_states_);
  EXPECT_TRUE(Exists("meta.db.backup"));
  EXPECT_TRUE(Exists(".rebuild.mark"));
  EXPECT_TRUE(app_.flush_calls.empty());
}

TEST_F(ConsistencyStateTest, CleanRemovesTheRebuildLeftoversAgainAndAgain) {
  MakeRebuildLeftovers();
  const uint16_t me = synctest::SyncTestApp::kLocalId;
  SetOsdConsistencyStatesMsg msg = Msg({me}, {0});
  msg.SetAckId("abc");  // an ack id still gets the typed answer
  // The leftovers are made once, before the loop. Round 2 therefore finds nothing to remove and
  // must still answer 0 and log the removal line, which brings the count to 2.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Answer(msg), 0u);
    EXPECT_EQ(sync_.consistency_state_, 0u);
    EXPECT_TRUE(sync_.force_states_);
    EXPECT_FALSE(Exists("meta.db.backup"));
    EXPECT_FALSE(Exists(".rebuild.mark"));
    // The text has to match the logged line letter by letter, spelling included.
    EXPECT_EQ(log_.Count("Remoeve backup db path=" + dir_ + "/meta.db.backup"), static_cast<size_t>(round));
  }
  EXPECT_TRUE(log_.Contains("Set osd=3 state=clean"));
  EXPECT_TRUE(app_.flush_calls.empty()) << "clean leaves the op-log cache alone";
  EXPECT_FALSE(sync_.force_state_publish_);
}

TEST_F(ConsistencyStateTest, OtherStatesTurnFlushingOffAndKeepTheLeftovers) {
  MakeRebuildLeftovers();
  const uint16_t me = synctest::SyncTestApp::kLocalId;
  // The repeated 2 shows that an unchanged state is processed again, and 7 that a value beyond the
  // ones named in these tests is neither refused nor clamped.
  for (uint8_t state : {uint8_t{2}, uint8_t{2}, uint8_t{7}}) {
    SCOPED_TRACE(static_cast<int>(state));
    EXPECT_EQ(Answer(Msg({me}, {state})), 0u);
    EXPECT_EQ(sync_.consistency_state_, state) << "stored as it came";
    EXPECT_FALSE(app_.flush_on);
  }
  // One entry per message, so the second 2 also reached the flush switch.
  EXPECT_EQ(app_.flush_calls, (std::vector<std::string>{"Process", "Process", "Process"}));
  EXPECT_TRUE(Exists("meta.db.backup"));
  EXPECT_TRUE(Exists(".rebuild.mark"));
  EXPECT_EQ(log_.Count("Remoeve backup db"), 0u);
  EXPECT_TRUE(log_.Contains("Set osd=3 state=warning"));
}

TEST_F(ConsistencyStateTest, FeatureBitsAndTheTrailingWord) {
  const uint16_t me = synctest::SyncTestApp::kLocalId;
  // Bit 4 asks for a forced publication; bit 1 changes nothing; bit 2 adds the trailing u16.
  for (uint16_t flags : {uint16_t{1}, uint16_t{4}, uint16_t{6}}) {
    SCOPED_TRACE(flags);
    // Lowered per round so the result depends on this round's flags alone: 1 leaves it down, while
    // 4 and 6 (4 + 2) raise it.
    sync_.force_state_publish_ = false;
    SetOsdConsistencyStatesMsg msg = Msg({me}, {1});
    msg.set_feature_flags(flags);
    msg.trailing = 0x5151;
    EXPECT_EQ(Answer(msg), 0u);
    EXPECT_EQ(sync_.force_state_publish_.load(), (flags & 4) != 0);
  }
  // Bit 8 is outside the mask; a message whose bit 2 lacks its word does not read.
  bool refused = false;
  SetOsdConsistencyStatesMsg outside = Msg({me}, {1});
  outside.set_feature_flags(8);
  DeliverWire(Wire(outside), kMgrIp, true, &refused);
  EXPECT_TRUE(refused);
  std::string cut = Wire(Msg({me}, {1}));
  // The flags follow the 4-byte length at the start of the header. Setting bit 2 here, after
  // serializing, announces a trailing word that the bytes do not contain.
  cut[4] = 2;  // the header's feature flags
  DeliverWire(cut, kMgrIp, true, &refused);
  EXPECT_TRUE(refused);
}

// ---- group updates ----

struct GroupReply {
  uint32_t result;
  uint16_t id;
  bool operator==(const GroupReply&) const = default;
};
// Lets gtest print a failed comparison as {result, id}; without it the raw bytes of the struct
// would be shown.
std::ostream& operator<<(std::ostream& os, const GroupReply& r) { return os << "{" << r.result << ", " << r.id << "}"; }

// Sends group requests as the known mgr and returns result and group id as one comparable value.
// The template argument of Reply names the expected response type, and {99, 99} marks a reply that
// is missing or did not decode.
class GroupHandlersTest : public PushedHandlersTest {
 protected:
  template <class R>
  GroupReply Reply(const NetMessage& msg) {
    std::vector<std::string> sent = Deliver(msg);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {99, 99};
    EXPECT_EQ(sent[0].size(), 48u);
    auto resp = Read<R>(sent[0]);
    EXPECT_TRUE(resp);
    return resp ? GroupReply{resp->result, resp->group_id} : GroupReply{99, 99};
  }
  GroupReply Mirror(uint32_t type, uint16_t master, uint16_t secondary, uint16_t id, bool update) {
    SetMirrorGroupMsg msg;
    msg.node_type = type;
    msg.master = master;
    msg.secondary = secondary;
    msg.group_id = id;
    msg.allow_update = update;
    return Reply<SetMirrorGroupRespMsg>(msg);
  }
  GroupReply Standby(uint16_t master, uint16_t standby, uint16_t id, bool update) {
    SetStandbyGroupMsg msg;
    msg.master = master;
    msg.standby = standby;
    msg.group_id = id;
    msg.allow_update = update;
    return Reply<SetStandbyGroupRespMsg>(msg);
  }
  // In the wire order the management node pushes: m, master, k.
  GroupReply Ec(uint16_t id, uint16_t k, uint16_t m, uint16_t master, std::vector<uint16_t> members) {
    // The arguments come as k, m, master, unlike the order of the words in the message, so the
    // assignments go by field name.
    SetECGroupMsg msg;
    msg.group_id = id;
    msg.word_m = m;
    msg.word_master = master;
    msg.word_k = k;
    msg.members = std::move(members);
    return Reply<SetECGroupRespMsg>(msg);
  }
};

TEST_F(GroupHandlersTest, MirrorGroupsOfStorageTargets) {
  MapOsds({101, 102, 103, 104, 105, 106});
  // Occupies id 5 in advance: the first automatic id then becomes 6, and the steps that name id 5
  // meet an existing group.
  ASSERT_EQ(app_.osd_groups.MapGroup(5, 105, 106, 0, false, nullptr), OrvuErr::OK);
  struct Step {
    uint16_t master, secondary, id;
    bool update;
    GroupReply want;
  } steps[] = {
      {101, 102, 0, false, {0, 6}},    // a new id one above the largest
      {101, 102, 0, false, {9, 0}},    // the same targets again: in use
      {103, 104, 5, false, {7, 0}},    // existing id without update
      {103, 104, 5, true, {0, 5}},     // with update: members replaced
      {103, 103, 0, false, {20, 0}},   // master equals secondary
      {103, 999, 0, false, {15, 0}},   // unknown target
  };
  // The steps share one store and depend on their order. Step 2 fails because step 1 took 101 and
  // 102. Step 4 puts 103 into group 5, yet steps 5 and 6 answer 20 and 15 rather than 9, so equal
  // or unknown targets are reported ahead of targets in use.
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.master << "/" << s.secondary << " id " << s.id);
    EXPECT_EQ(Mirror(2, s.master, s.secondary, s.id, s.update), s.want);
  }
  EXPECT_EQ(app_.osd_groups.GetGroup(5).master, 103);
  EXPECT_EQ(app_.osd_groups.GetGroup(6).slave, 102);
  EXPECT_TRUE(log_.Contains("Received a set mgroup msg. from=10.9.0.1"));
}

TEST_F(GroupHandlersTest, MirrorGroupsOfMetadataServersAndOtherNodeTypes) {
  // Node ids are not checked; the local server as secondary gets its own group.
  EXPECT_EQ(Mirror(1, 40, synctest::SyncTestApp::kLocalId, 0, false), (GroupReply{0, 1}));
  EXPECT_EQ(app_.mds_groups.group_id(synctest::SyncTestApp::kLocalId), 1);
  // Node type 4: logged, unanswered, false.
  SetMirrorGroupMsg other;
  // The last argument of Deliver below is the expected return value: an unsupported node type
  // makes the handler itself return false.
  other.node_type = 4;
  other.master = 1;
  other.secondary = 2;
  EXPECT_TRUE(Deliver(other, kMgrIp, false).empty());
  EXPECT_TRUE(log_.Contains("Node type mismatch"));
  // A refused group with an ack id gets the ack all the same.
  SetMirrorGroupMsg refused;
  refused.node_type = 1;
  refused.master = 40;
  refused.secondary = 40;
  refused.SetAckId("m-1");
  // With an ack id the reply is an AckMsg in place of the typed response, so it confirms receipt
  // and carries no result. The consistency-state request differs: it keeps its typed answer.
  std::vector<std::string> sent = Deliver(refused);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(Read<AckMsg>(sent[0]));
  // Not from a stranger.
  SetMirrorGroupMsg stranger;
  stranger.node_type = 1;
  stranger.master = 50;
  stranger.secondary = 51;
  EXPECT_TRUE(Deliver(stranger, kStranger).empty());
  // 0 means the node belongs to no group; ids given out in these tests start at 1.
  EXPECT_EQ(app_.mds_groups.group_id(50), 0);
}

TEST_F(GroupHandlersTest, StandbyAndErasureCodingGroups) {
  MapOsds({101, 102, 111, 112, 113, 114});
  EXPECT_EQ(Standby(101, 102, 0, false), (GroupReply{0, 1}));
  EXPECT_EQ(Standby(101, 101, 0, false), (GroupReply{20, 0}));
  EXPECT_EQ(Standby(101, 999, 0, false), (GroupReply{15, 0}));
  // Refused with 7 although the members are the ones group 1 already has: naming an existing id
  // needs the update flag even when nothing would change.
  EXPECT_EQ(Standby(101, 102, 1, false), (GroupReply{7, 0}));

  EXPECT_EQ(Ec(0, 2, 1, 112, {111, 112, 113}), (GroupReply{0, 1}));
  // The third word is k, the first m, the second the master.
  const ECGroup group = app_.ec.GetECGroup(1);
  // 2, 1 and 112 all differ, so a mix-up of the three words would fail at least one of these
  // checks. The master is also not the first member, so it cannot have been taken from the list's
  // order.
  EXPECT_EQ(group.mode_k, 2);
  EXPECT_EQ(group.mode_m, 1);
  EXPECT_EQ(group.master_osd, 112);
  // 114 is a mapped target, so the refusal comes from its absence in the member list and not from
  // an unknown id.
  EXPECT_EQ(Ec(0, 2, 1, 114, {111, 112, 113}), (GroupReply{20, 0})) << "master not a member";
  // Here 114 is a member, but 2 + 2 asks for four members and three are given.
  EXPECT_EQ(Ec(0, 2, 2, 114, {114, 113, 112}), (GroupReply{20, 0})) << "k + m is not the member count";
  EXPECT_TRUE(log_.Contains("Received a set ec group msg. group_id=0 from=10.9.0.1"));

  // A member list whose length word lies does not read.
  SetECGroupMsg lying;
  lying.members = {111, 112};
  std::string wire = Wire(lying);
  // The length word follows four 2-byte words, hence offset 8. Just its low byte is changed, while
  // the two members behind it stay as they were.
  wire[kMsgHeaderLen + 8] = 14;
  bool refused = false;
  DeliverWire(wire, kMgrIp, true, &refused);
  EXPECT_TRUE(refused);
}

TEST_F(GroupHandlersTest, AMasterInNoPoolIsSetWithTheFatalLine) {
  MapOsds({101, 102});
  // Takes 101 out of its pool but leaves it mapped, so the group requests below succeed instead of
  // answering 15.
  ASSERT_EQ(app_.pool_store.RmOsd(101), 1);
  EXPECT_EQ(Mirror(2, 101, 102, 0, false), (GroupReply{0, 1}));
  EXPECT_TRUE(log_.Contains("Master osd of mirror group is not in a pool, group_id=1, master_osd_id=101"));
  // Gets id 1 again, with the same targets as the mirror group: standby groups have their own id
  // sequence and their own check for targets in use.
  EXPECT_EQ(Standby(101, 102, 0, false), (GroupReply{0, 1}));
  EXPECT_TRUE(log_.Contains("Master osd of standby group is not in a pool. group_id=1, master_osd_id=101"));
}

// ---- capacity-layer messages ----

class CapacityHandlersTest : public PushedHandlersTest {};

TEST_F(CapacityHandlersTest, QueriesAnswerPerPoolAndRefuseOtherTypes) {
  ASSERT_EQ(app_.pool_store.CreatePool(3, "three").first, OrvuErr::OK);
  MapOsds({101});
  MapOsds({301}, 3);

  // Type 0 on empty layers: one entry, key 0, four empty lists (46 bytes of payload).
  app_.mds_layers_obj.remove(synctest::SyncTestApp::kLocalId);
  std::vector<std::string> sent = Deliver(GetNodeCapacityPoolsMsg(CapacityPoolQueryType::kMetaNodes));
  ASSERT_EQ(sent.size(), 1u);
  // 4 bytes of entry count, 2 of key, 4 + 4 for the lists' total length and number, then four
  // empty lists of 8 bytes each: 14 + 32 = 46.
  EXPECT_EQ(sent[0].size(), kMsgHeaderLen + 46);
  auto resp = Read<GetNodeCapacityPoolsRespMsg>(sent[0]);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->layers().size(), 1u);
  EXPECT_EQ(resp->layers().at(0).size(), 4u);

  sent = Deliver(GetNodeCapacityPoolsMsg(CapacityPoolQueryType::kOsds));
  ASSERT_EQ(sent.size(), 1u);
  resp = Read<GetNodeCapacityPoolsRespMsg>(sent[0]);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->layers().size(), 2u);
  EXPECT_EQ(resp->layers().begin()->first, 1);
  EXPECT_EQ(resp->layers().rbegin()->first, 3);
  EXPECT_EQ(resp->layers().at(3).size(), 4u);
  EXPECT_EQ(resp->layers().at(3)[1], (std::list<uint16_t>{301})) << "a new member enters Low";

  for (int32_t type : {2, 4, 6, -1}) {
    SCOPED_TRACE(type);
    // A plain integer message with the query's type number can carry values that have no
    // enumerator. -1 travels as an unsigned word and must appear as -1 in the log line.
    SimpleIntMsg bad(GetNodeCapacityPoolsMsg::kMsgType, static_cast<uint32_t>(type));
    EXPECT_TRUE(Deliver(bad, kMgrIp, false).empty());
    EXPECT_TRUE(log_.Contains("Invalid pool type. pool_type=" + std::to_string(type)));
  }
}

TEST_F(CapacityHandlersTest, LayerMapCodecRefusesLyingLengthsAndKeepsTheLaterKey) {
  CapacityLayerMap map{{1, {{1, 2}, {}, {3}, {}}}};
  GetNodeCapacityPoolsRespMsg out(&map);
  std::string wire = Wire(out);
  // Entry: count(4) key(2) L(4) m(4), then the first list's length word: 8 + 2k.
  const size_t first_list = kMsgHeaderLen + 4 + 2 + 8;
  // Two ids give 8 + 2 * 2 = 12. This check guards the offset, since the edits below would
  // otherwise hit some other byte.
  ASSERT_EQ(static_cast<uint8_t>(wire[first_list]), 12);
  auto back = Read<GetNodeCapacityPoolsRespMsg>(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layers(), map);
  std::string lying = wire;
  lying[first_list] = 14;  // 8 + 2k + 2
  EXPECT_FALSE(Read<GetNodeCapacityPoolsRespMsg>(lying));
  std::string vec_lying = wire;
  // Changes the low byte of L, the total length of the entry's lists, while the lists' own length
  // words stay correct.
  vec_lying[kMsgHeaderLen + 6] += 2;
  EXPECT_FALSE(Read<GetNodeCapacityPoolsRespMsg>(vec_lying));
  std::string huge = wire;
  // The highest byte of the little-endian count: 1 becomes 0x7f000001 entries.
  huge[kMsgHeaderLen + 3] = 0x7f;  // an entry count the bytes cannot hold
  EXPECT_FALSE(Read<GetNodeCapacityPoolsRespMsg>(huge));

  // Key 1 twice: the second occurrence's lists count.
  CapacityLayerMap first{{1, {{7}, {}, {}, {}}}};
  // One list against four in the first map, so the final comparison also shows that the later
  // entry replaces the earlier one whole and is not merged into it.
  CapacityLayerMap second{{1, {{8, 9}}}};
  std::string a = Wire(GetNodeCapacityPoolsRespMsg(&first));
  std::string b = Wire(GetNodeCapacityPoolsRespMsg(&second));
  // Joins one header, a count of 2 and both entries without their own counts. The explicit length
  // 4 is needed because the literal contains NUL bytes, at which the string would otherwise end.
  std::string both = a.substr(0, kMsgHeaderLen) + std::string("\x02\x00\x00\x00", 4) + a.substr(kMsgHeaderLen + 4) +
                     b.substr(kMsgHeaderLen + 4);
  const uint32_t total = static_cast<uint32_t>(both.size());
  // The header's first word holds the length of the whole message and still has the value for the
  // first map alone.
  std::memcpy(&both[0], &total, 4);
  back = Read<GetNodeCapacityPoolsRespMsg>(both);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layers(), second);
}

TEST_F(CapacityHandlersTest, RefreshAndPublishRaiseTheirFlagsAndAckWhenAsked) {
  RefreshCapacityPoolsMsg refresh;
  EXPECT_TRUE(Deliver(refresh).empty());
  EXPECT_TRUE(sync_.force_capacity_pools_);
  EXPECT_FALSE(sync_.force_publish_capacity_);
  EXPECT_TRUE(log_.Contains("Received RefreshCapacityPoolsMsg from=10.9.0.1"));

  refresh.SetAckId("ab");
  std::vector<std::string> sent = Deliver(refresh);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 47u);
  ASSERT_TRUE(Read<AckMsg>(sent[0]));

  PublishCapacitiesMsg publish;
  // The stranger goes first, while the flag is still down from the fixture; after the mgr's
  // request this check could prove nothing.
  EXPECT_TRUE(Deliver(publish, kStranger).empty());
  EXPECT_FALSE(sync_.force_publish_capacity_) << "only from a known mgr";
  EXPECT_TRUE(Deliver(publish).empty());
  EXPECT_TRUE(Deliver(publish).empty());
  // exchange reads and lowers the flag in one step. It is a flag and not a counter, so one read
  // uses up both requests.
  EXPECT_TRUE(sync_.force_publish_capacity_.exchange(false)) << "two requests, one pass";
  EXPECT_FALSE(sync_.force_publish_capacity_);
}

// ---- mgr address list ----

TEST_F(PushedHandlersTest, MgrAddressListWidensClusterAddr) {
  // `want` is the address list after the message. A received list replaces the current one when it
  // is longer, or equally long but different, provided that it is not empty, holds only addresses
  // and comes from a known mgr.
  struct Case {
    const char* current;
    const char* received;
    const char* from;
    const char* want;
  } cases[] = {
      {"10.0.0.1,10.0.0.2", "10.0.0.1", kMgrIp, "10.0.0.1,10.0.0.2"},            // shorter: kept
      {"10.0.0.1", "10.0.0.9", kMgrIp, "10.0.0.9"},                              // same length, other
      {"10.0.0.1", "10.0.0.1,10.0.0.2", kMgrIp, "10.0.0.1,10.0.0.2"},            // longer
      {"10.0.0.1", "", kMgrIp, "10.0.0.1"},                                      // empty never replaces
      {"", "", kMgrIp, ""},
      {"10.0.0.1", "10.0.0.1,mgr-b.example", kMgrIp, "10.0.0.1"},                // no address: ignored
      {"10.0.0.1", "10.0.0.1,10.0.0.2", kStranger, "10.0.0.1"},                  // not from a mgr
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " <- " << c.received);
    // Set anew for each row, so no row depends on the result of the one before.
    app_.cfg.cluster_addr.value = c.current;
    EXPECT_TRUE(Deliver(GetAllMgrIpRespMsg(c.received), c.from).empty());
    EXPECT_EQ(app_.cfg.cluster_addr.value, c.want);
  }
  EXPECT_TRUE(log_.Contains("Received a GetAllMgrIpResp from=10.9.0.1 allip=10.0.0.1,10.0.0.2"));

  // The byte after the text must be NUL.
  std::string wire = Wire(GetAllMgrIpRespMsg("10.0.0.5"));
  // The last byte on the wire is the terminator, so overwriting it leaves the length and the text
  // intact and breaks just that rule.
  wire.back() = 'x';
  bool refused = false;
  DeliverWire(wire, kMgrIp, true, &refused);
  EXPECT_TRUE(refused);
}

}  // namespace
