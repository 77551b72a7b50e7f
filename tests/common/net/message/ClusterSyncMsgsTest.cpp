// Payloads of the pushed map updates, the mapping query and the requests this server sends the
// management node about itself: exact bytes, round trips, refused truncations and lying lengths.
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/MapUpdateMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// Decodes bytes into a fresh message and reports just success or failure. The flags are set first,
// since they decide which fields the decoder expects.
template <class M>
bool Decodes(const std::string& bytes, uint16_t flags = 0) {
  M m;
  m.set_feature_flags(flags);
  return m.DecodePayload(bytes.data(), bytes.size());
}

// The two kinds of message write an ack id differently: the request pads it to a multiple of 4,
// the pushed update does not. An empty id therefore takes 8 bytes in one and 5 in the other.
TEST(ClusterSyncMsgs, EmptyCollectionsAndAckIdSizes) {
  ChangeOsdConsistencyStatesMsg change;
  change.node_type = 1;
  // u32 type, three empty lists of 8 bytes, the empty ack id of 8 (length, NUL, 3 zeros).
  EXPECT_EQ(PayloadOf(change),
            WireBuilder().u32(1).u32(8).u32(0).u32(8).u32(0).u32(8).u32(0).u32(0).zeros(4).bytes());

  MapOsdsRespMsg resp;
  EXPECT_EQ(PayloadOf(resp), WireBuilder().u32(8).u32(0).bytes());

  // An empty ack id of a pushed update is unpadded: length and NUL.
  UnmapOsdMsg unmap(9);
  EXPECT_EQ(PayloadOf(unmap), WireBuilder().u16(9).u32(0).u8(0).bytes());
}

TEST(ClusterSyncMsgs, OsdInfoWithFiveCharacterPathTakes47Bytes) {
  SetOsdInfoMsg info;
  info.node_type = 1;
  // The record takes 47 bytes: 2 for the id, 12 for the path (4 length, 5 characters, NUL, 2
  // padding), 32 for four 64-bit numbers and 1 for the last byte. Nothing pads the record itself.
  info.infos.Sel().push_back(OsdInfo{3, "/meta", 1000, 400, 50, 20, 2});
  std::string p = PayloadOf(info);
  ASSERT_EQ(p.size(), 4u + 8u + 47u);
  EXPECT_EQ(p, WireBuilder()
                   .u32(1)
                   .u32(8 + 47)
                   .u32(1)
                   .u16(3)
                   .str4("/meta")
                   .i64(1000)
                   .i64(400)
                   .i64(50)
                   .i64(20)
                   .u8(2)
                   .bytes());
  std::unique_ptr<SetOsdInfoMsg> back = CheckRoundTrip(info);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->infos.get().at(0), (OsdInfo{3, "/meta", 1000, 400, 50, 20, 2}));
  // A record count larger than the bytes can hold is refused before anything is allocated.
  EXPECT_FALSE(Decodes<SetOsdInfoMsg>(WireBuilder().u32(1).u32(8).u32(0x7fffffff).bytes()));
}

TEST(ClusterSyncMsgs, ChangeStatesRoundTripAndForceBit) {
  std::list<uint16_t> ids{7};
  std::list<uint8_t> olds{0}, news{3};
  ChangeOsdConsistencyStatesMsg msg;
  msg.node_type = 1;
  // The message refers to these local lists, so they must stay alive until it has been encoded.
  msg.ids.PointTo(&ids);
  msg.old_states.PointTo(&olds);
  msg.new_states.PointTo(&news);
  msg.set_feature_flags(ChangeOsdConsistencyStatesMsg::kFlagForce);
  // The mask names the feature bits this message type accepts; here bit 1 is the only one.
  EXPECT_EQ(msg.GetFeatureMask(), 1);
  std::unique_ptr<ChangeOsdConsistencyStatesMsg> back = CheckRoundTrip(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ids.get(), ids);
  EXPECT_EQ(back->new_states.get(), news);
  // A list whose total length disagrees with its count is refused.
  std::string lying = WireBuilder().u32(1).u32(11).u32(1).u16(7).u32(9).u32(1).u8(0).u32(9).u32(1).u8(3).u32(0).zeros(4).bytes();
  // The first list claims 11 bytes, but one u16 id takes 8 + 2 = 10. The two state lists and the
  // ack id are well formed, so this total is the sole reason for refusal.
  EXPECT_FALSE(Decodes<ChangeOsdConsistencyStatesMsg>(lying));
}

// Two u32 enums, a u16 pool id and a u16 reserved field make 12 bytes.
TEST(ClusterSyncMsgs, ExceededQuotaRequestIsTwelveBytesAndShortOnesFail) {
  RequestExceededQuotaMsg msg(QuotaDataType::kGroup, QuotaLimitType::kInode, 5);
  std::string p = PayloadOf(msg);
  EXPECT_EQ(p, WireBuilder().u32(2).u32(2).u16(5).u16(0).bytes());
  RequestExceededQuotaMsg shortOne;
  // Cutting at 10 bytes removes just the reserved field. Decoding fails although the earlier
  // fields are already filled in, so a caller must go by the return value and not by the contents.
  EXPECT_FALSE(shortOne.DecodePayload(p.data(), 10));
  EXPECT_EQ(shortOne.data_type, QuotaDataType::kGroup);
  EXPECT_EQ(shortOne.limit_type, QuotaLimitType::kInode);
  EXPECT_EQ(shortOne.pool_id, 5);
  EXPECT_EQ(shortOne.reserved, 0);
}

TEST(ClusterSyncMsgs, RealMirrorGroupsFlagReadsAnyNonZeroAsTrue) {
  // One id makes a list of 8 + 2 = 10 bytes, then comes the flag byte 7, then an empty 8-byte
  // list. The flag is deliberately neither 0 nor 1.
  std::string p = WireBuilder().u32(1).u32(10).u32(1).u16(4).u8(7).u32(8).u32(0).bytes();
  GetRealMirrorGroupsMsg msg;
  ASSERT_TRUE(msg.DecodePayload(p.data(), p.size()));
  EXPECT_TRUE(msg.flag);
  EXPECT_EQ(msg.ids.get(), (std::list<uint16_t>{4}));
  CheckRoundTrip(msg);
}

TEST(MapUpdateMsgs, PushedUpdatesRoundTripAndRefuseDamage) {
  RemoveNodeMsg rm(2, 12);
  rm.SetAckId("a-1");
  EXPECT_EQ(PayloadOf(rm), WireBuilder().u16(2).u32(12).str1("a-1").bytes());
  CheckRoundTrip(rm);
  RemoveNodeMsg withText(2, 12);
  // The text is optional: without this bit the payload ends at the ack id, as the exact bytes
  // above show.
  withText.set_feature_flags(RemoveNodeMsg::kFlagText);
  withText.text = "why";
  std::unique_ptr<RemoveNodeMsg> back = CheckRoundTrip(withText);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "why");
  EXPECT_EQ(rm.GetFeatureMask(), 1);

  // Each pair takes two u16 values, so two pairs have a length word of 8 + 4 * 2 = 16. The u32 and
  // the unpadded ack id come after them.
  MapOsdsMsg map({{1, 1}, {2, 7}}, 30);
  map.SetAckId("x");
  EXPECT_EQ(PayloadOf(map), WireBuilder().u32(16).u32(2).u16(1).u16(1).u16(2).u16(7).u32(30).str1("x").bytes());
  std::unique_ptr<MapOsdsMsg> m = CheckRoundTrip(map);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pairs, (std::vector<OsdPoolPair>{{1, 1}, {2, 7}}));
  EXPECT_EQ(m->ack_id(), "x");

  // In the second case the sizes are chosen to wrap: 4 * 0x40000000 is zero in 32 bits, so 8 + 4n
  // would equal the length word 8. The count has to be compared with the bytes that are left. In
  // the third, an ack id of length 1 is followed by 'b' where its NUL belongs.
  struct Case {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"length word one more than 8 + 4n", WireBuilder().u32(13).u32(1).u16(1).u16(1).u32(30).str1("").bytes()},
      {"count beyond the payload", WireBuilder().u32(8).u32(0x40000000).bytes()},
      {"ack id without its NUL", WireBuilder().u32(8).u32(0).u32(30).u32(1).raw("ab").bytes()},
  };
  for (const Case& c : refused) EXPECT_FALSE(Decodes<MapOsdsMsg>(c.bytes)) << c.what;
  // The ack id "ab" has the right length, but the byte after it is 1 instead of NUL.
  EXPECT_FALSE(Decodes<UnmapOsdMsg>(WireBuilder().u16(3).u32(2).raw("ab").u8(1).bytes()));
}

}  // namespace
