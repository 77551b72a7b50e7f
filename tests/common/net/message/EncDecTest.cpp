/*
 * Pins down the byte format that the encoder and decoder share, from single integers through
 * strings to whole collections. Encoding usually takes two passes, one without a buffer to learn
 * the size and one into a buffer of that size. Both sides keep a sticky failure state instead of
 * throwing, so the tests chain operations and look at Ok or Good afterwards. The decoding tests
 * feed forged lengths, counts and terminators and also check what a failed read leaves in its
 * destination.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/EncDec.h"

namespace {

std::string Bytes(const char* buf, size_t n) { return std::string(buf, n); }

// A record whose single field list serves both directions: the context decides whether the fields
// are written or read, so their order cannot drift apart between the two.
struct Rec {
  uint16_t a = 0;
  uint32_t b = 0;
  std::string name;

  // This is deduced as a pointer to const when encoding and to a mutable record when decoding.
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->a % obj->b % encdec::Str(obj->name, 4);
  }
};

TEST(Encoder, MeasuresWithoutBuffer) {
  Encoder enc;
  enc % uint32_t{7};
  enc % encdec::RawStringEnc{"abc", 3, 4};
  // 4 bytes for the integer, then 4 for the length and 3 + 1 for text and NUL, which is already a
  // multiple of 4: 12.
  EXPECT_EQ(enc.position(), 12u);
  EXPECT_EQ(enc.capacity(), 0u);
  // A measuring encoder never reports Ok, so after a measuring pass only position() is meaningful.
  EXPECT_FALSE(enc.Ok());
}

TEST(Encoder, StringFieldLayouts) {
  struct Case {
    std::string text;
    uint32_t align;
    unsigned prefix;  // bytes written before the field
    std::string expect;
  } cases[] = {
      {"abc", 1, 0, std::string("\x03\0\0\0abc\0", 8)},
      {"", 4, 0, std::string(8, '\0')},
      {"ab", 4, 1, std::string("\0\x02\0\0\0ab\0\0", 9)},  // padded by its own length
      {"abcd", 4, 0, std::string("\x04\0\0\0abcd\0\0\0\0", 12)},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The 0x55 fill shows that skipped, NUL and padding bytes are really written as zero rather
    // than left over from the buffer.
    std::memset(buf, 0x55, sizeof(buf));
    Encoder enc(buf, sizeof(buf));
    enc.Skip(c.prefix);
    // Padding counts text plus NUL, not the position in the buffer. After a prefix of 1, "ab"
    // takes 4 + 3 bytes and ends at 8, yet one more byte is added because 3 rounds up to 4, giving
    // 9.
    enc % encdec::Str(c.text, c.align);
    ASSERT_TRUE(enc.Ok()) << c.text;
    EXPECT_EQ(Bytes(buf, enc.position()), c.expect) << c.text << " align " << c.align;
  }
}

TEST(Encoder, OverflowKeepsFullSizeAndWritesNothingMore) {
  char buf[10] = {};
  Encoder enc(buf, sizeof(buf));
  // The first value fills 8 of 10 bytes; the second needs 4 and finds 2, so none of it is written,
  // but position still advances to 12. A caller can thus read the size it would have needed.
  enc % uint64_t{0x0807060504030201ull} % uint32_t{0xAABBCCDD};
  EXPECT_EQ(Bytes(buf, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(buf[8], 0);
  EXPECT_EQ(enc.capacity(), 0u);
  EXPECT_EQ(enc.position(), 12u);
  enc % uint8_t{1};  // once failed, every later write fails too
  EXPECT_EQ(enc.position(), 13u);
  EXPECT_FALSE(enc.Ok());
}

TEST(Encoder, IntegersAreLittleEndian) {
  char buf[15];
  Encoder enc(buf, sizeof(buf));
  // 1 + 2 + 4 + 8 fill the 15 bytes exactly, without alignment gaps; -2 is 0xFFFE and goes out as
  // FE FF.
  enc % uint8_t{0x11} % int16_t{-2} % uint32_t{0x01020304} % uint64_t{0x1122334455667788ull};
  ASSERT_TRUE(enc.Ok());
  EXPECT_EQ(Bytes(buf, 15),
            std::string("\x11\xFE\xFF\x04\x03\x02\x01\x88\x77\x66\x55\x44\x33\x22\x11", 15));
}

TEST(Decoder, ReadPastEndFailsAndKeepsDestination) {
  const char in[3] = {1, 2, 3};
  Decoder dec(in, sizeof(in));
  uint32_t v = 99;
  // Four bytes are wanted and three are there: position moves on by the full 4, the remaining
  // length drops to 0 and v is not touched.
  dec % v;
  EXPECT_FALSE(dec.Good());
  EXPECT_EQ(dec.length(), 0u);
  EXPECT_EQ(dec.position(), 4u);
  EXPECT_EQ(v, 99u);
}

TEST(Decoder, EmptyInputIsFailedFromTheStart) {
  Decoder dec("", 0);
  EXPECT_FALSE(dec.Good());
}

// The length word must be covered by the input together with the NUL and the padding. For
// 0xFFFFFFFF, length plus NUL would wrap to 0 in 32 bits, so that case also guards the bounds
// arithmetic.
TEST(Decoder, StringFields) {
  struct Case {
    std::string wire;
    uint32_t align;
    bool good;
    std::string expect;
  } cases[] = {
      {std::string("\x03\0\0\0abc\0", 8), 1, true, "abc"},
      {std::string("\x03\0\0\0abcX", 8), 1, false, ""},          // byte after text must be NUL
      {std::string("\x03\0\0\0ab", 6), 1, false, ""},            // truncated
      {std::string("\x02\0\0\0ab\0\0", 8), 4, true, "ab"},
      {std::string("\x02\0\0\0ab\0", 7), 4, false, ""},          // padding missing
      {std::string("\xFF\xFF\xFF\xFF", 4), 1, false, ""},        // forged length
      {std::string("\x02\0\0", 3), 1, false, ""},
  };
  for (const Case& c : cases) {
    Decoder dec(c.wire.data(), c.wire.size());
    // Starts non-empty so that the failing cases prove a failed string read clears its
    // destination, unlike a failed integer read, which keeps the old value.
    std::string out = "previous";
    dec % encdec::Str(out, c.align);
    EXPECT_EQ(dec.Good(), c.good) << c.expect;
    EXPECT_EQ(out, c.expect);
  }
}

TEST(Decoder, StringViewPointsIntoInput) {
  std::string wire("\x03\0\0\0xyz\0", 8);
  Decoder dec(wire.data(), wire.size());
  const char* p = nullptr;
  uint32_t len = 0;
  // Nothing is copied: p points just past the 4-byte length word, so it is valid only as long as
  // the input buffer is.
  dec % encdec::RawStringDec{p, len, 1};
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(p, wire.data() + 4);
  EXPECT_EQ(len, 3u);
}

TEST(Collections, TotalLengthIsChecked) {
  std::vector<uint16_t> in{5, 6};
  char buf[16];
  Encoder enc(buf, sizeof(buf));
  // With true the collection starts with a total that counts itself: 4 for the total, 4 for the
  // count and 2 * 2 for the elements make 12.
  enc.PutCollection<true>(in.begin(), in.end());
  ASSERT_TRUE(enc.Ok());
  ASSERT_EQ(enc.position(), 12u);
  EXPECT_EQ(Bytes(buf, 12), std::string("\x0C\0\0\0\x02\0\0\0\x05\0\x06\0", 12));

  std::vector<uint16_t> out;
  Decoder good(buf, 12);
  good.GetCollection<true>(out);
  EXPECT_TRUE(good.Good());
  EXPECT_EQ(out, in);

  // The total now says 13 and the input is given 13 bytes, so it does not run past the end; it
  // only disagrees with the 12 bytes that the count leads to.
  buf[0] = 13;
  char longer[13] = {};
  std::memcpy(longer, buf, 12);
  Decoder bad(longer, sizeof(longer));
  out.clear();
  bad.GetCollection<true>(out);
  EXPECT_FALSE(bad.Good());
  EXPECT_EQ(out, in);  // elements were read before the total was compared
}

TEST(Collections, CountOnlyListsSetsAndMaps) {
  std::list<uint32_t> l{1, 2, 3};
  std::set<uint64_t> s{9, 10};
  std::map<uint16_t, uint32_t> m{{1, 100}, {2, 200}};
  Encoder measure;
  measure.PutCollection<false>(l.begin(), l.end());
  measure.PutCollection<false>(s.begin(), s.end());
  measure.PutCollection<false>(m.begin(), m.end());
  std::vector<char> buf(measure.position());
  Encoder enc(buf.data(), buf.size());
  enc.PutCollection<false>(l.begin(), l.end());
  enc.PutCollection<false>(s.begin(), s.end());
  enc.PutCollection<false>(m.begin(), m.end());
  ASSERT_TRUE(enc.Ok());
  // With false there is a count but no total. Map entries are key and value without padding, 2 + 4
  // bytes each, so two of them take 12.
  ASSERT_EQ(enc.position(), 4 + 12 + 4 + 16 + 4 + 12u);

  std::list<uint32_t> l2;
  std::set<uint64_t> s2;
  // The old entry must be gone after GetMap, or the comparison with m fails.
  std::map<uint16_t, uint32_t> m2{{7, 7}};
  Decoder dec(buf.data(), buf.size());
  dec.GetCollection<false>(l2);
  dec.GetCollection<false>(s2);
  dec.GetMap(m2);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(l2, l);
  EXPECT_EQ(s2, s);
  EXPECT_EQ(m2, m);
}

TEST(Collections, ForgedCountFailsWithoutReadingOn) {
  // The count reads as 0x7FFFFFFF while 4 bytes remain. Neither the two elements that would fit
  // nor the old 42 may be left in the result.
  const char wire[8] = {'\xFF', '\xFF', '\xFF', '\x7F', 1, 0, 2, 0};
  std::vector<uint16_t> out{42};
  Decoder dec(wire, sizeof(wire));
  dec.GetCollection<false>(out);
  EXPECT_FALSE(dec.Good());
  EXPECT_TRUE(out.empty());

  std::map<uint32_t, uint32_t> m;
  Decoder dm(wire, sizeof(wire));
  dm.GetMap(m);
  EXPECT_FALSE(dm.Good());
  EXPECT_TRUE(m.empty());
}

TEST(Collections, RecordsRoundTripThroughOneFieldList) {
  std::vector<Rec> in{{1, 2, "one"}, {3, 4, ""}};
  Encoder measure;
  measure.PutCollection<true>(in.begin(), in.end());
  std::vector<char> buf(measure.position());
  Encoder enc(buf.data(), buf.size());
  // The const view selects the encoding side of the wrapper; it must give the same size as
  // PutCollection did when measuring.
  enc % encdec::Collection<true>(std::as_const(in));
  ASSERT_TRUE(enc.Ok());
  ASSERT_EQ(enc.position(), measure.position());

  std::vector<Rec> out;
  Decoder dec(buf.data(), buf.size());
  dec % encdec::Collection<true>(out);
  ASSERT_TRUE(dec.Good());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "one");
  EXPECT_EQ(out[1].a, 3);
  EXPECT_EQ(out[1].b, 4u);
}

TEST(StringCollections, WireFormAndChecks) {
  std::list<std::string> in{"a", "", "bc"};
  char buf[32];
  Encoder enc(buf, sizeof(buf));
  enc % in;
  ASSERT_TRUE(enc.Ok());
  // Strings carry no length of their own, each just ends in NUL: 8 bytes of head plus 2 + 1 + 3
  // give a total of 14 (0x0E). An empty string is a lone NUL.
  std::string expect("\x0E\0\0\0\x03\0\0\0a\0\0bc\0", 14);
  ASSERT_EQ(Bytes(buf, enc.position()), expect);

  std::vector<std::string> v;
  Decoder dec(buf, enc.position());
  dec % v;
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(v, (std::vector<std::string>{"a", "", "bc"}));

  // Total, count and the number of NULs in the text area must all agree; each case breaks one of
  // these relations or runs past the input.
  struct Case {
    const char* what;
    std::string wire;
  } bad[] = {
      {"count too small", std::string("\x0E\0\0\0\x02\0\0\0a\0\0bc\0", 14)},
      {"count too large", std::string("\x0E\0\0\0\x04\0\0\0a\0\0bc\0", 14)},
      {"area not NUL-terminated", std::string("\x0E\0\0\0\x03\0\0\0a\0\0bcX", 14)},
      {"total below head", std::string("\x04\0\0\0\x00\0\0\0", 8)},
      {"empty area with count", std::string("\x08\0\0\0\x01\0\0\0", 8)},
      {"area past input", std::string("\xFF\xFF\0\0\x01\0\0\0a\0", 10)},
      {"count 0 with area", std::string("\x0A\0\0\0\x00\0\0\0a\0", 10)},
  };
  for (const Case& c : bad) {
    std::set<std::string> out;
    Decoder d(c.wire.data(), c.wire.size());
    d % out;
    EXPECT_FALSE(d.Good()) << c.what;
  }
  std::set<std::string> none{"x"};
  // The smallest valid form is the head alone, total 8 and count 0, and it replaces what the set
  // held.
  std::string empty("\x08\0\0\0\x00\0\0\0", 8);
  Decoder de(empty.data(), empty.size());
  de % none;
  EXPECT_TRUE(de.Good());
  EXPECT_TRUE(none.empty());
}

}  // namespace
