// The key/value collection that the column-family batches and the project-quota stream carry:
// the writer's bytes, and what the receivers' reader takes and refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/message/Encoder.h"
#include "mds/resync/KvBatchPacket.h"

namespace {

using resynckv::KeyValueList;

// Encodes twice: an Encoder without a buffer only advances its position, which gives the size for
// the real one. Both passes must see the same pairs, or the buffer would not fit.
std::string Encoded(const KeyValueList& pairs) {
  Encoder measure;
  resynckv::EncodeBatch(measure, pairs);
  std::string out(measure.position(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  resynckv::EncodeBatch(enc, pairs);
  return out;
}

// Copies the four bytes in the host's own order.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(KvBatchPacket, GoldenBytesRoundTrip) {
  const KeyValueList pairs = {{"k", "v1"}, {std::string("a\0b", 3), ""}};
  // The layout is total, count, then length, bytes and NUL for each string. The total counts
  // itself: 8 for the head, then 6, 7, 8 and 5 for the strings, makes 34.
  const std::string want = U32(34) + U32(2) + U32(1) + "k" + '\0' + U32(2) + "v1" + '\0' + U32(3) +
                           std::string("a\0b", 3) + '\0' + U32(0) + '\0';
  ASSERT_EQ(want.size(), 34u);
  EXPECT_EQ(Encoded(pairs), want);
  KeyValueList got;
  ASSERT_TRUE(resynckv::DecodeBatch(want.data(), want.size(), &got));
  EXPECT_EQ(got, pairs) << "embedded NULs are kept";
  EXPECT_EQ(Encoded({}), U32(8) + U32(0));
}

TEST(KvBatchPacket, ReaderRefusesWhatDoesNotAddUp) {
  // The cases cut this by offset: total at 0, count at 4, key length at 8, key at 12, its NUL at
  // 15.
  const std::string one = Encoded({{"key", "val"}});  // total 24
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    size_t pairs;
  };
  // 8 for the head, 5 for the empty key and 6 for "v" make 19.
  const std::string empty_key = U32(19) + U32(1) + U32(0) + '\0' + U32(1) + "v" + '\0';
  const std::string twice = Encoded({{"k", "1"}, {"k", "2"}});
  // The total must fit in the buffer and be used up exactly by the counted pairs. With count 1,
  // the second pair of twice leaves 12 bytes over and is refused; bytes beyond the total are
  // ignored.
  const Case cases[] = {
      {"empty", U32(8) + U32(0), true, 0},
      {"empty with count 1", U32(8) + U32(1), false, 0},
      {"too short for the head", U32(8).substr(0, 3), false, 0},
      {"total one more", U32(25) + one.substr(4) + "x", false, 0},
      {"total one less", U32(23) + one.substr(4), false, 0},
      {"total past the buffer", U32(40) + one.substr(4), false, 0},
      {"count more than the pairs", U32(24) + U32(2) + one.substr(8), false, 0},
      {"count fewer than the pairs", twice.substr(0, 4) + U32(1) + twice.substr(8), false, 0},
      {"missing NUL", one.substr(0, 15) + "x" + one.substr(16), false, 0},
      {"string past the end", one.substr(0, 20), false, 0},
      {"huge count", U32(8) + U32(0xFFFFFFFF), false, 0},
      {"extra bytes after total", one + "trailing", true, 1},
      {"empty key", empty_key, true, 1},
      {"repeated key", twice, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyValueList got;
    EXPECT_EQ(resynckv::DecodeBatch(c.bytes.data(), c.bytes.size(), &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.size(), c.pairs);
    }
  }
  KeyValueList got;
  ASSERT_TRUE(resynckv::DecodeBatch(twice.data(), twice.size(), &got));
  EXPECT_EQ(got[1].second, "2") << "stream order kept, so the later value is written last";
}

}  // namespace
