/*
 * Exercises the node and target capacity pools through their public calls: ids are loaded into
 * four layers, in the order Normal, Low, Emergency, Abnormal, and the tests then compare choices,
 * return values, layer lists and the state text. Choices are random, so those tests set a seed
 * before each ChooseOsds call and repeat over many seeds, checking properties that must hold for
 * every draw. A table of cases covers the layer and preference rules, and separate tests cover the
 * spread of picks, syncing, moves and removals. Each test builds its own pools.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "tests/common/cluster/LogCapture.h"

namespace {
using Lists = std::vector<std::list<uint16_t>>;
using Ids = std::vector<uint16_t>;

// Loads the lists with the refusal of empty downloads switched off, so a test may start from
// layers that are all empty. Dynamic limits are off too.
std::unique_ptr<NodeCapacityPools> MakeNodePools(const Lists& lists) {
  auto pools = std::make_unique<NodeCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  pools->SyncLayersFromLists(lists, false);
  return pools;
}

// A set drops repeats, so the sizes differ when an id occurs twice: {1, 2, 1} gives 2 against 3.
bool Distinct(const Ids& ids) { return std::set<uint16_t>(ids.begin(), ids.end()).size() == ids.size(); }
}  // namespace

// Each case runs under many seeds; the checks hold whatever the draws.
struct ChoiceCase {
  const char* name;
  // The position in the outer list is the layer: 0 Normal, 1 Low, 2 Emergency, 3 Abnormal.
  Lists layers;
  uint32_t count;
  // Fewer picks than this let the choice go beyond the preferred ids or, with Normal empty, into
  // Emergency; the rows below show both.
  uint32_t minimum;
  // An empty list is passed as a null pointer, meaning no preference, so a row cannot express a
  // preference list without members.
  std::list<uint16_t> preferred;
  std::function<void(const Ids&)> check;
};

class ChooseOsdsTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseOsdsTest, HoldsUnderEverySeed) {
  const ChoiceCase& c = GetParam();
  // The pools are filled once and used for all seeds, so the checks also rely on a choice leaving
  // the layers as they were.
  NodeCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  pools.SyncLayersFromLists(c.layers, false);
  for (uint32_t seed = 1; seed <= 64; ++seed) {
    pools.SetSeed(seed);
    Ids out;
    pools.ChooseOsds(c.count, c.preferred.empty() ? nullptr : &c.preferred, &out, c.minimum);
    // The trace attaches the seed and the picks to failures raised inside the row's check as well.
    // It has to follow the choice, since it prints the result.
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " out " << ::testing::PrintToString(out));
    EXPECT_TRUE(Distinct(out));
    c.check(out);
  }
}

// The last argument names each instance after its row. Googletest wants these names unique and
// made of letters, digits and underscores, which limits what a new row may be called.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseOsdsTest,
    ::testing::Values(
        ChoiceCase{"NormalThenOneLow", {{1, 2}, {3, 4, 5}, {7}, {}}, 3, 3, {},
                   [](const Ids& out) {
                     // A failed ASSERT leaves only this lambda, which is enough to keep the
                     // accesses below within bounds; the loop goes on with the next seed.
                     ASSERT_EQ(out.size(), 3u);
                     // Both Normal members must come first, in either order, and the third pick
                     // may be any member of Low.
                     EXPECT_EQ(std::set<uint16_t>(out.begin(), out.begin() + 2),
                               (std::set<uint16_t>{1, 2}));
                     EXPECT_TRUE(out[2] >= 3 && out[2] <= 5);
                   }},
        ChoiceCase{"NoEmergencyWhileNormalHasMembers", {{1}, {}, {7}, {}}, 2, 2, {},
                   [](const Ids& out) { EXPECT_EQ(out, (Ids{1})); }},
        ChoiceCase{"EmergencyAskedForWholeRest", {{}, {3}, {7, 8}, {}}, 3, 2, {},
                   [](const Ids& out) {
                     // Low gives one pick where the minimum is 2, so Emergency is used. It is then
                     // asked for the two still missing from the count of 3, not just the one
                     // missing from the minimum.
                     ASSERT_EQ(out.size(), 3u);
                     EXPECT_EQ(out[0], 3);
                     EXPECT_EQ(std::set<uint16_t>(out.begin() + 1, out.end()),
                               (std::set<uint16_t>{7, 8}));
                   }},
        ChoiceCase{"MinimumReachedWithoutEmergency", {{}, {3, 4}, {7}, {}}, 3, 2, {},
                   [](const Ids& out) {
                     // Two picks meet the minimum of 2, so 7 stays unused although the count of 3
                     // is not reached.
                     EXPECT_EQ(std::set<uint16_t>(out.begin(), out.end()),
                               (std::set<uint16_t>{3, 4}));
                   }},
        ChoiceCase{"StrictPreferredNotFilledUp", {{1, 2}, {5}, {}, {}}, 2, 1, {5, 9},
                   [](const Ids& out) { EXPECT_EQ(out, (Ids{5})); }},
        ChoiceCase{"PreferredAcrossLayersInLayerOrder", {{2}, {5}, {}, {}}, 2, 1, {5, 2},
                   [](const Ids& out) { EXPECT_EQ(out, (Ids{2, 5})); }},
        ChoiceCase{"RelaxedWalksAroundFromRandomStart", {{1, 2, 3}, {}, {}, {}}, 2, 1, {9},
                   [](const Ids& out) {
                     // The preferred id 9 is in no layer, so the strict choice finds nothing and
                     // the preference is dropped. The picks are then neighbours on the ring 1, 2,
                     // 3: after 1 comes 2, after 3 comes 1.
                     ASSERT_EQ(out.size(), 2u);
                     EXPECT_EQ(out[1], out[0] % 3 + 1) << "consecutive around the layer";
                   }},
        ChoiceCase{"CountZeroChoosesNothing", {{1, 2}, {3}, {4}, {}}, 0, 0, {},
                   [](const Ids& out) { EXPECT_TRUE(out.empty()); }},
        ChoiceCase{"AbnormalNeverChosen", {{}, {}, {}, {1, 2}}, 2, 2, {},
                   [](const Ids& out) { EXPECT_TRUE(out.empty()); }},
        ChoiceCase{"AbnormalNeverChosenWhenPreferred", {{}, {4}, {}, {1, 2}}, 2, 2, {1, 2},
                   [](const Ids& out) { EXPECT_EQ(out, (Ids{4})); }}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(ChooseOsdsSeedTest, SameSeedSameChoiceAndSeedsSpreadPicks) {
  auto pools_ptr = MakeNodePools({{1, 2}, {3, 4, 5}, {}, {}});
  NodeCapacityPools& pools = *pools_ptr;
  std::set<uint16_t> low_picks;
  for (uint32_t seed = 1; seed <= 64; ++seed) {
    Ids first, second;
    pools.SetSeed(seed);
    pools.ChooseOsds(3, nullptr, &first, 3);
    // Setting the seed again restarts the random sequence; without it the second choice would
    // continue where the first one stopped.
    pools.SetSeed(seed);
    pools.ChooseOsds(3, nullptr, &second, 3);
    EXPECT_EQ(first, second) << "seed " << seed;
    // With both Normal members taken first, the last pick is the one drawn from Low.
    low_picks.insert(first.back());
  }
  // Every Low member must turn up within the 64 seeds, which a fixed starting point would not
  // achieve.
  EXPECT_EQ(low_picks, (std::set<uint16_t>{3, 4, 5}));
}

TEST(ChooseOsdsSeedTest, OnePickPerWindowFromARandomStart) {
  // Count 4 of 10: windows of 2, 2, 2 and 4 members counted from the start.
  auto pools_ptr = MakeNodePools({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {}, {}});
  NodeCapacityPools& pools = *pools_ptr;
  // First and last offset of each window, both inclusive. The step is 10 / 4 = 2, and the last
  // window takes the remaining 10 - 3 * 2 = 4 members.
  const std::pair<int, int> windows[] = {{0, 1}, {2, 3}, {4, 5}, {6, 9}};
  std::set<int> starts_seen;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    pools.SetSeed(seed);
    Ids out;
    pools.ChooseOsds(4, nullptr, &out, 4);
    ASSERT_EQ(out.size(), 4u);
    int fitting_start = -1;
    // The start drawn by the pools is not visible here, so each of the ten is tried until one
    // explains all four picks.
    for (int start = 0; start < 10 && fitting_start < 0; ++start) {
      bool fits = true;
      for (int k = 0; k < 4; ++k) {
        // Ids equal their positions in this layer. Adding 10 keeps the offset from going negative
        // across the wrap: with start 8, the picks 9, 0, 2, 6 lie at offsets 1, 2, 4, 8, one in
        // each window.
        int pos = (out[k] - start + 10) % 10;
        fits = fits && pos >= windows[k].first && pos <= windows[k].second;
      }
      if (fits) fitting_start = start;
    }
    EXPECT_GE(fitting_start, 0) << "seed " << seed << " " << ::testing::PrintToString(out);
    // This records the first pick, which may be the start or the member after it; more than five
    // different values show that the start moves.
    starts_seen.insert(out[0]);
  }
  EXPECT_GT(starts_seen.size(), 5u);
}

// With as many picks as members each window is one wide, so only the start is random and the rest
// follows in order.
TEST(ChooseOsdsSeedTest, CountOfWholeLayerTakesEveryMemberInRingOrder) {
  auto pools_ptr = MakeNodePools({{10, 20, 30, 40}, {}, {}, {}});
  NodeCapacityPools& pools = *pools_ptr;
  const Ids ring{10, 20, 30, 40};
  for (uint32_t seed = 1; seed <= 32; ++seed) {
    pools.SetSeed(seed);
    Ids out;
    pools.ChooseOsds(4, nullptr, &out, 4);
    ASSERT_EQ(out.size(), 4u);
    // If the first pick is 30, start is 2 and the expected order is 30, 40, 10, 20. For an id
    // outside the ring, find gives 4, which wraps to index 0, and the comparison fails without
    // reading past the end.
    size_t start = std::find(ring.begin(), ring.end(), out[0]) - ring.begin();
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(out[k], ring[(start + k) % 4]) << "seed " << seed;
  }
}

TEST(NodeCapacityPoolsTest, SyncRefusesEmptyDownloadOnlyWhenAsked) {
  LogCapture log(kLogInfo);
  auto pools_ptr = MakeNodePools({{1}, {2}, {}, {}});
  NodeCapacityPools& pools = *pools_ptr;
  // With true, lists that are all empty are refused: the message is logged and the former layers
  // stay in place.
  pools.SyncLayersFromLists({{}, {}, {}, {}}, true);
  EXPECT_TRUE(log.Contains(
      "CapacityPool can't be empty unless mgr is restarting or mds is initializing"));
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{1}, {2}, {}, {}}));

  // With false the same emptiness is accepted and clears all four layers, even when no lists are
  // given at all.
  pools.SyncLayersFromLists({}, false);
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{}, {}, {}, {}}));

  // Repeats enter once; a short download leaves the later layers empty; extra lists are ignored.
  pools.SyncLayersFromLists({{3, 1, 3}}, true);
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{1, 3}, {}, {}, {}}));
  pools.SyncLayersFromLists({{}, {}, {}, {}, {9}}, false);
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{}, {}, {}, {}}));
}

TEST(NodeCapacityPoolsTest, AddsMovesAndRemovals) {
  auto pools_ptr = MakeNodePools({{}, {}, {7}, {}});
  NodeCapacityPools& pools = *pools_ptr;
  // Starts at a different layer than the one expected below, so the test can tell that the failed
  // lookup wrote kEmergency.
  CapacityPoolType layer = CapacityPoolType::kNormal;
  EXPECT_FALSE(pools.GetLayerAssignment(4, &layer));
  EXPECT_EQ(layer, CapacityPoolType::kEmergency);

  // A target that is already present stays in its layer; only AddOrUpd moves it.
  EXPECT_FALSE(pools.AddIfNotExists(7, CapacityPoolType::kLow));
  ASSERT_TRUE(pools.GetLayerAssignment(7, &layer));
  EXPECT_EQ(layer, CapacityPoolType::kEmergency);
  EXPECT_TRUE(pools.AddIfNotExists(4, CapacityPoolType::kLow));

  // The result tells whether something changed: the move from Emergency to Normal does, repeating
  // it does not.
  EXPECT_TRUE(pools.AddOrUpd(7, CapacityPoolType::kNormal));
  EXPECT_FALSE(pools.AddOrUpd(7, CapacityPoolType::kNormal));
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{7}, {4}, {}, {}}));

  pools.remove(7);
  // Removing an id that is in no layer has no effect.
  pools.remove(99);
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{}, {4}, {}, {}}));
  // A value outside the four layers is refused, and the lists compared at the end show that 5 was
  // not added.
  EXPECT_FALSE(pools.AddIfNotExists(5, static_cast<CapacityPoolType>(9)));

  std::vector<std::set<uint16_t>> sets{{1}, {2}};
  // The contents are exchanged: the pools take the caller's sets, and the caller gets the former
  // layers back. Two sets are enough for the call; the later layers become empty and the returned
  // vector has four entries.
  pools.syncPoolsFromSets(sets);
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{1}, {2}, {}, {}}));
  EXPECT_EQ(sets, (std::vector<std::set<uint16_t>>{{}, {4}, {}, {}}));
}

TEST(NodeCapacityPoolsTest, StateText) {
  auto pools_ptr = MakeNodePools({{1, 2}, {}, {}, {5}});
  NodeCapacityPools& pools = *pools_ptr;
  EXPECT_EQ(pools.GetStateAsStr(),
            " lastRoundRobinOsd: 0\n lowSpace: 0\n emergencySpace: 0\n lowInodes: 0\n"
            " emergencyInodes: 0\n dynamicLimits: off\n\n"
            " pool Normal:\n  1  2\n pool Low:\n\n pool Emergency:\n\n pool Abnormal:\n  5\n");

  // Twelve different numbers make any mix-up between fields, or between space and inodes, show in
  // the text.
  DynamicPoolLimits space{1, 2, 3, 4, 5, 6};
  DynamicPoolLimits inodes{7, 8, 9, 10, 11, 12};
  pools.UpdateNodeCapacityPools(true, space, inodes);
  std::string text = pools.GetStateAsStr();
  EXPECT_NE(text.find(" lowSpace: 1\n emergencySpace: 2\n lowInodes: 7\n emergencyInodes: 8\n"
                      " dynamicLimits: on\n"
                      "  normalSpaceSpreadThreshold: 3\n  lowSpaceSpreadThreshold: 4\n"
                      "  lowSpaceDynamicLimit: 5\n  emergencySpaceDynamicLimit: 6\n"
                      "  normalInodesSpreadThreshold: 9\n  lowInodesSpreadThreshold: 10\n"
                      "  lowInodesDynamicLimit: 11\n  emergencyInodesDynamicLimit: 12\n\n"),
            std::string::npos)
      << text;
  // 4 is one past the last layer, so it must give the fallback text.
  EXPECT_STREQ(CapacityPoolsBase::LayerTypeToStr(static_cast<CapacityPoolType>(4)),
               "Unknown/Invalid");
}

TEST(OsdCapacityPoolsTest, SyncTakesTheMapAndGroupsByNode) {
  OsdCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  // Target 3 is mapped to node 0 and target 4 is left out on purpose, to cover both ways of having
  // no node to group under.
  std::map<uint16_t, uint32_t> osd_to_node{{1, 10}, {2, 10}, {3, 0}, {5, 20}};
  pools.SyncLayersFromLists({{1, 2, 3, 4}, {5}, {}, {}}, osd_to_node);
  // The sync takes over the caller's map and leaves it empty, so a caller that still needs the
  // mapping must keep a copy.
  EXPECT_TRUE(osd_to_node.empty());
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{1, 2, 3, 4}, {5}, {}, {}}));
  // Targets 3 (node 0) and 4 (no node) are in their layer and in no group.
  EXPECT_EQ(pools.GetStateAsStr(),
            " lastRoundRobinOsd: 0\n lowSpace: 0\n emergencySpace: 0\n lowInodes: 0\n"
            " emergencyInodes: 0\n dynamicLimits: off\n\n"
            " pool Normal:\n  plain pool contents:\n   1 2 3 4 \n  grouped pool contents:\n"
            "   nodeID: 10\n    1 2 \n\n"
            " pool Low:\n  plain pool contents:\n   5 \n  grouped pool contents:\n"
            "   nodeID: 20\n    5 \n\n"
            " pool Emergency:\n  plain pool contents:\n   \n  grouped pool contents:\n\n"
            " pool Abnormal:\n  plain pool contents:\n   \n  grouped pool contents:\n\n");
}

TEST(OsdCapacityPoolsTest, AddsFollowNodeChangesAndRemoveDropsEmptyGroups) {
  OsdCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  std::map<uint16_t, uint32_t> osd_to_node{{1, 10}};
  pools.SyncLayersFromLists({{1}, {}, {}, {}}, osd_to_node);

  // Same target and same node: nothing changes, and the requested Low layer is ignored.
  EXPECT_FALSE(pools.AddIfNotExists(1, 10, CapacityPoolType::kLow));
  // A new node keeps the target's layer; the former node's set keeps it until the next sync.
  EXPECT_TRUE(pools.AddIfNotExists(1, 30, CapacityPoolType::kLow));
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{1}, {}, {}, {}}));
  std::string text = pools.GetStateAsStr();
  // Target 1 is now listed under both nodes, while the plain list above holds it once.
  EXPECT_NE(text.find("   nodeID: 10\n    1 \n   nodeID: 30\n    1 \n"), std::string::npos) << text;

  EXPECT_TRUE(pools.AddIfNotExists(2, 30, CapacityPoolType::kLow));
  // Moving to another layer takes the target out of its former layer and node set.
  EXPECT_TRUE(pools.AddOrUpd(2, 30, CapacityPoolType::kEmergency));
  EXPECT_EQ(pools.getPoolsAsLists(), (Lists{{1}, {}, {2}, {}}));
  text = pools.GetStateAsStr();
  // After a move the node's group stays in the former layer with no members, which is why node 30
  // is still printed there with an empty line.
  EXPECT_NE(text.find(" pool Low:\n  plain pool contents:\n   \n  grouped pool contents:\n"
                      "   nodeID: 30\n    \n\n"),
            std::string::npos)
      << text;

  pools.remove(2);
  text = pools.GetStateAsStr();
  // Unlike a move, remove drops a group that has become empty, so node 30 is no longer printed
  // under Emergency.
  EXPECT_NE(text.find(" pool Emergency:\n  plain pool contents:\n   \n  grouped pool contents:\n\n"),
            std::string::npos)
      << text;
  CapacityPoolType layer;
  EXPECT_FALSE(pools.GetLayerAssignment(2, &layer));
}
