// The tiering setters (1155, 1186, 1190) and the resync record query (2179, 2180): exact
// layouts, flag-dependent fields, the forwarded trailer and refusal of cut or inconsistent
// payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/net/message/TieringResyncMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

EntryInfo File() { return EntryInfo(3, "P-1", "E-22", "f", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored); }

// Copies with memcpy because some offsets used here, such as 9, are not aligned for a u32. The
// wire is low byte first, so the result is right only on a little-endian host. There is no bounds
// check: off + 4 must not exceed the size.
uint32_t U32At(const std::string& b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(TieringSetMsgsTest, DirTieringLayoutAndRoundTrips) {
  SetDirTieringMsg m;
  m.tiering_id = 7;
  m.link = 9;
  m.mode = 5;
  m.ei = File();
  const std::string bytes = PayloadOf(m);
  EXPECT_EQ(U32At(bytes, 0), 7u);
  EXPECT_EQ(U32At(bytes, 4), 9u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 5);
  // The entry follows the mode byte at once, at an odd offset.
  EXPECT_EQ(U32At(bytes, 9), static_cast<uint32_t>(DirEntryType::kRegularFile));
  EXPECT_EQ(m.ToStr(), "ei=" + m.ei.str() + " tiering_id=7 link=9 mode=5");
  EXPECT_EQ(m.GetFeatureMask(), 1);

  auto back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ei.entry_id, "E-22");
  EXPECT_EQ(back->mode, 5);

  // The forwarded flag must be set for the origin to travel; both are set before encoding, and the
  // node id has to come back from the trailer.
  m.set_msg_flags(kMsgFlagForwarded);
  m.SetOrigin(NodeType::kClient, 12);
  back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin_node_id(), 12u);
  // The leading word goes in front of the payload and shifts the fields by four bytes, so
  // tiering_id moves from offset 0 to 4. The forwarded flag is still set, which tests both
  // additions together.
  m.header().compat_flags = kCompatFlagLeadingWord;
  m.set_compat_word(0xABCD);
  EXPECT_EQ(U32At(PayloadOf(m), 4), 7u);
  CheckRoundTrip(m);
}

TEST(TieringSetMsgsTest, HotSizeFollowsTheEntryWithoutFill) {
  SetFileHotSizeMsg m;
  m.ei = File();
  m.hot_size = -3;
  const std::string bytes = PayloadOf(m);
  int64_t hot = 0;
  std::memcpy(&hot, bytes.data() + bytes.size() - 8, 8);
  EXPECT_EQ(hot, -3);
  // The entry ends with two fill bytes, so it is not a multiple of 4 long: File() gives 8 + 8 + 12
  // + 8 + 4 + 2 = 42. A remainder of 2 shows that nothing was added to align hot_size.
  EXPECT_EQ((bytes.size() - 8) % 4, 2u);
  EXPECT_EQ(m.ToStr(), "(hot_size=-3)");
  EXPECT_EQ(m.GetFeatureMask(), 0);
  CheckRoundTrip(m);
  m.set_msg_flags(kMsgFlagForwarded);
  CheckRoundTrip(m);
}

TEST(TieringSetMsgsTest, FileS3InfoStringsCarryNoFill) {
  // The sizes are passed explicitly because the literals contain NULs, where a plain conversion
  // would stop. "et" takes 4 + 2 + 1 = 7 bytes and "k" takes 6, so the tail without flags is 13;
  // the path adds 7 and the key field 5.
  struct Case {
    uint16_t flags;
    std::string tail;  // the bytes after layer
  } cases[] = {
      {0, std::string("\x02\0\0\0et\0\x01\0\0\0k\0", 13)},
      {SetFileS3InfoMsg::kFlagPath, std::string("\x02\0\0\0et\0\x01\0\0\0k\0\x02\0\0\0/p\0", 20)},
      {SetFileS3InfoMsg::kFlagKey, std::string("\x02\0\0\0et\0\x01\0\0\0k\0\0\0\0\0\0", 18)},
      {3, std::string("\x02\0\0\0et\0\x01\0\0\0k\0\x02\0\0\0/p\0\0\0\0\0\0", 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    SetFileS3InfoMsg m;
    m.ei = File();
    m.layer = 3;
    m.etag = "et";
    m.s3_key = "k";
    m.path = "/p";
    m.set_feature_flags(c.flags);
    const std::string bytes = PayloadOf(m);
    // Guards the subtractions below, which would wrap around if the payload were shorter than the
    // tail and the layer word.
    ASSERT_GE(bytes.size(), c.tail.size() + 4);
    EXPECT_EQ(bytes.substr(bytes.size() - c.tail.size()), c.tail);
    EXPECT_EQ(U32At(bytes, bytes.size() - c.tail.size() - 4), 3u);
    auto back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    // The sender sets the path in all four cases, but the receiver sees it only when bit 1 is set.
    EXPECT_EQ(back->path, (c.flags & 1) ? "/p" : "");
  }
  SetFileS3InfoMsg m;
  m.ei = File();
  m.etag = "et";
  // The unset s3_key fills the last five bytes with its length word and NUL, so the sixth byte
  // from the end closes the etag.
  std::string bytes = PayloadOf(m);
  // The NUL after the etag replaced: refused.
  bytes[bytes.size() - 6] = 'x';
  EXPECT_FALSE(DecodeLike<SetFileS3InfoMsg>(m, bytes));
  EXPECT_EQ(m.ToStr(), "(layer=0, etag=et, s3_key=, key=, path=)");
}

TEST(TieringSetMsgsTest, ResyncQueryAndReply) {
  GetS3TieringResyncDataMsg q;
  q.unused = 0x1234;
  // The repeated 7 must survive, since the ids are a list and not a set. They take 3 * 4 bytes, so
  // the list length is 8 + 12 = 20, stored at offset 2 right after the u16.
  q.tiering_ids = {7, 7, 9};
  std::string bytes = PayloadOf(q);
  ASSERT_EQ(bytes.size(), 2u + 8 + 12);
  EXPECT_EQ(U32At(bytes, 2), 20u);
  EXPECT_EQ(U32At(bytes, 6), 3u);
  auto back = CheckRoundTrip(q);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tiering_ids, q.tiering_ids);
  // A list length that differs from what the list takes.
  std::string bad = bytes;
  bad[2] = 24;
  EXPECT_FALSE(DecodeLike<GetS3TieringResyncDataMsg>(q, bad));
  // A count far beyond the bytes that follow.
  bad = bytes;
  // Byte 9 is the top byte of the count at offset 6, which turns 3 into 0x7f000003.
  bad[9] = 0x7f;
  EXPECT_FALSE(DecodeLike<GetS3TieringResyncDataMsg>(q, bad));

  GetS3TieringResyncDataRespMsg empty;
  // An empty list still writes its head: a result of 0, a length of 8 and a count of 0.
  EXPECT_EQ(PayloadOf(empty), std::string("\0\0\0\0\x08\0\0\0\0\0\0\0", 12));

  S3TieringResyncInfo info;
  info.tieringid = 7;
  info.start_time = 100;
  info.end_time = 200;
  info.is_full = true;
  info.status = TieringResyncStatus::kError;
  info.epoch = 2;
  info.total = 10;
  info.error = 1;
  info.success = 3;
  GetS3TieringResyncDataRespMsg r(0, {info});
  bytes = PayloadOf(r);
  // The result takes 4 bytes, the list head 8 and the single record 53; the list length is
  // therefore 61.
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(U32At(bytes, 4), 61u);
  // The record starts at offset 12. Its one byte is_full lies at 20 within the record, and the
  // status follows at once at 21 as an unaligned u32.
  EXPECT_EQ(static_cast<uint8_t>(bytes[12 + 20]), 1);
  EXPECT_EQ(U32At(bytes, 12 + 21), 4u);
  auto rb = CheckRoundTrip(r);
  ASSERT_TRUE(rb);
  ASSERT_EQ(rb->infos.size(), 1u);
  EXPECT_EQ(rb->infos.front(), info);
}

}  // namespace
