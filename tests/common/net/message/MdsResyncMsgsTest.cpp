// The resync statistics reply: the record's exact layout (widths, order, single-byte fields),
// the compat word, and a payload cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/net/message/MdsResyncMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// Every field set to its own position (1 .. 45), so that a swap or a wrong width shows.
MdsResyncJobStats Numbered() {
  MdsResyncJobStats s;
  s.state = 1;
  s.start_time = 2;
  s.end_time = 3;
  s.full_resync = 4;
  // The order of this list is the wire order. Its 33 counters take the numbers 5 to 37, so
  // session_client_failed gets 38; a field moved here must move in NumberedWire's picture of the
  // record too.
  uint64_t* first[] = {&s.walker_dirs, &s.walker_errors, &s.dirs_synced, &s.entries_synced, &s.dir_errors,
                       &s.entry_errors, &s.tiering_synced, &s.tiering_errors, &s.disposal_synced,
                       &s.disposal_errors, &s.projquota_read, &s.projquota_synced, &s.projquota_failed,
                       &s.s3_space_read, &s.s3_space_synced, &s.s3_space_failed, &s.s3_quota_read,
                       &s.s3_quota_synced, &s.s3_quota_failed, &s.pending_disposal_read,
                       &s.pending_disposal_synced, &s.pending_disposal_failed, &s.err_disposal_read,
                       &s.err_disposal_synced, &s.err_disposal_failed, &s.s3_mirror_read, &s.s3_mirror_synced,
                       &s.s3_mirror_failed, &s.recycle_read, &s.recycle_synced, &s.recycle_failed,
                       &s.session_client_total, &s.session_client_synced};
  uint64_t n = 5;
  for (uint64_t* f : first) *f = n++;
  s.session_client_failed = static_cast<uint8_t>(n++);
  s.session_meta_total = n++;
  s.session_meta_synced = n++;
  s.session_meta_failed = static_cast<uint8_t>(n++);
  s.log_synced = n++;
  s.log_gaps = n++;
  s.log_errors = n++;
  s.log_pending = n++;
  return s;
}

// Writes the same numbers from the layout alone, without touching the struct. The single-byte
// fields are 4, 38 and 41; the first field is a u32 and the others are u64.
std::string NumberedWire() {
  WireBuilder w;
  w.u32(1).u64(2).u64(3).u8(4);
  uint64_t n = 5;
  for (; n < 38; ++n) w.u64(n);
  w.u8(38);
  w.u64(39);
  w.u64(40);
  w.u8(41);
  for (n = 42; n <= 45; ++n) w.u64(n);
  return w.bytes();
}

TEST(MdsResyncMsgsTest, RecordLayout) {
  // 4 + 8 + 8 + 1 is 21 bytes, 33 counters bring it to 285, and 1 + 16 + 1 + 32 bytes end the
  // record at 335, with no padding.
  EXPECT_EQ(MdsResyncJobStats::kWireSize, 335u);
  GetMdsResyncStatsRespMsg zero;
  EXPECT_EQ(PayloadOf(zero), std::string(335, '\0'));

  GetMdsResyncStatsRespMsg full;
  full.stats.full_resync = 1;
  const std::string one = PayloadOf(full);
  ASSERT_EQ(one.size(), 335u);
  // full_resync follows a u32 and two u64, so it sits at offset 20, and no other byte may be set.
  EXPECT_EQ(one[20], '\x01');
  EXPECT_EQ(one.find_first_not_of('\0'), 20u);

  GetMdsResyncStatsRespMsg numbered(Numbered());
  EXPECT_EQ(PayloadOf(numbered), NumberedWire());
  auto back = CheckRoundTrip(numbered);
  ASSERT_TRUE(back);
  // Encoding the decoded copy again checks all the fields at once, including those not compared by
  // name below.
  EXPECT_EQ(PayloadOf(*back), NumberedWire());
  EXPECT_EQ(back->stats.log_pending, 45u);
  EXPECT_EQ(back->stats.session_meta_failed, 41u);
}

TEST(MdsResyncMsgsTest, CompatWordAndShortPayload) {
  GetMdsResyncStatsRespMsg msg(Numbered());
  msg.header().compat_flags |= kCompatFlagLeadingWord;
  msg.set_compat_word(0xA1B2C3D4);
  const std::string bytes = PayloadOf(msg);
  EXPECT_EQ(bytes, WireBuilder().u32(0xA1B2C3D4).bytes() + NumberedWire());
  // The first argument lends its header, so the decoder knows that a compat word comes first.
  auto back = DecodeLike<GetMdsResyncStatsRespMsg>(msg, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->compat_word(), 0xA1B2C3D4u);
  EXPECT_EQ(back->stats.log_pending, 45u);

  // Cut inside the fifth field: refused, the fields not reached read 0.
  GetMdsResyncStatsRespMsg cut;
  // The first four fields take 21 bytes, so 25 leaves 4 of the 8 bytes of walker_dirs. The
  // temporary string lives until the end of the full expression, which covers the call.
  EXPECT_FALSE(cut.DecodePayload(NumberedWire().data(), 25));
  EXPECT_EQ(cut.stats.state, 1u);
  EXPECT_EQ(cut.stats.full_resync, 4u);
  EXPECT_EQ(cut.stats.log_pending, 0u);
  EXPECT_EQ(cut.stats.session_meta_total, 0u);
}

}  // namespace
