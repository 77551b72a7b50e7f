// The state thread on its own thread against the test management node with the clock stepped
// tick by tick, the check that ends a master switch, the feature downloads and the IO-block
// job of a master switch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/ClusterSyncMsgs.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/MdsStateSync.h"
#include "mds/sync/SwitchOssMasterJob.h"
#include "tests/mds/sync/SyncNetApp.h"
#include "tests/mds/sync/SyncStepClock.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"

using synctest::QueueWorker;
using synctest::StepClock;
using synctest::SyncNetApp;
using synctest::SyncTestApp;
using testpeers::MgrAnswer;
using testpeers::MgrCluster;
using testpeers::TestMgr;

namespace {

constexpr uint16_t kLocal = SyncTestApp::kLocalId;
constexpr uint16_t kBuddy = 4;

class SyncNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!synctest::CanBind(synctest::kNetMgrIp)) GTEST_SKIP() << "the test network is not configured here";
    mgr = std::make_unique<TestMgr>(synctest::kNetMgrIp);
    app.AddMgr(synctest::kNetMgrIp, mgr->tcp_port(), mgr->udp_port());
    control = std::make_unique<QueueWorker>("ctl0");
    app.control_queue = control->queue.get();
  }
  void TearDown() override {
    app.sync = nullptr;
    app.control_queue = nullptr;
    control.reset();
    mgr.reset();
  }

  // The mgr's mds groups: group 1 with master and secondary, both up, with the given states.
  void MgrGroup(uint16_t master, uint16_t secondary, uint8_t local_state = 0, uint8_t buddy_state = 0) {
    mgr->Update([=](MgrCluster& c) {
      c.mds_states.group_ids = {1};
      c.mds_states.masters = {master};
      c.mds_states.secondaries = {secondary};
      c.mds_states.ids = {kLocal, kBuddy};
      c.mds_states.reach = {0, 0};
      c.mds_states.consistency = {local_state, buddy_state};
    });
  }
  // The local mds group as the server knows it.
  void LocalGroup(bool local_is_master) {
    std::list<uint16_t> promoted;
    app.mds_groups.SyncGroupsFromLists({1}, {local_is_master ? kLocal : kBuddy}, {local_is_master ? kBuddy : kLocal},
                                       kLocal, nullptr, promoted);
  }

  LogCapture log{kLogDbg};
  StepClock clock;
  SyncNetApp app;
  std::unique_ptr<TestMgr> mgr;
  std::unique_ptr<QueueWorker> control;
};

// ---- the state thread ----

class MdsStateSyncTest : public SyncNetTest {
 protected:
  void TearDown() override {
    if (thread) {
      thread->TerminateSelf();
      clock.Abort();
      if (thread->started()) thread->Join();
    }
    SyncNetTest::TearDown();
  }
  void Start(OsdConsistencyState initial = OsdConsistencyState::kClean) {
    sync = std::make_unique<CoreSync>(initial);
    sync->SetClock(&clock);
    app.sync = sync.get();
    thread = std::make_unique<MdsStateSync>();
    thread->Start();
    ASSERT_TRUE(clock.WaitForLoop());
  }
  // One tick (the clock moved by advance, 0: the tick); the target-mapping requests it made,
  // which every full pass makes first.
  size_t Tick(uint32_t advance = 0) {
    const size_t before = mgr->Count(1025);
    EXPECT_TRUE(clock.Pass(advance));
    return mgr->Count(1025) - before;
  }

  std::unique_ptr<CoreSync> sync;
  std::unique_ptr<MdsStateSync> thread;
};

TEST_F(MdsStateSyncTest, FullPassEveryOtherTickAndEveryTickWhileSwitching) {
  Start();
  std::vector<size_t> full;
  for (int i = 0; i < 6; ++i) full.push_back(Tick());
  // The first tick serves the refresh requested at construction; then E (2000 ms) decides.
  EXPECT_EQ(full, (std::vector<size_t>{1, 0, 1, 0, 1, 0}));
  for (uint32_t wait : clock.waits()) EXPECT_EQ(wait, 1000u);

  // Master of a group with an up, clean secondary that the mgr does not name real master: the
  // switch stays, and every tick runs a full pass.
  LocalGroup(true);
  MgrGroup(kLocal, kBuddy);
  SwitchOssMasterJob job(0, NodeType::kMds);
  app.job = &job;
  job.StampRequest(kLocal);
  app.switching = true;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Tick(), 1u) << i;
  EXPECT_TRUE(app.switching);
  EXPECT_EQ(mgr->Count(GetRealMirrorGroupsMsg::kMsgType), 4u);
  // 30 s after the block request the check gives up.
  EXPECT_EQ(Tick(30000), 1u);
  EXPECT_FALSE(app.switching);
  EXPECT_EQ(Tick(), 0u);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
  app.job = nullptr;
}

TEST_F(MdsStateSyncTest, SwitchFromSecondaryToMasterQueuesOneClientSync) {
  QueueWorker comm("commw0", QueueWorkType::kDirect);
  app.comm = comm.queue.get();
  LocalGroup(false);
  MgrGroup(kLocal, kBuddy);
  Start();
  Tick();
  for (int i = 0; i < 100 && app.client_sync_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log.Contains("Switch to master"));
  // The new master downloads the client list itself.
  ASSERT_EQ(app.client_sync_count(), 1u);
  // Still master: nothing more.
  Tick();
  Tick();
  EXPECT_EQ(log.Count("Switch to master"), 1u);
  EXPECT_EQ(app.client_sync_count(), 1u);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
  app.comm = nullptr;
}

// The settles are owed from the first pass that sees the secondary role, paid by the pass that
// sees the promotion, and owed ones are paid even by a pass that did not see the secondary role
// (the flip seen by a pass between).
TEST_F(MdsStateSyncTest, APromotedSecondaryOwesItsSettlesUntilAPassAsMasterRanThem) {
  LocalGroup(false);
  MgrGroup(kBuddy, kLocal);
  Start();
  Tick();
  EXPECT_TRUE(app.settles_owed.load());
  EXPECT_EQ(app.settled.load(), 0);
  MgrGroup(kLocal, kBuddy);
  EXPECT_EQ(Tick(2000), 1u);
  EXPECT_FALSE(app.settles_owed.load());
  EXPECT_EQ(app.settled.load(), 1);
  EXPECT_EQ(Tick(2000), 1u);
  EXPECT_EQ(app.settled.load(), 1);
  // Already master, with settles owed all the same.
  app.settles_owed.store(true);
  EXPECT_EQ(Tick(2000), 1u);
  EXPECT_FALSE(app.settles_owed.load());
  EXPECT_EQ(app.settled.load(), 2);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
}

TEST_F(MdsStateSyncTest, ANewMasterLoadsTheBlockListsUntilTheMgrAnswers) {
  LocalGroup(false);
  MgrGroup(kLocal, kBuddy);
  app.block_link_err = OrvuErr::RpcSendFailed;
  app.block_link_ids = {std::vector<uint32_t>{5, 6}, std::vector<uint32_t>{9}};
  Start();
  // The switch asks at once; a failed exchange is asked again at the next full pass.
  Tick();
  EXPECT_EQ(app.block_link_fetches, 1);
  EXPECT_EQ(Tick(2000), 1u);
  EXPECT_EQ(app.block_link_fetches, 2);
  EXPECT_TRUE(app.loaded_block_links.empty());
  app.block_link_err = OrvuErr::OK;
  EXPECT_EQ(Tick(2000), 1u);
  EXPECT_EQ(app.block_link_fetches, 3);
  EXPECT_TRUE(app.block_links_active);
  EXPECT_EQ(app.loaded_block_links[0], (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(app.loaded_block_links[1], (std::vector<uint32_t>{9}));
  // Both tables are replaced by the mgr's lists, not added to.
  EXPECT_EQ(app.replaced_block_links, 2);
  // Loaded: a master that stays master asks no more.
  EXPECT_EQ(Tick(2000), 1u);
  EXPECT_EQ(app.block_link_fetches, 3);
}

TEST_F(MdsStateSyncTest, ASecondaryThatStaysSecondaryNeverAsksForTheBlockLists) {
  LocalGroup(false);
  MgrGroup(kBuddy, kLocal);
  app.block_link_err = OrvuErr::OK;
  Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Tick(2000), 1u);
  EXPECT_EQ(app.block_link_fetches, 0);
}

TEST_F(MdsStateSyncTest, DirtyMasterWaitsForTheClientsBeforeItsStateExchange) {
  app.interval_secs = 5;  // W is 50000 ms, E 5000 ms
  LocalGroup(true);
  MgrGroup(kLocal, kBuddy, 1, 0);
  Start(OsdConsistencyState::kDirty2);
  ASSERT_TRUE(sync->master_wait(nullptr));
  const size_t exchanges = mgr->Count(1053);
  EXPECT_EQ(Tick(), 1u);  // forced at construction: the mapping only
  EXPECT_EQ(mgr->Count(1053), exchanges);
  EXPECT_TRUE(log.Contains("Master node needs a resync, waiting until it is marked down on all clients. left_time_s=49"));
  EXPECT_EQ(Tick(44000), 1u);
  EXPECT_TRUE(log.Contains("left_time_s=5"));
  EXPECT_EQ(mgr->Count(1053), exchanges);
  EXPECT_TRUE(sync->master_wait(nullptr));
  EXPECT_EQ(Tick(5000), 1u);  // 50000 ms passed: the wait ends and the exchange runs
  EXPECT_FALSE(sync->master_wait(nullptr));
  EXPECT_GT(mgr->Count(1053), exchanges);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
}

// The same master, its buddy behind as well: it is set clean once the wait ends, and the App is
// told (the resolvers it refused meanwhile go on), once.
TEST_F(MdsStateSyncTest, ADirtyMasterSetCleanAfterItsWaitTellsTheAppOnce) {
  app.interval_secs = 5;
  LocalGroup(true);
  MgrGroup(kLocal, kBuddy, 1, 1);
  Start(OsdConsistencyState::kDirty2);
  ASSERT_TRUE(sync->master_wait(nullptr));
  EXPECT_EQ(Tick(44000), 1u);
  EXPECT_EQ(app.cleaned.load(), 0);
  EXPECT_EQ(Tick(6000), 1u);
  EXPECT_FALSE(sync->master_wait(nullptr));
  EXPECT_TRUE(log.Contains("FORCE TO SET GOOD STATE"));
  EXPECT_EQ(sync->consistency_state_.load(), 0u);
  EXPECT_EQ(app.cleaned.load(), 1);
  EXPECT_EQ(Tick(5000), 1u);
  EXPECT_EQ(app.cleaned.load(), 1);
}

// A database error marked while a pass is between its decision and its end (here: while the
// pass publishes the state it decided) survives the pass and is published by the next one.
TEST_F(MdsStateSyncTest, AMarkSetDuringAPassIsNotUndoneByIt) {
  LocalGroup(true);
  MgrGroup(kLocal, kBuddy);
  Start();
  Tick();
  ASSERT_EQ(sync->consistency_state_.load(), 0u);
  std::atomic<bool> marked{false};
  CoreSync* s = sync.get();
  mgr->SetRecordSink([&marked, s](const testpeers::MgrRecord& r) {
    if (r.type != ChangeOsdConsistencyStatesMsg::kMsgType || marked.exchange(true)) return;
    // What the database's error handler does.
    s->consistency_state_.exchange(1);
    s->force_states_.exchange(true);
  });
  EXPECT_EQ(Tick(2000), 1u);
  ASSERT_TRUE(marked.load());
  EXPECT_EQ(sync->consistency_state_.load(), 1u);
  mgr->SetRecordSink({});
  const size_t published = mgr->Count(ChangeOsdConsistencyStatesMsg::kMsgType);
  EXPECT_EQ(Tick(), 1u);  // the forced pass
  EXPECT_EQ(sync->consistency_state_.load(), 1u);
  ASSERT_GT(mgr->Count(ChangeOsdConsistencyStatesMsg::kMsgType), published);
  ChangeOsdConsistencyStatesMsg last;
  for (const auto& r : mgr->records()) {
    if (r.type != ChangeOsdConsistencyStatesMsg::kMsgType) continue;
    last = ChangeOsdConsistencyStatesMsg();
    last.set_feature_flags(r.header.feature_flags);
    ASSERT_TRUE(last.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen));
  }
  ASSERT_EQ(last.new_states.get().size(), 1u);
  EXPECT_NE(last.new_states.get().front(), 0u);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
}

// A secondary's buddy reports its resync ended (clean) after a pass decided from the mgr's
// states, which list it dirty (the buddy tells the mgr only after this server), and before the
// pass stored its decision (here: while it publishes it): the report stands, also when it sets
// the state the pass began with, and no pass publishes this server dirty once the mgr lists it
// clean.
TEST_F(MdsStateSyncTest, AResyncEndReportedDuringAPassIsNotUndoneByTheMgrsOlderView) {
  LocalGroup(false);
  MgrGroup(kBuddy, kLocal);
  Start();
  Tick();
  ASSERT_EQ(sync->consistency_state_.load(), 0u);
  MgrGroup(kBuddy, kLocal, 1, 0);  // the buddy marked this server at the mgr
  std::atomic<bool> reported{false};
  CoreSync* s = sync.get();
  mgr->SetRecordSink([&reported, s](const testpeers::MgrRecord& r) {
    if (r.type != ChangeOsdConsistencyStatesMsg::kMsgType || reported.exchange(true)) return;
    s->SetReportedState(0);
  });
  const size_t published = mgr->Count(ChangeOsdConsistencyStatesMsg::kMsgType) + 1;  // with the pass's own
  EXPECT_EQ(Tick(2000), 1u);
  ASSERT_TRUE(reported.load());
  EXPECT_EQ(sync->consistency_state_.load(), 0u);
  EXPECT_FALSE(log.Contains("Local consistency state from=clean to="));
  mgr->SetRecordSink({});
  MgrGroup(kBuddy, kLocal);  // the buddy's report to the mgr
  for (int i = 0; i < 3; ++i) Tick(2000);
  EXPECT_EQ(sync->consistency_state_.load(), 0u);
  size_t seen = 0;
  for (const auto& r : mgr->records()) {
    if (r.type != ChangeOsdConsistencyStatesMsg::kMsgType || seen++ < published) continue;
    ChangeOsdConsistencyStatesMsg msg;
    msg.set_feature_flags(r.header.feature_flags);
    ASSERT_TRUE(msg.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen));
    // Every pass publishes its state; a change asks the mgr to mark this server.
    ASSERT_EQ(msg.old_states.get().size(), msg.new_states.get().size());
    auto before = msg.old_states.get().begin();
    for (uint8_t state : msg.new_states.get()) {
      EXPECT_FALSE(*before++ == 0 && state != 0) << "published this server dirty while the mgr listed it clean";
    }
  }
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
}

// The buddy's report reaches this server before the mgr, and a pass runs between the two: the
// mark the mgr still lists does not undo the report, for a state period; a mark the mgr keeps
// listing past it (a new one, or a report the mgr never got) is taken again.
TEST_F(MdsStateSyncTest, AResyncEndTheMgrDoesNotListYetStandsForAStatePeriod) {
  LocalGroup(false);
  MgrGroup(kBuddy, kLocal);
  Start();
  Tick();
  MgrGroup(kBuddy, kLocal, 1, 0);
  EXPECT_EQ(Tick(2000), 1u);
  ASSERT_EQ(sync->consistency_state_.load(), 1u) << "the mark the mgr lists";
  const size_t published = mgr->Count(ChangeOsdConsistencyStatesMsg::kMsgType);
  sync->SetReportedState(0);
  EXPECT_EQ(Tick(), 1u);  // the pass the report forced
  EXPECT_EQ(sync->consistency_state_.load(), 0u);
  EXPECT_TRUE(log.Contains("Resync ended, mgr still lists state=dirty: kept clean"));
  EXPECT_EQ(mgr->Count(ChangeOsdConsistencyStatesMsg::kMsgType), published) << "a pass that kept the report published";
  EXPECT_EQ(Tick(1000), 0u);
  EXPECT_EQ(Tick(1000), 1u);  // a state period after the report
  EXPECT_EQ(sync->consistency_state_.load(), 1u);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
}

TEST_F(MdsStateSyncTest, StopRunsOneMoreForcedPassThenTheDownReport) {
  app.down_when_stop = true;
  mgr->SetAnswer(1135, MgrAnswer{MgrAnswer::kResult, 0});
  Start();
  Tick();
  const size_t mappings = mgr->Count(1025);
  sync->force_states_ = true;
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
  EXPECT_EQ(mgr->Count(1025), mappings + 1);
  EXPECT_EQ(mgr->Count(1135), 1u);
  EXPECT_TRUE(log.Contains("Module stopped"));
}

TEST_F(MdsStateSyncTest, StopWithoutRequestRunsNoPass) {
  Start();
  Tick();
  const size_t mappings = mgr->Count(1025);
  thread->TerminateSelf();
  clock.Abort();
  thread->Join();
  EXPECT_EQ(mgr->Count(1025), mappings);
  EXPECT_EQ(mgr->Count(1135), 0u);
}

// ---- the master check ----

class MasterCheckTest : public SyncNetTest {
 protected:
  void SetUp() override {
    SyncNetTest::SetUp();
    if (IsSkipped()) return;
    app.job = &job;
    app.switching = true;
  }
  void TearDown() override {
    app.job = nullptr;
    SyncNetTest::TearDown();
  }
  size_t Asked() { return mgr->Count(GetRealMirrorGroupsMsg::kMsgType); }

  SwitchOssMasterJob job{0, NodeType::kMds};
};

TEST_F(MasterCheckTest, ClearingRulesInTheirOrder) {
  // Secondary now: cleared at once.
  CoreSync::CheckAndClearSwitchInProgress(false);
  EXPECT_FALSE(app.switching);

  // Master without a known secondary: cleared without asking.
  app.switching = true;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_FALSE(app.switching);
  EXPECT_EQ(Asked(), 0u);

  // A secondary that is not up and clean: cleared without asking.
  LocalGroup(true);
  app.mds_states.SetState(kBuddy, {OsdReachState::kUp, OsdConsistencyState::kDirty});
  app.switching = true;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_FALSE(app.switching);
  EXPECT_EQ(Asked(), 0u);
  EXPECT_TRUE(log.Contains("osd_id=mds:4 state="));

  // Up and clean: the mgr decides; not named, the flag stays until 30 s after the request.
  app.mds_states.SetState(kBuddy, {OsdReachState::kUp, OsdConsistencyState::kClean});
  app.switching = true;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_TRUE(app.switching);
  EXPECT_EQ(Asked(), 1u);
  StepClock::now_ms() += 30001;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_FALSE(app.switching);

  // Named real master (1084 with this server): cleared.
  job.StampRequest(kLocal);
  mgr->Update([](MgrCluster& c) { c.real_masters = {kLocal}; });
  app.switching = true;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_FALSE(app.switching);
  // The request: node type 1 and only the local id.
  testpeers::MgrRecord rec = mgr->records().back();
  GetRealMirrorGroupsMsg req;
  req.header() = rec.header;
  ASSERT_TRUE(req.DecodePayload(rec.bytes.data() + kMsgHeaderLen, rec.bytes.size() - kMsgHeaderLen));
  EXPECT_EQ(req.node_type, 1u);
  EXPECT_EQ(req.ids.get(), std::list<uint16_t>{kLocal});

  // A clear flag is left alone.
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_FALSE(app.switching);
}

TEST_F(MasterCheckTest, UnreachableMgrFallsBackToTheTimeLimit) {
  LocalGroup(true);
  app.mds_states.SetState(kBuddy, {OsdReachState::kUp, OsdConsistencyState::kClean});
  mgr->SetAnswer(GetRealMirrorGroupsMsg::kMsgType, MgrAnswer{MgrAnswer::kClose});
  std::list<uint16_t> ids{kLocal};
  EXPECT_TRUE(CoreSync::CheckIsRealMaster(ids).empty());
  EXPECT_TRUE(log.Contains("Failed to rpc with mgr to check real master"));
  // No stamp yet: the first check stamps it and counts from there.
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_TRUE(app.switching);
  StepClock::now_ms() += 29000;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_TRUE(app.switching);
  StepClock::now_ms() += 1001;
  CoreSync::CheckAndClearSwitchInProgress(true);
  EXPECT_FALSE(app.switching);
}

// ---- the feature downloads ----

using FeatureDownloadTest = SyncNetTest;

TEST_F(FeatureDownloadTest, S3AndRecycleReplaceTheirStoresOrKeepThem) {
  mgr->Update([](MgrCluster& c) {
    c.s3_bucket_ids = {7, 9};
    c.recycle_bins[4].path = "/bin4";
  });
  EXPECT_TRUE(CoreSync::DownloadAndSyncS3Info());
  EXPECT_EQ(app.s3_bucket_ids, (std::vector<uint32_t>{7, 9}));
  EXPECT_TRUE(CoreSync::DownloadAndSyncRecycleInfo());
  ASSERT_EQ(app.recycle_bins.count(4), 1u);
  EXPECT_EQ(app.recycle_bins[4].path, "/bin4");

  mgr->SetAnswer(1145, MgrAnswer{MgrAnswer::kClose});
  mgr->SetAnswer(1198, MgrAnswer{MgrAnswer::kClose});
  EXPECT_FALSE(CoreSync::DownloadAndSyncS3Info());
  EXPECT_FALSE(CoreSync::DownloadAndSyncRecycleInfo());
  EXPECT_TRUE(log.Contains("Failed to fetch s3 info from mgr=mgr.testmgr.1"));
  EXPECT_TRUE(log.Contains("Failed to fetch recycle info from mgr=mgr.testmgr.1"));
  EXPECT_EQ(app.s3_syncs, 1);
  EXPECT_EQ(app.recycle_syncs, 1);

  app.mgr.DelNode(1);
  app.rediscover = false;
  EXPECT_FALSE(CoreSync::DownloadAndSyncS3Info());
  EXPECT_FALSE(CoreSync::DownloadAndSyncRecycleInfo());
  EXPECT_EQ(log.Count("Failed to ref mgr"), 2u);
}

TEST_F(FeatureDownloadTest, BlockLinkIdsOnTheMasterAndOutsideEveryGroup) {
  // In no group the server is its own master: it fetches the lists.
  EXPECT_TRUE(CoreSync::DownLoadBlockLinkIDs());
  EXPECT_EQ(app.block_link_fetches, 1);
  // A secondary fetches nothing, and that is success.
  LocalGroup(false);
  EXPECT_TRUE(CoreSync::DownLoadBlockLinkIDs());
  EXPECT_EQ(app.block_link_fetches, 1);
  EXPECT_TRUE(log.Contains("Ignore download block links as local is not master local=3"));

  LocalGroup(true);
  struct Case {
    OrvuErr err;
    uint32_t result;
    std::vector<uint32_t> ids0, ids1;
    bool ok, active;
  };
  for (const Case& c : {Case{OrvuErr::OK, 0, {}, {}, true, false}, Case{OrvuErr::OK, 1, {5}, {}, false, false},
                        Case{OrvuErr::RpcSendFailed, 0, {5}, {}, false, false},
                        Case{OrvuErr::OK, 0, {5, 6}, {}, true, true}}) {
    app.block_link_err = c.err;
    app.block_link_result = c.result;
    app.block_link_ids = {c.ids0, c.ids1};
    EXPECT_EQ(CoreSync::DownLoadBlockLinkIDs(), c.ok);
    EXPECT_EQ(app.block_links_active, c.active);
  }
  EXPECT_EQ(app.loaded_block_links[0], (std::vector<uint32_t>{5, 6}));
  EXPECT_TRUE(app.loaded_block_links[1].empty());
  EXPECT_TRUE(log.Contains("Failed to communicate with mgr to get block link ids"));
}

// ---- the IO-block job ----

class SwitchJobTest : public ::testing::Test {
 protected:
  ~SwitchJobTest() override { app.job = nullptr; }
  static bool WaitFor(SwitchOssMasterJob& job, uint16_t id, IoBlockState state) {
    for (int i = 0; i < 2000; ++i) {
      if (job.StateOf(id) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The worker logs its line after it set the state the test waits for.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (log.Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  static void Stop(SwitchOssMasterJob& job) {
    job.TerminateSelf();
    job.Join();
  }

  LogCapture log{kLogDbg};
  StepClock clock;  // frozen: the block times read 0
  SyncTestApp app;
};

TEST_F(SwitchJobTest, WithoutWorkersAnEntryStaysQueued) {
  SwitchOssMasterJob job(0, NodeType::kMds);
  app.job = &job;
  EXPECT_EQ(job.worker_count(), 0u);
  job.Start();
  job.SetState(kLocal, kIoBlockPending);
  job.Wake();
  ASSERT_TRUE(WaitFor(job, kLocal, kIoBlockQueued));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(job.StateOf(kLocal), kIoBlockQueued);
  EXPECT_TRUE(app.barriers().empty());
  Stop(job);
  EXPECT_TRUE(log.Contains("Module stopped"));
}

TEST_F(SwitchJobTest, PendingEntriesQueueLowerIdFirstAndEndBlocked) {
  SwitchOssMasterJob job(1, NodeType::kMds);
  app.job = &job;
  job.SetState(9, kIoBlockPending);
  job.SetState(2, kIoBlockPending);
  job.SetState(5, kIoBlockIdle);
  job.StampRequest(2);
  job.Start();
  ASSERT_TRUE(WaitFor(job, 9, kIoBlockBlocked));
  ASSERT_TRUE(WaitFor(job, 2, kIoBlockBlocked));
  EXPECT_EQ(app.barriers(), (std::vector<uint16_t>{2, 9}));
  EXPECT_EQ(job.StateOf(5), kIoBlockIdle);
  EXPECT_TRUE(WaitForLog("Io block used=0 osds=2"));
  EXPECT_TRUE(WaitForLog("osds=9"));

  // One requested while the loop waits is taken at once, and blocks again.
  job.SetState(2, kIoBlockPending);
  job.Wake();
  ASSERT_TRUE(WaitFor(job, 2, kIoBlockBlocked));
  EXPECT_EQ(app.barriers().size(), 3u);
  Stop(job);
}

}  // namespace
