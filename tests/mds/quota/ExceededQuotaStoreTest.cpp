// One target's exceeded-quota sets: membership order, replacement, totals, and readers racing a
// writer that replaces whole sets.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "mds/quota/ExceededQuotaStore.h"

namespace {

using QT = QuotaExceededErrorType;
constexpr QuotaDataType kUser = QuotaDataType::kUser;
constexpr QuotaDataType kGroup = QuotaDataType::kGroup;
constexpr QuotaLimitType kSize = QuotaLimitType::kSize;
constexpr QuotaLimitType kInode = QuotaLimitType::kInode;

std::list<uint32_t> Ids(const ExceededQuotaStore& store, QuotaDataType type, QuotaLimitType limit) {
  std::list<uint32_t> out;
  store.GetExceededQuota(&out, type, limit);
  return out;
}

// Takes the list by value so that callers can pass braces and the store still gets a pointer. The
// list dies on return, so later reads work only because the store keeps its own ids.
void Set(ExceededQuotaStore& store, QuotaDataType type, QuotaLimitType limit, std::list<uint32_t> ids) {
  store.UpdExceededQuota(&ids, type, limit);
}

// Without a limit the order is user size, user inode, group size, group inode. With a limit only
// that limit's two sets are asked, user before group.
TEST(ExceededQuotaStoreTest, MembershipTakesTheFirstHitInItsOrder) {
  ExceededQuotaStore store;
  Set(store, kUser, kSize, {10});
  Set(store, kUser, kInode, {10, 11});
  Set(store, kGroup, kSize, {20});
  Set(store, kGroup, kInode, {20, 21});
  struct Case {
    uint32_t uid, gid;
    QT any, size, inode;
  };
  // Take 11/20: uid 11 is in the user inode set only, and gid 20 is in both group sets. Without a
  // limit the user inode hit wins over the group size one; asked for size alone, the user set
  // misses and the group set answers.
  const Case cases[] = {
      {10, 20, QT::kUserSize, QT::kUserSize, QT::kUserInode},  // uid in both user sets: 1
      {11, 20, QT::kUserInode, QT::kGroupSize, QT::kUserInode},
      {99, 20, QT::kGroupSize, QT::kGroupSize, QT::kGroupInode},  // gid in both group sets: 3
      {99, 21, QT::kGroupInode, QT::kNotExceeded, QT::kGroupInode},
      {99, 99, QT::kNotExceeded, QT::kNotExceeded, QT::kNotExceeded},
      {20, 10, QT::kNotExceeded, QT::kNotExceeded, QT::kNotExceeded},  // uids and gids do not mix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << "/" << c.gid);
    EXPECT_EQ(store.IsQuotaExceeded(c.uid, c.gid), c.any);
    EXPECT_EQ(store.IsQuotaExceeded(c.uid, c.gid, kSize), c.size);
    EXPECT_EQ(store.IsQuotaExceeded(c.uid, c.gid, kInode), c.inode);
    // The value 3 is neither limit, so even 10/20, which is over in every set, reads as not
    // exceeded.
    EXPECT_EQ(store.IsQuotaExceeded(c.uid, c.gid, static_cast<QuotaLimitType>(3)), QT::kNotExceeded);
  }
}

TEST(ExceededQuotaStoreTest, ListsReplaceTheirSetAndTotalCountsEverySet) {
  ExceededQuotaStore store;
  EXPECT_FALSE(store.SomeQuotaExceeded());
  Set(store, kUser, kSize, {9, 5, 5});
  EXPECT_EQ(Ids(store, kUser, kSize), (std::list<uint32_t>{5, 9}));
  EXPECT_EQ(store.total(), 2u) << "a repeated id counts once";
  EXPECT_TRUE(store.SomeQuotaExceeded());

  Set(store, kUser, kInode, {5});
  Set(store, kGroup, kSize, {7, 1});
  Set(store, kGroup, kInode, {3});
  // The sum is 2 + 1 + 2 + 1, with id 5 counted in both user sets.
  EXPECT_EQ(store.total(), 6u) << "an id in two sets counts twice";

  // Unknown type or limit: nothing changes, nothing is listed.
  for (auto [type, limit] : {std::pair{static_cast<QuotaDataType>(3), kSize},
                             std::pair{kUser, static_cast<QuotaLimitType>(0)},
                             std::pair{static_cast<QuotaDataType>(0), static_cast<QuotaLimitType>(7)}}) {
    // The empty list makes a mistake visible: if an unknown value fell through to a real set, that
    // set would be emptied and the total below would drop from 6.
    Set(store, type, limit, {});
    EXPECT_TRUE(Ids(store, type, limit).empty());
  }
  EXPECT_EQ(store.total(), 6u);
  EXPECT_EQ(Ids(store, kGroup, kSize), (std::list<uint32_t>{1, 7}));

  // Appending: out is not cleared.
  std::list<uint32_t> out{100};
  store.GetExceededQuota(&out, kGroup, kSize);
  EXPECT_EQ(out, (std::list<uint32_t>{100, 1, 7}));

  // Replacement, not addition; an empty list empties.
  Set(store, kUser, kSize, {6});
  EXPECT_EQ(Ids(store, kUser, kSize), (std::list<uint32_t>{6}));
  // Each of the four sets still holds something here, so the zero total needs every one of them to
  // be emptied.
  for (auto [type, limit] : {std::pair{kUser, kSize}, std::pair{kUser, kInode}, std::pair{kGroup, kSize},
                             std::pair{kGroup, kInode}}) {
    Set(store, type, limit, {});
  }
  EXPECT_EQ(store.total(), 0u);
  EXPECT_FALSE(store.SomeQuotaExceeded());
  // Uid 6 and gid 7 were members until the loop above, so this shows that the lookups follow the
  // emptied sets.
  EXPECT_EQ(store.IsQuotaExceeded(6, 7), QT::kNotExceeded);
}

TEST(ExceededQuotaStoreTest, SharedSetsServeSeveralStoresAndStayImmutable) {
  ExceededQuotaStore a, b;
  // The repeated 4 collapses while the set is built, leaving 2 and 4.
  ExceededQuotaStore::SharedIds ids = ExceededQuotaStore::MakeIdSet({4, 2, 4});
  a.UpdExceededQuota(ids, kGroup, kInode);
  b.UpdExceededQuota(ids, kGroup, kInode);
  // The three owners are ids itself, a and b: both stores hold the same set and neither made a
  // copy.
  EXPECT_EQ(ids.use_count(), 3);
  // Replacing a's list swaps its pointer and leaves the shared set untouched, so b still reads 2,
  // 4 and the count falls to 2.
  Set(a, kGroup, kInode, {8});
  EXPECT_EQ(Ids(a, kGroup, kInode), (std::list<uint32_t>{8}));
  EXPECT_EQ(Ids(b, kGroup, kInode), (std::list<uint32_t>{2, 4})) << "b keeps the shared list";
  EXPECT_EQ(ids.use_count(), 2);
  // A null set reads as an empty list.
  b.UpdExceededQuota(ExceededQuotaStore::SharedIds(), kGroup, kInode);
  EXPECT_TRUE(Ids(b, kGroup, kInode).empty());
  EXPECT_EQ(b.total(), 0u);
}

TEST(ExceededQuotaStoreTest, ReadersSeeWholeListsWhileAWriterReplacesThem) {
  ExceededQuotaStore store;
  // The lists have no id in common, so a mixture of the two, or a part of one, equals neither and
  // is counted as torn.
  const std::list<uint32_t> odd{1, 3, 5, 7}, even{2, 4, 6, 8};
  std::atomic<bool> stop{false};
  // Readers only count here, and the verdict is given once, after they are joined.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::list<uint32_t> seen = Ids(store, kUser, kSize);
        // An empty list is allowed because a reader may run before the first write.
        if (!seen.empty() && seen != odd && seen != even) ++torn;
        (void)store.SomeQuotaExceeded();
      }
    });
  }
  // Even rounds write the even list and odd rounds the odd one. The last round, 1999, leaves 1, 3,
  // 5, 7, which is the total of 4 checked below.
  for (int i = 0; i < 2000; ++i) store.UpdExceededQuota(&(i % 2 ? odd : even), kUser, kSize);
  // Must come before the joins: the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.total(), 4u);
}

}  // namespace
