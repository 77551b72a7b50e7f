/*
 * Checks how GroupIdGen picks a new id from a list of ids in use. The result is the largest id
 * plus one until 0xFFFF is taken, then the lowest free id from 1 up, and 0 once none is left. A
 * table covers short lists, and Range builds the nearly full ones.
 */
#include <gtest/gtest.h>

#include <list>

#include "common/cluster/GroupIdGen.h"

namespace {
// The counter is 32 bits wide because a uint16_t would wrap after 0xFFFF and the loop would never
// end.
std::list<uint16_t> Range(uint32_t from, uint32_t to) {
  std::list<uint16_t> ids;
  for (uint32_t id = from; id <= to; ++id) ids.push_back(static_cast<uint16_t>(id));
  return ids;
}
}  // namespace

TEST(GroupIdGenTest, NextAboveTheLargestElseTheLowestFree) {
  struct Case {
    const char* name;
    std::list<uint16_t> ids;
    uint16_t expected;
  };
  const Case cases[] = {
      {"empty", {}, 1},
      {"above largest", {3, 7}, 8},
      {"free ids below the largest are not reused", {1, 9}, 10},
      {"repeats count once", {5, 5, 2}, 6},
      {"0xFFFE gives the top id", {0xFFFE}, 0xFFFF},
      {"top taken, 1 free", {0xFFFF}, 1},
      {"top taken twice", {0xFFFF, 0xFFFF}, 1},
      {"top taken, first gap", {1, 2, 5, 0xFFFF}, 3},
      {"zero in the list, 1 free", {0, 2, 0xFFFF}, 1},
      {"zero and 1 in the list", {0, 1, 3, 0xFFFF}, 2},
      {"unordered input", {0xFFFF, 2, 1}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupIdGen::GenerateID(&c.ids), c.expected) << c.name;

  std::list<uint16_t> all = Range(1, 0xFFFF);
  EXPECT_EQ(GroupIdGen::GenerateID(&all), 0);
  all.push_back(0);
  EXPECT_EQ(GroupIdGen::GenerateID(&all), 0);
  std::list<uint16_t> all_but_top_gap = Range(1, 0xFFFD);
  all_but_top_gap.push_back(0xFFFF);
  EXPECT_EQ(GroupIdGen::GenerateID(&all_but_top_gap), 0xFFFE);

  // Only 2 lies strictly between 1 and 3; adjacent or equal ids leave nothing between them.
  EXPECT_TRUE(GroupIdGen::hasGap(1, 3));
  EXPECT_FALSE(GroupIdGen::hasGap(1, 2));
  EXPECT_FALSE(GroupIdGen::hasGap(0xFFFF, 0xFFFF));
}
