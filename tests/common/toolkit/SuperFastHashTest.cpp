#include "common/toolkit/SuperFastHash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reference values computed by a separate implementation of the published algorithm.
TEST(SuperFastHashTest, PublishedAlgorithmVectors) {
  struct Case {
    std::string data;
    uint32_t hash;
  };
  const std::vector<Case> cases = {
      {"a", 0x115ea782u},
      {"ab", 0x516b8b44u},
      {"abc", 0xd2be198au},
      {"abcd", 0xdad8b8dbu},
      {"\xff", 0x0u},
      {"\x80\x81\xfe", 0x48ccfc29u},  // trailing byte above 0x7f is taken as signed
      {"hello world", 0xa68c6882u},
      {"The quick brown fox jumps over the lazy dog", 0x05bf7ce3u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuperFastHash(c.data.data(), static_cast<int>(c.data.size())), c.hash) << c.data;
  }
  EXPECT_EQ(SuperFastHash(nullptr, 4), 0u);
  EXPECT_EQ(SuperFastHash("abc", 0), 0u);
}

}  // namespace
