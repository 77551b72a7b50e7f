// The node-id reservation request: its payload under the flags the server sends, a payload cut
// short, and the feature set the server announces in it.
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/NetMessageHeader.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/RegisterNodeMsg.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;

namespace {

// Builds one sample request, encodes it, strips the message header and decodes the bare payload
// again. The feature flags decide which optional parts the payload carries, and they are not part
// of it, so both sides must be given the same ones. Expected sizes are added up field by field,
// which pins the layout as well as the values. The feature list below sets ten bits with 14 the
// highest, giving the word 0x7B17: 0x17 for bits 0, 1, 2 and 4, 0x300 for 8 and 9, 0x7800 for 11
// to 14.
constexpr unsigned kLocalFeatures[] = {0, 1, 2, 4, 8, 9, 11, 12, 13, 14};

RegisterNodeMsg Sample(uint16_t flags) {
  RegisterNodeMsg msg;
  msg.set_feature_flags(flags);
  NodesApp::ConvertFeaturesToBitStore(kLocalFeatures, std::size(kLocalFeatures), &msg.feature_bits);
  msg.node_name = "mds-a";
  msg.nic_list = {MakeNic("10.250.0.1", NICADDRTYPE_STANDARD, 0, "eth0"), MakeNic("fd00::1", NICADDRTYPE_RDMA, 0, "ib0")};
  msg.node_type = NodeType::kMds;
  msg.version_code = 0x04070300;
  msg.version = "7.5.0.20261215.abc";
  msg.root_id = 3;
  msg.port_udp = 7001;
  msg.port_tcp = 7002;
  // Reversed against nic_list, so a decoder that mixed up the two lists would show the wrong
  // address at the front.
  msg.sync_nic_list = {msg.nic_list.back(), msg.nic_list.front()};
  return msg;
}

std::vector<char> Payload(const RegisterNodeMsg& msg) {
  std::vector<char> bytes = testpeers::ScriptedPeer::Encode(msg);
  // DecodePayload starts behind the header, so offset 0 here is the first byte of the feature
  // bits.
  return std::vector<char>(bytes.begin() + kMsgHeaderLen, bytes.end());
}

bool Decode(RegisterNodeMsg& out, uint16_t flags, const std::vector<char>& payload, size_t len) {
  // Must come before the decode: the flags tell it whether a version and a sync NIC list are to be
  // read.
  out.set_feature_flags(flags);
  return out.DecodePayload(payload.data(), len);
}

}  // namespace

TEST(RegisterNodeMsgTest, FeatureSetOfTheServer) {
  BitStore bits;
  NodesApp::ConvertFeaturesToBitStore(kLocalFeatures, std::size(kLocalFeatures), &bits);
  EXPECT_EQ(bits.num_bits(), 32u);  // 15 bits, in whole words
  uint32_t word = 0;
  for (unsigned b = 0; b < 32; ++b) word |= bits.GetBit(b) ? (1u << b) : 0;
  EXPECT_EQ(word, 0x00007B17u);
  EXPECT_EQ(NodesApp::GetHighestBitInFeatures(kLocalFeatures, std::size(kLocalFeatures)), 14u);
  EXPECT_EQ(NodesApp::GetHighestBitInFeatures(nullptr, 0), 0u);

  BitStore none;
  // Starts larger than the result and with a bit set beyond it: the conversion must shrink the
  // store to one word and drop old bits, not merge into them.
  none.SetSize(200);
  none.SetBit(150, true);
  NodesApp::ConvertFeaturesToBitStore(nullptr, 0, &none);
  EXPECT_EQ(none.num_bits(), 32u);
  EXPECT_FALSE(none.GetBit(150));
  for (unsigned b = 0; b < 32; ++b) EXPECT_FALSE(none.GetBit(b)) << b;
}

TEST(RegisterNodeMsgTest, PayloadAsSentRoundTrips) {
  const RegisterNodeMsg in = Sample(RegisterNodeMsg::kFlagIpv6 | RegisterNodeMsg::kFlagSyncNics | RegisterNodeMsg::kFlagVersion);
  const std::vector<char> p = Payload(in);
  // The feature bits open the payload in their wire form: 32 bits, reserved, one word, padding.
  uint32_t head[4];
  // The copy below reads 16 bytes, so a shorter payload has to end the test here.
  ASSERT_GE(p.size(), sizeof(head));
  std::memcpy(head, p.data(), sizeof(head));
  EXPECT_EQ(head[0], 32u);
  EXPECT_EQ(head[1], 0u);
  EXPECT_EQ(head[2], 0x00007B17u);
  EXPECT_EQ(head[3], 0u);
  // bits 16 + reserved 16 + name 10 + NICs 4+88 + type, code 8 + version 4+19 + ids 8 + flag 1
  // + ports 4 + sync NICs 4+88.
  EXPECT_EQ(p.size(), 16u + 16 + 10 + 92 + 8 + 23 + 8 + 1 + 4 + 92);

  RegisterNodeMsg out;
  ASSERT_TRUE(Decode(out, in.feature_flags(), p, p.size()));
  EXPECT_EQ(out.feature_bits, in.feature_bits);
  EXPECT_EQ(out.node_name, "mds-a");
  ASSERT_EQ(out.nic_list.size(), 2u);
  EXPECT_EQ(out.nic_list.back().ip.ToStr(), "fd00::1");
  EXPECT_EQ(out.node_type, NodeType::kMds);
  EXPECT_EQ(out.version_code, 0x04070300u);
  EXPECT_EQ(out.version, in.version);
  // Sample leaves node_id unset, and it comes back as 0.
  EXPECT_EQ(out.node_id, 0u);
  EXPECT_EQ(out.root_id, 3u);
  EXPECT_EQ(out.port_udp, 7001);
  EXPECT_EQ(out.port_tcp, 7002);
  ASSERT_EQ(out.sync_nic_list.size(), 2u);
  EXPECT_EQ(out.sync_nic_list.front().ip.ToStr(), "fd00::1");
}

TEST(RegisterNodeMsgTest, WithoutFlagsOnlyIpv4NicsAndNoOptionalParts) {
  const RegisterNodeMsg in = Sample(0);
  const std::vector<char> p = Payload(in);
  // 91 bytes: the IPv6 NIC is left out and the count covers the one 24-byte IPv4 entry. Version
  // and sync list are missing entirely, without even a length or count.
  EXPECT_EQ(p.size(), 16u + 16 + 10 + 4 + 24 + 8 + 8 + 1 + 4);
  RegisterNodeMsg out;
  ASSERT_TRUE(Decode(out, 0, p, p.size()));
  ASSERT_EQ(out.nic_list.size(), 1u);
  EXPECT_EQ(out.nic_list.front().ip.ToStr(), "10.250.0.1");
  EXPECT_TRUE(out.version.empty());
  EXPECT_TRUE(out.sync_nic_list.empty());
  EXPECT_EQ(out.port_tcp, 7002);
}

TEST(RegisterNodeMsgTest, CutPayloadsFailToDecode) {
  const RegisterNodeMsg in = Sample(0);
  const std::vector<char> p = Payload(in);
  // Cut inside the UDP port, inside the TCP port, inside the NIC list and in the name.
  for (size_t cut : {p.size() - 3, p.size() - 1, size_t(16 + 16 + 10 + 4 + 10), size_t(16 + 16 + 4)}) {
    SCOPED_TRACE(cut);
    RegisterNodeMsg out;
    EXPECT_FALSE(Decode(out, 0, p, cut));
    EXPECT_EQ(out.port_udp, cut == p.size() - 1 ? 7001 : 0);
    EXPECT_EQ(out.port_tcp, 0);
  }
  // A NIC count that promises more than the payload holds.
  std::vector<char> lying = p;
  const uint32_t huge = 1000;
  // Offset 42 is the NIC count, behind 32 bytes of feature bits and reserved space and the 10-byte
  // name (length 4, text 5, terminator 1).
  std::memcpy(lying.data() + 16 + 16 + 10, &huge, 4);
  RegisterNodeMsg out;
  EXPECT_FALSE(Decode(out, 0, lying, lying.size()));
  EXPECT_TRUE(out.nic_list.empty());
  EXPECT_FALSE(Decode(out, 0, p, 0));
}
