// Heartbeats and heartbeat requests through the server's factory and their handlers, with the
// registries of a test application and datagram reply contexts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/AckMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/message/HeartbeatRequestMsg.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/sync/HeartbeatApp.h"
#include "mds/net/handlers/sync/HeartbeatMsgEx.h"
#include "mds/net/handlers/sync/HeartbeatRequestMsgEx.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/HeartbeatAppDefaults.h"

using nodestest::MakeNic;

namespace {

// Sends heartbeats and heartbeat requests as wire bytes and checks what they leave behind. Each
// test builds a message, has it serialized, rebuilt by the factory and processed with a chosen
// sender address, then looks at the bytes sent back, the captured log and the registries of this
// application object. The fixture is built anew for each test, but deliveries within a test share
// its registries, so their order matters: a later heartbeat is judged against the record an
// earlier one left.
class HbApp : public nodestest::NodesTestApp, public MsgServerApp, public testsupport::HeartbeatAppDefaults {
 public:
  NodeStoreServers* mgr_nodes() override { return &mgr; }
  NodeStoreServers* mds_nodes() override { return &mds; }
  NodeStoreServers* oss_nodes() override { return &oss; }
  NodeStoreClients* client_nodes() override { return &clients; }
  uint16_t conn_mds_port_udp() override { return 8001; }
  uint16_t conn_mds_port() override { return 8002; }
  std::string version_str() override { return "test-build"; }
  // Records the call instead of acting on it, so RootRules can check both how often the owner was
  // set and in which order.
  void SetRootInodeOwner(uint32_t owner, bool mirrored) override { root_calls.emplace_back(owner, mirrored); }
  bool IsKnownMgrAddr(const IpAddr& addr) override { return addr.ToStr() == "10.9.0.1"; }

  NodeStoreServers mgr{NodeType::kMgr, false};
  NodeStoreServers mds{NodeType::kMds, false};
  NodeStoreServers oss{NodeType::kOss, false};
  NodeStoreClients clients{false};
  std::vector<std::pair<uint32_t, bool>> root_calls;
};

class Sink : public MsgSink {
 public:
  // Copies the bytes, because the reply buffer belongs to Deliver and is gone when it returns.
  // Each call adds one entry, so the size of sent is the number of datagrams. Reporting the full
  // length makes the send look complete. A destination is required since a datagram reply has no
  // connection to go back on.
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr* to, socklen_t) override {
    EXPECT_NE(to, nullptr);
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

struct sockaddr_in Addr(const char* ip) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  // The sender's port matches none of the ports the heartbeats announce (7001, 7101, 6666), so a
  // port later found in a record must have come from the message body.
  sa.sin_port = htons(9999);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

class HeartbeatHandlersTest : public ::testing::Test {
 protected:
  // Decodes the message through the factory and runs its handler from the address; returns what
  // was sent back.
  std::vector<std::string> Deliver(const NetMessage& msg, const char* from) {
    char wire[8192];
    bool ok = false;
    uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
    EXPECT_TRUE(ok);
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(static_cast<const char*>(wire), size_t{len});
    EXPECT_EQ(in->msg_type(), msg.msg_type());
    // The address, the sink and the buffer are handed over as pointers, so all three have to stay
    // alive until Process returns.
    struct sockaddr_in sa = Addr(from);
    Sink sink;
    char buf[65536];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&sa), buf, sizeof(buf));
    // Success is expected for refused heartbeats as well. A drop therefore shows in the log and
    // the registries, not in this result.
    EXPECT_TRUE(in->Process(ctx));
    return sink.sent;
  }

  // The ip given here fills just the NIC list. The address the datagram comes from is a separate
  // argument of Deliver, which lets a test make the two differ. With the default empty ack id no
  // reply is expected.
  static HeartbeatMsg Hb(NodeType type, std::string name, uint32_t id, const char* ip, std::string ack = "") {
    HeartbeatMsg hb;
    hb.node_type = type;
    hb.node_name = std::move(name);
    hb.node_id = id;
    hb.port_udp = 7001;
    hb.port_tcp = 7002;
    hb.nic_list = {MakeNic(ip)};
    hb.set_feature_flags(HeartbeatMsg::kFlagIpv6 | HeartbeatMsg::kFlagVersion);
    hb.version = "7.5.0";
    hb.SetAckId(std::move(ack));
    return hb;
  }

  // Declared before the application, so capturing starts before app_ is constructed and ends after
  // it is destroyed.
  LogCapture log_{kLogDbg};
  HbApp app_;
  NetMessageFactory factory_;
};

TEST_F(HeartbeatHandlersTest, NewStorageServerIsFoundOnceAndRefreshedFromItsOwnAddress) {
  std::vector<std::string> sent = Deliver(Hb(NodeType::kOss, "oss-a", 12, "10.1.0.5", "ack-1"), "10.1.0.5");
  // The counts in this line are taken after the insertion: the new server is already included in
  // oss_nr=1.
  EXPECT_EQ(log_.Count("Found new node oss.oss-a.12 support= mds_nr=0 oss_nr=1"), 1u);
  ASSERT_EQ(sent.size(), 1u);
  AckMsg ack;
  ack.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
  ASSERT_TRUE(ack.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen));
  EXPECT_EQ(ack.ack_id(), "ack-1");

  HeartbeatMsg again = Hb(NodeType::kOss, "oss-a", 12, "10.1.0.5");
  // Port and version differ from the first heartbeat, which shows that a repeated one updates the
  // existing record. It carries no ack id, so nothing is sent back, and the "Found new node" count
  // stays at 1.
  again.port_udp = 7101;
  again.version = "7.6.0";
  EXPECT_TRUE(Deliver(again, "10.1.0.5").empty());
  EXPECT_EQ(log_.Count("Found new node"), 1u);
  std::shared_ptr<Node> node = app_.oss.RefNode(12);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->port_udp(), 7101);
  EXPECT_EQ(node->version_str(), "7.6.0");

  // The same id from another address changes nothing.
  HeartbeatMsg forged = Hb(NodeType::kOss, "oss-a", 12, "10.66.0.1");
  // The forged heartbeat is consistent in itself, as its NIC list names its own sender address. It
  // can only be refused by comparison with the registered record. Had it been applied, port 6666
  // would replace 7101.
  forged.port_udp = 6666;
  Deliver(forged, "10.66.0.1");
  EXPECT_TRUE(log_.Contains("Dropped hb from=10.66.0.1 node=oss.oss-a.12: registered node from another address"));
  EXPECT_EQ(app_.oss.RefNode(12)->port_udp(), 7101);
}

TEST_F(HeartbeatHandlersTest, ClientsAndInvalidTypes) {
  Deliver(Hb(NodeType::kClient, "cl-1", 40, "10.2.0.1"), "10.2.0.1");
  EXPECT_EQ(app_.clients.GetSize(), 1u);
  // A new client is registered without the log line that a new server gets.
  EXPECT_FALSE(log_.Contains("Found new node"));

  // The expected texts show how types are printed: kAgent by name, kInvalid as 0, and 9, which is
  // cast from a bare number, as that number.
  struct Case {
    NodeType type;
    const char* text;
  } cases[] = {{NodeType::kInvalid, "Invalid node type=0"}, {NodeType::kAgent, "Invalid node type=agent"},
               {static_cast<NodeType>(9), "Invalid node type=9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> sent = Deliver(Hb(c.type, "x", 5, "10.3.0.1", "ack-x"), "10.3.0.1");
    EXPECT_TRUE(log_.Contains(c.text));
    EXPECT_EQ(sent.size(), 1u);  // still acknowledged
  }
  // Sizes are unsigned, so the sum is zero only if all three registries are empty.
  EXPECT_EQ(app_.mds.GetSize() + app_.oss.GetSize() + app_.mgr.GetSize(), 0u);
}

// The mgr's client list carries no addresses: such a client's first heartbeat fills its record,
// after which its address is the one that counts.
TEST_F(HeartbeatHandlersTest, ClientListedWithoutAddressesIsFilledByItsFirstHeartbeat) {
  // Ports are 0 and the NIC list is empty, so there is no registered address yet that the first
  // heartbeat could contradict.
  app_.clients.AddNode(std::make_shared<Node>("cl-7", 7, 0, 0, std::list<NicAddress>{}, nullptr));
  HeartbeatMsg hb = Hb(NodeType::kClient, "cl-7", 7, "10.2.0.7");
  hb.port_tcp = 7302;
  Deliver(hb, "10.2.0.7");
  EXPECT_FALSE(log_.Contains("Dropped hb"));
  std::shared_ptr<Node> node = app_.clients.RefNode(7);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->conn_pool(), nullptr);
  ASSERT_EQ(node->conn_pool()->nic_list().size(), 1u);
  EXPECT_EQ(node->conn_pool()->nic_list().front().ip.ToStr(), "10.2.0.7");

  HeartbeatMsg forged = Hb(NodeType::kClient, "cl-7", 7, "10.66.0.7");
  Deliver(forged, "10.66.0.7");
  EXPECT_TRUE(log_.Contains("Dropped hb from=10.66.0.7 node=client.cl-7.7: registered node from another address"));
  EXPECT_EQ(app_.clients.RefNode(7)->conn_pool()->nic_list().front().ip.ToStr(), "10.2.0.7");
}

TEST_F(HeartbeatHandlersTest, ManagementRecordsAndMasterFlagsOnlyFromKnownMgrAddresses) {
  HeartbeatMsg mgr = Hb(NodeType::kMgr, "mgr-1", 1, "10.9.0.1");
  mgr.is_master = true;
  Deliver(mgr, "10.9.0.7");
  EXPECT_EQ(app_.mgr.GetSize(), 0u);
  EXPECT_TRUE(log_.Contains("management record from an unknown address"));
  Deliver(mgr, "10.9.0.1");
  ASSERT_NE(app_.mgr.RefNode(1), nullptr);
  EXPECT_TRUE(app_.mgr.RefNode(1)->is_master());

  HeartbeatMsg oss = Hb(NodeType::kOss, "oss-m", 13, "10.1.0.6");
  oss.is_master = true;
  Deliver(oss, "10.1.0.6");
  // The whole heartbeat is dropped, not just its master flag: the server does not get registered
  // at all.
  EXPECT_EQ(app_.oss.RefNode(13), nullptr);
  EXPECT_TRUE(log_.Contains("master flag from an unknown address"));
}

TEST_F(HeartbeatHandlersTest, RootRules) {
  // A new metadata server may not name a root; once registered it may, from its own address.
  HeartbeatMsg rooted = Hb(NodeType::kMds, "mds-b", 4, "10.4.0.1");
  rooted.root_id = 4;
  Deliver(rooted, "10.4.0.1");
  EXPECT_EQ(app_.mds.GetSize(), 0u);
  EXPECT_TRUE(log_.Contains("root from an unregistered sender"));

  // Registers node 4 without naming a root. The steps below need this, since a root from an
  // unregistered sender is refused.
  Deliver(Hb(NodeType::kMds, "mds-b", 4, "10.4.0.1"), "10.4.0.1");  // root 0: untouched
  EXPECT_EQ(app_.mds.root_node_id(), 0u);
  EXPECT_TRUE(app_.root_calls.empty());

  // The steps build on each other, each starting from the root the previous one left. Root 4 is
  // taken as the first, 5 is ignored, 2 replaces 4 because it is mirrored, and 7 is ignored, so
  // the calls count 1, 1, 2, 2. The sender remains node 4 throughout; root 2 is accepted although
  // no node 2 is registered.
  struct Step {
    const char* what;
    uint32_t root;
    bool mirrored;
    uint32_t want_root;
    bool want_mirrored;
    size_t want_calls;
  } steps[] = {
      {"sets a root while none is known", 4, false, 4, false, 1},
      {"another plain root changes nothing", 5, false, 4, false, 1},
      {"a mirrored root replaces a plain one", 2, true, 2, true, 2},
      {"not mirrored while known: nothing", 7, false, 2, true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    HeartbeatMsg hb = Hb(NodeType::kMds, "mds-b", 4, "10.4.0.1");
    hb.root_id = s.root;
    hb.root_mirrored = s.mirrored;
    Deliver(hb, "10.4.0.1");
    EXPECT_EQ(app_.mds.root_node_id(), s.want_root);
    EXPECT_EQ(app_.mds.IsRootMirrored(), s.want_mirrored);
    // An assertion that ends the test, because root_calls is indexed at 0 and 1 after the loop.
    ASSERT_EQ(app_.root_calls.size(), s.want_calls);
  }
  EXPECT_EQ(app_.root_calls[0], std::make_pair(4u, false));
  EXPECT_EQ(app_.root_calls[1], std::make_pair(2u, true));
  EXPECT_TRUE(log_.Contains("root=2 mirrored=true"));

  // The sync pool of a new record uses its NIC list, whatever the sync list says.
  HeartbeatMsg withSync = Hb(NodeType::kMds, "mds-c", 6, "10.4.0.2");
  // Adds to the flags instead of setting them, which keeps the IPv6 and version flags from Hb.
  withSync.AddFeatureFlag(HeartbeatMsg::kFlagSyncNics);
  withSync.sync_nic_list = {MakeNic("10.44.0.2")};
  Deliver(withSync, "10.4.0.2");
  std::shared_ptr<Node> c = app_.mds.RefNode(6);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->sync_pool(), nullptr);
  ASSERT_EQ(c->sync_pool()->nic_list().size(), 1u);
  EXPECT_EQ(c->sync_pool()->nic_list().front().ip.ToStr(), "10.4.0.2");
}

// The answer to a heartbeat request, by the request's flags.
TEST_F(HeartbeatHandlersTest, RequestIsAnsweredInTheAskedForm) {
  // The order matters for the expected lists below: a standard NIC with state 1 first, an IPv6
  // address in the middle, another IPv4 address last.
  app_.local_nics->clear();
  app_.local_nics->push_back(MakeNic("10.5.0.1", NICADDRTYPE_STANDARD, 1));
  app_.local_nics->push_back(MakeNic("fd00::1"));
  app_.local_nics->push_back(MakeNic("10.5.0.2"));
  LocalNode local("mds-self", 3, 8001, 8002);
  // The application gets a plain pointer to this stack object, so local has to exist for as long
  // as requests are delivered.
  app_.local = &local;
  app_.mds.SetRootNodeID(2, true, true);

  // Request and reply number their flags differently: 0x01 is answered by 0x02 and 0x30 by 0x60,
  // while 0x04 and 0x08 keep their value. The last row combines them: 0x01 + 0x04 + 0x08 + 0x30 =
  // 0x3D gives 0x02 + 0x04 + 0x08 + 0x60 = 0x6E. The IPv6 address is in the main list only when
  // 0x01 was asked for, but the sync list holds it even for 0x04 alone, in the reverse order of
  // the local NICs.
  struct Case {
    uint16_t req;
    uint16_t want;
    std::vector<std::string> nics;
    std::vector<std::string> sync;
  } cases[] = {
      {0x00, 0x00, {"10.5.0.1", "10.5.0.2"}, {}},
      {0x01, 0x02, {"10.5.0.1", "fd00::1", "10.5.0.2"}, {}},
      {0x04, 0x04, {"10.5.0.1", "10.5.0.2"}, {"10.5.0.2", "fd00::1", "10.5.0.1"}},
      {0x08, 0x08, {"10.5.0.1", "10.5.0.2"}, {}},
      {0x30, 0x60, {"10.5.0.1", "10.5.0.2"}, {}},
      {0x3D, 0x6E, {"10.5.0.1", "fd00::1", "10.5.0.2"}, {"10.5.0.2", "fd00::1", "10.5.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req);
    HeartbeatRequestMsg req;
    req.set_feature_flags(c.req);
    std::vector<std::string> sent = Deliver(req, "10.9.0.1");
    ASSERT_EQ(sent.size(), 1u);
    HeartbeatMsg hb;
    hb.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
    EXPECT_EQ(hb.msg_type(), HeartbeatMsg::kMsgType);
    // Checked before the payload is decoded, since the flags come with the header.
    EXPECT_EQ(hb.feature_flags(), c.want);
    ASSERT_TRUE(hb.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen));
    std::vector<std::string> nics, sync;
    for (const NicAddress& n : hb.nic_list) nics.push_back(n.ip.ToStr());
    for (const NicAddress& n : hb.sync_nic_list) sync.push_back(n.ip.ToStr());
    EXPECT_EQ(nics, c.nics);
    EXPECT_EQ(sync, c.sync);
    // The first NIC has state 1 locally, and the reply tells so only with 0x20 set. For 0x60 and
    // 0x6E the state is 1, for the other rows 0.
    EXPECT_EQ(hb.nic_list.front().state(), (c.want & 0x20) ? 1 : 0);
    EXPECT_EQ(hb.node_type, NodeType::kMds);
    EXPECT_EQ(hb.node_name, "mds-self");
    EXPECT_EQ(hb.node_id, 3u);
    EXPECT_EQ(hb.root_id, 2u);
    EXPECT_FALSE(hb.root_mirrored);
    EXPECT_FALSE(hb.is_master);
    EXPECT_EQ(hb.ack_id(), "");
    EXPECT_EQ(hb.port_udp, 8001);
    EXPECT_EQ(hb.port_tcp, 8002);
    EXPECT_EQ(hb.version, (c.want & 0x08) ? "test-build" : "");
  }
  EXPECT_TRUE(log_.Contains("Received a hbreq msg from=10.9.0.1 need_nics_states=1 need_nics_link_layer=1"));

  // A configured sync list is sent as it is.
  app_.sync_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{MakeNic("10.6.0.1")});
  HeartbeatRequestMsg req;
  req.set_feature_flags(0x04);
  std::vector<std::string> sent = Deliver(req, "10.9.0.1");
  HeartbeatMsg hb;
  hb.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
  ASSERT_TRUE(hb.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen));
  ASSERT_EQ(hb.sync_nic_list.size(), 1u);
  EXPECT_EQ(hb.sync_nic_list.front().ip.ToStr(), "10.6.0.1");
}

}  // namespace
