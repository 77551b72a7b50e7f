#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "tests/common/cluster/LogCapture.h"
#include "tests/common/cluster/MemoryKV.h"

namespace {

using Ids = std::list<uint16_t>;

// Targets 1 to 20 on node 100, all in the default pool; the standby map attached to the store.
struct Cluster {
  explicit Cluster(std::shared_ptr<MemoryKV> kv = nullptr)
      : osds(nullptr),
        standbys(&osds, kv),
        store(nullptr, nullptr, &standbys, &osds, false, kv) {
    osds.AttachPoolStore(&store);
    standbys.AttachPoolStore(&store);
    for (uint16_t osd = 1; osd <= 20; ++osd) osds.MapOsd(osd, 100, PoolStore::DEFAULT_POOL_ID, nullptr);
  }
  OsdGroup Group(uint16_t id) const {
    OsdGroup out{77, 77};
    return standbys.GetGroup(id, out) ? out : OsdGroup{};
  }

  OsdMapper osds;
  StandbyMapper standbys;
  PoolStore store;
};

}  // namespace

TEST(StandbyMapperTest, MapStandbyChecksInOrder) {
  Cluster c;
  ASSERT_EQ(c.standbys.MapStandby(3, 5, 6, false, nullptr), OrvuErr::OK);

  struct Case {
    const char* name;
    uint16_t group, master, standby;
    bool allow_update;
    OrvuErr expected;
  };
  const Case cases[] = {
      {"same target twice", 0, 5, 5, false, OrvuErr::InvalidArgument},
      {"existing id without update", 3, 5, 6, false, OrvuErr::AlreadyExist},
      {"id check before the member check", 3, 7, 7, false, OrvuErr::AlreadyExist},
      {"unknown master before membership", 4, 40, 5, false, OrvuErr::UnknownOsd},
      {"unknown standby before membership", 4, 5, 40, false, OrvuErr::UnknownOsd},
      {"master in another group", 4, 5, 7, false, OrvuErr::InUse},
      {"standby in another group", 0, 7, 6, false, OrvuErr::InUse},
      {"standby of the group, new master in none", 3, 7, 6, true, OrvuErr::InUse},
  };
  for (const Case& k : cases) {
    uint16_t out = 99;
    EXPECT_EQ(c.standbys.MapStandby(k.group, k.master, k.standby, k.allow_update, &out),
              k.expected)
        << k.name;
    EXPECT_EQ(out, 99) << k.name;
  }
  Ids ids;
  std::list<OsdGroup> groups;
  c.standbys.GetMappingAsLists(ids, groups);
  EXPECT_EQ(ids, (Ids{3}));
  EXPECT_EQ(groups, (std::list<OsdGroup>{{5, 6}}));

  // Both members already in the group being changed: swapped.
  EXPECT_EQ(c.standbys.MapStandby(3, 6, 5, true, nullptr), OrvuErr::OK);
  EXPECT_EQ(c.Group(3), (OsdGroup{6, 5}));
}

TEST(StandbyMapperTest, NewGroupsGetIdsAndJoinTheirMastersPool) {
  LogCapture log;
  Cluster c;
  c.store.CreatePool(2, "fast");
  c.osds.UnmapOsd(9);
  c.osds.MapOsd(9, 100, 2, nullptr);
  uint16_t id = 0;
  ASSERT_EQ(c.standbys.MapStandby(0, 1, 2, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(c.standbys.MapStandby(0, 9, 3, false, &id), OrvuErr::OK);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(c.store.GetPool(1)->standbys(), (Pool::IdSet{1}));
  EXPECT_EQ(c.store.GetPool(2)->standbys(), (Pool::IdSet{2}));
  EXPECT_EQ(c.store.GetPool(2)->standby_layers->getPoolsAsLists()[1], (Ids{2}));

  // A master in no pool: logged, and the group stays.
  c.store.RmOsd(4);
  ASSERT_EQ(c.standbys.MapStandby(10, 4, 5, false, nullptr), OrvuErr::OK);
  EXPECT_TRUE(log.Contains(
      "Master osd of standby group is not in a pool. group_id=10, master_osd_id=4"));
  EXPECT_EQ(c.Group(10), (OsdGroup{4, 5}));

  EXPECT_TRUE(c.standbys.UnmapStandby(2));
  EXPECT_FALSE(c.standbys.UnmapStandby(2));
  EXPECT_EQ(c.store.GetPool(2)->standbys(), Pool::IdSet{});
  EXPECT_TRUE(c.standbys.IsChanged());

  // No free id: refused, nothing stored.
  Ids all;
  std::list<OsdGroup> groups;
  for (uint32_t g = 1; g <= 0xFFFF; ++g) {
    all.push_back(static_cast<uint16_t>(g));
    groups.push_back(OsdGroup{20, 19});
  }
  c.standbys.SyncGroupsFromLists(all, groups);
  uint16_t out = 99;
  EXPECT_EQ(c.standbys.MapStandby(0, 11, 12, false, &out), OrvuErr::QuantityExceeded);
  EXPECT_EQ(out, 99);
  EXPECT_EQ(c.standbys.standby_id(11), 0);
}

TEST(StandbyMapperTest, LookupsByTarget) {
  Cluster c;
  c.standbys.SyncGroupsFromLists({3, 4, 4, 8}, {5, 1, 7, 9}, {6, 2, 8, 7});
  Ids ids, masters, standbys;
  c.standbys.GetMappingAsLists(ids, masters, standbys);
  EXPECT_EQ(ids, (Ids{3, 4, 8}));  // the second pair of id 4 wins
  EXPECT_EQ(masters, (Ids{5, 7, 9}));

  bool is_master = true;
  EXPECT_EQ(c.standbys.standby_osd_id(6, &is_master), 5);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(c.standbys.standby_osd_id(5, &is_master), 6);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(c.standbys.standby_osd_id(12, nullptr), 0);
  // 7 is master of 4 and standby of 8: the lower id answers.
  EXPECT_EQ(c.standbys.group_id(7, &is_master), 4);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(c.standbys.standby_id(12, &is_master), 0);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(c.standbys.standby_state(6), StandbyMapper::kStandby);
  EXPECT_EQ(c.standbys.standby_state(7, 8), StandbyMapper::kStandby);
  EXPECT_EQ(c.standbys.standby_state(7, 4), StandbyMapper::kMaster);
  EXPECT_EQ(c.standbys.standby_state(7, 3), StandbyMapper::kNone);
  EXPECT_EQ(c.standbys.standby_state(12), StandbyMapper::kNone);
  OsdGroup group;
  EXPECT_FALSE(c.standbys.GetGroup(5, group));

  {
    std::unique_lock guard(c.standbys.lock());
    c.standbys.switchover(3);
    c.standbys.switchover(30);
  }
  EXPECT_EQ(c.Group(3), (OsdGroup{6, 5}));
  c.standbys.SyncGroupsFromLists(Ids{}, std::list<OsdGroup>{});
  EXPECT_EQ(c.standbys.standby_id(6), 0);
}

TEST(StandbyMapperTest, StoredTextsRoundTrip) {
  LogCapture log;
  auto kv = std::make_shared<MemoryKV>();
  Cluster c(kv);
  c.standbys.SyncGroupsFromLists({10, 3}, {{17, 300}, {5, 6}});
  ASSERT_EQ(c.standbys.SaveToETCD(), OrvuErr::OK);
  EXPECT_FALSE(c.standbys.IsChanged());
  EXPECT_EQ(kv->values.at("standby"), "3=5,6\nA=11,12C\n");

  kv->values["standby"] = "# saved\n3=5,6\nA=11,12C\nb=7\n\n";
  Cluster loaded(kv);
  ASSERT_EQ(loaded.standbys.LoadFromETCD(), OrvuErr::OK);
  EXPECT_EQ(loaded.Group(3), (OsdGroup{5, 6}));
  EXPECT_EQ(loaded.Group(10), (OsdGroup{17, 300}));
  EXPECT_EQ(loaded.Group(11), OsdGroup{});  // corrupt: kept as 0/0
  EXPECT_TRUE(loaded.standbys.GetGroup(11, *std::make_unique<OsdGroup>()));
  EXPECT_TRUE(log.Contains("Corrupt standby group mappings supplied"));
  EXPECT_TRUE(loaded.store.GetPool(1)->HasStandby(3));  // master 5 is in the default pool
  EXPECT_TRUE(loaded.standbys.IsChanged());

  // Snapshot: decimal keys, hexadecimal members; the listed groups saved switched.
  c.standbys.SyncGroupsFromLists({3, 4}, {{5, 6}, {7, 8}});
  ASSERT_EQ(c.standbys.SaveSnapshotToETCD(NodeType::kOss, "3"), OrvuErr::OK);
  EXPECT_EQ(kv->values.at("standby-snapshot"), "3=6,5\n4=7,8\n");
  EXPECT_TRUE(log.Contains("Switching group: 3 into snapshot, new (master/slave): 6/5"));
  Ids ids, masters, standbys;
  c.standbys.GetSnapshotMappingAsLists(ids, masters, standbys);
  EXPECT_EQ(masters, (Ids{6, 7}));
  EXPECT_EQ(c.Group(3), (OsdGroup{5, 6}));  // the groups themselves stay

  kv->values["standby-snapshot"] = "7=A\n#x\n\n 8 = 5 , 6 \n";
  ASSERT_EQ(c.standbys.LoadSnapshotFromETCD(NodeType::kOss), OrvuErr::OK);
  ids.clear(), masters.clear(), standbys.clear();
  c.standbys.GetSnapshotMappingAsLists(ids, masters, standbys);
  EXPECT_EQ(ids, (Ids{7, 8}));
  EXPECT_EQ(masters, (Ids{0, 5}));
  EXPECT_EQ(standbys, (Ids{0, 6}));
  EXPECT_EQ(log.Count("Corrupted mirror group mappings snapshot supplied"), 1u);

  EXPECT_EQ(c.standbys.SaveSnapshotToETCD(NodeType::kMds, ""), OrvuErr::InternalError);
  EXPECT_EQ(c.standbys.LoadSnapshotFromETCD(NodeType::kMds), OrvuErr::InternalError);
}

TEST(StandbyMapperTest, ClientFailuresChangeNothing) {
  LogCapture log;
  auto kv = std::make_shared<MemoryKV>();
  Cluster c(kv);
  c.standbys.SyncGroupsFromLists({3}, {{5, 6}});
  kv->set_code = -3;
  EXPECT_EQ(c.standbys.SaveToETCD(), OrvuErr::MgrNotMaster);
  EXPECT_TRUE(c.standbys.IsChanged());
  EXPECT_TRUE(log.Contains("Failed to save standby group mappings"));
  EXPECT_EQ(c.standbys.SaveSnapshotToETCD(NodeType::kOss, ""), OrvuErr::MgrNotMaster);
  EXPECT_TRUE(log.Contains("Failed to save mirror group mappings snapshot"));
  EXPECT_EQ(c.standbys.LoadFromETCD(), OrvuErr::DontExist);
  kv->get_code = -99;
  EXPECT_EQ(c.standbys.LoadFromETCD(), OrvuErr::FatalError);
  EXPECT_EQ(c.Group(3), (OsdGroup{5, 6}));
  kv->get_code = 0;
  kv->values["standby"] = "";
  EXPECT_EQ(c.standbys.LoadFromETCD(), OrvuErr::OK);
  EXPECT_EQ(c.Group(3), (OsdGroup{5, 6}));

  StandbyMapper no_client(&c.osds, nullptr);
  EXPECT_EQ(no_client.SaveToETCD(), OrvuErr::InternalError);
  EXPECT_EQ(no_client.LoadFromETCD(), OrvuErr::InternalError);
}

// Two pushes racing for one target: exactly one group gets it.
TEST(StandbyMapperTest, ConcurrentPushesNeverShareATarget) {
  for (int round = 0; round < 50; ++round) {
    Cluster c;
    std::atomic<int> ok{0};
    std::vector<std::thread> pushers;
    for (uint16_t standby : {2, 3, 4, 5}) {
      pushers.emplace_back([&c, &ok, standby] {
        if (c.standbys.MapStandby(0, 1, standby, false, nullptr) == OrvuErr::OK) ++ok;
      });
    }
    for (auto& t : pushers) t.join();
    ASSERT_EQ(ok.load(), 1);
    Ids ids;
    std::list<OsdGroup> groups;
    c.standbys.GetMappingAsLists(ids, groups);
    ASSERT_EQ(ids.size(), 1u);
  }
}
