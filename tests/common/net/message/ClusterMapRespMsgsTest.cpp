/*
 * Checks the payload codecs of replies about targets, groups and pools, mostly by decoding
 * hand-built bytes and comparing the resulting fields. Lists carry a total byte length and an
 * element count that must agree, and nested lists carry such a pair at both levels. Feature flags
 * given to the decoder select optional trailing parts or a different pool list form. Several tests
 * encode the decoded message again and expect the same bytes back.
 */
#include <gtest/gtest.h>

#include "common/net/message/ClusterMapRespMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// Four layers; the first holds the given targets.
WireBuilder& Layers(WireBuilder& w, std::initializer_list<uint16_t> normal) {
  // The outer total counts its own two words (8), the first list (8 + 2 per id) and three empty
  // lists of 8 bytes each. One target gives 8 + 8 + 2 + 24 = 42.
  w.u32(static_cast<uint32_t>(8 + 8 + 2 * normal.size() + 24)).u32(4).u16list(normal);
  return w.u16list({}).u16list({}).u16list({});
}

TEST(ClusterMapRespMsgsTest, StatesAndMirrorGroupsOptionalParts) {
  WireBuilder base;
  // Three parallel group lists come first, then the target ids with one reachability byte and one
  // consistency byte per target. A byte list of two has total length 8 + 2 = 10.
  base.u16list({1}).u16list({10}).u16list({11}).u16list({10, 11}).u32(10).u32(2).u8(0).u8(2).u32(10).u32(2).u8(0).u8(1);
  struct Case {
    uint16_t flags;
    std::string tail;
  };
  // Bit 1 adds a u32 and bit 2 a string. With both set the word precedes the text, so the order of
  // the tail matters as well as its presence.
  const Case cases[] = {{0, ""},
                        {2, WireBuilder().str4("hi").bytes()},
                        {3, WireBuilder().u32(7).str4("hi").bytes()},
                        {1, WireBuilder().u32(7).bytes()}};
  for (const Case& c : cases) {
    GetStatesAndMirrorGroupsRespMsg in;
    ASSERT_TRUE(DecodeInto(in, base.bytes() + c.tail, c.flags)) << c.flags;
    EXPECT_EQ(in.group_ids.get(), U16List{1});
    EXPECT_EQ(in.target_ids.get(), (U16List{10, 11}));
    EXPECT_EQ(in.reach_states.get(), (U8List{0, 2}));
    EXPECT_EQ(in.consistency_states.get(), (U8List{0, 1}));
    EXPECT_EQ(in.info_word, (c.flags & 1) ? 7u : 0u);
    EXPECT_EQ(in.info_text, (c.flags & 2) ? "hi" : "");
    EXPECT_EQ(PayloadOf(in), base.bytes() + c.tail);
  }
  // A list whose total length disagrees with its elements fails.
  std::string bad = base.bytes();
  // The first list holds one id, so its true total is 8 + 2 = 10; 12 contradicts the count.
  bad[0] = 12;
  GetStatesAndMirrorGroupsRespMsg in;
  EXPECT_FALSE(DecodeInto(in, bad, 0));
}

TEST(ClusterMapRespMsgsTest, GroupRepliesFromHandBuiltBytes) {
  std::string groups = WireBuilder().u16list({1, 2}).u16list({10, 20}).u16list({11, 21}).bytes();
  GetMirrorGroupsRespMsg mirror;
  ASSERT_TRUE(DecodeInto(mirror, groups, 0));
  EXPECT_EQ(mirror.secondary_ids.get(), (U16List{11, 21}));
  GetStandbyGroupsRespMsg standby;
  ASSERT_TRUE(DecodeInto(standby, groups, 0));
  EXPECT_EQ(standby.master_ids.get(), (U16List{10, 20}));

  // A handler answers from its own lists without copying them.
  U16List ids{5};
  GetRealMirrorGroupsRespMsg real;
  // The list is declared before the message that points to it, so it is still alive when the
  // payload is written.
  real.group_ids.PointTo(&ids);
  EXPECT_EQ(PayloadOf(real), WireBuilder().u16list({5}).bytes());
  EXPECT_EQ(PayloadOf(GetRealMirrorGroupsRespMsg()), WireBuilder().u32(8).u32(0).bytes());

  GetECGroupsRespMsg ec;
  // The outer total is 28: 8 for its header, 6 for the three u16 fields of the group, and 14 for
  // the member list (8 + 3 * 2).
  std::string ecWire = WireBuilder()
                           .u16list({7})
                           .u32(8 + 6 + 14)
                           .u32(1)
                           .u16(4).u16(2).u16(101).u16list({101, 102, 103})
                           .bytes();
  ASSERT_TRUE(DecodeInto(ec, ecWire, 0));
  ASSERT_EQ(ec.groups.get().size(), 1u);
  EXPECT_EQ(ec.groups.get().front(), (ECGroup{4, 2, 101, {101, 102, 103}}));
  std::string badOuter = ecWire;
  // The group id list before it takes 10 bytes, so byte 10 is the low byte of the outer total. It
  // changes from 28 to 48 while the inner list stays correct.
  badOuter[10] = 0x30;  // outer total length
  GetECGroupsRespMsg ec2;
  EXPECT_FALSE(DecodeInto(ec2, badOuter, 0));

  RegisterNodeRespMsg refused;
  // A node id of zero in the reply is how a refusal is recognised.
  ASSERT_TRUE(DecodeInto(refused, WireBuilder().u32(0).bytes(), 0));
  EXPECT_TRUE(refused.IsRefused());
  GetOsdCapacityReportRespMsg report;
  ASSERT_TRUE(DecodeInto(report, WireBuilder().u64(1).u64(2).u64(3).u64(4).bytes(), 0));
  EXPECT_EQ(report.report.get(), (OsdCapacityReport{1, 2, 3, 4}));
  AddPoolRespMsg added;
  ASSERT_TRUE(DecodeInto(added, WireBuilder().u32(0).u16(9).bytes(), 0));
  EXPECT_EQ(added.pool_id, 9);
  GetOsdConsistencyStatesRespMsg cons;
  ASSERT_TRUE(DecodeInto(cons, WireBuilder().u32(16).u32(2).u32(0).u32(3).bytes(), 0));
  EXPECT_EQ(cons.states, (std::vector<uint32_t>{0, 3}));
}

TEST(ClusterMapRespMsgsTest, PoolListPaddedForm) {
  GetPoolRespMsg empty;
  empty.set_feature_flags(GetPoolRespMsg::kFlagPaddedWithEC);
  PoolRecord pool;
  // Each layered member gets four layers, the same number the hand-built record below uses. Even
  // an empty layer list costs 8 bytes, so a pool with no targets still takes 227 bytes.
  pool.osd_pools.layers.resize(4);
  pool.osd_pools.grouped.resize(4);
  pool.mirror_layers.resize(4);
  pool.standby_layers.resize(4);
  pool.ec_layers.resize(4);
  empty.pools.Sel() = {pool};
  std::string wire = PayloadOf(empty);
  EXPECT_EQ(wire.size(), 8u + 232u);  // 227 bytes of items padded to 232

  // One pool with one target on node 3, built by hand.
  WireBuilder w;
  // The padded form starts with the pool count and a zero word. Unlike the plain form it states no
  // total length.
  w.u32(1).u32(0);
  WireBuilder rec;
  rec.u16(2).str1("fast").u16list({101}).u16list({}).u16list({});
  Layers(rec, {101});
  // The grouped total is 38: 8 for the header, then layer one with its map count (4), node key (4)
  // and id list (8 + 2), then three zero map counts (12).
  rec.u32(8 + 4 + 4 + 8 + 2 + 12).u32(4).u32(1).u32(3).u16list({101}).u32(0).u32(0).u32(0);
  // One target-to-node pair follows, written as a count, the u16 target and its u32 node.
  rec.u32(1).u16(101).u32(3);
  Layers(rec, {});
  Layers(rec, {});
  rec.u16list({6});
  Layers(rec, {6});
  // Each record ends on a multiple of 8. This one has 259 bytes, remainder 3, so 5 zeros follow;
  // the outer modulo yields no padding when the size already fits.
  rec.zeros((8 - rec.size() % 8) % 8);
  w.raw(rec.bytes());
  GetPoolRespMsg in;
  ASSERT_TRUE(DecodeInto(in, w.bytes(), 1));
  ASSERT_EQ(in.pools.get().size(), 1u);
  const PoolRecord& got = in.pools.get()[0];
  EXPECT_EQ(got.id, 2);
  EXPECT_EQ(got.description, "fast");
  EXPECT_EQ(got.osds, std::set<uint16_t>{101});
  EXPECT_EQ(got.ec_groups, std::set<uint16_t>{6});
  EXPECT_EQ(got.osd_pools.layers[0].ids, std::list<uint16_t>{101});
  EXPECT_EQ(got.osd_pools.grouped[0].at(3), std::list<uint16_t>{101});
  EXPECT_EQ(got.osd_pools.osd_to_node.at(101), 3u);
  EXPECT_EQ(got.ec_layers[0].ids, std::list<uint16_t>{6});
  // Encoding the decoded message reproduces the input, padding included, so the flag given at
  // decoding also governs the later encoding.
  EXPECT_EQ(PayloadOf(in), w.bytes());

  GetPoolRespMsg forged;
  // A count of about 16 million pools with 16 bytes behind it must fail.
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(0x1000000).u32(0).zeros(16).bytes(), 1));
}

TEST(ClusterMapRespMsgsTest, PoolListPlainFormHasNoECGroups) {
  GetPoolRespMsg out;
  PoolRecord pool;
  pool.id = 4;
  // This group is set on purpose: the plain form has no place for it, so the reader must end up
  // with an empty set.
  pool.ec_groups = {9};
  pool.osd_pools.layers.resize(4);
  out.pools.Sel() = {pool};
  std::string wire = PayloadOf(out);
  // The plain form opens with the size of the whole payload, these 4 bytes included, followed by
  // the pool count.
  EXPECT_EQ(wire.substr(0, 8), WireBuilder().u32(static_cast<uint32_t>(wire.size())).u32(1).bytes());
  GetPoolRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 0));
  ASSERT_EQ(in.pools.get().size(), 1u);
  EXPECT_EQ(in.pools.get()[0].id, 4);
  EXPECT_TRUE(in.pools.get()[0].ec_groups.empty());

  std::string bad = wire;
  bad[0] = static_cast<char>(bad[0] + 1);
  GetPoolRespMsg in2;
  EXPECT_FALSE(DecodeInto(in2, bad, 0));
}

}  // namespace
