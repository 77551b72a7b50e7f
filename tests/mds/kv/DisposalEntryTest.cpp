/*
 * Checks the byte layout of DisposalEntry by comparing encoded records with values built by hand
 * and by reading such values back. Bytes builds the expected values, Encode writes a record, and
 * Decode and DecodeFmt read through the database reader and the resync reader. Both readers also
 * take an earlier layout, told apart by the word at offset 9, while writing produces the current
 * one. The later tests cut, patch or damage the same example record, so their fixed offsets depend
 * on the lengths of its fields.
 */
#include "mds/kv/DisposalEntry.h"

#include <gtest/gtest.h>

#include <string>

#include "mds/kv/EncodeIntoNewBuffer.h"

namespace {

// Little-endian byte builder for values written by hand.
class Bytes {
 public:
  Bytes& U8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Bytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // The low half goes first, and the narrower writers do the same down to single bytes.
  Bytes& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  Bytes& Raw(const std::string& b) {
    s_ += b;
    return *this;
  }
  Bytes& Zeros(size_t n) {
    s_.append(n, '\0');
    return *this;
  }
  // Returns a reference into the builder; on a temporary it must be copied or used within the same
  // expression.
  const std::string& str() const { return s_; }
  size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

std::string Encode(const DisposalEntry& e) {
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"test.1", e.eid});
  EXPECT_GT(len, 0);
  return std::string(buf.get(), static_cast<size_t>(len));
}

// Success means only that no read failed; bytes left over after the record are not an error.
bool Decode(const std::string& value, DisposalEntry& out) {
  Decoder dec(value.data(), value.size());
  DisposalEntry::Encode(&out, dec);
  return dec.Good();
}

bool DecodeFmt(int fmt, const std::string& value, DisposalEntry& out) {
  Decoder dec(value.data(), value.size());
  DisposalEntry::EncodeFmt(fmt, &out, dec);
  return dec.Good();
}

// The four bytes of uid differ, as do those of each target, so a wrong byte order shows up in the
// encoded value.
DisposalEntry Example() {
  DisposalEntry e;
  e.mirrored = true;
  e.uid = 0x01020304;
  e.gid = 5;
  e.binfo = S3BucketInfo{11, 12, S3BucketInfo::kUp, S3BucketInfo::kClean};
  e.tiering = 7;
  e.layer = 1;
  e.pattern = 1;
  e.osds = {0x0102, 0x0304};
  e.eid = "123456789";
  e.peid = "PEID";
  e.path_info = PathInfo{0xAABBCCDD, "abcdefghi"};
  e.project = 0x1122334455667788ull;
  e.s3_size = 99;
  return e;
}

// The example record by hand: two targets, 9-byte eid and path string, 4-byte peid.
std::string ExampleBytes() {
  // Offsets the tests rely on: marker 9, target block length 25, count 29, targets 33, eid 37,
  // version 73, project 94, s3_size 102, end 110. The block length covers itself, the count and
  // two bytes per target: 4 + 4 + 2 * 2 = 12. The eid and the path string take a zero byte and are
  // then filled to a multiple of four, so 9 bytes become 12; peid gets the zero byte alone.
  return Bytes()
      .U8(1)
      .U32(0x01020304)
      .U32(5)
      .U32(0xFFFFFFFF)
      .U32(7)
      .U32(1)
      .U32(1)
      .U32(12)
      .U32(2)
      .U16(0x0102)
      .U16(0x0304)
      .U32(9).Raw("123456789").Zeros(3)
      .U32(0xAABBCCDD)
      .U32(9).Raw("abcdefghi").Zeros(3)
      .U16(2)
      .U32(11).U32(12).U8(3).U8(0)
      .U32(4).Raw("PEID").Zeros(1)
      .U64(0x1122334455667788ull)
      .U64(99)
      .str();
}

// The head of a value in the earlier layout: the fourth word is the default bucket id.
Bytes EarlierHead(uint32_t bucket) {
  Bytes b;
  // One target gives a block length of 8 + 2 = 10. This layout has no version, binfo or peid after
  // the path; callers append the closing numbers.
  b.U8(0).U32(1).U32(2).U32(bucket).U32(3).U32(4).U32(2).U32(10).U32(1).U16(9);
  b.U32(3).Raw("eid").Zeros(1).U32(6).U32(2).Raw("pp").Zeros(2);
  return b;
}

}  // namespace

TEST(DisposalEntryTest, ExampleMatchesHandBuiltBytesAndReadsBack) {
  std::string hand = ExampleBytes();
  ASSERT_EQ(hand.size(), 110u);
  EXPECT_EQ(Encode(Example()), hand);

  DisposalEntry db;
  ASSERT_TRUE(Decode(hand, db));
  EXPECT_EQ(db, Example());
  DisposalEntry resync;
  ASSERT_TRUE(DecodeFmt(DisposalEntry::kFmtMarker, hand, resync));
  EXPECT_EQ(resync, Example());
}

TEST(DisposalEntryTest, NewRecordIs86BytesAndReadsBack) {
  DisposalEntry fresh;
  std::string value = Encode(fresh);
  // The example's 110 bytes less 4 for the targets, 8 each for the eid and the path string and 4
  // for peid.
  ASSERT_EQ(value.size(), 86u);
  EXPECT_EQ(value.substr(25, 8), Bytes().U32(8).U32(0).str()) << "empty target block";
  DisposalEntry back;
  back.uid = 77;  // a reader starts from a new record
  ASSERT_TRUE(Decode(value, back));
  EXPECT_EQ(back, fresh);
  ASSERT_TRUE(DecodeFmt(DisposalEntry::kFmtMarker, value, back));
  EXPECT_EQ(back, fresh);
}

TEST(DisposalEntryTest, EidIsPaddedFromItsOwnLengthWord) {
  struct Case {
    std::string eid;
    std::string field;
  } cases[] = {
      {"abc", Bytes().U32(3).Raw("abc").Zeros(1).str()},
      {"abcd", Bytes().U32(4).Raw("abcd").Zeros(1 + 3).str()},
  };
  for (const Case& c : cases) {
    DisposalEntry e;
    e.eid = c.eid;
    std::string value = Encode(e);
    // With no targets the eid field starts at 25 + 8 = 33. That is no multiple of four, so the
    // padding follows from the string's length and not from its place in the value.
    EXPECT_EQ(value.substr(33, c.field.size()), c.field) << c.eid;
    // An empty eid takes 8 bytes, its length word and four zeros; that share is swapped for the
    // field tested here.
    EXPECT_EQ(value.size(), 86u - 8 + c.field.size()) << c.eid;
    DisposalEntry back;
    ASSERT_TRUE(Decode(value, back));
    EXPECT_EQ(back.eid, c.eid);
  }
}

TEST(DisposalEntryTest, TargetBlockLengthMustMatchItsCount) {
  // The example has two targets and needs 12; these lengths would fit one, three and no targets.
  for (uint32_t badLength : {10u, 14u, 8u}) {
    std::string value = ExampleBytes();
    std::string word = Bytes().U32(badLength).str();
    value.replace(25, 4, word);
    DisposalEntry back;
    EXPECT_FALSE(Decode(value, back)) << badLength;
    EXPECT_FALSE(DecodeFmt(DisposalEntry::kFmtMarker, value, back)) << badLength;
  }
  // A count the remaining bytes cannot hold fails before anything is read.
  std::string value = ExampleBytes();
  value.replace(29, 4, Bytes().U32(0x7FFFFFFF).str());
  DisposalEntry back;
  EXPECT_FALSE(Decode(value, back));
}

TEST(DisposalEntryTest, EarlierLayoutReadsAndIsWrittenBackInTheCurrentOne) {
  std::string earlier = EarlierHead(55).U64(1234).str();
  DisposalEntry db;
  ASSERT_TRUE(Decode(earlier, db));
  EXPECT_EQ(db.binfo.default_bucket_id, 55u);
  EXPECT_EQ(db.binfo.state, S3BucketInfo::kUp) << "the rest of binfo keeps its initial values";
  EXPECT_EQ(db.marker, DisposalEntry::kMarker);
  EXPECT_EQ(db.s3_size, 1234u) << "the database reader takes one u64, as s3_size";
  EXPECT_EQ(db.project, 0u);
  EXPECT_EQ(db.peid, "");
  EXPECT_EQ(db.osds, std::vector<uint16_t>{9});
  EXPECT_EQ(db.path_info, (PathInfo{6, "pp"}));

  std::string rewritten = Encode(db);
  // Offset 9 held bucket 55 in the earlier layout and now holds the marker; the bucket moves into
  // binfo.
  EXPECT_EQ(rewritten.substr(9, 4), Bytes().U32(0xFFFFFFFF).str());
  DisposalEntry again;
  ASSERT_TRUE(Decode(rewritten, again));
  EXPECT_EQ(again, db);
}

TEST(DisposalEntryTest, ResyncFormats) {
  // Bit 0 set, earlier layout: project and s3_size both follow.
  std::string earlier = EarlierHead(55).U64(8).U64(1234).str();
  DisposalEntry withBit;
  ASSERT_TRUE(DecodeFmt(DisposalEntry::kFmtMarker, earlier, withBit));
  EXPECT_EQ(withBit.binfo.default_bucket_id, 55u);
  EXPECT_EQ(withBit.project, 8u);
  EXPECT_EQ(withBit.s3_size, 1234u);

  // Bit 0 clear: the fourth word is the bucket even when it looks like the marker.
  std::string marked = EarlierHead(0xFFFFFFFF).U64(8).U64(1234).str();
  DisposalEntry old;
  ASSERT_TRUE(DecodeFmt(0, marked, old));
  EXPECT_EQ(old.binfo.default_bucket_id, 0xFFFFFFFFu);
  EXPECT_EQ(old.marker, DisposalEntry::kMarker);
  EXPECT_EQ(old.version, 2u);
  EXPECT_EQ(old.project, 8u);
  EXPECT_EQ(old.s3_size, 1234u);
  // The resync reader needs two closing numbers, so a single one is taken as project and the read
  // fails. The database reader accepts a single one.
  EXPECT_FALSE(DecodeFmt(0, EarlierHead(1).U64(8).str(), old)) << "s3_size missing";
}

TEST(DisposalEntryTest, MissingTailBytesFailTrailingBytesDoNot) {
  std::string value = ExampleBytes();
  // Prefixes of 94 and 102 bytes would be whole records of version 0 and 1, but the version word
  // still says 2, so they fail too.
  for (size_t len = 0; len < value.size(); len++) {
    DisposalEntry back;
    EXPECT_FALSE(Decode(value.substr(0, len), back)) << "length " << len;
    EXPECT_FALSE(DecodeFmt(DisposalEntry::kFmtMarker, value.substr(0, len), back)) << "length " << len;
  }
  DisposalEntry back;
  ASSERT_TRUE(Decode(value + std::string("\x01\x02\x03", 3), back));
  EXPECT_EQ(back, Example());
}

TEST(DisposalEntryTest, VersionSelectsTheTail) {
  // Version 0 stops after peid; version 1 has project but no s3_size.
  std::string value = ExampleBytes();
  // 94 bytes end right after peid, before project and s3_size. The version word at 73 has to be
  // lowered as well, or the reader would expect both.
  std::string v0 = value.substr(0, 94);
  v0.replace(73, 2, Bytes().U16(0).str());
  DisposalEntry back;
  ASSERT_TRUE(Decode(v0, back));
  EXPECT_EQ(back.project, 0u);
  EXPECT_EQ(back.peid, "PEID");
  std::string v1 = value.substr(0, 102);
  v1.replace(73, 2, Bytes().U16(1).str());
  ASSERT_TRUE(Decode(v1, back));
  EXPECT_EQ(back.project, 0x1122334455667788ull);
  EXPECT_EQ(back.s3_size, 0u);
}

TEST(DisposalEntryTest, ToStr) {
  // The text leaves out the targets, the path and s3_size.
  EXPECT_EQ(DisposalEntry().ToStr(),
            "(eid= peid= mirrored=false uid=0 gid=0 binfo=(0=up/clean 0) tiering=0 layer=0 pattern=0 project=0)");
  EXPECT_EQ(Example().ToStr(),
            "(eid=123456789 peid=PEID mirrored=true uid=16909060 gid=5 binfo=(11=up/clean 12) tiering=7 layer=1 "
            "pattern=1 project=1234605616436508552)");
}

TEST(DisposalEntryTest, DamagedValuesNeverReadOutOfBounds) {
  // Lying lengths and counts, bytes flipped anywhere: the readers fail or yield a record that
  // writes and reads back the same.
  std::string value = ExampleBytes();
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 20000; round++) {
    std::string damaged = value;
    int flips = 1 + static_cast<int>(next() % 4);
    for (int f = 0; f < flips; f++) {
      size_t at = next() % damaged.size();
      uint32_t kind = next() % 3;
      damaged[at] = kind == 0 ? '\xFF' : kind == 1 ? '\0' : static_cast<char>(next());
    }
    // About one round in four is also cut to between 0 and 109 bytes.
    if (next() % 4 == 0) damaged.resize(next() % damaged.size());
    // -1 stands for the database reader; the other two are resync formats without and with bit 0.
    for (int fmt : {-1, 0, DisposalEntry::kFmtMarker}) {
      DisposalEntry back;
      bool good = fmt < 0 ? Decode(damaged, back) : DecodeFmt(fmt, damaged, back);
      if (!good) continue;
      DisposalEntry again;
      // A damaged value that still reads may be in either layout, but Encode writes the current
      // one, so the database reader can check it whichever reader accepted it.
      ASSERT_TRUE(Decode(Encode(back), again));
      ASSERT_EQ(again, back);
    }
  }
}
