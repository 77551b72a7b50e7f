/*
 * Decodes hand-built quota, QoS, project quota, SLA and client access replies, and re-encodes some
 * of them to compare sizes or bytes. Several replies choose their layout from op and the feature
 * flags, so a reader has to be given the same flags as the writer. The client access tests also
 * pin the ordering of rules, because the map keeps them in a std::set and that order decides both
 * which rules count as duplicates and how they are iterated. Forged counts are tried where a reply
 * holds a list or a nested map.
 */
#include <gtest/gtest.h>

#include "common/net/message/QuotaRespMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

TEST(QuotaRespMsgsTest, ExceededQuotaHasNoCompatWord) {
  // The id list head says 16, which is 8 for the head itself plus two 4-byte ids. The last word,
  // 25, reads as QuotaExceeded.
  std::string wire = WireBuilder().u16(3).u32(2).u32(1).u32(16).u32(2).u32(1000).u32(1001).u32(25).bytes();
  RequestExceededQuotaRespMsg in;
  // The header flag for a leading word is set, yet the wire has none and pool_id still reads 3:
  // this reply ignores the flag.
  ASSERT_TRUE(DecodeInto(in, wire, 0, kCompatFlagLeadingWord));
  EXPECT_EQ(in.pool_id, 3);
  EXPECT_EQ(in.data_type, QuotaDataType::kGroup);
  EXPECT_EQ(in.ids, (std::list<uint32_t>{1000, 1001}));
  EXPECT_EQ(in.result, OrvuErr::QuotaExceeded);
  RequestExceededQuotaRespMsg shortMsg;
  // Nine bytes end inside the third field (2 + 4 + 3).
  EXPECT_FALSE(DecodeInto(shortMsg, wire.substr(0, 9), 0));
}

TEST(QuotaRespMsgsTest, QuotaInfoCountMustFitThePayload) {
  GetQuotaInfoRespMsg in;
  // One record takes 25 bytes: two u64, two u32 and a flag byte that reads as true for 9.
  ASSERT_TRUE(DecodeInto(in, WireBuilder().u32(1).u32(1).u64(2).u64(3).u32(4).u32(5).u8(9).bytes(), 0));
  EXPECT_EQ(in.records.get().front(), (QuotaRecord{2, 3, 4, 5, true}));
  GetQuotaInfoRespMsg forged;
  // The count says two records but only 25 bytes follow, enough for one.
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(1).u32(2).zeros(25).bytes(), 0));
}

TEST(QuotaRespMsgsTest, QosFormsDependOnOp) {
  ListQosInfoRespMsg single;
  single.op = 0;
  single.set_feature_flags(1);
  single.single.text_2 = "never";
  EXPECT_EQ(PayloadOf(single).size(), 4u + 12u + 56u + 8u);

  ListQosInfoRespMsg list;
  list.op = 1;
  list.set_feature_flags(1);
  list.rules.resize(2);
  list.rules.back().text_2 = "ab";
  ListQosInfoRespMsg in;
  ASSERT_TRUE(DecodeInto(in, PayloadOf(list), 1));
  EXPECT_EQ(in.rules, list.rules);
  ListQosInfoRespMsg wrongFormat;
  // The format is not written in the payload, so a reader given other feature flags must refuse
  // these bytes.
  EXPECT_FALSE(DecodeInto(wrongFormat, PayloadOf(list), 0));
}

TEST(QuotaRespMsgsTest, ProjectQuotaFormats) {
  ListProjectQuotaInfoRespMsg out;
  out.op = 3;
  out.set_feature_flags(0x4);
  ProjectQuotaData rec;
  rec.pq_extra = 77;
  rec.name = "p";
  out.projects = {rec};
  std::string wire = PayloadOf(out);
  // op, two flags, list head, 5+2 u64, pq_extra + 2 u8, 3 u32, pq_extra again, name.
  EXPECT_EQ(wire.size(), 4u + 2u + 8u + 56u + 10u + 12u + 8u + 8u);

  // The reader keeps the second pq_extra.
  std::string edited = wire;
  // The name "p" fills the last 8 bytes (length, letter, NUL, padding), so 16 from the end is the
  // lowest byte of the second pq_extra. Only that copy turns from 77 into 88.
  edited[edited.size() - 16] = 88;
  ListProjectQuotaInfoRespMsg in;
  ASSERT_TRUE(DecodeInto(in, edited, 0x4));
  EXPECT_EQ(in.projects.front().pq_extra, 88u);

  ListProjectQuotaInfoRespMsg ids;
  // With op 5 the reply carries a list of ids in place of project records.
  ids.op = 5;
  ids.ids = {1, 2};
  ListProjectQuotaInfoRespMsg idsIn;
  ASSERT_TRUE(DecodeInto(idsIn, PayloadOf(ids), 0));
  EXPECT_EQ(idsIn.ids, ids.ids);

  ListProjectQuotaInfoRespMsg one;
  one.op = 0;
  one.set_feature_flags(0xF);
  EXPECT_EQ(PayloadOf(one).size(), 4u + 56u + 12u + 8u + 9u + 24u + 10u + 8u);
}

ClientAccess Rule(int32_t kind, uint32_t a, int32_t d = -1) {
  ClientAccess r;
  r.kind = kind;
  r.key_a = a;
  r.key_d = d;
  return r;
}

TEST(ClientAccessTest, OrderingIsAStrictWeakOrderAcrossKinds) {
  // Same address, different key_d: both kind-5 rules stay in the set. The kind-0 pair differs only
  // in key_b, which the order does not look at for that kind.
  ClientAccess k5a = Rule(5, 0, 1);
  k5a.address = {1, 2, 3, 4};
  ClientAccess k5b = k5a;
  k5b.key_d = 2;
  ClientAccess k0a = Rule(0, 7);
  ClientAccess k0b = Rule(0, 7);
  k0b.key_b = 99;
  std::set<ClientAccess> set{k5a, k5b, k0a, k0b, Rule(2, 1), Rule(1, 1)};
  EXPECT_EQ(set.size(), 5u);  // the two kind-0 rules are one element
  // Mixed kinds order by kind and never contradict each other.
  EXPECT_TRUE(Rule(1, 9) < Rule(2, 1));
  // The kind decides before key_a, so 9 against 1 does not reverse the result.
  EXPECT_FALSE(Rule(2, 1) < Rule(1, 9));
  ClientAccess text1 = Rule(3, 0), text2 = Rule(3, 0);
  text1.text = "a";
  text2.text = "b";
  EXPECT_TRUE(text1 < text2);
  ClientAccess addr1 = Rule(4, 0), addr2 = Rule(4, 0);
  addr1.address = {0x01, 0, 0, 0};
  addr2.address = {0x0100, 0, 0, 0};  // second byte larger, first byte smaller
  // Addresses compare byte by byte as they lie in memory: 00 01 sorts before 01 00, although
  // 0x0100 is the larger number.
  EXPECT_TRUE(addr2 < addr1);
}

TEST(ClientAccessTest, MapRoundTripAndForgedCounts) {
  ClientAccessMap map;
  ClientAccess text = Rule(3, 1);
  text.text = "host";
  ClientAccess addr = Rule(4, 2);
  addr.address = {1, 2, 3, 4};
  map["net"][1] = {text, addr};
  // The negative inner key checks that the sign survives the wire.
  map["x"][-2] = {Rule(0, 5)};
  ListClientAccessMapRespMsg out;
  out.access.PointTo(&map);
  std::string wire = PayloadOf(out);
  ListClientAccessMapRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 0));
  ASSERT_EQ(in.access.get().size(), 2u);
  const std::set<ClientAccess>& rules = in.access.get().at("net").at(1);
  ASSERT_EQ(rules.size(), 2u);
  // Kind 3 sorts before kind 4, so the text rule comes first.
  EXPECT_EQ(rules.begin()->text, "host");
  EXPECT_EQ(std::next(rules.begin())->address, addr.address);
  ListCliAccessMapRespMsg cli;
  ASSERT_TRUE(DecodeInto(cli, wire, 0));
  // Both map replies share one layout: bytes written by the first are read and written back
  // unchanged by the second.
  EXPECT_EQ(PayloadOf(cli), wire);

  ListCliAccessMapRespMsg forged;
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(0x40000000).bytes(), 0));
  ListCliAccessMapRespMsg forgedInner;
  // The outer count is honest here, so the reader gets past the key "k" before it meets the forged
  // inner count.
  EXPECT_FALSE(DecodeInto(forgedInner, WireBuilder().u32(1).str1("k").u32(0x40000000).bytes(), 0));
}

TEST(QuotaRespMsgsTest, SlaAndDefaultQuota) {
  GetSlaDataRespMsg sla;
  sla.records.resize(1);
  sla.records.front().text_1 = "gold";
  sla.records.front().values[6] = 7;
  GetSlaDataRespMsg in;
  ASSERT_TRUE(DecodeInto(in, PayloadOf(sla), 0));
  EXPECT_EQ(in.records, sla.records);
  GetDefaultQuotaRespMsg def;
  // This reply is just four u64 values, with nothing before them.
  ASSERT_TRUE(DecodeInto(def, WireBuilder().u64(1).u64(2).u64(3).u64(4).bytes(), 0));
  EXPECT_EQ(def.values[3], 4u);
}

}  // namespace
