// The batch-stat and entry-information codecs against lying peers: list lengths and counts that
// disagree with the bytes, cut payloads, and the optional reply fields by flag.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/net/message/Encoder.h"
#include "common/net/message/EntryReadMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// Overwrites four bytes in place, so at + 4 must not exceed the size of s.
void PutU32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

TEST(BatchStatMsgTest, ListLengthAndCountMustMatchTheBytes) {
  BatchStatMsg msg;
  msg.entries = {EntryInfo(1, "P", "E1", "a", DirEntryType::kRegularFile, 0),
                 EntryInfo(1, "P", "E2", "b", DirEntryType::kDirectory, 0)};
  const std::string good = PayloadOf(msg);
  BatchStatMsg in;
  ASSERT_TRUE(in.DecodePayload(good.data(), good.size()));
  ASSERT_EQ(in.entries.size(), 2u);
  EXPECT_EQ(in.entries[1].entry_id, "E2");

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"total one short", good},
      {"count too high for the bytes", good},
      {"cut in the last entry", good.substr(0, good.size() - 3)},
  };
  // The list opens with its total length, which counts its own head; one less contradicts the
  // bytes the two entries take.
  PutU32(cases[0].bytes, 0, static_cast<uint32_t>(good.size()) - 1);
  // The element count is the second word, at offset 4.
  PutU32(cases[1].bytes, 4, 0x7FFFFFFF);
  for (const Case& c : cases) {
    BatchStatMsg bad;
    EXPECT_FALSE(bad.DecodePayload(c.bytes.data(), c.bytes.size())) << c.what;
  }
  // An empty list is taken whatever its length word says.
  std::string empty(8, '\0');
  // Both words are zero here, although a total that counts its own head would be 8.
  BatchStatMsg none;
  EXPECT_TRUE(none.DecodePayload(empty.data(), empty.size()));
}

TEST(BatchStatRespMsgTest, RoundTripAndForgedBlockCount) {
  BatchStatRespMsg msg;
  msg.results = {0, 8, 0};
  msg.stats.resize(3);
  msg.stats[0].size = 42;
  const std::string bytes = PayloadOf(msg);
  // 8 bytes of list head, three 4-byte results, a 4-byte block count, then the fixed-size stat
  // blocks.
  EXPECT_EQ(bytes.size(), 8u + 12u + 4u + 3u * BatchStatRespMsg::kStatBlockSize);
  BatchStatRespMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.results, msg.results);
  ASSERT_EQ(in.stats.size(), 3u);
  EXPECT_EQ(in.stats[0].size, 42);
  std::string forged = bytes;
  // Offset 20 is 8 + 12, the block count; a million blocks are claimed where three follow.
  PutU32(forged, 20, 1000000);
  EXPECT_FALSE(in.DecodePayload(forged.data(), forged.size()));
}

TEST(GetEntryInfoRespMsgTest, EtagOnlyInsideTheS3Block) {
  GetEntryInfoRespMsg msg;
  msg.pattern = std::make_shared<Raid0Pattern>(1, 1, 4);
  msg.has_layer = true;
  msg.s3_key = "key";
  msg.etag = "tag";
  msg.hot_size = 7;
  const size_t plain = PayloadOf(msg).size();
  msg.set_feature_flags(GetEntryInfoRespMsg::kGetEntryInfoRespFlagEtag);
  // The etag flag alone adds no byte, so a sender may set it without having S3 information to
  // send.
  EXPECT_EQ(PayloadOf(msg).size(), plain);
  msg.set_feature_flags(GetEntryInfoRespMsg::kGetEntryInfoRespFlagEtag |
                        GetEntryInfoRespMsg::kGetEntryInfoRespFlagS3Info);
  const std::string both = PayloadOf(msg);
  // With both flags the optional block adds 36 bytes. "key" and "tag" account for 8 each: length
  // word, three letters and NUL.
  EXPECT_EQ(both.size(), plain + 8 + 4 + 8 + 8 + 8);
  GetEntryInfoRespMsg in;
  // The payload does not say which optional fields it holds; the decoder goes by the feature
  // flags, which must therefore be set first.
  in.set_feature_flags(msg.feature_flags());
  ASSERT_TRUE(in.DecodePayload(both.data(), both.size()));
  EXPECT_EQ(in.etag, "tag");
  EXPECT_EQ(in.hot_size, 7u);
  EXPECT_EQ(in.layer, 1u);
  // The block ends the payload, so losing its last byte has to fail the decode.
  EXPECT_FALSE(in.DecodePayload(both.data(), both.size() - 1));
}

}  // namespace
