#include <string>

#include <gtest/gtest.h>

#include "common/net/message/StatData.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

StatData Sample() {
  StatData s;
  s.flags = 0;
  s.mode = 0100644;
  s.uid = 1000;
  s.gid = 100;
  s.size = 513;
  s.nlink = 2;
  s.stat_aux = 0x77;
  s.btime = {1, 2};
  s.atime = {3, 4};
  s.mtime = {5, 6};
  s.ctime = {7, 8};
  return s;
}

std::string Write(const StatData& s, StatDataFormat fmt) {
  return EncodeExact([&](Encoder& enc) { enc % encdec::Stat(s, fmt); });
}

TEST(StatDataTest, ClientFormsGoldenBytes) {
  StatData s = Sample();
  s.target_blocks = {9, 9, 9};  // not written: the client forms carry the block count
  WireBuilder nanos;
  nanos.u32(0).u32(0100644).i64(2);
  for (int64_t t = 1; t <= 8; ++t) nanos.i64(t);
  nanos.i64(513).u32(2).u32(0x77).u32(1000).u32(100);
  EXPECT_EQ(Write(s, kStatFmtClientNanos), nanos.bytes());
  EXPECT_EQ(nanos.size(), 104u);

  WireBuilder secs;
  secs.u32(0).u32(0100644).i64(2).i64(1).i64(3).i64(5).i64(7).i64(513).u32(2).u32(0x77).u32(1000).u32(100);
  EXPECT_EQ(Write(s, kStatFmtClient), secs.bytes());
  EXPECT_EQ(secs.size(), 72u);

  StatData back;
  back.target_blocks = {4};
  std::string bytes = nanos.bytes();
  Decoder dec(bytes.data(), bytes.size());
  dec % encdec::Stat(back, kStatFmtClientNanos);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(dec.position(), bytes.size());
  back.target_blocks = s.target_blocks;
  EXPECT_EQ(back, s) << "every field but the block list, which the reader leaves";
}

// A sparse file carries the sum of its per-target counts, never the list, in both client forms;
// the reader keeps its own list.
TEST(StatDataTest, ClientFormsOfASparseFile) {
  StatData s = Sample();
  s.flags = StatData::kFlagSparse;
  s.size = 1 << 30;
  s.target_blocks = {10, 20, 30};
  WireBuilder nanos;
  nanos.u32(1).u32(0100644).i64(60);
  for (int64_t t = 1; t <= 8; ++t) nanos.i64(t);
  nanos.i64(1 << 30).u32(2).u32(0x77).u32(1000).u32(100);
  EXPECT_EQ(Write(s, kStatFmtClientNanos), nanos.bytes());

  WireBuilder secs;
  secs.u32(1).u32(0100644).i64(60).i64(1).i64(3).i64(5).i64(7).i64(1 << 30).u32(2).u32(0x77).u32(1000).u32(100);
  EXPECT_EQ(Write(s, kStatFmtClient), secs.bytes());

  s.target_blocks.clear();
  std::string empty = Write(s, kStatFmtClient);
  ASSERT_EQ(empty.size(), 72u);
  EXPECT_EQ(empty.substr(8, 8), std::string(8, '\0')) << "no counts kept: 0 blocks";

  // Reading a client form keeps the total it carries in place of whatever list was there.
  const std::string bytes = secs.bytes();
  StatData back;
  back.target_blocks = {5, 5};
  Decoder dec(bytes.data(), bytes.size());
  dec % encdec::Stat(back, kStatFmtClient);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(dec.position(), 72u);
  EXPECT_EQ(back.flags, StatData::kFlagSparse);
  EXPECT_EQ(back.BlockCount(), 60);
  EXPECT_EQ(back.target_blocks, (std::vector<uint64_t>{60}));
  EXPECT_EQ(back.size, 1 << 30);
  EXPECT_EQ(back.mtime.sec, 5);
  EXPECT_EQ(back.stat_aux, 0x77u);

  // A cut client block fails the reader.
  StatData cut;
  Decoder short_dec(bytes.data(), 71);
  short_dec % encdec::Stat(cut, kStatFmtClient);
  EXPECT_FALSE(short_dec.Good());
}

// What a client reads is what the server counted: the block count survives a read and a
// second write in both client forms, whether it follows from the size or from the targets'
// counts (a sparse file's count is far below its size, a written one's may be above it).
TEST(StatDataTest, ClientFormsKeepTheBlockCountThroughAReadAndAWrite) {
  struct Case {
    const char* what;
    uint32_t flags;
    int64_t size;
    std::vector<uint64_t> target_blocks;
    int64_t blocks;
  };
  const Case cases[] = {
      {"size only", 0, 1 << 20, {}, 2048},
      {"size only, empty", 0, 0, {}, 0},
      {"sparse: a hole of 1 GiB holding 3 blocks", StatData::kFlagSparse, 1 << 30, {1, 2}, 3},
      {"sparse with no data at all", StatData::kFlagSparse, 1 << 30, {}, 0},
      {"more blocks than the size needs", StatData::kFlagSparse, 100, {8, 8, 8}, 24},
  };
  for (const Case& c : cases) {
    for (StatDataFormat fmt : {kStatFmtClient, kStatFmtClientNanos}) {
      SCOPED_TRACE(std::string(c.what) + " fmt=" + std::to_string(fmt));
      StatData s = Sample();
      s.flags = c.flags;
      s.size = c.size;
      s.target_blocks = c.target_blocks;
      ASSERT_EQ(s.BlockCount(), c.blocks);
      const std::string bytes = Write(s, fmt);
      StatData back;
      Decoder dec(bytes.data(), bytes.size());
      dec % encdec::Stat(back, fmt);
      ASSERT_TRUE(dec.Good());
      EXPECT_EQ(dec.position(), bytes.size());
      EXPECT_EQ(back.BlockCount(), c.blocks);
      EXPECT_EQ(back.size, c.size);
      EXPECT_EQ(back.flags, c.flags);
      EXPECT_EQ(Write(back, fmt), bytes) << "written again, the same bytes";
    }
  }

  // A count below zero from a peer reads as none.
  WireBuilder neg;
  neg.u32(StatData::kFlagSparse).u32(0100644).i64(-5).i64(1).i64(3).i64(5).i64(7).i64(4096).u32(1).u32(0).u32(0).u32(0);
  const std::string bytes = neg.bytes();
  StatData back;
  Decoder dec(bytes.data(), bytes.size());
  dec % encdec::Stat(back, kStatFmtClient);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(back.BlockCount(), 0);
}

TEST(StatDataTest, BlockCount) {
  const std::pair<int64_t, int64_t> sizes[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {INT64_MAX, INT64_MAX / 512 + 1}};
  for (auto [size, blocks] : sizes) {
    StatData s;
    s.size = size;
    EXPECT_EQ(s.BlockCount(), blocks) << size;
  }
  StatData sparse;
  sparse.flags = StatData::kFlagSparse;
  sparse.size = 1 << 20;
  EXPECT_EQ(sparse.BlockCount(), 0);
  sparse.target_blocks = {3, 4};
  EXPECT_EQ(sparse.BlockCount(), 7);
}

TEST(StatDataTest, StoredFormsCarryTheBlockListOfSparseFiles) {
  StatData s = Sample();
  s.flags = StatData::kFlagSparse;
  s.target_blocks = {10, 20};
  std::string bytes = Write(s, kStatFmtFileRecord);
  WireBuilder expected;
  expected.u32(1).u32(0100644).u32(24).u32(2).u64(10).u64(20);
  for (int64_t t = 1; t <= 8; ++t) expected.i64(t);
  expected.i64(513).u32(2).u32(0x77).u32(1000).u32(100);
  EXPECT_EQ(bytes, expected.bytes());

  StatData back;
  Decoder dec(bytes.data(), bytes.size());
  dec % encdec::Stat(back, kStatFmtFileRecord);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(back, s);

  // Directory layout without stat flags: whole seconds, no size, mode at the end.
  std::string dir = Write(s, kStatFmtNoSize);
  WireBuilder dirExpected;
  dirExpected.i64(1).i64(3).i64(5).i64(7).u32(1000).u32(100).u32(0100644);
  EXPECT_EQ(dir, dirExpected.bytes());

  // A lying collection length or count fails the reader.
  for (size_t at : {size_t{8}, size_t{12}}) {
    std::string bad = bytes;
    bad[at] = static_cast<char>(bad[at] + 1);
    StatData x;
    Decoder d(bad.data(), bad.size());
    d % encdec::Stat(x, kStatFmtFileRecord);
    EXPECT_FALSE(d.Good()) << at;
  }
  std::string huge = bytes;
  huge[15] = 0x7f;
  StatData x;
  Decoder d(huge.data(), huge.size());
  d % encdec::Stat(x, kStatFmtFileRecord);
  EXPECT_FALSE(d.Good());
  EXPECT_TRUE(x.target_blocks.empty());
}

}  // namespace
