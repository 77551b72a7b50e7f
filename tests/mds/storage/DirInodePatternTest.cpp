// The stripe pattern of a new file, drawn from the real pool store, capacity layers and EC group
// map as the application hands them to the directory inode.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "common/cluster/ECMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/DirInode.h"

using storetest::StoreTest;

namespace {

constexpr uint32_t kMiB = 1 << 20;

std::list<uint16_t> Range(uint16_t first, uint16_t count) {
  std::list<uint16_t> ids;
  for (uint16_t i = 0; i < count; ++i) ids.push_back(static_cast<uint16_t>(first + i));
  return ids;
}

class DirInodePatternTest : public StoreTest {
 protected:
  DirInodePatternTest() : pools_(nullptr, nullptr, nullptr, nullptr, true, nullptr) {}
  void SetUp() override {
    StoreTest::SetUp();
    app_.pools = &pools_;
    app_.ec_groups = &ec_;
    // Pool 1: 300 targets, mirror groups 1 and 2, EC group 5. Pool 2: targets 900 to 902 and
    // mirror group 9. Pool 3: nothing.
    for (uint16_t id : {1, 2, 3}) ASSERT_EQ(pools_.CreatePool(id, "p").first, OrvuErr::OK);
    SetTargets(1, Range(1, 300));
    pools_.GetPool(1)->mirror_layers->SyncLayersFromLists({{1, 2}}, false);
    pools_.GetPool(1)->ec_layers->SyncLayersFromLists({{5}}, false);
    SetTargets(2, Range(900, 3));
    pools_.GetPool(2)->mirror_layers->SyncLayersFromLists({{9}}, false);
    ec_.SyncECGroupMapFromLists({5}, {ECGroup{4, 2, 11, {11, 12, 13, 14, 15, 16}}});
  }
  void TearDown() override {
    app_.pools = nullptr;
    app_.ec_groups = nullptr;
    StoreTest::TearDown();
  }
  void SetTargets(uint16_t pool, std::list<uint16_t> ids) {
    std::map<uint16_t, uint32_t> nodes;
    for (uint16_t id : ids) nodes[id] = 100;
    pools_.GetPool(pool)->osd_layers->SyncLayersFromLists({ids}, nodes);
  }
  // A directory whose pattern is of the type, 4 targets of 1 MiB chunks in pool 1.
  static std::unique_ptr<DirInode> Dir(StripePatternType type) {
    auto p = StripePattern::Create(type, kMiB, 1, 4);
    return std::make_unique<DirInode>("D-n", 040755, 0, 0, 3, 0, 0, *p, false, false, false, 0);
  }

  PoolStore pools_;
  ECMapper ec_;
};

TEST_F(DirInodePatternTest, ChunkSizeAndTargetCount) {
  auto d = Dir(StripePatternType::kRaid0);
  struct Case {
    uint32_t targets, chunk;
    bool made;
    uint32_t want_count, want_chunk;
  };
  const Case cases[] = {
      {2, 65535, false, 0, 0},        {2, 98304, false, 0, 0},        {2, 32768, false, 0, 0},
      {2, 65536, true, 2, 65536},     {2, 1048576, true, 2, 1048576}, {0, 0, true, 4, kMiB},
      {300, 0, true, 256, kMiB},      {1, 2 * kMiB, true, 1, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "targets=" << c.targets << " chunk=" << c.chunk);
    OrvuErr err = OrvuErr::UnknownPool;  // the caller's preset stands when the chunk size is refused
    auto p = d->CreateFileStripePattern(nullptr, c.targets, c.chunk, 0, err);
    ASSERT_EQ(p != nullptr, c.made);
    if (!c.made) {
      EXPECT_EQ(err, OrvuErr::UnknownPool);
      EXPECT_NE(LogLine("Invalid chunk size=" + std::to_string(c.chunk) + " dir=D-n"), "");
      continue;
    }
    EXPECT_EQ(p->ImmutableStripeOsds().size(), c.want_count);
    EXPECT_EQ(p->default_nr_osds(), c.want_count);
    EXPECT_EQ(p->chunk_size(), c.want_chunk);
    EXPECT_EQ(p->type(), StripePatternType::kRaid0);
    EXPECT_EQ(p->pool_id(), 1);
    std::set<uint16_t> distinct(p->ImmutableStripeOsds().begin(), p->ImmutableStripeOsds().end());
    EXPECT_EQ(distinct.size(), c.want_count);
  }
  // The directory's own pattern is not touched.
  EXPECT_EQ(d->GetStripePatternClone()->ImmutableStripeOsds().size(), 0u);

  // Preferred targets come first.
  std::list<uint16_t> preferred{77, 78};
  OrvuErr err = OrvuErr::OK;
  auto p = d->CreateFileStripePattern(&preferred, 2, 0, 0, err);
  ASSERT_TRUE(p);
  EXPECT_EQ((std::set<uint16_t>(p->ImmutableStripeOsds().begin(), p->ImmutableStripeOsds().end())),
            (std::set<uint16_t>{77, 78}));
}

TEST_F(DirInodePatternTest, PoolsAndKinds) {
  // Another pool's targets; the directory's type and pool id stay.
  auto mirror = Dir(StripePatternType::kMirror);
  OrvuErr err = OrvuErr::OK;
  auto p = mirror->CreateFileStripePattern(nullptr, 1, 0, 2, err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type(), StripePatternType::kMirror);
  EXPECT_EQ(p->pool_id(), 1);
  EXPECT_EQ(p->ImmutableStripeOsds(), (std::vector<uint16_t>{9}));

  auto raid = Dir(StripePatternType::kRaid0);
  p = raid->CreateFileStripePattern(nullptr, 3, 0, 2, err);
  ASSERT_TRUE(p);
  EXPECT_EQ((std::set<uint16_t>(p->ImmutableStripeOsds().begin(), p->ImmutableStripeOsds().end())),
            (std::set<uint16_t>{900, 901, 902}));

  // Unknown pool: no pattern, the caller's code stands.
  err = OrvuErr::InUse;
  EXPECT_FALSE(raid->CreateFileStripePattern(nullptr, 1, 0, 44, err));
  EXPECT_EQ(err, OrvuErr::InUse);
  EXPECT_NE(LogLine("Cant find pool id=44 dir=D-n"), "");

  // Too few members: NoSpaceLeft.
  EXPECT_FALSE(raid->CreateFileStripePattern(nullptr, 4, 0, 3, err));
  EXPECT_EQ(err, OrvuErr::NoSpaceLeft);
  EXPECT_EQ(static_cast<int>(err), 14);
  EXPECT_NE(LogLine("No enough osds required=1 real=0 dir=D-n"), "");
  err = OrvuErr::OK;
  EXPECT_FALSE(Dir(StripePatternType::kStandby)->CreateFileStripePattern(nullptr, 1, 0, 0, err))
      << "pool 1 has no standby groups";
  EXPECT_EQ(err, OrvuErr::NoSpaceLeft);

  // Without the pool store the pool is unknown as well.
  app_.pools = nullptr;
  err = OrvuErr::OK;
  EXPECT_FALSE(raid->CreateFileStripePattern(nullptr, 1, 0, 0, err));
  EXPECT_EQ(err, OrvuErr::OK);
}

TEST_F(DirInodePatternTest, ErasureCodingStartIndex) {
  auto d = Dir(StripePatternType::kEC);
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    OrvuErr err = OrvuErr::OK;
    auto p = d->CreateFileStripePattern(nullptr, 1, 0, 0, err);
    ASSERT_TRUE(p);
    auto* ec = dynamic_cast<ECPattern*>(p.get());
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->ImmutableStripeOsds(), (std::vector<uint16_t>{5}));
    EXPECT_LT(ec->start_osd_index, 6u);
    seen.insert(ec->start_osd_index);
  }
  EXPECT_GT(seen.size(), 1u) << "the index is drawn, not fixed";

  // A group the layers name but the map does not know is not chosen: no pattern (never a modulo
  // by its k + m of 0), and nothing else to choose.
  pools_.GetPool(1)->ec_layers->SyncLayersFromLists({{6}}, false);
  OrvuErr err = OrvuErr::OK;
  EXPECT_FALSE(d->CreateFileStripePattern(nullptr, 1, 0, 0, err));
  EXPECT_EQ(err, OrvuErr::NoSpaceLeft);
  app_.ec_groups = nullptr;
  pools_.GetPool(1)->ec_layers->SyncLayersFromLists({{5}}, false);
  EXPECT_FALSE(d->CreateFileStripePattern(nullptr, 1, 0, 0, err));
}

}  // namespace
