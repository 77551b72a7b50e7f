/*
 * Checks the text form of a string map in both directions: FromBuf splits key=value lines into
 * entries, and ToBuf writes them back in key order. The reading cases fix how comments, blanks,
 * repeated keys and missing = signs are treated, and the writing test feeds its output to the
 * reader to show that ordinary entries survive the round trip.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/config/Serde.h"

namespace {
using Entries = std::map<std::string, std::string>;

Entries Read(const std::string& text) {
  Entries out;
  serde::FromBuf(text.data(), static_cast<int>(text.size()), out);
  return out;
}
}  // namespace

TEST(SerdeBufTest, ReadsMapText) {
  struct Case {
    const char* name;
    std::string text;
    Entries expected;
  };
  // The # test looks at the untrimmed line, so " #k=v" is an entry with the key "#k".
  const Case cases[] = {
      {"lines", "A=11,12C\n3=6,5\n", {{"A", "11,12C"}, {"3", "6,5"}}},
      {"last line without newline", "1=2\n3=4", {{"1", "2"}, {"3", "4"}}},
      {"comments and empty lines skipped", "#x=1\n\n7=5,6\n", {{"7", "5,6"}}},
      {"blanks trimmed, later line wins", " 7 \t= 5 , 6 \r\n7=8,9\n", {{"7", "8,9"}}},
      {"further = stay in the value", "k=a=b\n", {{"k", "a=b"}}},
      {"no = gives an empty value", "lonely\n", {{"lonely", ""}}},
      {"a line of blanks gives an empty key", "   \n", {{"", ""}}},
      {"an indented # is no comment", " #k=v\n", {{"#k", "v"}}},
      {"empty", "", {}},
      {"five kinds of line", "a=1\n#b=2\n\n c = 3 \nd", {{"a", "1"}, {"c", "3"}, {"d", ""}}},
      {"x=1=2", "x=1=2\n", {{"x", "1=2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.expected) << c.name;

  Entries untouched{{"keep", "1"}};
  // A negative length or a null buffer leaves the map as it was; it is not cleared.
  serde::FromBuf("x=1", -1, untouched);
  serde::FromBuf(nullptr, 5, untouched);
  EXPECT_EQ(untouched, (Entries{{"keep", "1"}}));
  // The length bounds the read: nothing past it is looked at.
  Entries cut;
  serde::FromBuf("a=1\nb=2", 3, cut);
  EXPECT_EQ(cut, (Entries{{"a", "1"}}));
}

TEST(SerdeBufTest, WritesMapTextThatReadsBack) {
  const Entries entries{{"10", "1F"}, {"2", "1"}, {"A", "11,12C"}};
  const std::string text = serde::ToBuf(entries);
  // Keys sort as text, so "10" comes before "2".
  EXPECT_EQ(text, "10=1F\n2=1\nA=11,12C\n");
  EXPECT_EQ(Read(text), entries);
  // An empty key or one starting with # loses its = and value, and the reader would skip both of
  // these lines.
  EXPECT_EQ(serde::ToBuf({{"", "x"}, {"#c", "y"}}), "\n#c\n");
  EXPECT_EQ(serde::ToBuf({}), "");
}
