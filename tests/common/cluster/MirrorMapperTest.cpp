/*
 * Exercises MirrorMapper, which maps a mirror group id to a master and a slave. Groups go in one
 * at a time through MapGroup or as whole lists through a sync, and come out through lookups by
 * group id, by member or as lists. Cases that attach an osd map, a node store, a pool store or
 * capacity layers check what each of these adds to a change. Every test builds its own map, so no
 * state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "tests/common/cluster/FakeStores.h"
#include "tests/common/cluster/LogCapture.h"

namespace {
// Built without an osd map and, until a test attaches one, without a node store. MapGroup then has
// nothing to check member ids against, so ids such as 3 and 4 need no registration.
std::unique_ptr<MirrorMapper> MdsMap() { return std::make_unique<MirrorMapper>(nullptr); }

// Gives a braced list a type. EXPECT_EQ is a macro and would split a bare braced list at its
// commas; inside the parentheses of this call they are protected.
std::list<OsdGroup> Groups(std::initializer_list<OsdGroup> groups) { return groups; }

// Replaces the whole content of the map, the nth id going with the nth group. It passes no
// promotion candidates and drops the promoted list; a test that needs them calls
// SyncGroupsFromLists itself.
void Sync(MirrorMapper& map, const std::list<uint16_t>& ids, const std::list<OsdGroup>& groups,
          uint32_t local = 0) {
  std::list<uint16_t> promoted;
  map.SyncGroupsFromLists(ids, groups, local, nullptr, promoted);
}
}  // namespace

// Group id 0 in a request asks the map to choose the id, which comes back through the last
// argument.
TEST(MirrorMapperTest, NewGroupsGetConsecutiveIds) {
  auto map = MdsMap();
  uint16_t id = 0;
  EXPECT_EQ(map->MapGroup(0, 3, 4, 0, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(map->MapGroup(0, 5, 6, 0, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(map->GetGroup(1), (OsdGroup{3, 4}));
  EXPECT_EQ(map->GetGroup(2), (OsdGroup{5, 6}));
  EXPECT_TRUE(map->IsChanged());
}

TEST(MirrorMapperTest, NoFreeIdIsRefused) {
  auto map = MdsMap();
  std::list<uint16_t> ids;
  std::list<OsdGroup> groups;
  // The counter is wider than an id on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (uint32_t id = 1; id <= 0xFFFF; ++id) {
    ids.push_back(static_cast<uint16_t>(id));
    // A sync accepts the same pair under every id, which MapGroup would refuse. Members 3 and 4
    // stay free, so the refusal below comes from the ids and not from a member in use.
    groups.push_back(OsdGroup{1, 2});
  }
  Sync(*map, ids, groups);
  // An arbitrary start value: a refused request has to leave the caller's variable as it was.
  uint16_t out = 77;
  EXPECT_EQ(map->MapGroup(0, 3, 4, 0, false, &out), OrvuErr::QuantityExceeded);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(map->GetGroup(0), OsdGroup{});
  EXPECT_EQ(map->group_id(3), 0);
}

// Once the top id is taken, a new group gets the lowest free id; below it, one above the largest.
TEST(MirrorMapperTest, NewIdsFollowTheGroupIdRule) {
  auto map = MdsMap();
  Sync(*map, {1, 9}, Groups({{1, 2}, {3, 4}}));
  uint16_t id = 0;
  // The largest id is 9, so the new group gets 9 + 1 = 10 although 2 to 8 are free.
  ASSERT_EQ(map->MapGroup(0, 5, 6, 0, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 10);
  Sync(*map, {1, 2, 5, 0xFFFF}, Groups({{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
  // With 0xFFFF taken there is no id above the largest, so the search goes from the bottom: 1 and
  // 2 are used and 3 is the first gap.
  ASSERT_EQ(map->MapGroup(0, 9, 10, 0, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 3);
}

// All rows run against one map that holds group 5 as {3, 4}. They can share it because each
// refusal must leave it unchanged.
TEST(MirrorMapperTest, RefusalsInOrderAndChangeNothing) {
  auto map = MdsMap();
  ASSERT_EQ(map->MapGroup(5, 3, 4, 0, false, nullptr), OrvuErr::OK);

  struct Case {
    uint16_t group, master, slave;
    bool allow_update;
    OrvuErr expected;
  };
  const Case cases[] = {
      {5, 3, 4, false, OrvuErr::AlreadyExist},
      {5, 7, 7, false, OrvuErr::AlreadyExist},  // the id check comes first
      {0, 7, 7, false, OrvuErr::InvalidArgument},
      {6, 3, 9, false, OrvuErr::InUse},          // master in another group
      {0, 9, 4, false, OrvuErr::InUse},          // slave in another group
      {0, 4, 9, false, OrvuErr::InUse},          // a member of group 5 as master of a new one
      {5, 8, 4, true, OrvuErr::InUse},           // slave in the group, the new master in none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map->MapGroup(c.group, c.master, c.slave, 0, c.allow_update, nullptr), c.expected)
        << c.group << " " << c.master << " " << c.slave;
  }
  // Read back once after all rows: a row that had changed something would show here as an extra
  // group or a different pair.
  std::list<uint16_t> ids;
  std::list<OsdGroup> groups;
  map->GetMappingAsLists(ids, groups);
  EXPECT_EQ(ids, (std::list<uint16_t>{5}));
  EXPECT_EQ(groups, Groups({{3, 4}}));

  EXPECT_EQ(map->MapGroup(5, 3, 4, 0, true, nullptr), OrvuErr::OK);
  // Swapping the members is a permitted update, because both already belong to group 5. The
  // refused row with master 8 differs in bringing in a member from outside.
  EXPECT_EQ(map->MapGroup(5, 4, 3, 0, true, nullptr), OrvuErr::OK);
  EXPECT_EQ(map->GetGroup(5), (OsdGroup{4, 3}));
}

// The source of known members decides the error: an osd map given at construction answers
// UnknownOsd, an attached node store answers UknownNode.
TEST(MirrorMapperTest, MembersMustBeKnown) {
  OsdMapper osds(nullptr);
  osds.SyncOsdsFromLists({3, 4}, {10, 10});
  MirrorMapper oss_map(&osds, nullptr);
  EXPECT_EQ(oss_map.MapGroup(0, 3, 3, 0, false, nullptr), OrvuErr::InvalidArgument);
  EXPECT_EQ(oss_map.MapGroup(0, 3, 9, 0, false, nullptr), OrvuErr::UnknownOsd);
  EXPECT_EQ(oss_map.MapGroup(0, 9, 3, 0, false, nullptr), OrvuErr::UnknownOsd);
  EXPECT_EQ(oss_map.MapGroup(0, 3, 4, 0, false, nullptr), OrvuErr::OK);

  FakeNodeStore nodes({1, 2});
  auto mds_map = MdsMap();
  mds_map->AttachNodeStore(&nodes);
  EXPECT_EQ(mds_map->MapGroup(0, 1, 3, 0, false, nullptr), OrvuErr::UknownNode);
  EXPECT_EQ(mds_map->MapGroup(0, 1, 2, 0, false, nullptr), OrvuErr::OK);
}

TEST(MirrorMapperTest, NewGroupJoinsLayersAndPool) {
  LogCapture log(kLogFatal);
  FakePoolStore pools({1, 2});
  // Master 3 gets a pool and master 8, used further down, gets none, which gives one group for
  // each path.
  pools.osd_pool[3] = 2;
  NodeCapacityPools layers(false, DynamicPoolLimits{}, DynamicPoolLimits{});
  auto map = MdsMap();
  map->AttachPoolStore(&pools);
  map->AttachMdsCapacityLayers(&layers);

  ASSERT_EQ(map->MapGroup(0, 3, 4, 0, false, nullptr), OrvuErr::OK);
  ASSERT_EQ(map->MapGroup(0, 8, 9, 0, false, nullptr), OrvuErr::OK);
  // Group 1 follows its master 3 into pool 2. Group 2 causes no pool call, but it is still mapped
  // and still enters the capacity layers.
  EXPECT_EQ(pools.calls, (std::vector<std::string>{"AddGroup 1 2"}));
  EXPECT_TRUE(log.Contains("Master osd of mirror group is not in a pool, group_id=2, master_osd_id=8"))
      << log.Read();
  EXPECT_EQ(map->GetGroup(2), (OsdGroup{8, 9}));
  EXPECT_EQ(layers.getPoolsAsLists(), (std::vector<std::list<uint16_t>>{{}, {1, 2}, {}, {}}));

  EXPECT_TRUE(map->UnmapGroup(1, 0));
  EXPECT_FALSE(map->UnmapGroup(1, 0));
  EXPECT_EQ(pools.calls.back(), "RmGroup 1");
  EXPECT_EQ(layers.getPoolsAsLists(), (std::vector<std::list<uint16_t>>{{}, {2}, {}, {}}));
}

// MapGroup, UnmapGroup and the sync are each told the local node id, here 7. The map remembers the
// group that contains it, whether as master (group 2) or as slave (group 4).
TEST(MirrorMapperTest, LocalGroupFollowsTheLocalNode) {
  auto map = MdsMap();
  ASSERT_EQ(map->MapGroup(2, 7, 9, 7, false, nullptr), OrvuErr::OK);
  EXPECT_EQ(map->GetLocalGroupID(), 2);
  EXPECT_TRUE(map->UnmapGroup(2, 7));
  EXPECT_EQ(map->GetLocalGroupID(), 0);

  Sync(*map, {4}, Groups({{1, 7}}), 7);
  EXPECT_EQ(map->GetLocalGroupID(), 4);
  // A sync in which the local node is in no group leaves the remembered id alone: it stays 4
  // although the map now holds just group 5. Unmapping the local group above did reset it to 0.
  Sync(*map, {5}, Groups({{1, 2}}), 7);
  EXPECT_EQ(map->GetLocalGroupID(), 4);
}

TEST(MirrorMapperTest, LookupsByMemberTakeTheFirstGroup) {
  auto map = MdsMap();
  // Member 4 is slave of group 1 and master of group 2. MapGroup would refuse this overlap, but a
  // sync can bring it in, so lookups need a fixed answer: group 1.
  Sync(*map, {1, 2}, Groups({{3, 4}, {4, 5}}));
  bool is_master = true;
  EXPECT_EQ(map->group_id(4), 1);
  EXPECT_EQ(map->group_id(5, &is_master), 2);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(map->peer_osd_id(4, &is_master), 3);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(map->peer_osd_id(3, &is_master), 4);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(map->peer_osd_id(5, nullptr), 4);
  EXPECT_EQ(map->peer_state(4), MirrorMapper::kSlave);
  // With a group id given, the answer is the member's role in that group, so 4 is now a master,
  // and 3, which is in group 1, is not mirrored in group 2.
  EXPECT_EQ(map->peer_state(4, uint16_t{2}), MirrorMapper::kMaster);
  EXPECT_EQ(map->peer_state(3, uint16_t{2}), MirrorMapper::kNotMirrored);
  uint16_t peer = 0;
  EXPECT_EQ(map->peer_state(3, &peer), MirrorMapper::kMaster);
  EXPECT_EQ(peer, 4);

  std::map<uint16_t, uint16_t> by_master, by_slave;
  map->getMappingAsMap(by_master, by_slave);
  EXPECT_EQ(by_master, (std::map<uint16_t, uint16_t>{{3, 1}, {4, 2}}));
  EXPECT_EQ(by_slave, (std::map<uint16_t, uint16_t>{{4, 1}, {5, 2}}));

  // A member in no group, and a group that does not exist.
  is_master = true;
  EXPECT_EQ(map->group_id(9, &is_master), 0);
  EXPECT_FALSE(is_master);
  is_master = true;
  EXPECT_EQ(map->peer_osd_id(9, &is_master), 0);
  EXPECT_FALSE(is_master);
  // Unlike is_master, which is written even when the member is in no group, the peer is left
  // alone. A caller has to look at the returned state before using it.
  peer = 42;
  EXPECT_EQ(map->peer_state(9, &peer), MirrorMapper::kNotMirrored);
  EXPECT_EQ(peer, 42);
  EXPECT_EQ(map->GetGroup(7), OsdGroup{});

  // Prefilled with 0 to show that the export appends and does not clear the lists.
  std::list<uint16_t> ids{0}, masters{0}, slaves{0};
  map->GetMappingAsLists(ids, masters, slaves);
  EXPECT_EQ(ids, (std::list<uint16_t>{0, 1, 2}));
  EXPECT_EQ(masters, (std::list<uint16_t>{0, 3, 4}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{0, 4, 5}));
}

TEST(MirrorMapperTest, SyncReplacesGroupsAndReportsPromotedMasters) {
  LogCapture log(kLogErr);
  auto map = MdsMap();
  Sync(*map, {1, 2}, Groups({{3, 4}, {5, 6}}));

  // A candidate is reported when this sync turns it from slave into master. Member 4 was slave of
  // group 1 and becomes its master; 5 leads group 2 before and after.
  std::list<uint16_t> candidates{4, 5};
  std::list<uint16_t> promoted;
  // Masters and slaves come as separate lists here. The third master has no slave, so two pairs
  // are applied and id 3 is dropped with a message.
  map->SyncGroupsFromLists({1, 2, 3}, {4, 5, 6}, {3, 6}, 0, &candidates, promoted);
  EXPECT_EQ(promoted, (std::list<uint16_t>{4}));  // 5 stays master, it was not switched
  EXPECT_TRUE(log.Contains("ids=3, groups=2")) << log.Read();
  EXPECT_EQ(map->GetGroup(1), (OsdGroup{4, 3}));
  EXPECT_EQ(map->GetGroup(3), OsdGroup{});

  // Repeated ids keep the later pair; empty lists empty the map.
  Sync(*map, {1, 1}, Groups({{3, 4}, {7, 8}}));
  EXPECT_EQ(map->GetGroup(1), (OsdGroup{7, 8}));
  Sync(*map, {}, {});
  EXPECT_EQ(map->group_id(7), 0);
}

TEST(MirrorMapperTest, Switchover) {
  LogCapture log(kLogWarn);
  auto map = MdsMap();
  Sync(*map, {1}, Groups({{3, 4}}));
  map->switchover(1);
  EXPECT_EQ(map->GetGroup(1), (OsdGroup{4, 3}));
  EXPECT_TRUE(log.Contains("Switching mirror group. group_id=1, new_master=4, new_slave=3"));
  // An unknown id shows up in the log and not through a result.
  map->switchover(9);
  EXPECT_TRUE(log.Contains("Unknown mirror group. group_id=9"));
}

// Four threads ask for a group with master 3 and slaves 10 to 13. The check that 3 is free and the
// insertion must form one step, or two threads could both pass. It is repeated because a race need
// not show in a single run.
TEST(MirrorMapperTest, ConcurrentChangesCannotBothPassTheCheck) {
  for (int round = 0; round < 50; ++round) {
    auto map = MdsMap();
    std::atomic<int> accepted{0};
    // Holds the threads back until all four exist, so that their requests overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint16_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Every request names member 3; at most one may own it.
        if (map->MapGroup(0, 3, static_cast<uint16_t>(10 + t), 0, false, nullptr) == OrvuErr::OK) {
          ++accepted;
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
    std::list<uint16_t> ids;
    std::list<OsdGroup> groups;
    map->GetMappingAsLists(ids, groups);
    ASSERT_EQ(ids.size(), 1u);
  }
}

TEST(MirrorMapperTest, SnapshotListsBesideTheGroups) {
  LogCapture log;
  auto map = MdsMap();
  Sync(*map, {1}, Groups({{3, 4}}));
  std::list<uint16_t> ids, masters, slaves;
  map->GetSnapshotMappingAsLists(ids, masters, slaves);
  EXPECT_TRUE(ids.empty());

  {
    // The caller holds the map's lock around the unlocked sync. The inner scope releases it before
    // the map is queried again.
    std::unique_lock guard(map->lock());
    // Keys are decimal ids and values are hexadecimal members, master first: "12,11" gives 18 and
    // 17, and in "1F,2,9" the 9 is ignored. "A" lacks a slave and yields 0 and 0. The export sorts
    // by number, 7 before 10, where the strings would sort the other way.
    map->SyncSnapshotUnlocked({{"26", "12,11"}, {"7", "A"}, {"10", "1F,2,9"}});
  }
  ids = {99};
  map->GetSnapshotMappingAsLists(ids, masters, slaves);
  EXPECT_EQ(ids, (std::list<uint16_t>{99, 7, 10, 26}));  // appended, ascending id
  EXPECT_EQ(masters, (std::list<uint16_t>{0, 31, 18}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{0, 2, 17}));
  EXPECT_EQ(log.Count("Corrupted mirror group mappings snapshot supplied"), 1u);
  EXPECT_EQ(map->GetGroup(1), (OsdGroup{3, 4}));  // the snapshot never feeds the groups
  EXPECT_EQ(map->GetGroup(26), OsdGroup{});
}
