/*
 * Drives the osd, mirror and erasure coding maps through save and load against a MemoryKV,
 * comparing the exact stored text, the returned error and the map left in memory. A test fills a
 * mapper, saves it and reads kv->values, or plants text there and loads it, often into a second
 * mapper that shares the store. Setting get_code or set_code makes the store fail, which must
 * leave both the stored text and the map as they were. Those codes and the recorded calls persist
 * within a test, so calls are cleared before checking that the store was not asked.
 */
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "common/cluster/ECMapper.h"
#include "common/cluster/ETCDClient.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/PoolStore.h"
#include "common/toolkit/NodeType.h"
#include "tests/common/cluster/FakeStores.h"
#include "tests/common/cluster/LogCapture.h"
#include "tests/common/cluster/MemoryKV.h"

namespace {

ECGroup Group(uint16_t k, uint16_t m, uint16_t master, std::vector<uint16_t> members) {
  return ECGroup{k, m, master, std::move(members)};
}

// Pairs the three lists by position, so the n-th master and slave belong to the n-th id. The
// master and slave iterators have no end check and rely on both lists being at least as long as
// ids. The result is sorted by id, which lets tests compare it whatever order the mapper lists its
// groups in.
std::map<uint16_t, OsdGroup> Groups(const MirrorMapper& map, bool snapshot) {
  std::list<uint16_t> ids, masters, slaves;
  if (snapshot) {
    map.GetSnapshotMappingAsLists(ids, masters, slaves);
  } else {
    map.GetMappingAsLists(ids, masters, slaves);
  }
  std::map<uint16_t, OsdGroup> out;
  auto m = masters.begin();
  auto s = slaves.begin();
  for (uint16_t id : ids) out[id] = OsdGroup{*m++, *s++};
  return out;
}

}  // namespace

TEST(MapPersistenceTest, EveryMapRefusesWithoutAHolderAndWithAnEmptyHolder) {
  auto empty = std::make_shared<etcd::ETCDClient>();
  std::string switches = "1";
  // Runs the same checks with a null holder and with an ETCDClient that was given nothing to
  // connect to; both must end in InternalError, not in a crash.
  for (std::shared_ptr<ClusterMapKV> holder : {std::shared_ptr<ClusterMapKV>(), std::shared_ptr<ClusterMapKV>(empty)}) {
    OsdMapper osds(holder);
    osds.MapOsd(2, 1, 1, nullptr);
    MirrorMapper mirrors(holder);
    mirrors.MapGroup(1, 5, 6, 0, false, nullptr);
    ECMapper ec(&osds, holder);
    EXPECT_EQ(osds.SaveToETCD(), OrvuErr::InternalError);
    EXPECT_EQ(osds.LoadFromETCD(), OrvuErr::InternalError);
    // The refused load must not drop the osd, and the refused save must not clear the changed
    // flag, or the unsaved mapping would no longer be marked for saving.
    EXPECT_TRUE(osds.HasOsd(2));
    EXPECT_TRUE(osds.IsChanged());
    EXPECT_EQ(mirrors.SaveToETCD(NodeType::kMds), OrvuErr::InternalError);
    EXPECT_EQ(mirrors.LoadFromETCD(NodeType::kMds), OrvuErr::InternalError);
    EXPECT_EQ(mirrors.GetGroup(1), (OsdGroup{5, 6}));
    EXPECT_TRUE(mirrors.IsChanged());
    EXPECT_EQ(ec.SaveToETCD(), OrvuErr::InternalError);
    EXPECT_EQ(ec.LoadFromETCD(), OrvuErr::InternalError);
    EXPECT_EQ(ec.SaveSnapshotToETCD(NodeType::kOss, switches), OrvuErr::InternalError);
  }
}

TEST(MapPersistenceTest, TargetMapTextAndStatusMapping) {
  auto kv = std::make_shared<MemoryKV>();
  OsdMapper osds(kv);
  osds.MapOsd(2, 1, 1, nullptr);
  osds.MapOsd(16, 31, 1, nullptr);
  ASSERT_EQ(osds.SaveToETCD(), OrvuErr::OK);
  // Ids and nodes are written in hex, so osd 16 on node 31 becomes 10=1F. Lines follow the text
  // order of the keys, which puts "10" before "2" although 16 is the larger id.
  EXPECT_EQ(kv->values["osds"], "10=1F\n2=1\n");
  EXPECT_FALSE(osds.IsChanged());

  LogCapture log;
  const struct {
    int code;
    OrvuErr err;
  } cases[] = {{-3, OrvuErr::MgrNotMaster}, {100, OrvuErr::DontExist}, {14, OrvuErr::InternalError}};
  // Each round maps osd 3 again and then fails the save with another store code, which has to come
  // back as the matching OrvuErr with the map still marked as changed.
  for (const auto& c : cases) {
    osds.MapOsd(3, 1, 1, nullptr);
    kv->set_code = c.code;
    EXPECT_EQ(osds.SaveToETCD(), c.err) << c.code;
    EXPECT_TRUE(osds.IsChanged());
  }
  EXPECT_EQ(log.Count("Failed to save osd mappings"), 3u);
  // Osd 3 is in the map but not in the stored text, since none of the three saves got through.
  EXPECT_EQ(kv->values["osds"], "10=1F\n2=1\n");
}

TEST(MapPersistenceTest, TargetMapLoads) {
  LogCapture log;
  auto kv = std::make_shared<MemoryKV>();
  OsdStateStore states(NodeType::kOss);
  // Osd 2 gets a state other than the pend/clean default, so that a load overwriting it would
  // show.
  states.AddIfNotExists(2, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
  FakePoolStore pools({1});
  FakeQuotaStores quotas;
  OsdMapper osds(kv);
  osds.AttachStateStore(&states);
  osds.AttachPoolStore(&pools);
  osds.AttachExceededQuotaStores(&quotas);

  // Nothing stored anywhere: DontExist, nothing changes.
  EXPECT_EQ(osds.LoadFromETCD(), OrvuErr::DontExist);

  // Only the older installation's key: moved to the current one, then loaded.
  kv->values["old-osds"] = "10=1F\n2=1\n";
  ASSERT_EQ(osds.LoadFromETCD(), OrvuErr::OK);
  EXPECT_EQ(kv->values.count("old-osds"), 0u);
  EXPECT_EQ(kv->values["osds"], "10=1F\n2=1\n");
  // Reading is hex as well: 10=1F gives osd 16 on node 31.
  EXPECT_EQ(osds.GetNodeID(16), 31u);
  EXPECT_EQ(osds.GetNodeID(2), 1u);
  // Target 2 was known to the state store and keeps its state; 16 gets pend/clean.
  CombinedOsdState state;
  ASSERT_TRUE(states.GetState(16, state));
  EXPECT_EQ(OsdStateStore::StateToStr(state), "pend/clean");
  ASSERT_TRUE(states.GetState(2, state));
  EXPECT_EQ(state.reach_state, OsdReachState::kUp);
  EXPECT_EQ(log.Count("Failed to find osd in osd_state, consistency state is lost. osd=16"), 1u);
  EXPECT_EQ(log.Count("Adding default state. osd=16, state=pend/clean"), 1u);
  // The shorter text would also match a message about osd 2, so a count of one shows that 16 alone
  // was reported.
  EXPECT_EQ(log.Count("consistency state is lost"), 1u);
  // The load also reaches the attached pool store; had it not recorded osd 16, operator[] would
  // insert and return 0.
  EXPECT_EQ(pools.osd_pool[16], 1);

  // An empty stored text: logged, the map stays.
  kv->values["osds"] = "";
  EXPECT_EQ(osds.LoadFromETCD(), OrvuErr::OK);
  EXPECT_EQ(log.Count("Found empty osd map file"), 1u);
  EXPECT_TRUE(osds.HasOsd(16));
  // A failed read changes nothing.
  kv->get_code = -3;
  EXPECT_EQ(osds.LoadFromETCD(), OrvuErr::MgrNotMaster);
  EXPECT_TRUE(osds.HasOsd(16));
}

TEST(MapPersistenceTest, ErasureCodingGroupTextRoundTrips) {
  auto kv = std::make_shared<MemoryKV>();
  OsdMapper osds(nullptr);
  ECMapper ec(&osds, kv);
  // The ids and the groups are parallel lists: 26 takes the 4+2 group with six members, 2 takes
  // the 1+1 group with two.
  ec.SyncECGroupMapFromLists({26, 2}, {Group(4, 2, 17, {17, 18, 19, 20, 21, 22}), Group(1, 1, 3, {3, 4})});
  {
    // The entry already present must survive, because the export adds to the map it is given and
    // does not clear it.
    std::map<std::string, std::string> out{{"keep", "1"}};
    // The export takes no lock itself, so the caller holds one. The block ends before SaveToETCD,
    // so the lock is released by then.
    std::shared_lock guard(ec.lock());
    ec.ExportToStringMapUnlocked(out);
    // The fields are k, m, master, an empty one, then the members, all in hex: group 26 becomes
    // 1A, and its master 17 becomes 11.
    EXPECT_EQ(out, (std::map<std::string, std::string>{
                       {"1A", "4,2,11,,11,12,13,14,15,16"}, {"2", "1,1,3,,3,4"}, {"keep", "1"}}));
  }
  ASSERT_EQ(ec.SaveToETCD(), OrvuErr::OK);
  EXPECT_EQ(kv->values["ec"], "1A=4,2,11,,11,12,13,14,15,16\n2=1,1,3,,3,4\n");

  ECMapper loaded(&osds, kv);
  ASSERT_EQ(loaded.LoadFromETCD(), OrvuErr::OK);
  EXPECT_EQ(loaded.GetECGroup(26), Group(4, 2, 17, {17, 18, 19, 20, 21, 22}));
  EXPECT_EQ(loaded.GetECGroup(2), Group(1, 1, 3, {3, 4}));
  // A load from the store marks the map as changed, while the bare import in
  // ErasureCodingImportRejectsShortEntries does not.
  EXPECT_TRUE(loaded.IsChanged());

  // An empty value and a missing key both leave the map.
  kv->values["ec"] = "";
  EXPECT_EQ(loaded.LoadFromETCD(), OrvuErr::OK);
  kv->values.erase("ec");
  EXPECT_EQ(loaded.LoadFromETCD(), OrvuErr::DontExist);
  EXPECT_EQ(loaded.GetECGroup(26).master_osd, 17);
}

TEST(MapPersistenceTest, ErasureCodingImportRejectsShortEntries) {
  LogCapture log;
  ECMapper ec(nullptr, nullptr);
  std::map<std::string, std::string> in{
      {"5", "2,1"},                // fewer than three fields
      {"6", "1,1,3"},              // no members for 1+1
      {"7", "1,1,3,,3,4,5,6"},     // extra members dropped
      {"zz", "1,1,9,,9,10"},       // a key that is no number reads as group 0
  };
  {
    // The import writes to the map, so its caller needs the exclusive lock where the export makes
    // do with a shared one.
    std::unique_lock guard(ec.lock());
    ec.ImportFromStringMapUnlocked(in);
  }
  // One message each for groups 5 and 6. A corrupt entry is skipped and the rest are still
  // imported.
  EXPECT_EQ(log.Count("Corrupt importMap supplied"), 2u);
  // Looking up a group that is not in the map yields a default ECGroup, which is how the rejected
  // entries show.
  EXPECT_EQ(ec.GetECGroup(5), ECGroup{});
  EXPECT_EQ(ec.GetECGroup(6), ECGroup{});
  // k + m is 2, so members 3 and 4 are kept and 5 and 6 are dropped.
  EXPECT_EQ(ec.GetECGroup(7), Group(1, 1, 3, {3, 4}));
  // Members are hex, so "10" is read as 16.
  EXPECT_EQ(ec.GetECGroup(0), Group(1, 1, 9, {9, 16}));
  EXPECT_FALSE(ec.IsChanged());
}

TEST(MapPersistenceTest, ErasureCodingSnapshotAppliesValidSwitchesOnly) {
  LogCapture log;
  auto kv = std::make_shared<MemoryKV>();
  ECMapper ec(nullptr, kv);
  ec.SyncECGroupMapFromLists({3, 9}, {Group(1, 1, 16, {16, 17}), Group(1, 1, 5, {5, 6})});
  // Switches are group:new master in decimal. 3:17 is valid because 17 is a member of group 3, bad
  // has no such form, and 99 is not among the members 5 and 6 of group 9.
  std::string switches = "3:17,bad,9:99";
  ASSERT_EQ(ec.SaveSnapshotToETCD(NodeType::kOss, switches), OrvuErr::OK);
  // The snapshot holds just the master of each group and is decimal, unlike the hex group text: 17
  // is stored as 17, not 11. Group 9 is included with its current master although its switch was
  // ignored.
  EXPECT_EQ(kv->values["ec-snapshot"], "3=17\n9=5\n");
  EXPECT_EQ(log.Count("Invalid arg. switch=bad"), 1u);
  EXPECT_EQ(log.Count("Ignore invalid. switch=9:99"), 1u);
  EXPECT_EQ(log.Count("Switching group: 3 into snapshot, (master: 16=>17)"), 1u);
  EXPECT_EQ(ec.GetSnapshot(), (std::map<uint16_t, uint16_t>{{3, 17}, {9, 5}}));
  // The switch applies to the snapshot alone; the live group keeps master 16.
  EXPECT_EQ(ec.GetECGroup(3).master_osd, 16);

  // A failed save leaves the snapshot; mds maps are refused before etcd is asked.
  kv->set_code = 14;
  // This switch is valid, 6 being a member of group 9, so the store's failure is the one reason
  // for the snapshot to stay.
  std::string other = "9:6";
  EXPECT_EQ(ec.SaveSnapshotToETCD(NodeType::kOss, other), OrvuErr::InternalError);
  EXPECT_EQ(ec.GetSnapshot(), (std::map<uint16_t, uint16_t>{{3, 17}, {9, 5}}));
  kv->calls.clear();
  EXPECT_EQ(ec.SaveSnapshotToETCD(NodeType::kMds, other), OrvuErr::InternalError);
  EXPECT_EQ(ec.LoadSnapshotFromETCD(NodeType::kMds), OrvuErr::InternalError);
  EXPECT_TRUE(kv->calls.empty());

  ECMapper loaded(nullptr, kv);
  ASSERT_EQ(loaded.LoadSnapshotFromETCD(NodeType::kOss), OrvuErr::OK);
  EXPECT_EQ(loaded.GetSnapshot(), (std::map<uint16_t, uint16_t>{{3, 17}, {9, 5}}));
}

TEST(MapPersistenceTest, MirrorGroupsSaveAndLoad) {
  LogCapture log;
  auto kv = std::make_shared<MemoryKV>();
  MirrorMapper oss(nullptr, kv);
  std::list<uint16_t> promoted;
  oss.SyncGroupsFromLists({26, 2}, {OsdGroup{17, 18}, OsdGroup{3, 4}}, 0, nullptr, promoted);
  ASSERT_EQ(oss.SaveToETCD(NodeType::kOss), OrvuErr::OK);
  EXPECT_EQ(kv->values["oss-mirrors"], "1A=11,12\n2=3,4\n");
  EXPECT_FALSE(oss.IsChanged());

  // A client map has no key: nothing written, changed cleared.
  kv->calls.clear();
  oss.switchover(2);
  EXPECT_EQ(oss.SaveToETCD(NodeType::kClient), OrvuErr::OK);
  EXPECT_TRUE(kv->calls.empty());
  EXPECT_FALSE(oss.IsChanged());

  // The mds map exists only under the older key: moved, then loaded; pools learn the group.
  FakePoolStore pools({1});
  // Osd 17 is the master of group 26, and its pool 1 is the one the group is added to in the
  // AddGroup call expected below.
  pools.osd_pool[17] = 1;
  MirrorMapper mds(kv);
  mds.AttachPoolStore(&pools);
  EXPECT_EQ(mds.LoadFromETCD(NodeType::kMds), OrvuErr::DontExist);
  kv->values["old-mds-mirrors"] = "1A=11,12\n5=7\n";
  ASSERT_EQ(mds.LoadFromETCD(NodeType::kMds), OrvuErr::OK);
  EXPECT_EQ(kv->values.count("old-mds-mirrors"), 0u);
  EXPECT_EQ(kv->values["mds-mirrors"], "1A=11,12\n5=7\n");
  // The value "7" names one osd where two are needed. The load goes on, and group 5 stays in the
  // map as 0,0 instead of being left out.
  EXPECT_EQ(Groups(mds, false), (std::map<uint16_t, OsdGroup>{{5, {0, 0}}, {26, {17, 18}}}));
  EXPECT_EQ(log.Count("Corrupted mirror group mappings supplied"), 1u);
  EXPECT_TRUE(mds.IsChanged());
  EXPECT_EQ(pools.calls.back(), "AddGroup 26 1 ignore");

  // An empty stored value changes nothing.
  MirrorMapper fresh(kv);
  kv->values["mds-mirrors"] = "";
  EXPECT_EQ(fresh.LoadFromETCD(NodeType::kMds), OrvuErr::OK);
  EXPECT_FALSE(fresh.IsChanged());
}

TEST(MapPersistenceTest, MirrorSnapshotSwitchesListedGroupsOnly) {
  auto kv = std::make_shared<MemoryKV>();
  MirrorMapper oss(nullptr, kv);
  std::list<uint16_t> promoted;
  oss.SyncGroupsFromLists({26, 2}, {OsdGroup{17, 18}, OsdGroup{3, 4}}, 0, nullptr, promoted);
  // Both entries read as 26 in decimal, yet the pair must be swapped once: 17,18 becomes 18,17,
  // and a second swap would bring back 17,18.
  std::string switches = "26,026";
  ASSERT_EQ(oss.SaveSnapshotToETCD(NodeType::kOss, switches), OrvuErr::OK);
  // The group ids here are decimal but the osds are hex: group 26 keeps its digits, while 18,17 is
  // written as 12,11.
  EXPECT_EQ(kv->values["mirror-snapshot"], "2=3,4\n26=12,11\n");
  EXPECT_EQ(Groups(oss, true), (std::map<uint16_t, OsdGroup>{{2, {3, 4}}, {26, {18, 17}}}));
  // The live group is not switched, so the snapshot can differ from it.
  EXPECT_EQ(oss.GetGroup(26), (OsdGroup{17, 18}));

  kv->set_code = -3;
  std::string none;
  EXPECT_EQ(oss.SaveSnapshotToETCD(NodeType::kOss, none), OrvuErr::MgrNotMaster);
  // The snapshot in memory is replaced only after the store accepts the new one, so group 26 is
  // still swapped.
  EXPECT_EQ(Groups(oss, true).at(26), (OsdGroup{18, 17}));
  kv->calls.clear();
  EXPECT_EQ(oss.SaveSnapshotToETCD(NodeType::kMds, none), OrvuErr::InternalError);
  EXPECT_EQ(oss.LoadSnapshotFromETCD(NodeType::kMds), OrvuErr::InternalError);
  EXPECT_TRUE(kv->calls.empty());

  // set_code still fails writes at this point, but reads follow get_code, so a second mapper can
  // load the snapshot saved first.
  MirrorMapper loaded(nullptr, kv);
  ASSERT_EQ(loaded.LoadSnapshotFromETCD(NodeType::kOss), OrvuErr::OK);
  EXPECT_EQ(Groups(loaded, true), (std::map<uint16_t, OsdGroup>{{2, {3, 4}}, {26, {18, 17}}}));
}
