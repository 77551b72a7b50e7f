/*
 * Checks the recycle replies and the link history records through fixed sizes, hand-built maps and
 * round trips. The configuration reply includes its map or leaves it out depending on op, and the
 * reader must follow the same rule. Map reading is tested for repeated keys, for a cut in the
 * middle and for a forged count, with a look at what is left in the map afterwards.
 */
#include <gtest/gtest.h>

#include "common/net/message/RecycleRespMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// The record's own id is written as 0, so tests can tell it from the map key in front of it.
WireBuilder& RecycleWire(WireBuilder& w, const std::string& path, int64_t expire, uint32_t threads) {
  return w.u32(2).u32(0).str1(path).u8(1).i64(expire).u64(3).u64(4).u32(threads);
}

TEST(RecycleRespMsgTest, GoldenSizesAndOpsWithoutMap) {
  recycle::RecycleRespMsg msg;
  msg.op = 1;
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(1).u32(0).u32(0).bytes());
  msg.op = 3;
  msg.recycles[1] = recycle::Recycle{};
  // Op 3 sends only op and error, even though the map has an entry.
  EXPECT_EQ(PayloadOf(msg).size(), 8u);
  recycle::RecycleRespMsg in;
  // The trailing word is not taken for a map count.
  ASSERT_TRUE(DecodeInto(in, WireBuilder().u32(3).u32(8).u32(77).bytes(), 0));
  EXPECT_TRUE(in.recycles.empty());
  EXPECT_EQ(in.err, OrvuErr::DontExist);
  EXPECT_EQ(in.ToStr(), "(op=3 err=DontExist mapsize=0)");

  recycle::Recycle empty;
  // 4 + 4 for version and id, 5 for the empty path, 1 for active, 24 for three 64-bit values and 4
  // for threads.
  EXPECT_EQ(EncodeExact([&](Encoder& e) { e % empty; }).size(), 42u);
  recycle::RecycleTask task;
  EXPECT_EQ(EncodeExact([&](Encoder& e) { e % task; }).size(), 81u);
  s3link::LinkHistory hist;
  // A new history has "--" as its end time, which would add to the size.
  hist.end_time.clear();
  EXPECT_EQ(EncodeExact([&](Encoder& e) { e % hist; }).size(), 63u);
}

TEST(RecycleRespMsgTest, MapReadsRepeatedKeysOverEarlierEntry) {
  WireBuilder w;
  w.u32(0).u32(0).u32(2).u32(5);
  RecycleWire(w, "/a", 10, 1).u32(5);
  RecycleWire(w, "/b", 20, 2);
  recycle::RecycleRespMsg in;
  ASSERT_TRUE(DecodeInto(in, w.bytes(), 0));
  ASSERT_EQ(in.recycles.size(), 1u);
  // Both pairs use key 5, and the later record wins.
  EXPECT_EQ(in.recycles.at(5).path, "/b");
  EXPECT_EQ(in.recycles.at(5).ToStr(),
            "(codever=2 path=/b active=true expire_time=20 inode_used=3 space_used=4 threads=2)");

  // Cut inside the second pair: the first stays, the reply is refused.
  recycle::RecycleRespMsg cut;
  // Three bytes less ends inside the thread count of the second record. What was read before the
  // failure is not rolled back.
  EXPECT_FALSE(DecodeInto(cut, w.bytes().substr(0, w.size() - 3), 0));
  EXPECT_EQ(cut.recycles.size(), 1u);
  recycle::RecycleRespMsg forged;
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(1).u32(0).u32(0xFFFFFFF).bytes(), 0));
  EXPECT_TRUE(forged.recycles.empty());
}

TEST(RecycleRespMsgTest, TaskMapRoundTrip) {
  recycle::RecycleTaskOpRespMsg out;
  out.op = 2;
  out.err = OrvuErr::InUse;
  recycle::RecycleTask& t = out.tasks[4];
  t.task_text_2 = "x";
  t.task_value_6 = 66;
  // 0xFE shows that the flag byte travels as it is and is not reduced to 0 or 1.
  t.task_flag_2 = 0xFE;
  recycle::RecycleTaskOpRespMsg in;
  out.header().compat_flags = kCompatFlagLeadingWord;
  out.set_compat_word(3);
  // The reader needs the leading-word flag too, or it would take the word 3 for the op.
  ASSERT_TRUE(DecodeInto(in, PayloadOf(out), 0, kCompatFlagLeadingWord));
  EXPECT_EQ(in.tasks, out.tasks);
  EXPECT_EQ(in.compat_word(), 3u);
  EXPECT_EQ(in.ToStr(), "(op=2, err=InUse)");
}

TEST(LinkHistoryTest, CollectionRoundTripAndDefaults) {
  s3link::LinkHistoryList out(2);
  // Only the second entry is changed, so the first one carries the defaults through the round
  // trip.
  out[1].start_time = "t";
  out[1].existing = 6;
  std::string wire = EncodeExact([&](Encoder& e) { e % encdec::Collection<true>(std::as_const(out)); });
  s3link::LinkHistoryList in;
  Decoder dec(wire.data(), wire.size());
  dec % encdec::Collection<true>(in);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(in, out);
  EXPECT_EQ(in[0].end_time, "--");
}

}  // namespace
