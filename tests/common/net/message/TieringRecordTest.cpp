// The tiering run record in its record form and in the collection form that the history value
// and the tiering statistics reply carry.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "common/net/message/TieringRecord.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// The counters get different values so that two swapped fields cannot cancel out. The negative
// end_time checks the sign, and nr_deferred has eight different bytes to show the byte order. The
// result is a shared_ptr because the collection form holds its records that way.
std::shared_ptr<TieringRecord> Sample(uint32_t tiering, uint32_t history) {
  auto r = std::make_shared<TieringRecord>(tiering, history, 0x1112131415161718);
  r->end_time = -2;
  r->state = 4;
  r->nr_queued = 101;
  r->nr_done = 102;
  r->nr_failed = 103;
  r->nr_skipped = 104;
  r->nr_deferred = 0x0102030405060708;
  return r;
}

TEST(TieringRecordTest, RecordFormAtItsOffsets) {
  // The lambda builds a new sample in both passes of EncodeExact; the passes agree because the
  // values are the same.
  std::string wire = EncodeExact([&](Encoder& e) { e % Sample(7, 9); });
  std::string expected = WireBuilder()
                             .u32(7)
                             .u32(9)
                             .i64(0x1112131415161718)
                             .i64(-2)
                             .u8(4)
                             .u64(101)
                             .u64(102)
                             .u64(103)
                             .u64(104)
                             .u64(0x0102030405060708)
                             .bytes();
  // An assertion that stops the test, since the indexing below relies on all 65 bytes being there.
  ASSERT_EQ(wire.size(), TieringRecord::kEncodedSize);
  EXPECT_EQ(wire, expected);
  // The state byte sits at 4 + 4 + 8 + 8 = 24, so the five counters start unaligned at 25 and the
  // last one at 25 + 4 * 8 = 57.
  EXPECT_EQ(wire[24], 4);     // state
  EXPECT_EQ(wire[57], 0x08);  // nr_deferred, low byte first

  // Too short a value is a failed read; bytes after the 65th are not read.
  TieringRecord short_read;
  Decoder cut(wire.data(), 64);
  // The same Encode function reads when it is given a Decoder, so one field order serves both
  // directions. With 64 bytes, only the last byte of nr_deferred is lacking, and the read still
  // fails.
  TieringRecord::Encode(&short_read, cut);
  EXPECT_FALSE(cut.Good());
  std::string longer = wire + "12345";
  TieringRecord back;
  Decoder dec(longer.data(), longer.size());
  TieringRecord::Encode(&back, dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(dec.position(), 65u);
  EXPECT_EQ(back.tiering_id, 7u);
  EXPECT_EQ(back.start_time, 0x1112131415161718);
  EXPECT_EQ(back.end_time.load(), -2);
  EXPECT_EQ(back.state.load(), 4);
  EXPECT_EQ(back.nr_skipped.load(), 104u);
  EXPECT_EQ(back.nr_deferred.load(), 0x0102030405060708u);
}

TEST(TieringRecordTest, CollectionHeadAndOrder) {
  const std::deque<std::shared_ptr<TieringRecord>> out = {Sample(1, 20), Sample(1, 19)};
  std::string wire = EncodeExact([&](Encoder& e) { e % encdec::Collection<true>(out); });
  // The head is 8 bytes and its length word includes them: 8 + 2 * 65 = 138.
  ASSERT_EQ(wire.size(), 8u + 2 * 65);
  EXPECT_EQ(wire.substr(0, 8), WireBuilder().u32(138).u32(2).bytes());

  // The target starts with one record, so a final size of two proves that decoding replaces the
  // old content rather than appending to it.
  std::deque<std::shared_ptr<TieringRecord>> in = {Sample(5, 5)};
  Decoder dec(wire.data(), wire.size());
  dec % encdec::Collection<true>(in);
  ASSERT_TRUE(dec.Good());
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0]->history_id, 20u);
  EXPECT_EQ(in[1]->history_id, 19u);
  EXPECT_NE(in[0], out[0]);  // new records, not the writer's

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The third case has a length that agrees with its count, 8 + 65 * 1000, so only a comparison
  // with the bytes actually left can refuse it.
  const Case bad[] = {
      {"total is not 8 + 65 x count", WireBuilder().u32(139).u32(2).raw(wire.substr(8)).bytes()},
      {"second record cut", wire.substr(0, wire.size() - 1)},
      {"count beyond the bytes", WireBuilder().u32(8 + 65 * 1000).u32(1000).raw(wire.substr(8)).bytes()},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    std::deque<std::shared_ptr<TieringRecord>> got;
    Decoder d(c.bytes.data(), c.bytes.size());
    d % encdec::Collection<true>(got);
    EXPECT_FALSE(d.Good());
  }
}

}  // namespace
