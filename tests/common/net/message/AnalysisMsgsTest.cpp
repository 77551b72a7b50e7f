/*
 * Compares the bytes that the analysis reply and the project quota request write with bytes built
 * by hand, and decodes both whole and damaged input. Row makes a row and PutRow writes it in wire
 * form, so the reply tests share one description of the format. In the quota request, query_type
 * decides which fields follow it.
 */
#include "common/net/message/AnalysisMsgs.h"

#include <gtest/gtest.h>

#include "common/net/message/NetMessageHeader.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// Neighbouring fields get different values, so a swap would show: Row(1, "/a/", 10) has cnt 1,
// time 2, nid 3 and counts from 10 upwards.
AnalysisData Row(uint32_t cnt, const std::string& path, uint64_t base) {
  AnalysisData row;
  row.cnt = cnt;
  row.time = cnt + 1;
  row.nid = cnt + 2;
  row.path = path;
  for (size_t i = 0; i < row.counts.size(); ++i) row.counts[i] = base + i;
  return row;
}

// One row as it travels: identity, counts list, padded path.
WireBuilder& PutRow(WireBuilder& w, const AnalysisData& row) {
  // The byte total of the counts list includes its own 8-byte head, so 12 counts would give 8 + 96
  // = 104.
  w.u32(row.cnt).u32(row.time).u32(row.nid).u32(8 + 8 * static_cast<uint32_t>(row.counts.size()));
  w.u32(static_cast<uint32_t>(row.counts.size()));
  for (uint64_t c : row.counts) w.u64(c);
  return w.str4(row.path);
}

}  // namespace

TEST(AnalysisMsgsTest, ReplyRoundTripsInRowOrder) {
  GetAnalysisInfoRespMsg out({Row(1, "/a/", 10), Row(4, "/a/b/", 20), Row(0, "/", 30)});
  const std::string wire = PayloadOf(out);

  WireBuilder rows;
  for (const AnalysisData& row : out.rows) PutRow(rows, row);
  const std::string body = rows.bytes();
  // The row list has the same kind of head: the total includes these 8 bytes as well, then comes
  // the number of rows.
  EXPECT_EQ(wire, WireBuilder().u32(8 + static_cast<uint32_t>(body.size())).u32(3).raw(body).bytes());

  GetAnalysisInfoRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 0));
  EXPECT_EQ(in.rows, out.rows);
  EXPECT_EQ(out.GetFeatureMask(), 0);

  // An empty list, and the compat word in front when the flag asks for it.
  GetAnalysisInfoRespMsg empty;
  EXPECT_EQ(PayloadOf(empty), WireBuilder().u32(8).u32(0).bytes());
  GetAnalysisInfoRespMsg compat;
  ASSERT_TRUE(DecodeInto(compat, WireBuilder().u32(0).raw(wire).bytes(), 0, kCompatFlagLeadingWord));
  EXPECT_EQ(compat.rows, out.rows);
}

TEST(AnalysisMsgsTest, ReaderRefusesDamagedReplies) {
  const AnalysisData row = Row(1, "/ab/", 5);
  // total_delta changes only the written total, never the bytes, so that head and body disagree.
  auto list = [](const std::string& body, uint32_t count, int total_delta = 0) {
    return WireBuilder().u32(static_cast<uint32_t>(8 + body.size() + total_delta)).u32(count).raw(body).bytes();
  };
  WireBuilder good;
  PutRow(good, row);
  const std::string body = good.bytes();

  // counts head whose total does not match its count.
  WireBuilder bad_counts;
  // This total is 112, enough for 13 counts, while the count says 12 and needs 104.
  bad_counts.u32(1).u32(2).u32(3).u32(8 + 8 * 12 + 8).u32(12);
  for (int i = 0; i < 12; ++i) bad_counts.u64(i);
  bad_counts.str4("/x/");
  // path without its NUL: length 4, then four bytes and no terminator.
  WireBuilder no_nul;
  no_nul.u32(1).u32(2).u32(3).u32(8).u32(0).u32(4).raw("/ab/").raw("xxxx");
  // path whose padding is cut: "/a" needs 4 + 2 + 1 + 1 bytes.
  WireBuilder cut_pad;
  cut_pad.u32(1).u32(2).u32(3).u32(8).u32(0).u32(2).raw("/a").u8(0);

  struct Case {
    const char* name;
    std::string wire;
  };
  // The cut in the counts keeps the list head (8), the identity (12), the counts head (8) and five
  // counts (40).
  const std::vector<Case> cases = {
      {"list total too large", list(body, 1, 4)},
      {"list total too small", list(body, 1, -4)},
      {"count beyond the rows", list(body, 2)},
      {"forged count", list(body, 0x7FFFFFFF)},
      {"counts total mismatch", list(bad_counts.bytes(), 1)},
      {"path without NUL", list(no_nul.bytes(), 1)},
      {"padding missing", list(cut_pad.bytes(), 1)},
      {"cut in the counts", list(body, 1).substr(0, 8 + 12 + 8 + 40)},
      {"cut in the head", std::string(6, '\0')},
  };
  for (const Case& c : cases) {
    GetAnalysisInfoRespMsg in;
    EXPECT_FALSE(DecodeInto(in, c.wire, 0)) << c.name;
  }
  GetAnalysisInfoRespMsg ok;
  // The undamaged list has to pass, which shows that the refusals come from the damage.
  EXPECT_TRUE(DecodeInto(ok, list(body, 1), 0));
  EXPECT_EQ(ok.rows.front(), row);
}

TEST(AnalysisMsgsTest, ProjectQuotaRequestForms) {
  ListProjectQuotaInfoMsg all;
  all.set_feature_flags(ListProjectQuotaInfoMsg::kFeatureMask);
  EXPECT_EQ(all.query_type, 1u);
  EXPECT_EQ(all.GetFeatureMask(), 15);
  EXPECT_EQ(all.feature_flags(), 15);
  // Nothing follows query_type 1.
  EXPECT_EQ(PayloadOf(all), WireBuilder().u32(1).bytes());

  ListProjectQuotaInfoMsg ei;
  ei.query_type = 0;
  ei.cnt = 7;
  ei.time = 8;
  ei.nid = 9;
  EXPECT_EQ(PayloadOf(ei), WireBuilder().u32(0).u32(7).u32(8).u32(9).bytes());
  EXPECT_EQ(ei.ToStr(), "ei=(cnt=7 time=8 nid=9) query_type=0 mnt_path=");

  for (uint32_t q : {2u, 3u, 4u}) {
    ListProjectQuotaInfoMsg path;
    path.query_type = q;
    path.mnt_path = "/mnt";
    const std::string wire = PayloadOf(path);
    EXPECT_EQ(wire, WireBuilder().u32(q).str1("/mnt").bytes());
    ListProjectQuotaInfoMsg in;
    ASSERT_TRUE(DecodeInto(in, wire, 0));
    EXPECT_EQ(in.mnt_path, "/mnt");
    ListProjectQuotaInfoMsg cut;
    EXPECT_FALSE(DecodeInto(cut, wire.substr(0, wire.size() - 1), 0));
  }
  ListProjectQuotaInfoMsg shortEi;
  // Type 0 needs all three numbers, and here time and nid are missing.
  EXPECT_FALSE(DecodeInto(shortEi, WireBuilder().u32(0).u32(7).bytes(), 0));
  ListProjectQuotaInfoMsg five;
  // A type outside 0 to 4 is accepted and needs no further field.
  EXPECT_TRUE(DecodeInto(five, WireBuilder().u32(5).bytes(), 0));
}
