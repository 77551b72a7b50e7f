// The heartbeat payload in its variants, and the heartbeat request's flag operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/HeartbeatRequestMsg.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/NodeRecordCodec.h"
#include "tests/common/nodes/NodesTestApp.h"

using nodestest::MakeNic;

namespace {

// Encodes twice: an Encoder without a buffer only measures, then a second one writes into a buffer
// of exactly that size. Ok() therefore also fails the test if the second pass needs more room than
// the first one counted.
std::string Payload(const NetMessage& msg) {
  Encoder measure;
  msg.EncodePayload(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  msg.EncodePayload(enc);
  EXPECT_TRUE(enc.Ok());
  return buf;
}

// The values are picked to expose mistakes: bits 3 and 65 of the 70 lie in different 64-bit words,
// the IPv6 NIC sits between two IPv4 ones so that filtering must remove from the middle, and only
// the last NIC has a state of 1.
HeartbeatMsg Sample(uint16_t flags) {
  HeartbeatMsg hb;
  hb.set_feature_flags(flags);
  hb.feature_bits.SetSize(70);
  hb.feature_bits.ClearBits();
  hb.feature_bits.SetBit(3, true);
  hb.feature_bits.SetBit(65, true);
  hb.node_type = NodeType::kMds;
  hb.version_code = HeartbeatMsg::kVersionCode;
  hb.version = "7.4.1-build";
  hb.node_name = "mds-a";
  hb.SetAckId("ack-1");
  hb.node_id = 3;
  hb.root_id = 9;
  hb.root_mirrored = true;
  hb.port_udp = 7001;
  hb.port_tcp = 7002;
  hb.nic_list = {MakeNic("10.0.0.1", NICADDRTYPE_RDMA, 0, "ib0"), MakeNic("fd00::5", NICADDRTYPE_STANDARD, 0, "eth1"),
                 MakeNic("10.0.1.1", NICADDRTYPE_STANDARD, 1, "eth2")};
  hb.sync_nic_list = {MakeNic("fd00::6"), MakeNic("10.0.2.1")};
  return hb;
}

// The flags are not part of the payload and decide which sections are read, so they must be set
// before decoding.
bool Decode(const std::string& payload, uint16_t flags, HeartbeatMsg* out) {
  out->set_feature_flags(flags);
  return out->DecodePayload(payload.data(), payload.size());
}

std::vector<std::string> Ips(const std::list<NicAddress>& nics) {
  std::vector<std::string> ips;
  for (const NicAddress& n : nics) ips.push_back(n.ip.ToStr());
  return ips;
}

TEST(HeartbeatMsg, VariantsRoundTrip) {
  // Covers the bare form, single flags and combinations: 0x0E is 0x02, 0x04 and 0x08 together, and
  // 0x6E adds 0x20 and 0x40.
  for (uint16_t flags : {0x00, 0x02, 0x04, 0x08, 0x0E, 0x6E, 0x20, 0x40, 0x24}) {
    SCOPED_TRACE(flags);
    HeartbeatMsg sent = Sample(flags);
    HeartbeatMsg got;
    ASSERT_TRUE(Decode(Payload(sent), flags, &got));
    EXPECT_TRUE(got.feature_bits == sent.feature_bits);
    EXPECT_EQ(got.node_type, NodeType::kMds);
    EXPECT_EQ(got.version_code, HeartbeatMsg::kVersionCode);
    // The version text travels only with 0x08, while the numeric version_code arrives in each
    // variant.
    EXPECT_EQ(got.version, (flags & 0x08) ? "7.4.1-build" : "");
    EXPECT_EQ(got.node_name, "mds-a");
    EXPECT_EQ(got.ack_id(), "ack-1");
    EXPECT_EQ(got.node_id, 3u);
    EXPECT_EQ(got.root_id, 9u);
    EXPECT_TRUE(got.root_mirrored);
    EXPECT_EQ(got.port_udp, 7001);
    EXPECT_EQ(got.port_tcp, 7002);
    // Without 0x02 only the IPv4 entries, counted as such.
    std::vector<std::string> want = (flags & 0x02) ? std::vector<std::string>{"10.0.0.1", "fd00::5", "10.0.1.1"}
                                                   : std::vector<std::string>{"10.0.0.1", "10.0.1.1"};
    EXPECT_EQ(Ips(got.nic_list), want);
    EXPECT_EQ(got.nic_list.front().type, NICADDRTYPE_RDMA);
    // The last NIC is sent with state 1, but the state is carried only under 0x20; otherwise it
    // reads back as 0.
    EXPECT_EQ(got.nic_list.back().state(), (flags & 0x20) ? 1 : 0);
    // The sync list is whole, in the IPv6-capable form, whatever 0x02 says.
    std::vector<std::string> wantSync;
    if (flags & 0x04) wantSync = {"fd00::6", "10.0.2.1"};
    EXPECT_EQ(Ips(got.sync_nic_list), wantSync);
  }
}

TEST(HeartbeatMsg, LayoutWithoutIpv6) {
  HeartbeatMsg sent = Sample(0);
  std::string p = Payload(sent);
  Decoder dec(p.data(), p.size());
  BitStore bits;
  // Starting at 1, like master at 7 below, makes sure that the zeros checked later were really
  // read from the payload.
  uint64_t a = 1, b = 1;
  uint32_t type = 0, version = 0;
  std::string name, ack;
  dec % bits % a % b % type % version % encdec::Str(name, 1);
  // The sum is 58: 24 for the bits, two u64, two u32, then the name as a 4-byte length, five
  // characters and a NUL.
  EXPECT_EQ(dec.position(), 24u + 8 + 8 + 4 + 4 + 4 + 5 + 1);  // 70 feature bits; the name is not padded
  const uint32_t ackStart = dec.position();
  dec % encdec::Str(ack, 4);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(version, 0x04070300u);
  EXPECT_EQ(ack, "ack-1");
  // Length, text and NUL take 10 bytes and are padded to 12. The string starts at 58 and ends at
  // 70, which is no multiple of 4, so the padding follows the string's own size and not its
  // position in the payload.
  EXPECT_EQ(dec.position() - ackStart, 12u);  // "ack-1": length, five bytes, NUL, two zeros
  uint32_t id = 0, root = 0, count = 0;
  uint8_t mirrored = 0, master = 7;
  uint16_t udp = 0, tcp = 0;
  dec % id % root % mirrored % master % udp % tcp % count;
  EXPECT_EQ(master, 0);
  // Two of the three NICs: the count is taken after the IPv6 entry has been dropped, so a reader
  // does not look for a third.
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(dec.Good());
}

TEST(HeartbeatMsg, ReadOnlyExtensionsFollowTheLists) {
  // 0x80 without 0x10: a string and a u32 directly after the NIC lists.
  HeartbeatMsg sent = Sample(0x04);
  std::string p = Payload(sent);
  Encoder measure;
  measure % encdec::Str(std::string("x80"), 1) % uint32_t{42};
  std::string tail(measure.position(), '\0');
  Encoder enc(tail.data(), static_cast<uint32_t>(tail.size()));
  enc % encdec::Str(std::string("x80"), 1) % uint32_t{42};
  HeartbeatMsg got;
  // The payload was encoded with 0x04 alone and the extension bytes were appended by hand.
  // Decoding with 0x84, which is 0x04 and 0x80, makes the reader expect them.
  ASSERT_TRUE(Decode(p + tail, 0x84, &got));
  EXPECT_EQ(got.flag80_str, "x80");
  EXPECT_EQ(got.flag80_u32, 42u);
  EXPECT_EQ(got.flag10_str_a, "");
  EXPECT_EQ(Ips(got.sync_nic_list), (std::vector<std::string>{"fd00::6", "10.0.2.1"}));

  // Both: two strings first.
  std::string both = p;
  // The two strings are encoded one at a time and put between the lists and the unchanged tail.
  // This fixes the order: the 0x10 strings come ahead of the 0x80 fields.
  for (const char* s : {"a10", "b10"}) {
    Encoder m;
    m % encdec::Str(std::string(s), 1);
    std::string piece(m.position(), '\0');
    Encoder e(piece.data(), static_cast<uint32_t>(piece.size()));
    e % encdec::Str(std::string(s), 1);
    both += piece;
  }
  HeartbeatMsg got2;
  ASSERT_TRUE(Decode(both + tail, 0x94, &got2));
  EXPECT_EQ(got2.flag10_str_a, "a10");
  EXPECT_EQ(got2.flag10_str_b, "b10");
  EXPECT_EQ(got2.flag80_u32, 42u);
}

TEST(HeartbeatMsg, ShortEmptyAndTrailingPayloads) {
  HeartbeatMsg got;
  EXPECT_FALSE(Decode("", 0, &got));
  std::string p = Payload(Sample(0x0E));
  // Seven surplus bytes behind a complete payload are ignored, not refused.
  EXPECT_TRUE(Decode(p + std::string(7, 'z'), 0x0E, &got));
  // Lengths 1 and 20 both end inside the 24 bytes of feature bits, the third cuts the payload in
  // half, and the last lacks just its final byte.
  for (size_t cut : {size_t{1}, size_t{20}, p.size() / 2, p.size() - 1}) {
    SCOPED_TRACE(cut);
    HeartbeatMsg g;
    EXPECT_FALSE(Decode(p.substr(0, cut), 0x0E, &g));
  }
  // A NIC count the data cannot hold.
  std::string forged = Payload(Sample(0));
  HeartbeatMsg g;
  // Cuts off the two 24-byte IPv4 entries and the 4-byte count ahead of them, 52 bytes in all. The
  // replacement count has the bytes FF FF 00 00, 65535 in little-endian order, with no entry
  // behind it.
  std::string head = forged.substr(0, forged.size() - 2 * 24 - 4);
  std::string count(4, '\0');
  count[0] = static_cast<char>(0xFF);
  count[1] = static_cast<char>(0xFF);
  EXPECT_FALSE(Decode(head + count, 0, &g));
}

TEST(HeartbeatMsg, RemoveOperationsOnlyClear) {
  // Starting from all eight bits shows that each call clears one bit and leaves the others: 0x02,
  // then 0x04, then 0x08.
  HeartbeatMsg hb = Sample(0xFF);
  hb.RemoveIpv6Flag();
  EXPECT_EQ(hb.feature_flags(), 0xFD);
  hb.RemoveSyncNicFlag();
  EXPECT_EQ(hb.feature_flags(), 0xF9);
  hb.RemoveVersionInfo();
  EXPECT_EQ(hb.feature_flags(), 0xF1);
  // Starting from 0 tells clearing from toggling, which would set the bits here.
  HeartbeatMsg none = Sample(0);
  none.RemoveIpv6Flag();
  none.RemoveSyncNicFlag();
  none.RemoveVersionInfo();
  EXPECT_EQ(none.feature_flags(), 0);
  // Without the sync flag the list is not written.
  HeartbeatMsg a = Sample(0x04), b = Sample(0x04);
  b.RemoveSyncNicFlag();
  EXPECT_LT(Payload(b).size(), Payload(a).size());

  HeartbeatRequestMsg req;
  req.set_feature_flags(0x3F);
  req.RemoveIpv6Flag();
  // The request has its IPv6 flag at 0x01, not at 0x02 as in the heartbeat. The next two calls
  // clear 0x04 and 0x08, taking 0x3E to 0x32.
  EXPECT_EQ(req.feature_flags(), 0x3E);
  req.RemoveSyncNicFlag();
  req.RemoveVersionInfo();
  EXPECT_EQ(req.feature_flags(), 0x32);
  // The mask names the flags the message type knows, so it stays 0x3F although some were just
  // removed from this request.
  EXPECT_EQ(req.GetFeatureMask(), 0x3F);
  EXPECT_EQ(HeartbeatMsg().GetFeatureMask(), 0xFF);
}

}  // namespace
