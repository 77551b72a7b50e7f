/*
 * Checks that Path keeps two things in step: the normalised text and the list of separator
 * positions in it. Construction, appending and UpdateSlashPositions must each leave both
 * consistent, and element access is checked on the result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/toolkit/Path.h"

namespace {
struct NormCase {
  const char* in;
  const char* text;
  std::vector<uint64_t> slashes;
};

TEST(PathTest, NormalisesTextAndRecordsSeparators) {
  // Positions count in the normalised text, not in the input: "ab/cd//e" becomes "ab/cd/e" with
  // separators at 2 and 5. A leading slash stays when a name follows, while slashes alone give an
  // empty path.
  const NormCase cases[] = {
      {"", "", {}},         {"/", "", {}},          {"///", "", {}},        {"a", "a", {}},
      {"a/", "a", {}},      {"a//b", "a/b", {1}},   {"a//b/", "a/b", {1}},  {"//a", "/a", {0}},
      {"/a/b", "/a/b", {0, 2}}, {"/a//b///", "/a/b", {0, 2}}, {"ab/cd//e", "ab/cd/e", {2, 5}},
  };
  for (const auto& c : cases) {
    Path p(c.in);
    EXPECT_EQ(p.str(), c.text) << "input '" << c.in << "'";
    EXPECT_EQ(p.SlashPositions(), c.slashes) << "input '" << c.in << "'";
  }
}

TEST(PathTest, UpdateSlashPositionsAfterInPlaceEdit) {
  Path p("a/b");
  p.UpdateSlashPositions();
  EXPECT_EQ(p.str(), "a/b");
  EXPECT_EQ(p.SlashPositions(), std::vector<uint64_t>({1}));

  // Editing the string directly bypasses the position list, so UpdateSlashPositions must follow.
  // "a/b/c//" then becomes "a/b/c" with separators at 1 and 3.
  p.MutableStr() += "/c//";
  p.UpdateSlashPositions();
  EXPECT_EQ(p.str(), "a/b/c");
  EXPECT_EQ(p.SlashPositions(), std::vector<uint64_t>({1, 3}));
}

TEST(PathTest, ElementsOfAbsoluteAndRelativePaths) {
  Path abs("/x/yy/z");
  EXPECT_TRUE(abs.IsAbsolute());
  ASSERT_EQ(abs.size(), 3u);
  EXPECT_EQ(abs.Elements(), std::vector<std::string>({"x", "yy", "z"}));

  Path rel("x/yy");
  EXPECT_FALSE(rel.IsAbsolute());
  EXPECT_EQ(rel.Elements(), std::vector<std::string>({"x", "yy"}));

  EXPECT_EQ(Path("").size(), 0u);
  EXPECT_EQ(Path("/").size(), 0u);
  try {
    (void)rel[2];
    FAIL() << "expected out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Path element index out of range.");
  }
}

TEST(PathTest, AppendDirnameAndBack) {
  Path p("/data/meta/");
  // Appending an empty path adds no trailing separator.
  p /= "";
  EXPECT_EQ(p.str(), "/data/meta");
  p /= "dentries";
  EXPECT_EQ(p.str(), "/data/meta/dentries");
  EXPECT_EQ(p.SlashPositions(), std::vector<uint64_t>({0, 5, 10}));
  EXPECT_EQ(p.back(), "dentries");
  EXPECT_EQ(p.dirname().str(), "/data/meta");
  EXPECT_EQ(Path("single").dirname().str(), "");
  EXPECT_EQ(Path("single").back(), "single");

  Path empty;
  empty /= "a//b/";
  EXPECT_EQ(empty.str(), "a/b");
  EXPECT_EQ(empty.SlashPositions(), std::vector<uint64_t>({1}));

  try {
    p /= "/abs";
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Can't concatenate absolute path; Base: /data/meta/dentries Concatenated path: /abs.");
  }
  // The refused append left the base as it was.
  EXPECT_EQ(p.str(), "/data/meta/dentries");

  EXPECT_EQ((Path("replica") / Path("inodes/1")).str(), "replica/inodes/1");
  // An empty base accepts an absolute path, unlike the filled one above.
  EXPECT_EQ((Path("") / Path("/abs")).str(), "/abs");
}
}  // namespace
