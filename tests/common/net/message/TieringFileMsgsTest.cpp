// The payloads of tiering one file (2137, 2141) and of the tiering statistics queries (2169,
// 2170, 1165, 1166): golden bytes at the documented offsets, hostile lengths and counts.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/TieringStatsMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// Fills the message with sample values that the golden bytes below repeat as literals, so any
// change here needs the same change there. Fields marked as not sent get non-default values on
// purpose, which lets the round trip show that they are dropped.
TieringCheckCleanMsg SampleCheck() {
  TieringCheckCleanMsg m;
  tiering::TieringFileInfo& i = m.info;
  i.op = tiering::TieringOp::kPutData;
  i.entry_id = "E1";
  i.path_owner = 1000;
  i.path_parent_id = "P";
  i.file_size = 123;  // not sent
  i.chunk_size = 456;  // not sent
  i.mds_id = 1;
  i.tiering_id = 7;
  S3BucketCfg& b = i.bucket_cfg;
  b.ver = 2;
  b.bucket_id = 5;
  b.host = "h1,h2";
  b.bucket_name = "bk";
  b.protocol = 1;
  b.uri = 0;
  b.access.Assign("AK");
  b.secret.Assign("SECRETKEY");
  b.token.Assign("");
  b.region = "r";
  b.type = 3;
  b.is_valid = true;
  // Eight different bytes reveal a wrong byte order or a value cut to 32 bits.
  b.sfile_size = 0x1122334455667788;
  b.file_executor_nr = 9;
  b.sfile_buffer_size = 10;
  b.multi_executor_nr = 11;
  b.client_max_connections = 12;
  b.opaque_u32_a = 13;
  b.opaque_u32_b = 14;
  b.state = S3BucketInfo::kDown;  // not sent
  // Sent as two u32 ids followed by two single state bytes, where kUp is 3 and kClean is 0.
  i.buckets = {5, 6, S3BucketInfo::kUp, S3BucketInfo::kClean};
  i.targets = {101, 102, 103};
  i.all_targets = true;
  m.target = 102;
  return m;
}

TEST(TieringFileMsgsTest, CheckCleanGoldenBytes) {
  const TieringCheckCleanMsg m = SampleCheck();
  // The two string forms differ in size: "E1" unpadded takes 4 + 2 + 1 = 7 bytes, while "P" takes
  // 4 + 1 + 1 = 6, filled up to 8. The fill is counted from the string's own length word, not from
  // the start of the payload: "P" begins at offset 15 and still gets two fill bytes. Wire order
  // also differs from struct order, as mds_id and target come before the bucket settings and
  // tiering_id after them.
  const std::string expected = WireBuilder()
                                   .u32(1)        // op
                                   .str1("E1")    // entry_id, unpadded
                                   .u32(1000)     // path_owner
                                   .str4("P")     // path_parent_id, padded
                                   .u16(1)        // mds_id
                                   .u16(102)      // target
                                   .u32(2)        // version
                                   .u32(5)        // bucket id
                                   .str1("h1,h2")
                                   .str1("bk")
                                   .u8(1)
                                   .u8(0)
                                   .str1("AK")
                                   .str1("SECRETKEY")
                                   .str1("")
                                   .str1("r")
                                   .u8(3)
                                   .u8(1)
                                   .u64(0x1122334455667788)
                                   .u32(9)
                                   .u64(10)
                                   .u32(11)
                                   .u32(12)
                                   .u32(13)
                                   .u32(14)
                                   .u32(7)  // tiering_id
                                   .u32(5)
                                   .u32(6)
                                   .u8(3)
                                   .u8(0)
                                   .u16list({101, 102, 103})
                                   .u8(1)
                                   .bytes();
  EXPECT_EQ(PayloadOf(m), expected);
  std::unique_ptr<TieringCheckCleanMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, 102);
  EXPECT_EQ(back->info.targets, (std::vector<uint16_t>{101, 102, 103}));
  EXPECT_EQ(back->info.bucket_cfg.secret.value(), "SECRETKEY");
  EXPECT_TRUE(back->info.all_targets);
  EXPECT_EQ(back->info.file_size, 0);  // never on the wire

  // The credentials are never part of the text form, and the send buffer is marked for wiping.
  EXPECT_EQ(m.ToStr().find("SECRET"), std::string::npos);
  EXPECT_EQ(m.ToStr().find("AK"), std::string::npos);
  EXPECT_TRUE(m.HoldsSecrets());
  // The counterpart case: a message without credentials must not ask for wiping.
  EXPECT_FALSE(UpdateInodeDiskDataMsg().HoldsSecrets());
}

TEST(TieringFileMsgsTest, CheckCleanRefusesLyingTargetLengths) {
  const std::string good = PayloadOf(SampleCheck());
  // The targets collection sits 1 + 4 + 2 * 3 bytes before the end; its length field first.
  const size_t at = good.size() - 1 - 6 - 8;
  // The correct head is length 14 and count 3. The first case claims two bytes too many, the
  // second has a length for two ids beside a count of three, and the third keeps the right length
  // with a count that cannot fit. Length and count have to agree with each other, so neither may
  // be believed alone.
  struct Case {
    uint32_t total;
    uint32_t count;
  } cases[] = {{8 + 2 * 3 + 2, 3}, {8 + 2 * 2, 3}, {8 + 2 * 3, 0x7fffffff}};
  for (const Case& c : cases) {
    std::string bad = good;
    std::string patch = WireBuilder().u32(c.total).u32(c.count).bytes();
    // The patch is 8 bytes for 8 bytes, so the payload keeps its size and only the head is wrong.
    bad.replace(at, 8, patch);
    EXPECT_FALSE(DecodeLike<TieringCheckCleanMsg>(TieringCheckCleanMsg(), bad)) << c.total << "/" << c.count;
  }
  // Any non-zero all_targets byte reads as true.
  std::string odd = good;
  // all_targets is the last field, so its byte is the last of the payload.
  odd.back() = 7;
  auto back = DecodeLike<TieringCheckCleanMsg>(TieringCheckCleanMsg(), odd);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->info.all_targets);
}

TEST(TieringFileMsgsTest, UpdateInodeDiskDataGoldenBytesAndCut) {
  UpdateInodeDiskDataMsg m;
  m.entry.entry_type = DirEntryType::kRegularFile;
  m.entry.flags = EntryInfo::kFlagMirrored;
  m.entry.parent_entry_id = "PD";
  m.entry.entry_id = "E9";
  m.entry.file_name = "f";
  m.entry.owner_node_id = 1;
  m.layer = 2;
  m.project_id = 5;
  // A negative size checks that the field travels as a signed 64 bit value.
  m.old_s3size = -1;
  m.file_size = 100;
  // The entry helper pads its three strings to 4 and ends with two zero bytes, giving 38 bytes
  // here: 8 for type and flags, 3 * 8 for the strings, 4 for the owner and 2 of fill. The layer
  // therefore starts at offset 38, with no further alignment.
  const std::string expected = WireBuilder()
                                   .entry(static_cast<uint32_t>(DirEntryType::kRegularFile), 2, "PD", "E9", "f", 1)
                                   .u32(2)
                                   .u32(5)
                                   .i64(-1)
                                   .i64(100)
                                   .bytes();
  EXPECT_EQ(PayloadOf(m), expected);
  auto back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entry, m.entry);
  EXPECT_EQ(back->old_s3size, -1);
  // Cut right after old_s3size: refused.
  EXPECT_FALSE(DecodeLike<UpdateInodeDiskDataMsg>(m, expected.substr(0, expected.size() - 8)));
}

TEST(TieringFileMsgsTest, S3TieringStatsRequestAndReply) {
  GetS3TieringStatsMsg req;
  req.id = 0x0102;
  req.tiering_ids = {7, 3};
  // The list length counts its own 8 byte head, so two u32 ids give 8 + 2 * 4 = 16. The ids keep
  // the order given, 7 before 3; nothing sorts them.
  EXPECT_EQ(PayloadOf(req), WireBuilder().u16(0x0102).u32(16).u32(2).u32(7).u32(3).bytes());
  CheckRoundTrip(req);
  // The collection must end where its length says.
  EXPECT_FALSE(DecodeLike<GetS3TieringStatsMsg>(req, WireBuilder().u16(1).u32(20).u32(2).u32(7).u32(3).bytes()));
  // Here the length of 16 fits the bytes, but the count does not fit the length.
  EXPECT_FALSE(
      DecodeLike<GetS3TieringStatsMsg>(req, WireBuilder().u16(1).u32(16).u32(0x40000000).u32(7).u32(3).bytes()));

  // The reply is handed the address of this list, so the list is declared first and has to stay
  // alive until the reply is encoded.
  std::list<S3TieringStats> stats = {{3, 10, 5}, {7, 100, 0}};
  GetS3TieringStatsRespMsg resp;
  resp.stats.PointTo(&stats);
  const std::string wire = PayloadOf(resp);
  // Unlike the request, this reply list has a count but no length word. Each record takes 4 + 8 +
  // 8 = 20 bytes, which makes the payload 4 + 4 + 40 = 48 bytes.
  EXPECT_EQ(wire, WireBuilder().u32(0).u32(2).u32(3).i64(10).i64(5).u32(7).i64(100).i64(0).bytes());
  GetS3TieringStatsRespMsg got;
  ASSERT_TRUE(got.DecodePayload(wire.data(), wire.size()));
  EXPECT_EQ(got.stats.get(), stats);
  // A count the buffer cannot hold is refused before anything is allocated.
  const std::string lying = WireBuilder().u32(0).u32(0x10000000).u32(3).i64(10).i64(5).bytes();
  EXPECT_FALSE(GetS3TieringStatsRespMsg().DecodePayload(lying.data(), lying.size()));
}

TEST(TieringFileMsgsTest, FileStatisticReplyByFeatureBits) {
  ListTieringFileStatisticMsg req;
  req.tiering_id = 9;
  EXPECT_EQ(PayloadOf(req), WireBuilder().u32(9).bytes());

  std::list<TieringFileStatisticCfg> local = {{1, 60, 4096, 2}, {1, 30, 0, 1}};
  std::list<TieringFileStatisticCfg> s3 = {{1, 60, 4096, 5}};
  ListTieringFileStatisticRespMsg resp;
  // Both lists are sent only because both bits are set here: 1 stands for the local list and 2 for
  // the S3 list. Filling the lists without setting the bits would not put them on the wire.
  resp.set_feature_flags(3);
  resp.local_stats.PointTo(&local);
  resp.s3_stats.PointTo(&s3);
  const std::string wire = PayloadOf(resp);
  // After the result come the local list and then the S3 list, both with a length and a count. A
  // record is 4 + 3 * 8 = 28 bytes, so the local length is 8 + 56 = 64 and the S3 length 8 + 28 =
  // 36.
  const std::string expected = WireBuilder()
                                   .u32(0)
                                   .u32(8 + 28 * 2)
                                   .u32(2)
                                   .u32(1).i64(60).i64(4096).u64(2)
                                   .u32(1).i64(30).i64(0).u64(1)
                                   .u32(8 + 28)
                                   .u32(1)
                                   .u32(1).i64(60).i64(4096).u64(5)
                                   .bytes();
  EXPECT_EQ(wire, expected);
  ListTieringFileStatisticRespMsg got;
  // The payload has no mark of which lists it holds, so the reader must be given the same bits as
  // the writer. With other bits the same bytes would be taken for the wrong list.
  ASSERT_TRUE(DecodeInto(got, wire, 3));
  EXPECT_EQ(got.local_stats.get(), local);
  EXPECT_EQ(got.s3_stats.get(), s3);

  // Only the S3 list announced: the bytes are read as that list; the local one stays empty.
  const std::string only_s3 = WireBuilder().u32(0).u32(8 + 28).u32(1).u32(1).i64(60).i64(4096).u64(5).bytes();
  ListTieringFileStatisticRespMsg s3_only;
  ASSERT_TRUE(DecodeInto(s3_only, only_s3, 2));
  EXPECT_TRUE(s3_only.local_stats.get().empty());
  EXPECT_EQ(s3_only.s3_stats.get(), s3);

  // Without bits the payload is the result alone; a lying list length is refused.
  ListTieringFileStatisticRespMsg none;
  // A non-zero result shows that the four bytes are the result itself and not an empty list head.
  none.result = 3;
  EXPECT_EQ(PayloadOf(none), WireBuilder().u32(3).bytes());
  std::string bad = expected;
  // Offset 4 is the low byte of the local list's length, right after the result. It becomes 65
  // where two records need 64.
  bad[4] = 8 + 28 * 2 + 1;
  ListTieringFileStatisticRespMsg refused;
  EXPECT_FALSE(DecodeInto(refused, bad, 3));
}

}  // namespace
