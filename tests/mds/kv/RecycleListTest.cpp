// Recycle-bin listings on a real database: by deletion time, by path prefix and the directory
// view, with their resume keys, limits and stop conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "RecycleTestUtil.h"

using recycle::RecycleKv;
using recycle::RecycleKvMap;
using recycletest::Bin;
using recycletest::Record;

namespace {

class RecycleListTest : public recycletest::RecycleDbTest {
 protected:
  // Records r00..r19 of bin 1 deleted at 1000, 1010, ...; one record of bins 0, 10 and 2 around them.
  void TimeFixture() {
    for (int i = 0; i < 20; i++) {
      char eid[16];
      std::snprintf(eid, sizeof(eid), "r%02d", i);
      AddFile(Record(eid, 1, 1000 + 10 * static_cast<uint64_t>(i), "/f"));
    }
    AddFile(Record("bin0", 0, 1005, "/f"));
    AddFile(Record("bin10", 10, 1005, "/f"));
    AddFile(Record("bin2", 2, 1005, "/f"));
  }
  static std::vector<std::string> Eids(const RecycleKvMap& m, bool reverse = false) {
    std::vector<std::string> out;
    for (auto& [k, v] : m) out.push_back(v.eid);
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Range(int from, int to) {  // inclusive, either direction
    std::vector<std::string> out;
    for (int i = from;; i += from <= to ? 1 : -1) {
      char eid[16];
      std::snprintf(eid, sizeof(eid), "r%02d", i);
      out.push_back(eid);
      if (i == to) break;
    }
    return out;
  }
};

TEST_F(RecycleListTest, TimeOrderResumedAtTheTenthRecord) {
  TimeFixture();
  recycle::Recycle bin = Bin(1, 0);
  RecycleKvMap first;
  std::string none;
  kv_->ScanRecycleKeyTime(bin, false, 10, none, first);
  ASSERT_EQ(Eids(first), Range(0, 9));
  std::string tenth = std::prev(first.end())->first;
  EXPECT_EQ(tenth, "T:1:00000000000000001090r09");

  RecycleKvMap forward;
  kv_->ScanRecycleKeyTime(bin, false, 100, tenth, forward);
  EXPECT_EQ(Eids(forward), Range(10, 19));
  RecycleKvMap reverse;
  kv_->ScanRecycleKeyTime(bin, true, 3, tenth, reverse);
  EXPECT_EQ(Eids(reverse, true), Range(8, 6));
  RecycleKvMap rest;
  kv_->ScanRecycleKeyTime(bin, true, 100, tenth, rest);
  EXPECT_EQ(Eids(rest, true), Range(8, 0));
}

TEST_F(RecycleListTest, TimeListingWithoutResumeKeyStartsAtItsTime) {
  TimeFixture();
  std::string none;
  struct Case {
    int64_t time;
    bool reverse;
    std::vector<std::string> want;  // in walking order
  } cases[] = {
      {1050, false, Range(5, 19)},
      {1050, true, Range(4, 0)},
      {1051, false, Range(6, 19)},
      {0, true, {}},
      {5000, false, {}},
      {-1, false, Range(0, 19)},
      {-1, true, Range(19, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << (c.reverse ? " reverse" : " forward"));
    recycle::Recycle bin = Bin(1, c.time);
    RecycleKvMap out;
    kv_->ScanRecycleKeyTime(bin, c.reverse, 100, none, out);
    EXPECT_EQ(Eids(out, c.reverse), c.want);
  }
  // Another bin's resume key gives nothing of either bin.
  recycle::Recycle bin = Bin(1, 0);
  std::string foreign = "T:0:00000000000000001005bin0";
  RecycleKvMap out;
  kv_->ScanRecycleKeyTime(bin, false, 100, foreign, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(RecycleListTest, LimitZeroAndAFullMapStillAddOne) {
  TimeFixture();
  recycle::Recycle bin = Bin(1, 0);
  std::string none;
  RecycleKvMap out;
  kv_->ScanRecycleKeyTime(bin, false, 0, none, out);
  EXPECT_EQ(Eids(out), Range(0, 0));
  kv_->ScanRecycleKeyPath(bin, 0, out, "/", "");
  EXPECT_EQ(out.size(), 2u);  // the path key of r00 joins
  RecycleKvMap full;
  full.emplace("A:x", RecycleKv());
  full.emplace("A:y", RecycleKv());
  kv_->ScanRecycleKeyTime(bin, false, 2, none, full);
  EXPECT_EQ(full.size(), 3u);
}

TEST_F(RecycleListTest, NonMasterOrUnhealthyStopsBeforeTheFirstKey) {
  TimeFixture();
  recycle::Recycle bin = Bin(1, 0);
  std::string none;
  for (bool master : {false, true}) {
    env_.master = master;
    env_.up_clean = !master;  // master but not up and clean
    RecycleKvMap out;
    kv_->ScanRecycleKeyTime(bin, false, 100, none, out);
    kv_->ScanRecycleKeyPath(bin, 100, out, "/", "");
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(RecycleListTest, PathPrefixAlsoListsSiblingsThatExtendIt) {
  AddFile(Record("x1", 1, 1, "/d/x"));
  AddFile(Record("x2", 1, 1, "/dx"));
  AddFile(Record("x3", 1, 1, "/e"));
  AddFile(Record("x4", 2, 1, "/d/y"));
  RecycleKvMap out;
  kv_->ScanRecycleKeyPath(Bin(1), 100, out, "/d", "");
  EXPECT_EQ(Eids(out), (std::vector<std::string>{"x2", "x1"}));
  RecycleKvMap dirOnly;
  kv_->ScanRecycleKeyPath(Bin(1), 100, dirOnly, "/d/", "");
  EXPECT_EQ(Eids(dirOnly), (std::vector<std::string>{"x1"}));
  // A record whose primary is gone is skipped and the walk goes on.
  ASSERT_EQ(kv_->Delete(kv::kCfRecycle, "E:x2", false), OrvuErr::OK);
  RecycleKvMap skipped;
  kv_->ScanRecycleKeyPath(Bin(1), 100, skipped, "/d", "");
  EXPECT_EQ(Eids(skipped), (std::vector<std::string>{"x1"}));
  EXPECT_TRUE(log_->Has("Failed to get recyclekv eid=x2"));
}

TEST_F(RecycleListTest, DirectoryViewShowsOneRecordPerSubdirectory) {
  AddFile(Record("f1", 1, 1, "/d/f1"));
  AddFile(Record("f2", 1, 1, "/d/f2"));
  for (int i = 0; i < 100; i++) {
    char name[16];
    std::snprintf(name, sizeof(name), "s%03d", i);
    AddFile(Record(name, 1, 1, std::string("/d/s/file") + name));
  }
  AddFile(Record("t1", 1, 1, "/d/t"));
  AddFile(Record("up", 1, 1, "/e/f"));

  recycle::Recycle bin = Bin(1, -1, "/d/");
  std::string none;
  RecycleKvMap page;
  kv_->SearchRecycleDir(bin, false, 10, none, page);
  EXPECT_EQ(Eids(page), (std::vector<std::string>{"f1", "f2", "s000", "t1"}));

  // Three records: resumed with the subdirectory's record the walk goes on after its subtree.
  RecycleKvMap three;
  kv_->SearchRecycleDir(bin, false, 3, none, three);
  ASSERT_EQ(Eids(three), (std::vector<std::string>{"f1", "f2", "s000"}));
  std::string last = std::prev(three.end())->first;
  EXPECT_EQ(last, "P:1:/d/s/files000s000");
  RecycleKvMap next;
  kv_->SearchRecycleDir(bin, false, 10, last, next);
  EXPECT_EQ(Eids(next), (std::vector<std::string>{"t1"}));

  // Reverse: the highest key of each subtree, newest name first.
  RecycleKvMap back;
  kv_->SearchRecycleDir(bin, true, 10, none, back);
  EXPECT_EQ(Eids(back), (std::vector<std::string>{"f1", "f2", "s099", "t1"}));
  std::string t1Key = "P:1:/d/tt1";
  RecycleKvMap beforeT;
  kv_->SearchRecycleDir(bin, true, 2, t1Key, beforeT);
  EXPECT_EQ(Eids(beforeT), (std::vector<std::string>{"f2", "s099"}));
}

TEST_F(RecycleListTest, DirectoryViewEndsOnKeysThatAreTheirOwnSeekTarget) {
  // Records whose path key is exactly "<dir>//" or "<dir>/" (an empty entry id, as a replayed
  // record may carry) are listed once, and the walk ends.
  AddFile(Record("", 1, 1, "/d/s//"));
  AddFile(Record("a", 1, 1, "/d/s/f"));
  AddFile(Record("z", 1, 1, "/d/z"));
  recycle::Recycle bin = Bin(1, -1, "/d/");
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    for (std::string last : {std::string(), std::string("P:1:/d/s//"), std::string("P:1:/d/s/")}) {
      RecycleKvMap out;
      kv_->SearchRecycleDir(bin, reverse, 10, last, out);
      EXPECT_LE(out.size(), 3u);
    }
  }
  RecycleKvMap forward;
  std::string none;
  kv_->SearchRecycleDir(bin, false, 10, none, forward);
  EXPECT_EQ(Eids(forward), (std::vector<std::string>{"a", "", "z"}));
}

}  // namespace
