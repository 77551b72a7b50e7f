// Readers look up while a writer replaces a whole map over and over: every read must see one of
// the two complete contents, never a mix.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/OsdMapper.h"

namespace {
constexpr int kReplacements = 300;
constexpr int kReaders = 3;

// Runs write(i) kReplacements times while kReaders threads run read() until the writer is done.
void RaceReadersAgainstWriter(const std::function<void(int)>& write,
                              const std::function<void()>& read) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // The threads use done and read by reference, which holds because each one is joined before
    // this function returns.
    readers.emplace_back([&] {
      while (!done.load()) read();
    });
  }
  for (int i = 0; i < kReplacements; ++i) write(i);
  // Comes after the last replacement, so readers that are already running stay active through the
  // rest of the writes.
  done = true;
  for (auto& reader : readers) reader.join();
}
}  // namespace

// Content a gives ids 1 to 200 to node 1, content b gives ids 101 to 300 to node 2. Ids 101 to 200
// are in both and change their node, so a mix shows up as a wrong size or a wrong owner.
TEST(WholeMapReplaceTest, StorageTargetMap) {
  std::list<uint16_t> ids_a, ids_b;
  std::list<uint32_t> nodes_a, nodes_b;
  std::map<uint16_t, uint32_t> map_a, map_b;
  for (uint16_t id = 1; id <= 200; ++id) {
    ids_a.push_back(id);
    nodes_a.push_back(1);
    map_a[id] = 1;
    ids_b.push_back(id + 100);
    nodes_b.push_back(2);
    map_b[id + 100] = 2;
  }
  OsdMapper mapper(nullptr);
  // Filled before the race, because an empty map would match neither content and count as torn.
  mapper.SyncOsdsFromLists(ids_a, nodes_a);
  std::atomic<int> torn{0};
  RaceReadersAgainstWriter(
      [&](int i) {
        // Round 0 writes b, so the very first replacement already differs from the starting
        // content.
        if (i % 2) mapper.SyncOsdsFromLists(ids_a, nodes_a);
        else mapper.SyncOsdsFromLists(ids_b, nodes_b);
      },
      [&] {
        std::map<uint16_t, uint32_t> seen;
        mapper.GetMapping(seen);
        if (seen != map_a && seen != map_b) ++torn;
        std::list<uint16_t> osds;
        // Node 2 has no ids under a and 200 under b, so another size means a half-replaced answer.
        // The two lookups are judged separately, since a replacement may fall between them.
        mapper.GetOsdsByNode(2, osds);
        if (!osds.empty() && osds.size() != 200) ++torn;
      });
  EXPECT_EQ(torn.load(), 0);
}

TEST(WholeMapReplaceTest, MirrorGroups) {
  std::list<uint16_t> ids;
  std::list<OsdGroup> forward, reverse;
  for (uint16_t id = 1; id <= 100; ++id) {
    ids.push_back(id);
    // Group id holds members 2 * id and 2 * id + 1, and reverse only swaps their order. Group 100
    // has 200 and 201 in both contents.
    forward.push_back(OsdGroup{static_cast<uint16_t>(2 * id), static_cast<uint16_t>(2 * id + 1)});
    reverse.push_back(OsdGroup{static_cast<uint16_t>(2 * id + 1), static_cast<uint16_t>(2 * id)});
  }
  MirrorMapper map(nullptr);
  std::list<uint16_t> promoted;
  map.SyncGroupsFromLists(ids, forward, 0, nullptr, promoted);
  std::atomic<int> torn{0};
  RaceReadersAgainstWriter(
      [&](int i) {
        std::list<uint16_t> out;
        map.SyncGroupsFromLists(ids, i % 2 ? forward : reverse, 0, nullptr, out);
      },
      [&] {
        std::list<uint16_t> seen_ids;
        std::list<OsdGroup> seen;
        map.GetMappingAsLists(seen_ids, seen);
        if (seen_ids != ids || (seen != forward && seen != reverse)) ++torn;
        // Swapping roles never moves a member to another group, so these answers must stay 1 and
        // 100 throughout.
        if (map.group_id(2) != 1 || map.group_id(201) != 100) ++torn;
      });
  EXPECT_EQ(torn.load(), 0);
}

TEST(WholeMapReplaceTest, CapacityLayersWhileChoosing) {
  // The same 100 ids sit either in list 0 or in list 1 of the four.
  std::vector<std::list<uint16_t>> normal(4), low(4);
  for (uint16_t id = 1; id <= 100; ++id) {
    normal[0].push_back(id);
    low[1].push_back(id);
  }
  NodeCapacityPools nodes(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  OsdCapacityPools osds(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  nodes.SyncLayersFromLists(normal, true);
  std::map<uint16_t, uint32_t> first_map{{1, 10}};
  osds.SyncLayersFromLists(normal, first_map);
  std::atomic<int> torn{0};
  RaceReadersAgainstWriter(
      [&](int i) {
        const auto& lists = i % 2 ? normal : low;
        nodes.SyncLayersFromLists(lists, true);
        std::map<uint16_t, uint32_t> osd_to_node{{1, 10}, {2, 20}};
        osds.SyncLayersFromLists(lists, osd_to_node);
      },
      [&] {
        auto seen = nodes.getPoolsAsLists();
        if (seen != normal && seen != low) ++torn;
        auto seen_osds = osds.getPoolsAsLists();
        if (seen_osds != normal && seen_osds != low) ++torn;
        std::vector<uint16_t> chosen;
        nodes.ChooseOsds(5, nullptr, &chosen, 5);
        // The set drops repeats, so size 5 means five distinct ids. Both contents offer 100 ids,
        // so a shortfall can't be blamed on which one was in place.
        if (std::set<uint16_t>(chosen.begin(), chosen.end()).size() != 5) ++torn;
        chosen.clear();
        osds.ChooseOsds(3, nullptr, &chosen, 3);
        if (std::set<uint16_t>(chosen.begin(), chosen.end()).size() != 3) ++torn;
      });
  EXPECT_EQ(torn.load(), 0);
}
