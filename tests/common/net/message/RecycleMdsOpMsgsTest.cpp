/*
 * Pins the wire form of the recycle bin operations sent to metadata servers and of their replies,
 * where op decides which fields travel. A request carries its list query only for op 101; other
 * ops send just op and recycle id. A reply starts with the error and the op, followed by a page
 * map for op 101 or a configuration map for op 102. The last test drives the map codec directly,
 * without a message around it, to show that a second read replaces the first.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "common/net/message/RecycleMdsOpMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

using recycle::RecycleMdsOpMsg;
using recycle::RecycleMdsOpRespMsg;

// Appends one record with fixed values: active, inode_used -3, space_used 4 and threads 6. A
// record compared with these bytes must be filled with the same numbers. Returns the same builder,
// so calls can be chained.
WireBuilder& RecycleWire(WireBuilder& w, int32_t codever, uint32_t id, const std::string& path, int64_t expire) {
  return w.u32(static_cast<uint32_t>(codever)).u32(id).str1(path).u8(1).i64(expire).i64(-3).i64(4).u32(6);
}

TEST(RecycleMdsOpMsgTest, ListFieldsTravelOnlyForListFiles) {
  RecycleMdsOpMsg list;
  list.op = 101;
  list.recycle_id = 9;
  list.recycle.id = 4;
  list.recycle.path = "/d/";
  list.recycle.expire_time = 7;
  list.path_prefix = "/p";
  list.prev = "k";
  list.last = true;
  list.num = 3;
  // The query's counters and threads as a default record has them.
  const std::string want = WireBuilder().u32(101).u32(9).u32(0).u32(4).str1("/d/").u8(1).i64(7).i64(0).i64(0).u32(0)
             .str1("/p").str1("k").u8(1).u32(3).bytes();
  // The query record sits between recycle_id and the prefix, and starts with its own codever and
  // id.
  EXPECT_EQ(PayloadOf(list), want);
  RecycleMdsOpMsg back;
  ASSERT_TRUE(DecodeInto(back, want + "junk", 0)) << "bytes after the last field are ignored";
  EXPECT_EQ(back.recycle, list.recycle);
  EXPECT_EQ(back.path_prefix, "/p");
  EXPECT_EQ(back.prev, "k");
  EXPECT_TRUE(back.last);
  EXPECT_EQ(back.num, 3u);
  EXPECT_EQ(back.ToStr(),
            "(op=101, recycle_id='9', recycle='(codever=0 path=/d/ active=true expire_time=7 inode_used=0 "
            "space_used=0 threads=0)', prev=k, num=3, last=true)");

  RecycleMdsOpMsg stat;
  stat.op = 102;
  stat.path_prefix = "/ignored";
  // The prefix is set but op 102 does not send it, so the payload is 8 bytes.
  EXPECT_EQ(PayloadOf(stat), WireBuilder().u32(102).u32(0).bytes());
  RecycleMdsOpMsg in;
  ASSERT_TRUE(DecodeInto(in, WireBuilder().u32(100).u32(5).bytes(), 0));
  EXPECT_EQ(in.recycle_id, 5u);
  // Fields that did not travel keep their starting values: 100 for num and -1 for the expiry.
  EXPECT_EQ(in.num, 100u);
  EXPECT_EQ(in.recycle.expire_time, -1);

  RecycleMdsOpMsg bad;
  EXPECT_FALSE(DecodeInto(bad, "", 0));
  EXPECT_FALSE(DecodeInto(bad, WireBuilder().u32(101).u32(5).bytes(), 0)) << "a list without its query";
}

TEST(RecycleMdsOpRespMsgTest, ErrBeforeOpAndTheMapsOfEachOp) {
  RecycleMdsOpRespMsg del(100, OrvuErr::OK);
  EXPECT_EQ(PayloadOf(del), WireBuilder().u32(0).u32(100).bytes());

  RecycleMdsOpRespMsg page(101, OrvuErr::OK);
  recycle::RecycleKv kv;
  kv.eid = "e";
  kv.file_size = 7;
  kv.mds_id = 9;
  page.map["T:1:x"] = kv;
  page.map["P:1:/a/b"] = kv;
  std::string payload = PayloadOf(page);
  // 12 bytes for error, op and count; then for both entries the minimum length plus one byte for
  // the eid "e"; then the key lengths, 5 for "T:1:x" and 8 for "P:1:/a/b".
  EXPECT_EQ(payload.size(), 12u + 2 * (recycle::kMinPageEntryLen + 1) + 5 + 8);
  // PageEntryWireLen has to agree with what the encoder really writes, or a page sized with it
  // would come out wrong.
  EXPECT_EQ(payload.size() - 12, recycle::PageEntryWireLen("T:1:x", kv) + recycle::PageEntryWireLen("P:1:/a/b", kv));
  RecycleMdsOpRespMsg back;
  ASSERT_TRUE(DecodeInto(back, payload, 0));
  EXPECT_EQ(back.map, page.map);
  EXPECT_EQ(back.ToStr(), "(op=101, err=OK, map=2)");
  // A lying count is refused before anything is read.
  RecycleMdsOpRespMsg forged;
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(0).u32(101).u32(0xFFFFFF).bytes(), 0));
  EXPECT_FALSE(DecodeInto(forged, payload.substr(0, payload.size() - 1), 0));

  RecycleMdsOpRespMsg stat(102, OrvuErr::OK);
  recycle::Recycle bin;
  bin.codever = -2;
  bin.id = 5;
  bin.path = "/a";
  bin.expire_time = 10;
  bin.inode_used = -3;
  bin.space_used = 4;
  bin.threads = 6;
  stat.cfg_map[5] = bin;
  WireBuilder w;
  // Error, op, one entry, and its key 5; the record follows.
  w.u32(0).u32(102).u32(1).u32(5);
  RecycleWire(w, -2, 5, "/a", 10);
  EXPECT_EQ(PayloadOf(stat), w.bytes());
  // Read twice into the same reply: the map is cleared first, so it holds one record.
  RecycleMdsOpRespMsg twice;
  ASSERT_TRUE(DecodeInto(twice, w.bytes(), 0));
  ASSERT_TRUE(DecodeInto(twice, w.bytes(), 0));
  ASSERT_EQ(twice.cfg_map.size(), 1u);
  EXPECT_EQ(twice.cfg_map.at(5), bin);
}

TEST(RecycleRecordTest, AConfigurationMapReadTwiceHoldsItsRecordsOnce) {
  std::map<uint32_t, recycle::Recycle> bins;
  recycle::Recycle a;
  a.id = 1;
  a.path = "/a";
  recycle::Recycle b;
  b.id = 2;
  b.codever = -1;
  bins = {{1, a}, {2, b}};
  // 46 equals the 4-byte key plus the 42 bytes of a record with an empty path. std::as_const hands
  // the codec a const map for writing.
  std::string wire = EncodeExact([&](Encoder& e) { e % encdec::OverwriteMap(std::as_const(bins), 46); });
  std::map<uint32_t, recycle::Recycle> into;
  for (int i = 0; i < 2; i++) {
    // A new decoder starts again at the first byte while the target map is kept, so the second
    // pass meets keys that are already there.
    Decoder dec(wire.data(), wire.size());
    dec % encdec::OverwriteMap(into, 46);
    ASSERT_TRUE(dec.Good());
  }
  EXPECT_EQ(into, bins);
  // The version is signed and must not come back as 0xFFFFFFFF.
  EXPECT_EQ(into.at(2).codever, -1);
}

}  // namespace
