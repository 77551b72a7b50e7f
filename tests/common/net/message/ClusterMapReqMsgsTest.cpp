/*
 * Checks the payload codecs of requests about the cluster map, plus one mapping reply, by
 * comparing encoded messages with bytes built by hand. Decoding takes the feature flags as a
 * separate argument, because the payload alone does not tell which optional fields follow. Damaged
 * input, cut short or carrying false lengths, must make the decoder return false.
 */
#include <gtest/gtest.h>

#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

TEST(ClusterMapReqMsgsTest, GetNodesPagingFields) {
  GetNodesMsg plain(3);
  EXPECT_EQ(PayloadOf(plain), WireBuilder().u32(3).bytes());
  GetNodesMsg paged(3);
  paged.set_feature_flags(0x17);
  paged.offset = 9;
  paged.count = 5000;
  EXPECT_EQ(PayloadOf(paged), WireBuilder().u32(3).u32(9).u32(5000).bytes());

  GetNodesMsg in;
  // Bit 0x10 alone makes the reader expect offset and count; the sender's other bits are not
  // needed for it.
  ASSERT_TRUE(DecodeInto(in, PayloadOf(paged), 0x10));
  EXPECT_EQ(in.offset, 9u);
  EXPECT_EQ(in.count, 5000u);
  GetNodesMsg short_in;
  // With the paging bit set, a payload that ends after the offset is refused and count keeps its
  // initial zero.
  EXPECT_FALSE(DecodeInto(short_in, WireBuilder().u32(3).u32(9).bytes(), 0x10));
  EXPECT_EQ(short_in.count, 0u);
}

TEST(ClusterMapReqMsgsTest, DownOsdForms) {
  DownOsdMsg node(1, 42);
  EXPECT_EQ(PayloadOf(node), WireBuilder().u32(1).u32(42).bytes());
  DownOsdMsg osd;
  // The flag switches the payload from two u32 words to a bare u16 id, hence 2 bytes instead of 8.
  osd.set_feature_flags(DownOsdMsg::kFlagOsd);
  osd.osd_id = 7;
  EXPECT_EQ(PayloadOf(osd).size(), 2u);
}

TEST(ClusterMapReqMsgsTest, RecyclePayloadByOp) {
  struct Case {
    uint32_t op;
    size_t len;
  } cases[] = {{0, 4 + 42 + 2}, {1, 8}, {2, 8}, {3, 4 + 42 + 2}, {4, 8}, {5, 8}, {6, 4}, {7, 4}};
  for (const Case& c : cases) {
    recycle::RecycleMsg msg(c.op, 5);
    msg.recycle.path = "/r";
    std::string wire = PayloadOf(msg);
    EXPECT_EQ(wire.size(), c.len) << c.op;
    recycle::RecycleMsg back;
    ASSERT_TRUE(DecodeInto(back, wire, 0)) << c.op;
    EXPECT_EQ(back.op, c.op);
    if (c.op != 6 && c.op != 7) {
      EXPECT_EQ(back.recycle.id, 5u);
    }
    // Cut anywhere inside the payload: refused.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      recycle::RecycleMsg part;
      EXPECT_FALSE(DecodeInto(part, wire.substr(0, cut), 0)) << c.op << " cut " << cut;
    }
  }
  recycle::RecycleMsg msg(0, 1);
  msg.recycle.path = "/bin";
  EXPECT_EQ(msg.ToStr(),
            "(op=0, msg='(codever=0 path=/bin active=true expire_time=-1 inode_used=0 space_used=0 threads=0)')");
}

TEST(ClusterMapReqMsgsTest, OsdMappingsReply) {
  GetOsdMappingsRespMsg out;
  // Each list states its total bytes, its own two header words included: 8 + 3 * 2 = 14 for the
  // u16 ids and 8 + 3 * 4 = 20 for the u32 nodes.
  out.osd_ids.Sel() = {3, 5, 9};
  out.node_ids.Sel() = {1, 1, 2};
  const std::string wire =
      WireBuilder().u32(14).u32(3).u16(3).u16(5).u16(9).u32(20).u32(3).u32(1).u32(1).u32(2).bytes();
  EXPECT_EQ(PayloadOf(out), wire);
  GetOsdMappingsRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 0));
  EXPECT_EQ(in.osd_ids.get(), (U16List{3, 5, 9}));
  EXPECT_EQ(in.node_ids.get(), (U32List{1, 1, 2}));

  std::string lying = wire;
  // The first list fills bytes 0 to 13, so byte 14 is the low byte of the second list's total,
  // raised from 20 to 24.
  lying[14] = 24;  // node list length disagrees with its count
  GetOsdMappingsRespMsg bad;
  EXPECT_FALSE(DecodeInto(bad, lying, 0));
  std::string huge = wire;
  huge[4] = '\xff';
  huge[5] = '\xff';  // count far beyond the payload
  EXPECT_FALSE(DecodeInto(bad, huge, 0));
  EXPECT_FALSE(DecodeInto(bad, wire.substr(0, wire.size() - 1), 0));

}

}  // namespace
