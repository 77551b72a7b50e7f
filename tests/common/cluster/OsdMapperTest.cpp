/*
 * Checks OsdMapper, which maps an osd id to the node that holds it and passes changes on to a
 * state store, a pool store and quota stores. Entries change one at a time through MapOsd and the
 * unmap calls, or as a whole through SyncOsdsFromLists. The pool and quota stores are fakes that
 * record calls as text. These records pile up, so tests clear them between the setup and the step
 * they check.
 */
#include <gtest/gtest.h>

#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "tests/common/cluster/FakeStores.h"
#include "tests/common/cluster/LogCapture.h"

namespace {
using Calls = std::vector<std::string>;

class OsdMapperTest : public ::testing::Test {
 protected:
  OsdMapperTest() {
    mapper_.AttachStateStore(&states_);
    mapper_.AttachPoolStore(&pools_);
    mapper_.AttachExceededQuotaStores(&quota_);
  }
  // An osd without a record reads as "none", which keeps it apart from one that is down/clean.
  std::string State(uint16_t id) {
    CombinedOsdState out;
    return states_.GetState(id, out) ? OsdStateStore::StateToStr(out) : "none";
  }
  std::map<uint16_t, uint32_t> Mapping() {
    std::map<uint16_t, uint32_t> out;
    mapper_.GetMapping(out);
    return out;
  }

  OsdMapper mapper_{nullptr};
  OsdStateStore states_{NodeType::kOss};
  // Pools 1 and 2 exist; another id, such as 7, makes MapOsd fail.
  FakePoolStore pools_{{1, 2}};
  FakeQuotaStores quota_;
};
}  // namespace

TEST_F(OsdMapperTest, MapNewTargetRegistersItEverywhere) {
  // Starts as the opposite of the expected value, so a call that did not write it would be
  // noticed.
  bool existed = true;
  auto [err, added] = mapper_.MapOsd(10, 100, 2, &existed);
  EXPECT_EQ(err, OrvuErr::OK);
  EXPECT_TRUE(added);
  EXPECT_FALSE(existed);
  EXPECT_EQ(mapper_.GetNodeID(10), 100u);
  EXPECT_TRUE(mapper_.IsChanged());
  EXPECT_EQ(pools_.calls, (Calls{"AddOsd 10 100 2 ignore"}));
  EXPECT_EQ(State(10), "pend/clean");
  EXPECT_EQ(quota_.calls, (Calls{"add 10"}));
}

// For a known osd the node changes but the pool argument does not count: pool 2 is passed and the
// pool store is not called. The result is OK with added false, so callers must not read false as a
// failure.
TEST_F(OsdMapperTest, RemapMovesTargetWithoutTouchingStores) {
  ASSERT_TRUE(mapper_.MapOsd(10, 100, 1, nullptr).second);
  pools_.calls.clear();
  quota_.calls.clear();
  // Differs from the pend/clean of a new osd, so a reset by the second MapOsd would show.
  states_.SetState(10, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));

  bool existed = false;
  auto [err, added] = mapper_.MapOsd(10, 200, 2, &existed);
  EXPECT_EQ(err, OrvuErr::OK);
  EXPECT_FALSE(added);
  EXPECT_TRUE(existed);
  EXPECT_EQ(mapper_.GetNodeID(10), 200u);
  EXPECT_TRUE(pools_.calls.empty());
  EXPECT_TRUE(quota_.calls.empty());
  EXPECT_EQ(State(10), "up/clean");
}

// A refused pool has to leave no trace: no entry, no changed flag, no state and no quota call.
TEST_F(OsdMapperTest, UnknownPoolLeavesMapUnchanged) {
  auto [err, added] = mapper_.MapOsd(10, 100, 7, nullptr);
  EXPECT_EQ(err, OrvuErr::UnknownPool);
  EXPECT_FALSE(added);
  EXPECT_FALSE(mapper_.HasOsd(10));
  EXPECT_TRUE(Mapping().empty());
  EXPECT_FALSE(mapper_.IsChanged());
  EXPECT_EQ(State(10), "none");
  EXPECT_TRUE(quota_.calls.empty());
}

TEST_F(OsdMapperTest, UnmapDropsTargetsFromStores) {
  mapper_.MapOsd(1, 100, 1, nullptr);
  mapper_.MapOsd(2, 200, 1, nullptr);
  mapper_.MapOsd(3, 100, 1, nullptr);
  pools_.calls.clear();
  quota_.calls.clear();

  EXPECT_FALSE(mapper_.UnmapOsd(9));
  EXPECT_FALSE(mapper_.UnmapByNodeID(999));
  EXPECT_TRUE(pools_.calls.empty());
  EXPECT_TRUE(quota_.calls.empty());

  EXPECT_TRUE(mapper_.UnmapOsd(2));
  EXPECT_EQ(pools_.calls, (Calls{"RmOsd 2"}));
  EXPECT_EQ(quota_.calls, (Calls{"remove 2"}));
  EXPECT_EQ(State(2), "none");

  quota_.calls.clear();
  // Takes every osd of node 100, here 1 and 3, and reports them to the quota stores in ascending
  // order.
  EXPECT_TRUE(mapper_.UnmapByNodeID(100));
  EXPECT_EQ(quota_.calls, (Calls{"remove 1", "remove 3"}));
  EXPECT_TRUE(Mapping().empty());
  EXPECT_EQ(State(1), "none");
}

TEST_F(OsdMapperTest, SyncFromListsOfUnequalLengthMapsThePairs) {
  LogCapture log(kLogErr);
  // The third id has no node, so it is logged and dropped while the two complete pairs are
  // applied.
  mapper_.SyncOsdsFromLists({1, 2, 3}, {100, 200});
  EXPECT_TRUE(log.Contains("osd_id_size=3, node_id_size=2")) << log.Read();
  EXPECT_EQ(Mapping(), (std::map<uint16_t, uint32_t>{{1, 100}, {2, 200}}));
}

TEST_F(OsdMapperTest, SyncKeepsKnownStatesAndLastPairWins) {
  // The state is known before the osd is mapped, and the sync must not replace it with the
  // down/clean that it gives to new ones.
  states_.SetState(1, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
  mapper_.MapOsd(9, 900, 1, nullptr);
  quota_.calls.clear();

  // Osd 2 comes twice and ends on node 300, and the quota stores hear of it once. Osd 9 is not
  // listed and leaves the map.
  mapper_.SyncOsdsFromLists({2, 1, 2}, {200, 100, 300});
  EXPECT_EQ(Mapping(), (std::map<uint16_t, uint32_t>{{1, 100}, {2, 300}}));
  EXPECT_EQ(State(1), "up/clean");
  EXPECT_EQ(State(2), "down/clean");
  EXPECT_EQ(State(9), "pend/clean");  // a target that left the map keeps its state
  EXPECT_EQ(quota_.calls, (Calls{"add 1 quiet", "add 2 quiet"}));

  quota_.calls.clear();
  pools_.calls.clear();
  // The same mapping in another order is no change, so neither store is called.
  mapper_.SyncOsdsFromLists({1, 2}, {100, 300});
  EXPECT_TRUE(quota_.calls.empty());
  EXPECT_TRUE(pools_.calls.empty());
}

TEST(OsdMapperPlainTest, UnchangedSyncLeavesChangedFlag) {
  OsdMapper mapper(nullptr);
  mapper.SyncOsdsFromLists({}, {});
  EXPECT_FALSE(mapper.IsChanged());
  mapper.SyncOsdsFromLists({4}, {0});
  EXPECT_TRUE(mapper.IsChanged());
  // Node 0 and unmapped both read as 0; only HasOsd tells them apart.
  EXPECT_EQ(mapper.GetNodeID(4), 0u);
  EXPECT_TRUE(mapper.HasOsd(4));
  EXPECT_FALSE(mapper.HasOsd(5));
}

TEST(OsdMapperPlainTest, ExportsAppendInTargetOrder) {
  OsdMapper mapper(nullptr);
  // The order given here is lost: exports go by ascending osd id.
  mapper.SyncOsdsFromLists({5, 3, 4}, {50, 30, 50});
  std::list<uint16_t> osds{99};
  std::list<uint32_t> nodes{999};
  mapper.GetMappingAsLists(osds, nodes);
  EXPECT_EQ(osds, (std::list<uint16_t>{99, 3, 4, 5}));
  EXPECT_EQ(nodes, (std::list<uint32_t>{999, 30, 50, 50}));

  std::list<uint16_t> by_node{1};
  mapper.GetOsdsByNode(50, by_node);
  EXPECT_EQ(by_node, (std::list<uint16_t>{1, 4, 5}));

  // The list exports append, but this one replaces what the caller's map held, so 77 is gone
  // afterwards.
  std::map<uint16_t, uint32_t> copy{{77, 7}};
  mapper.GetMapping(copy);
  EXPECT_EQ(copy, (std::map<uint16_t, uint32_t>{{3, 30}, {4, 50}, {5, 50}}));
}
