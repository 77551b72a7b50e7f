#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mds/cleanup/recycle/MdsRecycleStore.h"

namespace {

recycle::Recycle Bin(const std::string& path, bool active = true) {
  recycle::Recycle bin;
  bin.path = path;
  bin.active = active;
  return bin;
}

TEST(MdsRecycleStoreTest, LongestProperPrefixOfAnActiveBin) {
  recycle::MdsRecycleStore store;
  store.SyncRecycleInfo({{1, Bin("/a")}, {2, Bin("/a/b/")}, {3, Bin("/c", false)}, {4, Bin("/")}});
  struct Case {
    const char* path;
    uint32_t id;
  } cases[] = {
      {"", 0},          {"/a", 4},        {"/a/", 4},   {"/a/x", 1},  {"/ab", 4},
      {"/a/b", 1},      {"/a/b/", 1},     {"/a/b/f", 2}, {"/c/f", 4}, {"x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(store.GetRecycleIDByPath(c.path), c.id) << c.path;

  store.SyncRecycleInfo({{5, Bin("/c", false)}});
  EXPECT_EQ(store.GetRecycleIDByPath("/c/f"), 0u);
}

}  // namespace
