/*
 * Checks PoolStore, which holds pools by id and records which osds, mirror groups, standby groups
 * and ec groups belong to each. Members are added, removed and moved directly or through the
 * mappers attached to the store, and the whole list is saved to and loaded from a key-value
 * client, here an in-memory one. A dirty flag marks changes not yet saved. Two tests run changes
 * on a second thread beside saves and moves to check the locking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/PoolRecord.h"
#include "tests/common/cluster/LogCapture.h"
#include "tests/common/cluster/MemoryKV.h"

namespace {

// The false makes the store create the default pool at construction. Without a kv there is no
// client, and saving and loading fail.
std::unique_ptr<PoolStore> Store(std::shared_ptr<MemoryKV> kv = nullptr) {
  return std::make_unique<PoolStore>(nullptr, nullptr, nullptr, nullptr, false, std::move(kv));
}

// The true leaves out the default pool, so the store holds exactly the ids given. Creating them
// sets the dirty flag.
std::unique_ptr<PoolStore> StoreWithPools(std::initializer_list<uint16_t> ids,
                                          std::shared_ptr<MemoryKV> kv = nullptr) {
  auto store =
      std::make_unique<PoolStore>(nullptr, nullptr, nullptr, nullptr, true, std::move(kv));
  for (uint16_t id : ids) store->CreatePool(id, "pool" + std::to_string(id));
  return store;
}

// The ids come in ascending order whatever order the pools arrived in, so tests can compare plain
// vectors.
std::vector<uint16_t> Ids(const PoolStore& store) {
  std::vector<uint16_t> out;
  for (const auto& pool : store.GetPoolAsVec()) out.push_back(pool->GetId());
  return out;
}

}  // namespace

TEST(PoolStoreTest, NewStoreHoldsTheDefaultPool) {
  auto store = Store();
  ASSERT_EQ(Ids(*store), (std::vector<uint16_t>{1}));
  std::shared_ptr<Pool> pool = store->GetPool(PoolStore::DEFAULT_POOL_ID);
  EXPECT_EQ(pool->description(), "Default");
  EXPECT_TRUE(pool->osds().empty());
  // Creating the default pool counts as an unsaved change; the store without pools has nothing to
  // save.
  EXPECT_TRUE(store->IsMapperDirty());
  EXPECT_EQ(store->GetPool(2), nullptr);

  auto bare = StoreWithPools({});
  EXPECT_EQ(bare->GetSize(), 0u);
  EXPECT_FALSE(bare->IsMapperDirty());
}

TEST(PoolStoreTest, AddsRefuseMembersOfAnotherPool) {
  LogCapture log;
  auto store = StoreWithPools({3, 5});
  ASSERT_EQ(store->AddOsd(7, 70, 3, false), OrvuErr::OK);
  // The last argument turns the refusal into OK but does not move the osd: it stays in pool 3, as
  // the checks below show. OK therefore does not prove membership of the requested pool.
  EXPECT_EQ(store->AddOsd(7, 70, 5, true), OrvuErr::OK);
  EXPECT_EQ(store->AddOsd(7, 70, 5, false), OrvuErr::AlreadyExist);
  EXPECT_TRUE(log.Contains(
      "Requested to add osd to pool store, but osd is already member of a pool. osd_id=7, "
      "pool_id=3"));
  EXPECT_EQ(store->GetPoolIdByOsdId(7), 3);
  EXPECT_FALSE(store->GetPool(5)->HasOsd(7));
  EXPECT_EQ(store->AddOsd(8, 80, 9, false), OrvuErr::UnknownPool);
  EXPECT_TRUE(log.Contains(
      "Request to add a osd to a pool, which doesn't exist. osd_id=8, pool_id=9"));

  using Add = OrvuErr (PoolStore::*)(uint16_t, uint16_t, bool);
  using Has = bool (Pool::*)(uint16_t) const;
  // The three kinds of group have add calls of one signature, so member pointers let one loop
  // cover them. AddOsd also takes a node id and is tested apart.
  struct Kind {
    const char* name;
    Add add;
    Has has;
  };
  const Kind kinds[] = {{"mirror", &PoolStore::AddGroup, &Pool::HasGroup},
                        {"standby", &PoolStore::AddStandby, &Pool::HasStandby},
                        {"ec", &PoolStore::AddECGroup, &Pool::HasECGroup}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // The unknown pool is tried first, while id 4 is in no pool, so the error cannot come from an
    // existing membership.
    EXPECT_EQ(((*store).*k.add)(4, 30, false), OrvuErr::UnknownPool);
    EXPECT_FALSE((store->GetPool(3).get()->*k.has)(4));
    EXPECT_FALSE((store->GetPool(5).get()->*k.has)(4));
    // The same id 4 is accepted for each kind in turn, so ids of different kinds do not collide.
    EXPECT_EQ(((*store).*k.add)(4, 5, false), OrvuErr::OK);
    EXPECT_EQ(((*store).*k.add)(4, 3, true), OrvuErr::OK);
    EXPECT_EQ(((*store).*k.add)(4, 3, false), OrvuErr::AlreadyExist);
    EXPECT_TRUE((store->GetPool(5).get()->*k.has)(4));
    EXPECT_FALSE((store->GetPool(3).get()->*k.has)(4));
  }
  EXPECT_TRUE(log.Contains("Requested to add mirror group to pool store, but mirror group is "
                           "already member of a pool. group_id=4, pool_id=5"));
  EXPECT_TRUE(log.Contains("Request to add a standby group to a pool, which doesn't exist. "
                           "group_id=4, pool_id=30"));
  EXPECT_TRUE(log.Contains("Requested to add ec group to pool store, but ec group is already "
                           "member of a pool. ec_group_id=4, pool_id=5"));
}

TEST(PoolStoreTest, RemovesAndLookupsByTarget) {
  auto store = StoreWithPools({});
  auto two = std::make_shared<Pool>(2, "two");
  auto four = std::make_shared<Pool>(4, "four");
  // Osd 6 goes into both pools directly, since the store's own AddOsd would refuse the second.
  // Lookup and removal then take the pool with the lower id first, and it needs two removals to be
  // gone.
  two->AddOsd(6, 60);
  four->AddOsd(6, 60);
  four->AddOsd(7, 70);
  four->AddStandby(9);
  store->SyncFromVector({four, two});
  EXPECT_EQ(Ids(*store), (std::vector<uint16_t>{2, 4}));
  // Compares the pointers: the store keeps the pool objects it was handed and makes no copies.
  EXPECT_EQ(store->GetPoolByOsdId(6), two);
  EXPECT_EQ(store->GetPoolByOsdId(8), nullptr);
  EXPECT_FALSE(store->IsMapperDirty());  // a download is no change of the store's own

  // The result is the id of the pool that lost the member, or 0 if it was in none, and in that
  // case the dirty flag stays down.
  EXPECT_EQ(store->RmOsd(8), 0);
  EXPECT_FALSE(store->IsMapperDirty());
  EXPECT_EQ(store->RmOsd(6), 2);
  EXPECT_TRUE(store->IsMapperDirty());
  EXPECT_EQ(store->RmOsd(6), 4);
  EXPECT_EQ(store->RmStandby(9), 4);
  EXPECT_EQ(store->RmStandby(9), 0);
  EXPECT_EQ(store->RmGroup(9), 0);
  EXPECT_EQ(store->RmECGroup(9), 0);

  // A reader keeps its pool after the map was replaced; an empty download leaves no pool.
  std::shared_ptr<Pool> held = store->GetPool(4);
  store->SyncFromVector({});
  EXPECT_EQ(store->GetSize(), 0u);
  EXPECT_EQ(store->GetPool(1), nullptr);
  EXPECT_TRUE(held->HasOsd(7));
  EXPECT_EQ(store->SetPoolDescription(4, "x"), OrvuErr::UnknownPool);
}

TEST(PoolStoreTest, CreatePoolTakesTheLowestFreeId) {
  LogCapture log;
  auto store = StoreWithPools({1, 2, 4});
  // Id 0 asks the store to choose. With 1, 2 and 4 taken it fills the gap at 3 and does not
  // continue after the largest.
  EXPECT_EQ(store->CreatePool(0, "new"), std::make_pair(OrvuErr::OK, uint16_t{3}));
  EXPECT_EQ(store->GetPool(3)->description(), "new");
  // A failed creation returns id 0 and leaves the existing pool and its description as they were.
  EXPECT_EQ(store->CreatePool(2, "again"), std::make_pair(OrvuErr::AlreadyExist, uint16_t{0}));
  EXPECT_EQ(store->GetPool(2)->description(), "pool2");
  EXPECT_TRUE(log.Contains("Failed to insert new pool, because a pool with the given id already "
                           "exists. pool_id=2"));
  EXPECT_EQ(store->SetPoolDescription(2, "renamed"), OrvuErr::OK);
  EXPECT_EQ(store->GetPool(2)->description(), "renamed");

  auto empty = StoreWithPools({});
  EXPECT_EQ(empty->FindFreeID(), 1);
  // Uses up the ids 1 to 0xFFFE. 0xFFFF is not given out, so the store is full at 65534 pools and
  // FindFreeID answers 0.
  for (uint32_t i = 1; i <= 0xFFFE; ++i) {
    ASSERT_EQ(empty->CreatePool(0, "").second, i);
  }
  EXPECT_EQ(empty->FindFreeID(), 0);
  EXPECT_EQ(empty->CreatePool(0, "full"), std::make_pair(OrvuErr::NoSpaceLeft, uint16_t{0}));
  EXPECT_TRUE(log.Contains("Failed to generate pool id. Probably all valid id are in use"));
  EXPECT_EQ(empty->GetSize(), 0xFFFEu);
}

TEST(PoolStoreTest, PoolListRoundTripsThroughTheClient) {
  auto kv = std::make_shared<MemoryKV>();
  auto store = Store(kv);
  ASSERT_EQ(store->SaveToETCD(), OrvuErr::OK);
  EXPECT_FALSE(store->IsMapperDirty());
  const std::string& stored = kv->values.at("pools");
  ASSERT_EQ(stored.size(), 242u);
  // The list starts with its number of pools, eight bytes with the lowest first, here 1. The
  // explicit length is needed because a string built from the literal alone would end at the first
  // zero byte.
  EXPECT_EQ(stored.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));

  store->CreatePool(5, "five");
  store->AddOsd(11, 110, 5, false);
  store->AddECGroup(12, 5, false);
  ASSERT_EQ(store->SaveToETCD(), OrvuErr::OK);

  // Starts with a pool 8 that is not in the saved list, to show that a load replaces the pools and
  // does not merge them.
  auto loaded = StoreWithPools({8}, kv);
  ASSERT_EQ(loaded->LoadFromETCD(6), OrvuErr::OK);
  EXPECT_EQ(Ids(*loaded), (std::vector<uint16_t>{1, 5}));
  EXPECT_EQ(loaded->GetPool(5)->description(), "five");
  EXPECT_TRUE(loaded->GetPool(5)->HasOsd(11));
  EXPECT_TRUE(loaded->GetPool(5)->HasECGroup(12));
  EXPECT_TRUE(loaded->IsMapperDirty());  // a load leaves the flag as the creation of 8 set it
}

TEST(PoolStoreTest, ClientFailuresMapToErrorsAndChangeNothing) {
  LogCapture log;
  struct Case {
    int code;
    OrvuErr expected;
  };
  // Codes of the client and the errors they become. 7 and -1 have no error of their own and end as
  // InternalError.
  const Case cases[] = {{-3, OrvuErr::MgrNotMaster},
                        {100, OrvuErr::DontExist},
                        {-99, OrvuErr::FatalError},
                        {7, OrvuErr::InternalError},
                        {-1, OrvuErr::InternalError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto kv = std::make_shared<MemoryKV>();
    auto store = Store(kv);
    // Reads and writes fail alike, so one row covers load and save. The default pool must survive
    // the failed load.
    kv->get_code = c.code;
    kv->set_code = c.code;
    EXPECT_EQ(store->LoadFromETCD(6), c.expected);
    EXPECT_EQ(Ids(*store), (std::vector<uint16_t>{1}));
    EXPECT_EQ(store->SaveToETCD(), c.expected);
    EXPECT_TRUE(store->IsMapperDirty());  // a failed save keeps the unsaved change
  }
  EXPECT_TRUE(log.Contains("Failed to save pool mappings"));

  auto no_client = Store();
  EXPECT_EQ(no_client->LoadFromETCD(6), OrvuErr::InternalError);
  EXPECT_EQ(no_client->SaveToETCD(), OrvuErr::InternalError);
  EXPECT_EQ(no_client->GetSize(), 1u);
}

TEST(PoolStoreTest, LoadMovesTheFormerKeyAndKeepsPoolsBeforeADamagedRecord) {
  LogCapture log;
  auto kv = std::make_shared<MemoryKV>();
  auto source = StoreWithPools({2, 3}, kv);
  ASSERT_EQ(source->SaveToETCD(), OrvuErr::OK);
  // Sets up data stored under the former key alone. The load has to find it there, store it under
  // "pools" and erase the old key.
  kv->values["old-pools"] = kv->values["pools"];
  kv->values.erase("pools");

  auto loaded = StoreWithPools({}, kv);
  ASSERT_EQ(loaded->LoadFromETCD(6), OrvuErr::OK);
  EXPECT_EQ(Ids(*loaded), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(kv->values.count("old-pools"), 0u);
  EXPECT_EQ(kv->values.count("pools"), 1u);

  // A list written at version 6 and read at 5: the first record reads, the second starts in the
  // wrong place and fails.
  EXPECT_EQ(loaded->LoadFromETCD(5), OrvuErr::InternalError);
  EXPECT_TRUE(log.Contains("Failed to decode pool mappings"));
  // A list that fails halfway does not bring back the earlier pools: the store held 2 and 3 and is
  // left with the one that was read. This differs from a client failure, which changes nothing.
  EXPECT_EQ(Ids(*loaded), (std::vector<uint16_t>{2}));

  // A count larger than the records present.
  std::string more = kv->values["pools"];
  // The first byte is the lowest of the count, so the list now announces five pools and holds two.
  more[0] = 5;
  kv->values["pools"] = more;
  EXPECT_EQ(loaded->LoadFromETCD(6), OrvuErr::InternalError);
  EXPECT_EQ(Ids(*loaded), (std::vector<uint16_t>{2, 3}));

  // A forged count over an empty tail ends at once.
  std::string forged(8, '\xFF');
  Decoder dec(forged.data(), forged.size());
  {
    // Decode leaves the locking to its caller. The inner scope gives the lock back before the
    // store is used again.
    std::unique_lock guard(loaded->lock());
    loaded->Decode(dec, 6);
  }
  EXPECT_FALSE(dec.Good());
  EXPECT_EQ(loaded->GetSize(), 0u);

  kv->values["pools"] = "";
  auto untouched = StoreWithPools({4}, kv);
  EXPECT_EQ(untouched->LoadFromETCD(6), OrvuErr::OK);
  EXPECT_EQ(Ids(*untouched), (std::vector<uint16_t>{4}));
}

// Pushed member changes run beside a save: the save reads each pool under its locks.
TEST(PoolStoreTest, SaveWhileMembersChange) {
  auto kv = std::make_shared<MemoryKV>();
  auto store = Store(kv);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t round = 0; !stop.load(); ++round) {
      // Ids run from 1 to 500, and each one is removed 250 rounds after it was added: round 0 adds
      // 1, round 250 adds 251 and removes 1. The pool thus keeps changing without growing past
      // about half the ids.
      uint16_t osd = static_cast<uint16_t>(round % 500 + 1);
      store->AddOsd(osd, osd, 1, true);
      store->RmOsd(static_cast<uint16_t>((round + 250) % 500 + 1));
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(store->SaveToETCD(), OrvuErr::OK);
    // A fresh store must be able to read each saved list; a record written while its members
    // changed could contradict itself and fail to decode.
    auto check = StoreWithPools({}, kv);
    ASSERT_EQ(check->LoadFromETCD(6), OrvuErr::OK);
    ASSERT_EQ(check->GetSize(), 1u);
  }
  // Has to come before the join, or the writer would run on and the join would not return.
  stop = true;
  writer.join();
}

TEST(PoolStoreTest, TargetAndMirrorMapsKeepThePoolsCurrent) {
  OsdMapper osds(nullptr);
  MirrorMapper mirrors(&osds, nullptr);
  auto store = Store();
  // From here on the mappers report their changes to the store, so the members below reach the
  // pool without a direct call to it.
  osds.AttachPoolStore(store.get());
  mirrors.AttachPoolStore(store.get());

  EXPECT_EQ(osds.MapOsd(3, 30, PoolStore::DEFAULT_POOL_ID, nullptr).first, OrvuErr::OK);
  EXPECT_EQ(osds.MapOsd(4, 40, PoolStore::DEFAULT_POOL_ID, nullptr).first, OrvuErr::OK);
  EXPECT_EQ(osds.MapOsd(5, 50, 9, nullptr).first, OrvuErr::UnknownPool);
  uint16_t group = 0;
  // The request names no pool: the group goes to the pool of its master, osd 3.
  ASSERT_EQ(mirrors.MapGroup(0, 3, 4, 0, false, &group), OrvuErr::OK);
  // Fetched once and used to the end. The mappers change this same object, so the later removals
  // are visible through it.
  std::shared_ptr<Pool> pool = store->GetPool(PoolStore::DEFAULT_POOL_ID);
  EXPECT_EQ(pool->osds(), (Pool::IdSet{3, 4}));
  EXPECT_EQ(pool->groups(), (Pool::IdSet{group}));
  EXPECT_EQ(pool->osd_layers->getPoolsAsLists()[1], (std::list<uint16_t>{3, 4}));

  EXPECT_TRUE(mirrors.UnmapGroup(group, 0));
  EXPECT_TRUE(osds.UnmapOsd(3));
  EXPECT_EQ(pool->groups(), Pool::IdSet{});
  EXPECT_EQ(pool->osds(), (Pool::IdSet{4}));
}

// Targets 1 to 8 on nodes 10 to 80 in the default pool; mirror group 1 {1, 2}, standby group 1
// {3, 4}; everything attached as the application attaches it.
struct MoveCluster {
  // The store takes pointers to the three mappers, so it is declared after them, built last and
  // destroyed first. The mappers learn of the store afterwards through the attach calls, which
  // must come before the first mapping, or the pool would miss those members.
  MoveCluster()
      : osds(nullptr),
        mirrors(&osds, nullptr),
        standbys(&osds, nullptr),
        store(&mirrors, nullptr, &standbys, &osds, false, nullptr) {
    osds.AttachPoolStore(&store);
    mirrors.AttachPoolStore(&store);
    standbys.AttachPoolStore(&store);
    for (uint16_t osd = 1; osd <= 8; ++osd) {
      osds.MapOsd(osd, osd * 10u, PoolStore::DEFAULT_POOL_ID, nullptr);
    }
    mirrors.MapGroup(1, 1, 2, 0, false, nullptr);
    standbys.MapStandby(1, 3, 4, false, nullptr);
  }
  OsdMapper osds;
  MirrorMapper mirrors;
  StandbyMapper standbys;
  PoolStore store;
};

TEST(PoolStoreTest, CreatePoolMovesMembersOutOfTheDefaultPool) {
  LogCapture log;
  MoveCluster c;
  const std::set<uint16_t> osds{5, 9};
  const std::set<uint16_t> groups{1};
  const std::set<uint16_t> standbys{1, 7};
  // Osd 9 and standby group 7 do not exist. The call reports InvalidArgument, yet it has created
  // pool 2 and moved what it found, so a caller must not take the error to mean that no pool was
  // made.
  EXPECT_EQ(c.store.CreatePool(0, "fast", &osds, &groups, &standbys),
            std::make_pair(OrvuErr::InvalidArgument, uint16_t{2}));
  std::shared_ptr<Pool> fast = c.store.GetPool(2);
  ASSERT_NE(fast, nullptr);
  // Osd 5 was asked for by id; 1 and 2 came along with the mirror group, 3 and 4 with the standby
  // group.
  EXPECT_EQ(fast->osds(), (Pool::IdSet{1, 2, 3, 4, 5}));
  EXPECT_EQ(fast->groups(), (Pool::IdSet{1}));
  EXPECT_EQ(fast->standbys(), (Pool::IdSet{1}));
  EXPECT_EQ(c.store.GetPool(1)->osds(), (Pool::IdSet{6, 7, 8}));
  // The node of an osd moves with it: osd 3 is still recorded on node 30.
  EXPECT_EQ(fast->ToRecord().osd_pools.osd_to_node.at(3), 30u);
  EXPECT_TRUE(log.Contains("Failed to move osd to newly created pool, because osd id is not a "
                           "member of the default pool. new_pool_id=2, osd_id=9"));
  EXPECT_TRUE(log.Contains("standby_group_id=7"));

  const std::set<uint16_t> present{6};
  // Null sets are accepted and move nothing.
  EXPECT_EQ(c.store.CreatePool(0, "ok", &present, nullptr, nullptr),
            std::make_pair(OrvuErr::OK, uint16_t{3}));
  EXPECT_TRUE(c.store.GetPool(3)->HasOsd(6));
}

TEST(PoolStoreTest, MovesBetweenPools) {
  LogCapture log;
  MoveCluster c;
  c.store.CreatePool(2, "two");
  EXPECT_EQ(c.store.MoveOsd(1, 9, 5), OrvuErr::UnknownPool);
  EXPECT_EQ(c.store.MoveGroup(9, 1, 1), OrvuErr::UnknownPool);
  EXPECT_EQ(c.store.MoveStandby(1, 9, 1), OrvuErr::UnknownPool);
  // Pins the number as well as the name, so inserting a value earlier in the enum would fail here.
  EXPECT_EQ(static_cast<int>(OrvuErr::UnknownPool), 30);
  EXPECT_EQ(c.store.MoveOsd(2, 1, 5), OrvuErr::UnknownOsd);
  EXPECT_TRUE(log.Contains("Failed to move osd from one pool to another. Osd does not exist in "
                           "old pool. osd_pool_id=2, new_pool_id=1, osd_id=5"));
  // One pool as source and target: refused, nothing changed.
  EXPECT_EQ(c.store.MoveOsd(1, 1, 5), OrvuErr::InvalidArgument);
  EXPECT_EQ(c.store.MoveGroup(1, 1, 1), OrvuErr::InvalidArgument);
  EXPECT_EQ(c.store.MoveStandby(1, 1, 1), OrvuErr::InvalidArgument);
  EXPECT_EQ(c.store.GetPool(1)->osds(), (Pool::IdSet{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(c.store.GetPool(1)->HasGroup(1));
  EXPECT_TRUE(c.store.GetPool(1)->HasStandby(1));
  EXPECT_EQ(c.store.MoveOsd(1, 2, 5), OrvuErr::OK);
  EXPECT_TRUE(c.store.GetPool(2)->HasOsd(5));
  // The capacity layers must follow the membership, so the new pool lists osd 5 there too.
  EXPECT_EQ(c.store.GetPool(2)->osd_layers->getPoolsAsLists()[1], (std::list<uint16_t>{5}));

  // The second member of the mirror group is elsewhere: group and master move, and it says so.
  ASSERT_EQ(c.store.MoveOsd(1, 2, 2), OrvuErr::OK);
  c.store.CreatePool(3, "three");
  EXPECT_EQ(c.store.MoveGroup(1, 3, 1), OrvuErr::UnknownOsd);
  EXPECT_TRUE(c.store.GetPool(3)->HasGroup(1));
  // The slave, osd 2, stays behind in pool 2, so the group and one of its members are now in
  // different pools.
  EXPECT_EQ(c.store.GetPool(3)->osds(), (Pool::IdSet{1}));
  EXPECT_TRUE(log.Contains("mirror_group_id=1, master_osd_id=1, slave_osd_id=2"));
  EXPECT_EQ(c.store.MoveGroup(1, 3, 1), OrvuErr::UnknownOsd);  // no longer in pool 1

  // Osds 3 and 4 are both still in pool 1, so the whole standby group moves and nothing is
  // reported.
  EXPECT_EQ(c.store.MoveStandby(1, 3, 1), OrvuErr::OK);
  EXPECT_EQ(c.store.GetPool(3)->osds(), (Pool::IdSet{1, 3, 4}));
  EXPECT_EQ(c.store.GetPool(3)->standby_layers->getPoolsAsLists()[1], (std::list<uint16_t>{1}));
}

// Pushed group changes (map lock, then store lock) beside moves that read the same maps: the
// moves read them before taking the store lock, so neither waits on the other for ever.
TEST(PoolStoreTest, MovesBesidePushedGroupChanges) {
  MoveCluster c;
  c.store.CreatePool(2, "two");
  std::atomic<bool> stop{false};
  // Works on groups numbered 5 and osds 5 to 8, while the moves use groups numbered 1 and osds 1
  // to 4. The two threads meet at the locks but not in the data, so the final state does not
  // depend on timing.
  std::thread pusher([&] {
    while (!stop.load()) {
      c.mirrors.MapGroup(5, 5, 6, 0, true, nullptr);
      c.mirrors.UnmapGroup(5, 0);
      c.standbys.MapStandby(5, 7, 8, true, nullptr);
      c.standbys.UnmapStandby(5);
    }
  });
  // Each move to pool 2 is followed by the move back, so group 1 of either kind ends a round where
  // it began. Threads that blocked each other would show as a test that does not finish.
  for (int i = 0; i < 2000; ++i) {
    c.store.MoveGroup(1, 2, 1);
    c.store.MoveGroup(2, 1, 1);
    c.store.MoveStandby(1, 2, 1);
    c.store.MoveStandby(2, 1, 1);
    // Empty sets, not null ones, and nothing to move. Each round leaves one more pool, 2000 in
    // all, far below the number of ids.
    const std::set<uint16_t> none;
    c.store.CreatePool(0, "", &none, &none, &none);
  }
  stop = true;
  pusher.join();
  // Osd 1 stands for the mirror group and osd 3 for the standby group: both must be back in the
  // default pool.
  EXPECT_EQ(c.store.GetPoolIdByOsdId(1), 1);
  EXPECT_EQ(c.store.GetPoolIdByOsdId(3), 1);
}
