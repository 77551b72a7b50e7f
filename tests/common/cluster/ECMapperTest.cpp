/*
 * Exercises the map from EC group ids to their mode, master and members. MapECGroup adds or
 * updates one group after checking it against the known targets, while SyncECGroupMapFromLists
 * replaces the whole map and takes its lists as given. Lookups then go from a target to its group,
 * role and peers. The Cluster helper links target map, EC map and pool store, so that a mapped
 * group also lands in a pool; the lookup tests use a bare ECMapper.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "tests/common/cluster/LogCapture.h"

namespace {

using Osds = std::vector<uint16_t>;

// Targets 1 to 30 on node 100, all in the default pool; the EC map attached to the store.
struct Cluster {
  // The three objects refer to each other. The store is built last from pointers to both maps, and
  // only then can the maps be attached to it. This has to precede MapOsd, which places the targets
  // in the default pool.
  Cluster() : osds(nullptr), ec(&osds, nullptr), store(nullptr, &ec, nullptr, &osds, false, nullptr) {
    osds.AttachPoolStore(&store);
    ec.AttachPoolStore(&store);
    for (uint16_t osd = 1; osd <= 30; ++osd) osds.MapOsd(osd, 100, PoolStore::DEFAULT_POOL_ID, nullptr);
  }
  OsdMapper osds;
  ECMapper ec;
  PoolStore store;
};

// Argument order is data count, parity count, master, members.
ECGroup Group(uint16_t k, uint16_t m, uint16_t master, Osds members) {
  return ECGroup{k, m, master, std::move(members)};
}

}  // namespace

TEST(ECMapperTest, MapECGroupChecksInOrder) {
  Cluster c;
  // Group 3 occupies targets 1 to 3; the cases below collide with it or use the unoccupied 4 to 8.
  ASSERT_EQ(c.ec.MapECGroup(3, 2, 1, 1, {1, 2, 3}, false, nullptr), OrvuErr::OK);

  struct Case {
    const char* name;
    uint16_t group, k, m, master;
    Osds members;
    bool allow_update;
    OrvuErr expected;
  };
  // Members are checked in list order and the first problem decides: {4, 40, 1} stops at 40, which
  // is not mapped, and {4, 2, 40} stops at 2, which group 3 holds. For the empty list 0+0 matches
  // the member count, so a count check alone would let it through.
  const Case cases[] = {
      {"existing id without update", 3, 2, 1, 1, {1, 2, 3}, false, OrvuErr::AlreadyExist},
      {"4+2 with five members", 0, 4, 2, 4, {4, 5, 6, 7, 8}, false, OrvuErr::InvalidArgument},
      {"master outside the members", 0, 2, 1, 9, {4, 5, 6}, false, OrvuErr::InvalidArgument},
      {"no members", 0, 0, 0, 4, {}, false, OrvuErr::InvalidArgument},
      {"unknown member before later members in use", 0, 2, 1, 4, {4, 40, 1}, false,
       OrvuErr::UnknownOsd},
      {"member in use before a later unknown one", 0, 2, 1, 4, {4, 2, 40}, false, OrvuErr::InUse},
      {"master of another group", 0, 2, 1, 1, {1, 4, 5}, false, OrvuErr::InUse},
  };
  for (const Case& k : cases) {
    uint16_t out = 99;
    EXPECT_EQ(c.ec.MapECGroup(k.group, k.k, k.m, k.master, k.members, k.allow_update, &out),
              k.expected)
        << k.name;
    // 99 is no result of any call here, so finding it unchanged shows that a refusal leaves the
    // output alone.
    EXPECT_EQ(out, 99) << k.name;
  }
  std::list<uint16_t> ids;
  std::list<ECGroup> groups;
  c.ec.GetMappingAsLists(ids, groups);
  // Just group 3 remains, so none of the refused calls stored anything, not even those asking for
  // a new id with 0.
  EXPECT_EQ(ids, (std::list<uint16_t>{3}));

  // An update may reuse the group's own members; a target listed twice counts twice.
  EXPECT_EQ(c.ec.MapECGroup(3, 3, 1, 2, {2, 3, 1, 1}, true, nullptr), OrvuErr::OK);
  EXPECT_EQ(c.ec.GetECGroup(3), Group(3, 1, 2, {2, 3, 1, 1}));

  ECMapper without_targets;
  // Without a target map no member can be looked up, so the call fails as an internal error and
  // not as an unknown target.
  EXPECT_EQ(without_targets.MapECGroup(0, 1, 1, 1, {1, 2}, false, nullptr),
            OrvuErr::InternalError);
}

TEST(ECMapperTest, NewGroupsGetIdsAndJoinTheirMastersPool) {
  LogCapture log;
  Cluster c;
  uint16_t id = 0;
  // Group id 0 asks for a new id: 1 on the empty map, then 2 once 1 is taken.
  ASSERT_EQ(c.ec.MapECGroup(0, 2, 1, 2, {1, 2, 3}, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(c.ec.MapECGroup(0, 2, 1, 4, {4, 5, 6}, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(c.store.GetPool(1)->ec_groups(), (Pool::IdSet{1, 2}));

  // Target 7 leaves its pool but stays known to the target map. The group is therefore accepted
  // and stored, and the lack of a pool is merely logged.
  c.store.RmOsd(7);
  ASSERT_EQ(c.ec.MapECGroup(9, 1, 1, 7, {7, 8}, false, nullptr), OrvuErr::OK);
  EXPECT_TRUE(log.Contains(
      "Master osd of mirror group is not in a pool, group_id=9, master_osd_id=7"));
  EXPECT_EQ(c.ec.GetECGroup(9).master_osd, 7);

  // The second removal finds nothing and says so; the first must also have taken the id out of the
  // pool.
  EXPECT_TRUE(c.ec.UnmapECGroup(1));
  EXPECT_FALSE(c.ec.UnmapECGroup(1));
  EXPECT_EQ(c.store.GetPool(1)->ec_groups(), (Pool::IdSet{2}));

  // No free id: refused, nothing stored.
  std::list<uint16_t> all;
  std::list<ECGroup> groups;
  // The counter is 32 bits wide because a 16-bit one would wrap after 0xFFFF and never end the
  // loop. The groups may share targets 29 and 30, as the sync does not check for members in use.
  for (uint32_t g = 1; g <= 0xFFFF; ++g) {
    all.push_back(static_cast<uint16_t>(g));
    groups.push_back(Group(1, 1, 29, {29, 30}));
  }
  c.ec.SyncECGroupMapFromLists(all, groups);
  uint16_t out = 99;
  // Targets 11 and 12 are known and in no group, so the missing id is the one reason left to
  // refuse.
  EXPECT_EQ(c.ec.MapECGroup(0, 1, 1, 11, {11, 12}, false, &out), OrvuErr::QuantityExceeded);
  EXPECT_EQ(out, 99);
  EXPECT_FALSE(c.ec.IsECOsd(11));
}

TEST(ECMapperTest, LookupsByTargetAndExports) {
  LogCapture log;
  ECMapper ec;
  ec.SyncECGroupMapFromLists({1, 2, 2, 3, 4}, {Group(4, 2, 10, {10, 11, 12, 13, 14, 15}),
                                               Group(1, 1, 1, {1, 2}), Group(4, 2, 20, {20, 21, 22, 23, 24, 25}),
                                               Group(2, 1, 6, {5, 6, 7})});
  EXPECT_TRUE(log.Contains("DUMP group_id=3 info=(mode=2+1 master_osd=6 group_osds=5,6,7)"));
  EXPECT_EQ(ec.GetECGroup(2).master_osd, 20);  // the later pair of id 2 wins
  EXPECT_EQ(ec.GetECGroup(4), ECGroup{});      // five ids, four groups: id 4 gets none

  bool is_master = false;
  // Peers are the other members in list order, without the target asked about; GetECGroupOsdIDs
  // further down includes it.
  EXPECT_EQ(ec.peer_osd_ids(6, &is_master), (Osds{5, 7}));
  EXPECT_TRUE(is_master);
  EXPECT_EQ(ec.peer_osd_ids(7, &is_master), (Osds{5, 6}));
  EXPECT_FALSE(is_master);
  ECState state = ECState::kNone;
  EXPECT_EQ(ec.GetECGroupID(6, &state), 3);
  EXPECT_EQ(state, ECState::kMaster);
  EXPECT_EQ(ec.GetECGroupID(5, &state), 3);
  EXPECT_EQ(state, ECState::kMember);
  // The role is relative to the group passed in: 6 is master of group 3 and nothing in group 1.
  EXPECT_EQ(ec.GetECState(6, uint16_t{3}), ECState::kMaster);
  EXPECT_EQ(ec.GetECState(6, uint16_t{1}), ECState::kNone);
  EXPECT_EQ(ec.GetECGroupOsdIDs(21), (Osds{20, 21, 22, 23, 24, 25}));

  // A target in no group.
  EXPECT_EQ(ec.GetECGroupID(99, &state), 0);
  EXPECT_EQ(state, ECState::kNone);
  EXPECT_EQ(ec.group_id(99, &is_master), 0);
  EXPECT_FALSE(is_master);
  EXPECT_FALSE(ec.IsECOsd(99));
  EXPECT_TRUE(ec.peer_osd_ids(99, &is_master).empty());
  EXPECT_TRUE(ec.GetECGroupOsdIDs(99).empty());

  // The stale entry must vanish: the export replaces the map's content. Keys are written "k,m",
  // and groups of the same mode share an entry.
  std::map<std::string, std::vector<uint16_t>> patterns{{"stale", {9}}};
  ec.ExportToPatternMap(patterns);
  EXPECT_EQ(patterns, (std::map<std::string, std::vector<uint16_t>>{{"2,1", {3}}, {"4,2", {1, 2}}}));
  // Unlike the export, this appends, so the 7 already present stays in front.
  std::vector<uint16_t> ids{7};
  ec.GetECGroupIDs(4, 2, &ids);
  EXPECT_EQ(ids, (Osds{7, 1, 2}));

  // The new master is taken as given; 99 need not be among the members. An unknown group is logged
  // and nothing else.
  ec.switchover(3, 99);
  EXPECT_EQ(ec.GetECGroup(3).master_osd, 99);
  EXPECT_TRUE(log.Contains("Switching ec group. group_id=3, new_master=99 old_master=6"));
  ec.switchover(8, 1);
  EXPECT_TRUE(log.Contains("Unknown ec group. group_id=8"));
}

TEST(ECMapperTest, SyncPromotesMembersThatBecomeMaster) {
  ECMapper ec;
  ec.SyncECGroupMapFromLists({3, 4}, {Group(2, 1, 6, {5, 6, 7}), Group(1, 1, 8, {8, 9})});
  std::list<uint16_t> promoted{1};
  // Of the targets 7 and 8 passed in, 7 was a plain member and is now master, while 8 was master
  // before. So 7 alone is appended, behind the 1 already in the list.
  ec.SyncECGroupMapFromLists({3, 4}, {Group(2, 1, 7, {5, 6, 7}), Group(1, 1, 8, {8, 9})}, {7, 8},
                             promoted);
  EXPECT_EQ(promoted, (std::list<uint16_t>{1, 7}));
  ec.SyncECGroupMapFromLists({}, {});
  EXPECT_FALSE(ec.IsECOsd(7));
  EXPECT_TRUE(ec.IsChanged());
}

// Pushes racing for one target: exactly one group gets it.
TEST(ECMapperTest, ConcurrentPushesNeverShareATarget) {
  // Many short rounds on a new cluster give the threads repeated chances to collide. Checking that
  // target 1 is free and storing the group must be one step, or two pushes could both succeed.
  for (int round = 0; round < 50; ++round) {
    Cluster c;
    std::atomic<int> ok{0};
    std::vector<std::thread> pushers;
    for (uint16_t other : {2, 3, 4, 5}) {
      pushers.emplace_back([&c, &ok, other] {
        if (c.ec.MapECGroup(0, 1, 1, 1, {1, other}, false, nullptr) == OrvuErr::OK) ++ok;
      });
    }
    // Joining comes before the assertion, because a failed ASSERT returns and would destroy
    // threads still running on c.
    for (auto& t : pushers) t.join();
    ASSERT_EQ(ok.load(), 1);
  }
}
