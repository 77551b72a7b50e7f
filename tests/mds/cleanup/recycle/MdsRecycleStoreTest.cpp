#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "mds/cleanup/recycle/MdsRecycleStore.h"

namespace {

recycle::Recycle Bin(uint32_t id, const std::string& path, bool active = true) {
  recycle::Recycle bin;
  bin.id = id;
  bin.path = path;
  bin.active = active;
  return bin;
}

TEST(MdsRecycleStoreTest, WhichBinTakesAPath) {
  struct Case {
    const char* what;
    std::map<unsigned int, recycle::Recycle> bins;
    std::map<std::string, unsigned int> paths;
  } cases[] = {
      {"the deepest active bin strictly containing the path",
       {{5, Bin(5, "/a")}, {3, Bin(3, "/a/b/")}},
       {{"/a/b/c", 3}, {"/a/c", 5}, {"/a/b", 5}, {"/a", 0}, {"/ab/c", 0}, {"", 0}}},
      {"lowest id among equal paths", {{3, Bin(3, "/x")}, {7, Bin(7, "/x")}}, {{"/x/y", 3}}},
      {"an inactive bin is passed over", {{5, Bin(5, "/a")}, {3, Bin(3, "/a/b", false)}}, {{"/a/b/c", 5}}},
      {"a trailing slash is alike", {{5, Bin(5, "/a/")}}, {{"/a/b", 5}, {"/a", 0}, {"/a/", 0}, {"/ab", 0}}},
      {"the root bin takes every absolute path", {{1, Bin(1, "/")}}, {{"/a", 1}, {"/", 0}, {"a", 0}}},
      {"an empty path takes no file", {{2, Bin(2, "")}}, {{"/a", 0}, {"a", 0}, {"/", 0}}},
  };
  for (const Case& c : cases) {
    recycle::MdsRecycleStore store;
    store.SyncRecycleInfo(c.bins);
    for (const auto& [path, id] : c.paths) EXPECT_EQ(store.GetRecycleIDByPath(path), id) << c.what << ": " << path;
  }
}

TEST(MdsRecycleStoreTest, ASyncReplacesTheWholeMap) {
  recycle::MdsRecycleStore store;
  store.SyncRecycleInfo({{7, Bin(7, "/s")}, {8, Bin(8, "/t")}});
  recycle::Recycle out = Bin(99, "/kept");
  ASSERT_TRUE(store.GetRecycleCfg(7, out));
  EXPECT_EQ(out.path, "/s");
  EXPECT_TRUE(store.CheckRecycleId(7));

  store.SyncRecycleInfo({{8, Bin(8, "/t2")}});
  out = Bin(99, "/kept");
  EXPECT_FALSE(store.GetRecycleCfg(7, out));
  EXPECT_EQ(out.path, "/kept") << "an unknown bin leaves out alone";
  EXPECT_FALSE(store.CheckRecycleId(7));
  EXPECT_EQ(store.GetRecycleIDByPath("/s/f"), 0u);
  EXPECT_EQ(store.GetRecycleIDByPath("/t2/f"), 8u);

  std::map<unsigned int, recycle::Recycle> all = {{1, Bin(1, "/old")}};
  store.GetRecycleCfgAsMap(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at(8).path, "/t2");
  std::list<recycle::Recycle> list = {Bin(1, "/first")};
  store.SyncRecycleInfo({{9, Bin(9, "/b")}, {4, Bin(4, "/a")}});
  store.GetRecycleCfgAsList(list);
  ASSERT_EQ(list.size(), 3u) << "appended";
  EXPECT_EQ(list.back().id, 9u);
}

TEST(MdsRecycleStoreTest, IdZeroIsNeverABin) {
  recycle::MdsRecycleStore store;
  store.SyncRecycleInfo({{0, Bin(0, "/z")}});
  EXPECT_FALSE(store.CheckRecycleId(0));
}

}  // namespace
