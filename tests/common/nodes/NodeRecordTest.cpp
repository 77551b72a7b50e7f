#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/NodeRecordCodec.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;

namespace {

std::vector<char> EncodeList(const std::vector<std::shared_ptr<Node>>& nodes, const NodeRecordFlags& f) {
  Encoder measure;
  Node::EncodeVec(nodes, f, measure);
  std::vector<char> buf(measure.position());
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  Node::EncodeVec(nodes, f, enc);
  EXPECT_TRUE(enc.Ok());
  return buf;
}

std::shared_ptr<Node> SampleNode(uint32_t id, const std::string& name) {
  std::list<NicAddress> nics{MakeNic("10.1.2.3", NICADDRTYPE_STANDARD, 0, "eth0"),
                             MakeNic("fd00::5", NICADDRTYPE_STANDARD, 1, "eth1")};
  nics.back().set_link_layer(2);
  std::list<NicAddress> sync{MakeNic("10.7.7.7", NICADDRTYPE_RDMA, 0, "ib0")};
  auto node = std::make_shared<Node>(name, id, 7001, 8005, nics, &sync);
  node->set_node_type(NodeType::kOss);
  node->SetVersion(0x07030000, "7.3.0.0");
  BitStore bits;
  bits.SetSize(64);
  bits.ClearBits();
  bits.SetBit(1, true);
  bits.SetBit(63, true);
  node->SetFeatureFlags(&bits);
  node->set_extra_texts({"e1", "e22", "client-x", 42, "uuid-1234"});
  return node;
}

}  // namespace

TEST(NodeRecordTest, EmptyListIsEightBytesAndEmptiesTheVector) {
  NodesTestApp app;
  std::vector<char> buf = EncodeList({}, NodeRecordFlags{});
  ASSERT_EQ(buf.size(), 8u);
  std::vector<std::shared_ptr<Node>> out{SampleNode(1, "old")};
  Decoder dec(buf.data(), buf.size());
  Node::DecodeVec(out, NodeRecordFlags{}, dec);
  EXPECT_TRUE(dec.Good());
  EXPECT_TRUE(out.empty());
}

TEST(NodeRecordTest, RoundTripsUnderEachFlagCombination) {
  NodesTestApp app;
  struct Case {
    const char* what;
    NodeRecordFlags flags;
    size_t main_nics;
    size_t sync_nics;
  } cases[] = {
      {"ipv4 only", {}, 1, 1},
      {"ipv6", {.ipv6 = true}, 2, 1},
      {"extended", {.extended_nic_form = true}, 2, 1},
      {"sync and version", {.ipv6 = true, .sync_nics = true, .version_info = true}, 2, 1},
      {"no nics with sync", {.sync_nics = true, .no_nics = true}, 0, 0},
      {"everything",
       {.ipv6 = true, .sync_nics = true, .version_info = true, .extra_strings = true, .nic_state = true,
        .nic_link_layer = true, .client_identity = true},
       2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<Node>> in{SampleNode(11, "oss-a"), SampleNode(12, "second-node-name")};
    std::vector<char> buf = EncodeList(in, c.flags);
    std::vector<std::shared_ptr<Node>> out;
    Decoder dec(buf.data(), buf.size());
    Node::DecodeVec(out, c.flags, dec);
    ASSERT_TRUE(dec.Good());
    EXPECT_EQ(dec.position(), buf.size());
    ASSERT_EQ(out.size(), 2u);
    const Node& n = *out[0];
    EXPECT_EQ(out[1]->name(), "second-node-name");
    EXPECT_EQ(n.name(), "oss-a");
    EXPECT_EQ(n.num_id(), 11u);
    EXPECT_EQ(out[0]->port_udp(), 7001);
    EXPECT_EQ(out[0]->port_tcp(), 8005);
    EXPECT_EQ(n.node_type(), NodeType::kOss);
    EXPECT_EQ(out[0]->version_code(), 0x07030000u);
    EXPECT_EQ(out[0]->version_str(), c.flags.version_info ? "7.3.0.0" : "");
    EXPECT_TRUE(out[0]->HasFeature(63));
    EXPECT_FALSE(out[0]->HasFeature(2));
    Node::ExtraTexts extra = out[0]->extra_texts();
    EXPECT_EQ(extra.extra_text_2, c.flags.extra_strings ? "e22" : "");
    EXPECT_EQ(extra.uuid, c.flags.client_identity ? "uuid-1234" : "");
    EXPECT_EQ(extra.extra_value, c.flags.client_identity ? 42u : 0u);

    std::list<NicAddress> main = out[0]->conn_pool()->nic_list();
    ASSERT_EQ(main.size(), c.main_nics);
    if (!main.empty()) {
      EXPECT_EQ(main.front().ip.ToStr(), "10.1.2.3");
      EXPECT_STREQ(main.front().name(), "eth0");
    }
    if (main.size() == 2) {
      EXPECT_EQ(main.back().ip.ToStr(), "fd00::5");
      EXPECT_EQ(main.back().state(), c.flags.nic_state ? 1 : 0);
      EXPECT_EQ(main.back().link_layer(), c.flags.nic_link_layer ? 2 : 0);
    }
    std::list<NicAddress> sync = out[0]->sync_pool()->nic_list();
    if (c.flags.sync_nics) {
      ASSERT_EQ(sync.size(), c.sync_nics);
      if (!sync.empty()) {
        EXPECT_EQ(sync.front().type, NICADDRTYPE_RDMA);
      }
    } else {
      EXPECT_EQ(sync.size(), main.size());  // the sync pool uses the main list
    }
  }
}

TEST(NodeRecordTest, RecordsStartOnEightByteBoundaries) {
  NodesTestApp app;
  // Names of different lengths move the record ends around.
  for (const char* name : {"a", "abcd", "abcdefg", "abcdefghijk"}) {
    std::vector<std::shared_ptr<Node>> in{SampleNode(1, name)};
    std::vector<char> one = EncodeList(in, NodeRecordFlags{.version_info = true});
    EXPECT_EQ((one.size() - 8) % 8, 0u) << name;
  }
}

TEST(NodeRecordTest, TruncatedListKeepsTheNodesBeforeTheDamage) {
  NodesTestApp app;
  std::vector<std::shared_ptr<Node>> in{SampleNode(1, "first"), SampleNode(2, "second")};
  NodeRecordFlags flags{.ipv6 = true, .version_info = true};
  std::vector<char> buf = EncodeList(in, flags);
  std::vector<std::shared_ptr<Node>> out;
  Decoder dec(buf.data(), buf.size() - 9);
  Node::DecodeVec(out, flags, dec);
  EXPECT_FALSE(dec.Good());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->name(), "first");
}

TEST(NodeRecordTest, HostileCountsFailWithoutBuildingNodes) {
  NodesTestApp app;
  // A node count of 2^32-1 with nothing behind it, and a NIC count far beyond the input.
  std::vector<std::shared_ptr<Node>> in{SampleNode(1, "n")};
  std::vector<char> good = EncodeList(in, NodeRecordFlags{});
  std::vector<char> huge_nodes = {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 0};
  std::vector<char> huge_nics = good;
  // NIC count sits after the 8-byte list head, 16 bytes of feature bits and the 8-byte name.
  size_t nic_count_at = 8 + 16 + 8;
  huge_nics[nic_count_at] = '\xff';
  huge_nics[nic_count_at + 1] = '\xff';
  huge_nics[nic_count_at + 2] = '\xff';
  for (const auto& buf : {huge_nodes, huge_nics}) {
    std::vector<std::shared_ptr<Node>> out;
    Decoder dec(buf.data(), buf.size());
    Node::DecodeVec(out, NodeRecordFlags{}, dec);
    EXPECT_FALSE(dec.Good());
    EXPECT_TRUE(out.empty());
  }
}

TEST(NodeRecordTest, NicRecordForms) {
  NicAddress v4 = MakeNic("192.168.1.9", NICADDRTYPE_RDMA, 1, "ib0");
  v4.mark = 77;
  NicAddress v6 = MakeNic("fd00::1");
  struct Case {
    uint32_t fmt;
    size_t v4_len;
    size_t v6_len;
  } cases[] = {{0, 24, 0}, {1, 44, 44}, {4, 44, 44}, {1 | 2 | 8, 52, 52}, {2, 28, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    char buf[64];
    Encoder a(buf, sizeof(buf));
    EXPECT_TRUE(nicrecord::EncodeFmt(c.fmt, v4, a));
    EXPECT_EQ(a.position(), c.v4_len);
    NicAddress back;
    Decoder dec(buf, a.position());
    nicrecord::DecodeFmt(c.fmt, back, dec);
    EXPECT_TRUE(dec.Good());
    EXPECT_EQ(back.ip.ToStr(), "192.168.1.9");
    EXPECT_EQ(back.type, NICADDRTYPE_RDMA);
    EXPECT_STREQ(back.name(), "ib0");
    EXPECT_EQ(back.mark, (c.fmt & 1) && !(c.fmt & 4) ? 77 : 0);
    Encoder b(buf, sizeof(buf));
    EXPECT_EQ(nicrecord::EncodeFmt(c.fmt, v6, b), c.v6_len != 0);
    EXPECT_EQ(b.position(), c.v6_len);
  }
  // The extended reader also takes the plain IPv4 form.
  char buf[64];
  Encoder plain(buf, sizeof(buf));
  nicrecord::EncodeFmt(0, v4, plain);
  NicAddress back;
  Decoder dec(buf, plain.position());
  nicrecord::DecodeFmt(4, back, dec);
  EXPECT_TRUE(dec.Good());
  EXPECT_EQ(back.ip.ToStr(), "192.168.1.9");
}

TEST(NodeRecordTest, GetNodesReplyThroughTheParser) {
  NodesTestApp app;
  GetNodesRespMsg msg;
  msg.set_feature_flags(GetNodesRespMsg::kFlagIpv6 | GetNodesRespMsg::kFlagVersionInfo | GetNodesRespMsg::kFlagLastPage);
  msg.nodes = {SampleNode(5, "mds-b")};
  msg.root_node_id = 9;
  msg.root_is_mirrored = true;
  msg.last_page = true;
  std::vector<char> wire = testpeers::ScriptedPeer::Encode(msg);

  auto parsed = app.factory.CreateMessage(wire.data(), wire.size());
  auto* reply = dynamic_cast<GetNodesRespMsg*>(parsed.get());
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->nodes.size(), 1u);
  EXPECT_EQ(reply->nodes[0]->name(), "mds-b");
  EXPECT_EQ(reply->root_node_id, 9u);
  EXPECT_TRUE(reply->root_is_mirrored);
  EXPECT_TRUE(reply->last_page);

  // Without the last-page bit the reply ends after the root flag.
  GetNodesRespMsg short_form;
  short_form.nodes = {};
  std::vector<char> plain = testpeers::ScriptedPeer::Encode(short_form);
  EXPECT_EQ(plain.size(), 40u + 8 + 4 + 1);

  // Bits outside the mask are refused.
  wire[4] = 0x00;
  wire[5] = 0x04;  // 0x400
  EXPECT_EQ(app.factory.CreateMessage(wire.data(), wire.size())->msg_type(), 0);

  GetVersionRespMsg version;
  version.set_feature_flags(0x7);
  version.RemoveSyncNicFlag();
  EXPECT_EQ(version.feature_flags(), 0x5);
  std::vector<char> vwire = testpeers::ScriptedPeer::Encode(version);
  vwire[4] = 0x08;
  EXPECT_EQ(app.factory.CreateMessage(vwire.data(), vwire.size())->msg_type(), 0);
}

TEST(NodeRecordTest, NicListFormsOfTheRegistrationRequest) {
  const std::list<NicAddress> mixed{MakeNic("10.1.0.5", NICADDRTYPE_STANDARD, 0, "eth0"),
                                    MakeNic("fd00::9", NICADDRTYPE_STANDARD, 0, "eth1")};
  struct Case {
    uint32_t fmt;
    uint32_t count;
    size_t bytes_after_count;
  } cases[] = {{0, 1, 24}, {nicrecord::kFmtIpv6, 2, 88}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    char buf[128];
    Encoder enc(buf, sizeof(buf));
    nicrecord::EncodeList(c.fmt, mixed, enc);
    ASSERT_TRUE(enc.Ok());
    EXPECT_EQ(enc.position(), 4 + c.bytes_after_count);
    uint32_t count = 0;
    std::memcpy(&count, buf, 4);
    EXPECT_EQ(count, c.count);
    std::list<NicAddress> back;
    Decoder dec(buf, enc.position());
    nicrecord::DecodeList(c.fmt, back, dec);
    EXPECT_TRUE(dec.Good());
    ASSERT_EQ(back.size(), c.count);
    EXPECT_EQ(back.front().ip.ToStr(), "10.1.0.5");
  }
}

TEST(NodeRecordTest, MarkerFormWordAndOverlongNames) {
  // A marker-form entry whose first word is an address: no family byte, no 16 address bytes.
  char buf[64] = {};
  Encoder enc(buf, sizeof(buf));
  enc.Put(static_cast<uint32_t>(1));
  const uint8_t addr[4] = {192, 168, 7, 3};
  enc.PutBlock(addr, 4);
  char name[16];
  std::memcpy(name, "abcdefghijklmnop", 16);  // 16 characters, no NUL on the wire
  enc.PutBlock(name, 16);
  enc.Put(static_cast<uint8_t>(NICADDRTYPE_RDMA));
  enc.Skip(3);
  ASSERT_EQ(enc.position(), 4u + 24u);
  std::list<NicAddress> back;
  Decoder dec(buf, enc.position());
  nicrecord::DecodeList(nicrecord::kFmtExtended, back, dec);
  ASSERT_TRUE(dec.Good());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().ip.ToStr(), "192.168.7.3");
  EXPECT_FALSE(back.front().ip.IsIpv6());
  EXPECT_EQ(back.front().type, NICADDRTYPE_RDMA);
  EXPECT_STREQ(back.front().name(), "abcdefghijklmno");
  EXPECT_EQ(dec.Remaining(), 0u);

  // The same 16-character name in the IPv4-only form.
  Decoder plain(buf + 4, enc.position() - 4);
  NicAddress one;
  nicrecord::DecodeFmt(0, one, plain);
  EXPECT_TRUE(plain.Good());
  EXPECT_STREQ(one.name(), "abcdefghijklmno");
}
