// The stores by target: add keeps an existing store (and says so unless quiet), remove drops the
// entry while readers keep theirs, and pool-wide updates stop at the first target without one.
#include <gtest/gtest.h>

#include <list>
#include <thread>
#include <vector>

#include "common/toolkit/LogTopic.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "tests/support/LogCapture.h"

namespace {

// The repeat message with the id right behind its period, so a match also proves which target was
// named. It fits id 7 only, and a test that reuses it must add that id.
constexpr const char* kExists = "Tried to add exceeded quota store, which already exists.osd_id=7";

// Returns one set of the store as a list. The ids come back ascending and without repeats, so
// expectations are written sorted whatever order went in.
std::list<uint32_t> Ids(const ExceededQuotaStore& store, QuotaDataType type, QuotaLimitType limit) {
  std::list<uint32_t> out;
  store.GetExceededQuota(&out, type, limit);
  return out;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(ExceededQuotaPerOsdTest, AddKeepsTheStoreAndOnlyTheLoudFormLogs) {
  LogCapture log;
  ExceededQuotaPerOsd stores;
  EXPECT_EQ(stores.get(7), nullptr) << "never mapped";
  auto first = stores.add(7, false);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(log.Contains(kExists)) << "a new store is no repeat";
  // Id 3 marks this store. If a later add swapped in a fresh one, the last check would read an
  // empty list.
  std::list<uint32_t> ids{3};
  first->UpdExceededQuota(&ids, QuotaDataType::kUser, QuotaLimitType::kSize);

  EXPECT_EQ(stores.add(7, true), first);
  EXPECT_FALSE(log.Contains(kExists));
  EXPECT_EQ(stores.add(7, false), first);
  // One hit after both repeats: the quiet add wrote nothing and the loud one wrote a single line.
  EXPECT_EQ(Occurrences(log.Read(), kExists), 1u);
  EXPECT_EQ(Ids(*stores.get(7), QuotaDataType::kUser, QuotaLimitType::kSize), (std::list<uint32_t>{3}));
}

TEST(ExceededQuotaPerOsdTest, ARemovedStoreLivesOnForItsReaderAndComesBackEmpty) {
  ExceededQuotaPerOsd stores;
  stores.add(4, false);
  std::list<uint32_t> ids{8, 9};
  ASSERT_TRUE(stores.UpdExceededQuota(4, ids, QuotaDataType::kGroup, QuotaLimitType::kInode));
  // Must be taken before the remove. From then on this shared pointer keeps the store alive, since
  // the map has let go of it.
  std::shared_ptr<ExceededQuotaStore> reader = stores.get(4);
  stores.remove(4);
  stores.remove(4);  // unknown id: nothing
  EXPECT_EQ(stores.get(4), nullptr);
  // An update never creates a store: it returns false for the removed id, and the reader's set
  // stays 8, 9.
  EXPECT_FALSE(stores.UpdExceededQuota(4, ids, QuotaDataType::kGroup, QuotaLimitType::kInode));
  EXPECT_EQ(Ids(*reader, QuotaDataType::kGroup, QuotaLimitType::kInode), (std::list<uint32_t>{8, 9}));

  auto again = stores.add(4, false);
  // The reader still holds the old store, so its address cannot be reused and unequal pointers do
  // mean two stores.
  EXPECT_NE(again, reader);
  EXPECT_FALSE(again->SomeQuotaExceeded()) << "remove then add gives a new, empty store";
  EXPECT_TRUE(reader->SomeQuotaExceeded());
}

TEST(ExceededQuotaPerOsdTest, PoolUpdatesShareOneListAndStopAtAMissingTarget) {
  ExceededQuotaPerOsd stores;
  for (uint16_t id : {1, 2, 5}) stores.add(id, false);
  uint16_t missing = 0;
  // The list {7, 7, 6} becomes the set 6, 7 in each of the three targets.
  ASSERT_TRUE(stores.UpdExceededQuotaOfOsds({1, 2, 5}, {7, 7, 6}, QuotaDataType::kUser, QuotaLimitType::kInode,
                                            &missing));
  for (uint16_t id : {1, 2, 5}) {
    EXPECT_EQ(Ids(*stores.get(id), QuotaDataType::kUser, QuotaLimitType::kInode), (std::list<uint32_t>{6, 7})) << id;
  }

  // Targets are taken in the order given: 1 gets {9}, 3 has no store and is handed back through
  // missing, and 5 is not reached. What was already written to 1 is not rolled back.
  EXPECT_FALSE(stores.UpdExceededQuotaOfOsds({1, 3, 5}, {9}, QuotaDataType::kUser, QuotaLimitType::kInode, &missing));
  EXPECT_EQ(missing, 3);
  EXPECT_EQ(Ids(*stores.get(1), QuotaDataType::kUser, QuotaLimitType::kInode), (std::list<uint32_t>{9}));
  EXPECT_EQ(Ids(*stores.get(5), QuotaDataType::kUser, QuotaLimitType::kInode), (std::list<uint32_t>{6, 7}))
      << "targets after the missing one keep their list";
  // With no targets there is none to miss, so the call succeeds.
  EXPECT_TRUE(stores.UpdExceededQuotaOfOsds({}, {9}, QuotaDataType::kUser, QuotaLimitType::kInode, &missing));
}

TEST(ExceededQuotaPerOsdTest, MappingAndReadingRaceWithoutLosingStores) {
  ExceededQuotaPerOsd stores;
  // Ids 0 to 63 are mapped up front and never removed, so they must survive whatever the threads
  // do to the map.
  for (uint16_t id = 0; id < 64; ++id) stores.add(id, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stores, t] {
      std::list<uint32_t> ids{static_cast<uint32_t>(t)};
      for (int round = 0; round < 200; ++round) {
        // The changing ids run from 64 to 79 (round 17 gives 65), apart from the 64 fixed ones.
        // Thread 0 adds them, thread 1 removes them, and threads 2 and 3 look up and update the
        // fixed stores meanwhile.
        const auto id = static_cast<uint16_t>(64 + (round % 16));
        if (t == 0) {
          stores.add(id, true);
        } else if (t == 1) {
          stores.remove(id);
        } else {
          for (uint16_t osd = 0; osd < 64; ++osd) {
            if (auto s = stores.get(osd)) s->UpdExceededQuota(&ids, QuotaDataType::kUser, QuotaLimitType::kSize);
          }
        }
      }
    });
  }
  // The threads use stores by reference, so they must end before it leaves scope and before the
  // final check.
  for (auto& t : threads) t.join();
  for (uint16_t id = 0; id < 64; ++id) ASSERT_NE(stores.get(id), nullptr) << id;
}

}  // namespace
