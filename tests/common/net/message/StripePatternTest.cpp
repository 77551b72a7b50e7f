/*
 * Checks the wire form of the stripe patterns and the rules for decoding, comparing and updating
 * them. Expected bytes come from Block, which lays out a pattern by hand, while MakePattern and
 * EncodePattern produce the real ones, so a layout change shows up as a mismatch between two
 * independent builders. Damaged blocks are made by patching or cutting Block's output at fixed
 * offsets, which ties those tests to the field order. Failures fall into two groups: a bad header
 * or type is refused silently, a bad content is refused with a log line.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/StripePattern.h"
#include "tests/common/net/message/LogCapture.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

std::string EncodePattern(const StripePattern& p) {
  // EncodeExact runs this lambda twice, once to measure and once to write, so it must not change
  // the pattern between the passes. If they disagree, the result is the text "<encode failed>",
  // which then fails the byte comparison in the caller.
  return EncodeExact([&](Encoder& enc) { enc % p; });
}

// The type must be one that Create knows, because the returned pointer is used at once; an unknown
// type such as 5 gives null. Chunk size 0x80000, pool 1 and default count 4 are repeated as
// literals in the expected blocks, so change them together.
std::unique_ptr<StripePattern> MakePattern(StripePatternType type, std::initializer_list<uint16_t> ids) {
  std::unique_ptr<StripePattern> p = StripePattern::Create(type, 0x80000, 1, 4);
  p->MutableStripeOsds().assign(ids);
  return p;
}

// A pattern block built field by field.
std::string Block(uint32_t type, uint32_t chunk, uint16_t pool, uint32_t defaultNr, std::initializer_list<uint16_t> ids,
                  bool ec = false) {
  // The content is built first because the header's length word counts it. The header takes 14
  // bytes: length, type and chunk at four each, and two for the pool.
  WireBuilder content;
  content.u32(defaultNr).u16list(ids);
  // The EC fields follow the id list and add 16 bytes. Their values must match the ones the round
  // trip test assigns to its ECPattern.
  if (ec) content.u32(4).u32(9).u32(0x20000).u32(2);
  WireBuilder b;
  b.u32(static_cast<uint32_t>(14 + content.size())).u32(type).u32(chunk).u16(pool).raw(content.bytes());
  return b.bytes();
}

TEST(StripePatternTest, Raid0ExampleIsThirtyBytes) {
  std::unique_ptr<StripePattern> p = MakePattern(StripePatternType::kRaid0, {101, 102});
  // The length word is 0x1E = 30: 14 bytes of header, 4 for the default count, 8 for the list head
  // and 2 * 2 for the ids. The list's own length is 0x0C = 12 and includes its head.
  const unsigned char expected[] = {0x1E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x08, 0, 0x01, 0, 0x04,
                                    0,    0, 0, 0x0C, 0, 0, 0, 0x02, 0, 0, 0, 0x65, 0, 0x66, 0};
  EXPECT_EQ(EncodePattern(*p), std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));
}

TEST(StripePatternTest, EveryKindEncodesItsBlockAndDecodesBack) {
  for (StripePatternType type :
       {StripePatternType::kRaid0, StripePatternType::kMirror, StripePatternType::kStandby, StripePatternType::kEC}) {
    SCOPED_TRACE(StripePattern::TypeToStr(type));
    std::unique_ptr<StripePattern> p = MakePattern(type, {101, 102, 7});
    bool ec = type == StripePatternType::kEC;
    // These four values must equal the ones Block writes when its ec argument is true, or the byte
    // comparison below fails.
    if (ec) {
      auto* e = static_cast<ECPattern*>(p.get());
      e->data_blocks = 4;
      e->aux_param = 9;
      e->block_size = 0x20000;
      e->start_osd_index = 2;
    }
    std::string bytes = EncodePattern(*p);
    EXPECT_EQ(bytes, Block(static_cast<uint32_t>(type), 0x80000, 1, 4, {101, 102, 7}, ec));

    Decoder dec(bytes.data(), bytes.size());
    std::unique_ptr<StripePattern> back(StripePattern::Decode(dec));
    ASSERT_TRUE(back);
    EXPECT_TRUE(dec.Good());
    EXPECT_EQ(dec.position(), bytes.size());
    EXPECT_EQ(back->type(), type);
    EXPECT_EQ(back->length(), 0u) << "a decoded pattern keeps no length";
    EXPECT_TRUE(back->IsStripeEntryEquals(*p));
    // Encoding again covers what IsStripeEntryEquals leaves out: it ignores, for example, the EC
    // block size, so equality alone would not show that every field survived.
    EXPECT_EQ(EncodePattern(*back), bytes);
    if (ec) {
      auto* e = static_cast<ECPattern*>(back.get());
      EXPECT_EQ(e->data_blocks, 4u);
      EXPECT_EQ(e->aux_param, 9u);
      EXPECT_EQ(e->block_size, 0x20000u);
      EXPECT_EQ(e->start_osd_index, 2u);
    }
  }
}

TEST(StripePatternTest, EmptyTargetListAndMeasuring) {
  Raid0Pattern p(0x10000, 3, 0);
  std::string bytes = EncodePattern(p);
  EXPECT_EQ(bytes, Block(1, 0x10000, 3, 0, {}));
  // An Encoder without a buffer only counts. With no ids the block is 14 + 4 + 8 = 26 bytes, since
  // an empty list still writes its length and count.
  Encoder measure;
  measure % p;
  EXPECT_EQ(measure.position(), 26u);

  // Twenty bytes hold the header but not the whole 26 byte block, so the encoder must report the
  // shortage through Ok().
  char small[20];
  Encoder tooSmall(small, sizeof(small));
  tooSmall % p;
  EXPECT_FALSE(tooSmall.Ok());

  Decoder dec(bytes.data(), bytes.size());
  std::unique_ptr<StripePattern> back(StripePattern::Decode(dec));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ImmutableStripeOsds().empty());
}

TEST(StripePatternTest, ReaderStopsAfterTheContent) {
  // The block is 30 bytes long. With its length word patched to 100 and two bytes appended, the
  // reader must still stop at 30, leaving the two extra bytes for whatever field comes next.
  std::string bytes = Block(2, 0x10000, 1, 2, {5, 6});
  // A stored length larger than the content is not used to skip.
  bytes[0] = 100;
  bytes += "\xAB\xCD";
  Decoder dec(bytes.data(), bytes.size());
  std::unique_ptr<StripePattern> p(StripePattern::Decode(dec));
  ASSERT_TRUE(p);
  EXPECT_EQ(dec.position(), bytes.size() - 2);
}

// One stored type number and the pattern type it must turn into. With viaFmt false the format is
// not passed on, because plain Decode takes none.
struct FmtCase {
  uint32_t stored;
  StripePatternFormat format;
  bool viaFmt;
  int expectedType;  // 0: refused
};

TEST(StripePatternTest, StoredTypeMappingByFormat) {
  // Stored 3 stays 3 through Decode but becomes 2 through DecodeFmt with format 0. With format 1,
  // the numbers 0, 1, 2, 3 and 5 become 3, while 4 stays 4. An unknown number such as 9 is
  // accepted as 3 with format 3 and refused with format 2.
  const FmtCase cases[] = {
      {3, 0, false, 3}, {3, 0, true, 2}, {1, 0, true, 1}, {2, 0, true, 2}, {4, 0, true, 4},
      {1, 1, true, 3},  {2, 1, true, 3}, {3, 1, true, 3}, {4, 1, true, 4}, {0, 1, true, 3},
      {5, 1, true, 3},  {9, 3, true, 3}, {0, 0, false, 0}, {5, 0, false, 0}, {9, 0, false, 0},
      {0, 0, true, 0},  {5, 0, true, 0}, {9, 2, true, 0},
  };
  LogCapture log;
  for (const FmtCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "stored=" << c.stored << " format=" << c.format << " fmt=" << c.viaFmt);
    // Only blocks expected to decode as type 4 get the 16 extra bytes. Adding them to another type
    // would leave the position short of the end, and omitting them for type 4 would make the read
    // run out.
    std::string bytes = Block(c.stored, 0x10000, 1, 2, {5, 6}, c.expectedType == 4);
    Decoder dec(bytes.data(), bytes.size());
    std::unique_ptr<StripePattern> p(c.viaFmt ? StripePattern::DecodeFmt(c.format, dec) : StripePattern::Decode(dec));
    if (c.expectedType == 0) {
      EXPECT_FALSE(p);
      EXPECT_FALSE(dec.Good());
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(static_cast<int>(p->type()), c.expectedType);
      EXPECT_EQ(p->ImmutableStripeOsds(), (std::vector<uint16_t>{5, 6}));
      EXPECT_EQ(dec.position(), bytes.size()) << "the whole block is consumed, so later fields stay in place";
    }
  }
  EXPECT_EQ(log.Read().find("Failed to decode pattern"), std::string::npos) << "refused types fail silently";
}

TEST(StripePatternTest, HeaderFailuresAreSilent) {
  LogCapture log;
  std::string zeroChunk = Block(1, 0, 1, 2, {5});
  // Three header failures: a chunk size of zero, 13 bytes where the header needs 14, and no bytes
  // at all.
  std::string bytes[] = {zeroChunk, zeroChunk.substr(0, 13), std::string()};
  for (const std::string& b : bytes) {
    Decoder dec(b.data(), b.size());
    EXPECT_EQ(StripePattern::Decode(dec), nullptr);
    EXPECT_FALSE(dec.Good());
  }
  EXPECT_EQ(log.Read().find("Failed to decode pattern"), std::string::npos);
}

TEST(StripePatternTest, ContentFailuresAreLoggedWithTheType) {
  // Offsets in this block: the default count at 14, the list length at 18, the list count at 22,
  // the ids from 26 and the EC fields from 30, 46 bytes in total.
  std::string good = Block(4, 0x10000, 1, 2, {5, 6}, true);
  std::string wrongLength = good;
  wrongLength[18] = 9;  // collection length should be 12
  std::string hugeCount = good;
  hugeCount[22] = '\xFF';
  hugeCount[23] = '\xFF';
  hugeCount[24] = '\xFF';
  hugeCount[25] = '\x7F';
  // The last two inputs are cuts: one loses the final byte of the last EC field, the other ends
  // one byte into the list count. Both keep the full header, so the type is known and can be
  // logged.
  std::string inputs[] = {wrongLength, hugeCount, good.substr(0, good.size() - 1), good.substr(0, 23)};
  for (const std::string& b : inputs) {
    // A fresh capture per input makes each failure produce its own log line; a shared one could
    // pass on an earlier message.
    LogCapture log;
    Decoder dec(b.data(), b.size());
    EXPECT_EQ(StripePattern::DecodeFmt(0, dec), nullptr);
    EXPECT_FALSE(dec.Good());
    std::string text = log.Read();
    EXPECT_NE(text.find("Failed to decode pattern=4"), std::string::npos) << text;
    EXPECT_NE(text.find("DecodeFmt"), std::string::npos) << text;
  }
}

TEST(StripePatternTest, EveryTruncationIsRefused) {
  // An EC block with three ids is 48 bytes, so the cuts from 0 to 47 pass through the header, the
  // list and the EC fields, including exact field boundaries.
  std::string good = Block(4, 0x10000, 1, 2, {5, 6, 7}, true);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::string part = good.substr(0, cut);
    Decoder dec(part.data(), part.size());
    std::unique_ptr<StripePattern> p(StripePattern::Decode(dec));
    EXPECT_FALSE(p) << cut;
  }
}

TEST(StripePatternTest, TypeNames) {
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType::kRaid0), "Raid0");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType::kMirror), "Mirror");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType::kStandby), "Standby");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType::kEC), "EC");
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(6)), "Unknown:6");
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(0)), "Unknown:0");
  // An unknown number is printed as a signed value, so 0xFFFFFFFE reads as -2.
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(0xFFFFFFFE)), "Unknown:-2");
  EXPECT_EQ(ECPattern().TypeToStr(), "EC");
}

TEST(StripePatternTest, PerTypeConstants) {
  struct Case {
    StripePatternType type;
    uint32_t minNr, minNum;
  } cases[] = {{StripePatternType::kRaid0, 1, 1},
               {StripePatternType::kMirror, 1, 2},
               {StripePatternType::kStandby, 1, 2},
               {StripePatternType::kEC, 1, 1}};
  for (const Case& c : cases) {
    std::unique_ptr<StripePattern> p = MakePattern(c.type, {1, 2, 3});
    EXPECT_EQ(p->MinNrOsds(), c.minNr);
    EXPECT_EQ(p->min_num_osds(), c.minNum);
    EXPECT_EQ(p->AssignedNrOsds(), 3u);
  }
  EXPECT_EQ(StripePattern::Create(static_cast<StripePatternType>(5), 1, 1), nullptr);
}

TEST(StripePatternTest, Equality) {
  // The base is a shared_ptr because the comparisons below use the overloads that take one; the
  // round trip test compares by reference instead.
  auto base = std::shared_ptr<StripePattern>(MakePattern(StripePatternType::kRaid0, {1, 2}));
  std::unique_ptr<StripePattern> same(base->clone());
  EXPECT_TRUE(same->IsStripeEntryEquals(base));

  std::unique_ptr<StripePattern> otherId(base->clone());
  otherId->MutableStripeOsds()[1] = 3;
  EXPECT_FALSE(otherId->IsStripeEntryEquals(base));

  std::unique_ptr<StripePattern> otherPool(base->clone());
  otherPool->set_pool_id(2);
  EXPECT_FALSE(otherPool->IsStripeEntryEquals(base));
  EXPECT_TRUE(otherPool->IsEntryEquals(base)) << "the pool is compared by the header, not the content";

  std::unique_ptr<StripePattern> otherDefault(base->clone());
  otherDefault->set_default_nr_osds(9);
  EXPECT_FALSE(otherDefault->IsStripeEntryEquals(base));

  std::unique_ptr<StripePattern> mirror = MakePattern(StripePatternType::kMirror, {1, 2});
  EXPECT_FALSE(mirror->IsStripeEntryEquals(base));
  EXPECT_FALSE(mirror->IsEntryEquals(base));
  // An empty pointer compares as unequal instead of being dereferenced.
  EXPECT_FALSE(base->IsStripeEntryEquals(std::shared_ptr<StripePattern>()));

  auto ec = std::make_shared<ECPattern>(0x80000, 1, 4);
  ec->MutableStripeOsds() = {1, 2};
  std::unique_ptr<StripePattern> ecCopy(ec->clone());
  // Differing block_size and data_blocks do not make two EC patterns unequal; callers that care
  // about them must compare them separately.
  static_cast<ECPattern*>(ecCopy.get())->block_size = 4096;
  static_cast<ECPattern*>(ecCopy.get())->data_blocks = 8;
  EXPECT_TRUE(ecCopy->IsStripeEntryEquals(std::static_pointer_cast<StripePattern>(ec)));
  EXPECT_EQ(static_cast<ECPattern*>(ecCopy.get())->aux_param, ec->aux_param);
}

TEST(StripePatternTest, UpdateStripeOsdsNeedsTheSameLength) {
  std::unique_ptr<StripePattern> three = MakePattern(StripePatternType::kRaid0, {1, 2, 3});
  std::unique_ptr<StripePattern> two = MakePattern(StripePatternType::kMirror, {8, 9});
  // Two ids cannot replace three. The refusal leaves the old list whole, with no partial copy.
  EXPECT_FALSE(three->UpdateStripeOsds(two.get()));
  EXPECT_EQ(three->ImmutableStripeOsds(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_FALSE(three->UpdateStripeOsds(nullptr));

  // Only the number of ids has to match, not the type: an EC pattern may supply ids to a Raid0
  // one.
  std::unique_ptr<StripePattern> other = MakePattern(StripePatternType::kEC, {7, 8, 9});
  other->set_default_nr_osds(11);
  EXPECT_TRUE(three->UpdateStripeOsds(other.get()));
  EXPECT_EQ(three->ImmutableStripeOsds(), (std::vector<uint16_t>{7, 8, 9}));
  EXPECT_EQ(three->default_nr_osds(), 4u) << "only the ids change";
  EXPECT_EQ(three->type(), StripePatternType::kRaid0);
}

}  // namespace
