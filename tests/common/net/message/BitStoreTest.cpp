#include <string>

#include <gtest/gtest.h>

#include "common/net/message/BitStore.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"

namespace {

std::string Encode(const BitStore& b) {
  Encoder measure;
  b.Encode(measure);
  std::string out(measure.position(), '\x55');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  b.Encode(enc);
  EXPECT_TRUE(enc.Ok());
  return out;
}

BitStore FromFeatures(std::initializer_list<unsigned> numbers) {
  BitStore b;
  unsigned largest = 0;
  for (unsigned n : numbers) largest = std::max(largest, n);
  b.SetSize(numbers.size() == 0 ? 1 : largest + 1);
  b.ClearBits();
  for (unsigned n : numbers) b.SetBit(n, true);
  return b;
}

TEST(BitStore, NodeFeatureSetOnTheWire) {
  BitStore b = FromFeatures({0, 1, 2, 4, 8, 9, 11, 12, 13, 14});
  EXPECT_EQ(b.num_bits(), 32u);
  EXPECT_EQ(Encode(b), std::string("\x20\0\0\0\0\0\0\0\x17\x7B\0\0\0\0\0\0", 16));
}

TEST(BitStore, SizesAndPadding) {
  struct Case {
    unsigned bits;
    unsigned numBits;
    size_t wireLen;
  } cases[] = {{0, 32, 16}, {1, 32, 16}, {33, 64, 16}, {64, 64, 16}, {65, 96, 24}, {128, 128, 24}};
  for (const Case& c : cases) {
    BitStore b;
    b.SetSize(c.bits);
    b.ClearBits();
    EXPECT_EQ(b.num_bits(), c.numBits) << c.bits;
    EXPECT_EQ(Encode(b).size(), c.wireLen) << c.bits;
  }
}

TEST(BitStore, CountsWhoseWordsWouldWrapAreRefused) {
  BitStore b;
  ASSERT_TRUE(b.SetSize(64));
  b.ClearBits();
  b.SetBit(40, true);
  for (unsigned bits : {0xFFFFFFFFu, 0xFFFFFFE1u}) {
    EXPECT_FALSE(b.SetSize(bits)) << bits;
    EXPECT_EQ(b.num_bits(), 64u) << bits;
    EXPECT_TRUE(b.GetBit(40)) << bits;
  }
}

TEST(BitStore, BitsRoundTripAndRangeRules) {
  BitStore b;
  b.SetBit(40, true);  // beyond 32 bits: ignored
  EXPECT_FALSE(b.GetBit(40));
  b.SetSize(100);
  b.ClearBits();
  b.SetBit(3, true);
  b.SetBit(40, true);
  b.SetBit(95, true);
  std::string wire = Encode(b);
  BitStore back;
  Decoder dec(wire.data(), wire.size());
  back.Encode(dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(dec.position(), wire.size());
  EXPECT_TRUE(back == b);
  EXPECT_TRUE(back.GetBit(95));
  EXPECT_FALSE(back.GetBit(94));
  EXPECT_FALSE(back.GetBit(500));

  BitStore copy;
  copy = b;
  EXPECT_TRUE(copy == b);
  copy.FreeHigherBits();
  EXPECT_EQ(copy.num_bits(), 32u);
  EXPECT_TRUE(copy.GetBit(3));
  BitStore wider;
  wider.SetSize(64);
  wider.ClearBits();
  wider.SetBit(3, true);
  EXPECT_FALSE(wider == copy);  // same first word, different bit counts
}

TEST(BitStore, DecodeEdgeCases) {
  // Bit count 0 reads as 32 bits and still skips the pad word.
  std::string zero("\0\0\0\0\x99\0\0\0\x05\0\0\0\0\0\0\0", 16);
  BitStore a;
  Decoder da(zero.data(), zero.size());
  a.Encode(da);
  ASSERT_TRUE(da.Good());
  EXPECT_EQ(da.position(), 16u);
  EXPECT_EQ(a.num_bits(), 32u);
  EXPECT_TRUE(a.GetBit(0));
  EXPECT_TRUE(a.GetBit(2));

  // A forged bit count (2^32 - 1 bits, 512 MiB of words) must not be believed.
  std::string forged("\xFF\xFF\xFF\xFF\0\0\0\0\x01\0\0\0\0\0\0\0", 16);
  BitStore f;
  Decoder df(forged.data(), forged.size());
  f.Encode(df);
  EXPECT_FALSE(df.Good());
  EXPECT_EQ(f.num_bits(), 32u);

  std::string truncated("\x40\0\0\0\0\0\0\0\x01\0\0\0\x02\0", 14);
  BitStore t;
  Decoder dt(truncated.data(), truncated.size());
  t.Encode(dt);
  EXPECT_FALSE(dt.Good());
}

}  // namespace
