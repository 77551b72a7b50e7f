// The data objects: their creation with the queue table, the per-user containers and the links
// between registries and maps.
#include "common/cluster/OsdMapper.h"
#include "common/cluster/PoolStore.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/HighResolutionStats.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "mds/kv/MetaKV.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

// Builds an application only as far as its data objects and inspects what that step leaves behind,
// with no module threads started. The fixture runs the start steps in their fixed order with the
// options a test adds, and each test then reads queues, stores and maps straight from the
// application. The test thread plays the queue's worker itself, so the order of service can be
// observed without timing.
class DataObjectsTest : public AppFixture {
 protected:
  // The options must reach the configuration before initDataObjects, since that step takes the
  // number of queues and their kind from it.
  std::unique_ptr<App> Built(const std::vector<std::string>& extra) {
    auto app = std::make_unique<App>();
    Prepare(*app, Args(extra));
    app->CreateConfig();
    app->PreinitStorage();
    app->initDataObjects();
    return app;
  }
};

class NamedWork : public Work {
 public:
  explicit NamedWork(std::string name) : name(std::move(name)) {}
  void Process(char*, unsigned, char*, unsigned) override {}
  std::string name;
};

// The order in which one worker takes three indirect works: two of user 1, then one of user 2.
std::vector<std::string> FetchOrder(MultiWorkQueue& queue) {
  // All three works are queued before the first fetch, so the resulting order depends only on how
  // the queue picks between users.
  queue.AddIndirectWork(new NamedWork("u1-a"), 1);
  queue.AddIndirectWork(new NamedWork("u1-b"), 1);
  queue.AddIndirectWork(new NamedWork("u2-a"), 2);
  queue.IncNumWorkers();
  HighResolutionCidrStatsMap stats;
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    // Ownership comes back with the fetched pointer, and the work is deleted at the end of the
    // round. Three works were added and three are fetched, so no fetch meets an empty queue.
    std::unique_ptr<Work> work(queue.FetchWork(stats, -1, nullptr));
    // The cast holds only because a freshly built application's queues contain nothing but the
    // works added above.
    order.push_back(static_cast<NamedWork*>(work.get())->name);
  }
  return order;
}

// The S3 library starts with the data objects, before any S3 user exists, and stops in
// Destroy once the last user (engines, pool, store) is gone; a second Destroy stops nothing.
TEST_F(DataObjectsTest, TheS3LibraryStartsWithTheDataObjectsAndStopsInDestroy) {
  // The started state is static, shared by the whole process, so this also requires that no
  // earlier test left the library running.
  ASSERT_FALSE(tiering::AwsIO::ParserStarted());
  auto app = Built({});
  EXPECT_TRUE(tiering::AwsIO::ParserStarted());
  EXPECT_NE(app->s3_store(), nullptr);
  app->Destroy();
  EXPECT_FALSE(tiering::AwsIO::ParserStarted());
  EXPECT_EQ(app->s3_store(), nullptr);
  app->Destroy();
  app.reset();
  EXPECT_FALSE(tiering::AwsIO::ParserStarted());
}

TEST_F(DataObjectsTest, QueuesFollowTheQueueTable) {
  auto app = Built({"nr_work_queues=3"});
  ASSERT_EQ(app->work_queues().size(), 3u);
  for (const auto& [index, queue] : app->work_queues()) {
    EXPECT_EQ(queue->id(), index);
    EXPECT_EQ(queue->slow_fetch_ms(), 1000);
  }
  // Compared by position with further_queues(): indexes 1 to 4 expect 5000, index 12 expects 6000
  // and the rest 1000. Inserting a queue in the middle shifts every later entry here and the
  // indexes checked at the end of the test.
  const std::vector<unsigned short> thresholds = {1000, 5000, 5000, 5000, 5000, 1000, 1000,
                                                  1000, 1000, 1000, 1000, 1000, 6000, 1000};
  std::vector<MultiWorkQueue*> further = app->further_queues();
  ASSERT_EQ(further.size(), thresholds.size());
  for (size_t i = 0; i < further.size(); ++i) {
    ASSERT_NE(further[i], nullptr) << i;
    EXPECT_EQ(further[i]->id(), 0) << i;
    EXPECT_EQ(further[i]->slow_fetch_ms(), thresholds[i]) << i;
  }
  // Workers of the normal queues hand each other connections; no other queue's take part.
  for (const auto& [index, queue] : app->work_queues()) {
    // Three queues give six ordered pairs, so sharing is checked in both directions.
    for (const auto& [other_index, other] : app->work_queues()) {
      if (other_index != index) {
        EXPECT_TRUE(queue->SharesHoldsWith(*other)) << index << " " << other_index;
      }
    }
    for (MultiWorkQueue* f : further) EXPECT_FALSE(queue->SharesHoldsWith(*f)) << index;
  }
  EXPECT_EQ(app->GetControlQueue(), further[0]);
  EXPECT_EQ(app->gc_queue(), further[1]);
  EXPECT_EQ(app->s3_gc_queue(), further[2]);
  EXPECT_EQ(app->recycle_queue(), further[12]);
  EXPECT_EQ(app->migrate_queue(), further[13]);
}

TEST_F(DataObjectsTest, UserQueuesServeUsersInTurnOnlyInTheNormalQueues) {
  const std::vector<std::string> fifo = {"u1-a", "u1-b", "u2-a"};
  // After u1-a the turn passes to user 2, so u2-a overtakes u1-b although it was queued last.
  const std::vector<std::string> in_turn = {"u1-a", "u2-a", "u1-b"};
  {
    // The scope destroys this application before the next one is built on the same fixture.
    auto app = Built({"enable_user_msg_queue=true", "nr_work_queues=2"});
    for (const auto& [index, queue] : app->work_queues()) EXPECT_EQ(FetchOrder(*queue), in_turn) << index;
    for (MultiWorkQueue* queue : app->further_queues()) EXPECT_EQ(FetchOrder(*queue), fifo);
  }
  // Without the option even the normal queues keep plain arrival order.
  auto app = Built({"nr_work_queues=2"});
  for (const auto& [index, queue] : app->work_queues()) EXPECT_EQ(FetchOrder(*queue), fifo) << index;
}

TEST_F(DataObjectsTest, StoresExistAndTheDatabaseIsOpen) {
  auto app = Built({});
  EXPECT_NE(app->mgr_nodes(), nullptr);
  EXPECT_NE(app->getClientNodes(), nullptr);
  EXPECT_NE(app->sessions(), nullptr);
  EXPECT_NE(app->mirrored_sessions(), nullptr);
  EXPECT_NE(app->ack_store(), nullptr);
  EXPECT_NE(app->node_op_stats(), nullptr);
  ASSERT_NE(app->pool_store(), nullptr);
  EXPECT_TRUE(app->pool_store()->IsPoolExists(PoolStore::DEFAULT_POOL_ID));
  ASSERT_NE(app->meta_kv(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(meta_ + "/meta.db"));
  // The application itself serves as all three environments. The casts matter because base
  // subobjects of one object can have different addresses.
  EXPECT_EQ(&app->meta_kv()->env(), static_cast<kv::MirrorEnv*>(app.get()));
  EXPECT_EQ(&app->meta_kv()->disposal_env(), static_cast<kv::DisposalEnv*>(app.get()));
  EXPECT_EQ(&app->meta_kv()->recycle_env(), static_cast<kv::RecycleEnv*>(app.get()));
  EXPECT_NE(app->recycle_store(), nullptr);
  EXPECT_NE(app->secondary(), nullptr);

  // The state sync's request for a full resync reaches the resyncer's mark.
  EXPECT_FALSE(app->full_resync_pending());
  static_cast<SyncApp*>(app.get())->RequestFullResync();
  EXPECT_TRUE(app->full_resync_pending());
}

// The application's one set of exceeded-quota stores follows its target map from the start.
TEST_F(DataObjectsTest, ExceededQuotaStoresFollowTheTargetMap) {
  auto app = Built({});
  ExceededQuotaPerOsd* stores = app->exceeded_quota_per_osd();
  ASSERT_NE(stores, nullptr);
  EXPECT_EQ(static_cast<ExceededQuotaIface*>(stores), app->exceeded_quota_stores());
  OsdMapper* map = app->osd_map();
  ASSERT_EQ(map->MapOsd(5, 40, PoolStore::DEFAULT_POOL_ID, nullptr).first, OrvuErr::OK);
  ASSERT_NE(stores->get(5), nullptr) << "a mapped target has a store";
  // User 3 is marked over its size limit on target 5, which gives the refresh below something to
  // lose.
  std::list<uint32_t> ids{3};
  stores->get(5)->UpdExceededQuota(&ids, QuotaDataType::kUser, QuotaLimitType::kSize);

  // The lists pair up by position: target 5 with node 40, target 6 with node 41.
  map->SyncOsdsFromLists({5, 6}, {40, 41});
  ASSERT_NE(stores->get(6), nullptr);
  EXPECT_EQ(stores->get(5)->IsQuotaExceeded(3, 0), QuotaExceededErrorType::kUserSize) << "a refresh keeps the ids";
  map->SyncOsdsFromLists({6}, {41});
  EXPECT_NE(stores->get(5), nullptr) << "dropping out of a refresh removes no store";

  ASSERT_EQ(map->MapOsd(7, 42, PoolStore::DEFAULT_POOL_ID, nullptr).first, OrvuErr::OK);
  EXPECT_TRUE(map->UnmapOsd(7));
  EXPECT_EQ(stores->get(7), nullptr);
  // Target 6 is the one mapped to node 41, so unmapping by node removes its store just as
  // unmapping by target did for 7.
  EXPECT_TRUE(map->UnmapByNodeID(41));
  EXPECT_EQ(stores->get(6), nullptr);
}

}  // namespace
}  // namespace apptest
