// The management sync against the test management node inside the test network: registration,
// the cluster-map downloads, the state decision table and the state publication. The clock of
// the pending time-out is injected; nothing here waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/OsdStateStore.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/Node.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Time.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/sync/SyncNetApp.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"

using synctest::SyncTestApp;
using testpeers::MgrAnswer;
using testpeers::MgrCluster;
using testpeers::TestMgr;

namespace {

// Calls the static steps of CoreSync directly against a TestMgr listening on this address and
// checks what each one leaves behind. A test shapes the mgr's cluster with Update, chooses how a
// message type is answered with SetAnswer, runs a step, then reads the stores of app, the mgr's
// counts and records, and the captured log. The steps find their CoreSync object and control queue
// through app.sync and app.control_queue, so a test that needs them sets them first, and clears
// app.sync before the object goes. With no CoreSync set, the decision takes its start-up form.
constexpr const char* kMgrIp = "10.250.0.1";
constexpr const char* kCidr = "10.250.0.1/32";

// A clock the tests move by hand.
std::atomic<int64_t> g_fake_ms{1000000};
// Splits the milliseconds into whole seconds and the rest in nanoseconds, so tv_nsec stays below
// one second: 1000250 ms becomes 1000 s and 250000000 ns. The clock id is ignored, so whichever
// clock is asked for reads the same time.
void FakeClock(clockid_t, struct timespec* ts) {
  int64_t ms = g_fake_ms.load();
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
}

using synctest::CanBind;

using NetApp = synctest::SyncNetApp;

class CoreSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the test body out, but gtest still runs TearDown, which therefore has to
    // cope with a null mgr and no worker.
    if (!CanBind(kMgrIp)) GTEST_SKIP() << "the test network is not configured here";
    mgr = std::make_unique<TestMgr>(kMgrIp);
    mgr_node = app.AddMgr(kMgrIp, mgr->tcp_port(), mgr->udp_port());
  }
  void TearDown() override {
    // The clock source is static and outlives the test that installed FakeClock; without this,
    // later tests would read the frozen time.
    Time::SetClockSource(nullptr);
    StopWorker();
    mgr.reset();
  }

  void StartControlWorker() {
    queue = std::make_shared<MultiWorkQueue>(7, 1000);
    worker = std::make_unique<Worker>("ctl0", queue, QueueWorkType::kNormal);
    worker->set_bufin_len(4096);
    worker->set_bufout_len(8192);
    worker->Start();
    app.control_queue = queue.get();
  }
  void StopWorker() {
    if (!worker) return;
    worker->TerminateSelf();
    // A worker blocked on an empty queue would not notice the stop request, so a piece of work
    // that does nothing wakes it and Join can return.
    auto* wake = new DummyWork();
    wake->set_timing(false);
    worker->AddPersonalWork(wake);
    worker->Join();
    worker.reset();
    app.control_queue = nullptr;
  }

  // Puts the local server (id 3) into mds group 1 with node 4, as master or secondary.
  void GroupWith4(bool local_is_master) {
    std::list<uint16_t> promoted;
    // True gives masters {3} and secondaries {4}, false the reverse. The casts are needed because
    // a conditional int in braces would be a narrowing conversion to uint16_t. The promoted list
    // is an output the call demands and is not looked at.
    app.mds_groups.SyncGroupsFromLists({1}, {static_cast<uint16_t>(local_is_master ? 3 : 4)},
                                       {static_cast<uint16_t>(local_is_master ? 4 : 3)}, SyncTestApp::kLocalId,
                                       nullptr, promoted);
  }

  LogCapture log{kLogDbg};
  NetApp app;
  std::unique_ptr<TestMgr> mgr;
  std::shared_ptr<Node> mgr_node;
  std::shared_ptr<MultiWorkQueue> queue;
  std::unique_ptr<Worker> worker;
};

TEST_F(CoreSyncTest, RegistrationIsAcknowledgedOrClearsTheMasterFlag) {
  RegistrationUDPServer udp(&app, nullptr, *app.local_nics, &app.acks, 0, 0);
  udp.Start();
  EXPECT_TRUE(CoreSync::RegisterNode(&udp));
  EXPECT_TRUE(log.Contains("Register node successfully. mgr=mgr.testmgr.1"));
  ASSERT_TRUE(mgr->WaitFor(1020, 1, 1000));
  testpeers::MgrRecord rec = mgr->records().back();
  EXPECT_EQ(rec.header.feature_flags, 0x6e);
  // The mgr learned the server from its heartbeat.
  MgrCluster c = mgr->cluster();
  ASSERT_EQ(c.mds.size(), 1u);
  EXPECT_EQ(c.mds[0]->num_id(), SyncTestApp::kLocalId);
  EXPECT_EQ(c.mds[0]->port_tcp(), 8002);

  mgr->SetAckHeartbeats(false);
  EXPECT_FALSE(CoreSync::RegisterNode(&udp));
  EXPECT_TRUE(log.Contains("Failed to register node. mgr=mgr.testmgr.1"));
  EXPECT_FALSE(mgr_node->is_master());
  // One send was enough for the acknowledged registration; the unacknowledged one used up its
  // kRegisterSends tries, which gives 1 + kRegisterSends.
  EXPECT_EQ(mgr->Count(1020), 1u + CoreSync::kRegisterSends);
  udp.TerminateSelf();
  udp.Join();

  // Without a master mgr nothing is sent and nothing is logged.
  app.mgr.DelNode(1);
  EXPECT_FALSE(CoreSync::RegisterNode(&udp));
}

TEST_F(CoreSyncTest, NodeDownloadsKeepTheFirstRootUnlessItTurnsMirrored) {
  mgr->Update([](MgrCluster& c) {
    c.mds = {std::make_shared<Node>("mds-5", 5, 8001, 8002, std::list<NicAddress>{}, nullptr)};
    c.oss = {std::make_shared<Node>("oss-9", 9, 8003, 8004, std::list<NicAddress>{}, nullptr)};
    c.root_id = 0;
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncNodes());
  EXPECT_EQ(app.mds.root_node_id(), 0u) << "root 0 is never stored";
  EXPECT_NE(app.mds.RefNode(5), nullptr);
  EXPECT_NE(app.oss.RefNode(9), nullptr);
  EXPECT_TRUE(log.Contains("Nodes added=1 removed=0 type=oss"));

  // The rows run on one app, so each starts from the root the row before left, and root_calls is
  // the running total of root changes passed on, not the number for that row. Row two, root 7 not
  // mirrored, keeps 5 and the total 1; row three, root 7 mirrored, replaces it and makes the total
  // 2.
  struct Step {
    uint32_t root;
    bool mirrored;
    uint32_t want_root;
    bool want_mirrored;
    size_t root_calls;
  } steps[] = {
      {5, false, 5, false, 1},  // first root
      {7, false, 5, false, 1},  // a later root changes nothing
      {7, true, 7, true, 2},    // unless it turns mirrored
      {5, false, 7, true, 2},   // a root reported not mirrored later keeps the flag
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.root);
    mgr->Update([&](MgrCluster& c) {
      c.root_id = s.root;
      c.root_mirrored = s.mirrored;
    });
    ASSERT_TRUE(CoreSync::DownloadAndSyncMdsNodes());
    EXPECT_EQ(app.mds.root_node_id(), s.want_root);
    EXPECT_EQ(app.mds.IsRootMirrored(), s.want_mirrored);
    EXPECT_EQ(app.root_calls.size(), s.root_calls);
  }
  EXPECT_EQ(app.root_calls.back(), (std::pair<uint32_t, bool>{7, true}));
  EXPECT_TRUE(app.nic_checks.empty()) << "the mgr does not list this server";

  // The running mds step hands the mgr's record of this server to the NIC reporter.
  mgr->Update([](MgrCluster& c) {
    c.mds.push_back(std::make_shared<Node>("mds-local", SyncTestApp::kLocalId, 8001, 8002,
                                           std::list<NicAddress>{}, nullptr));
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncMdsNodes());
  EXPECT_EQ(app.nic_checks, (std::vector<uint32_t>{SyncTestApp::kLocalId}));
  ASSERT_TRUE(CoreSync::DownloadAndSyncNodes());
  EXPECT_EQ(app.nic_checks.size(), 1u) << "the start-up step does not";

  // A failed fetch changes nothing and says why.
  mgr->SetAnswer(1017, MgrAnswer{MgrAnswer::kClose});
  // The mds list is the part that fails here, since only type 1017 is closed; node 5 from the
  // earlier download has to survive.
  EXPECT_FALSE(CoreSync::DownloadAndSyncNodes());
  EXPECT_TRUE(log.Contains("Failed to fetch mds nodes. err="));
  EXPECT_NE(app.mds.RefNode(5), nullptr);
}

TEST_F(CoreSyncTest, MappingStepStaysTrueWhileTheMgrRefuses) {
  mgr->Update([](MgrCluster& c) {
    c.osd_ids = {101, 102};
    c.osd_nodes = {9, 9};
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncOsdMappings());
  EXPECT_EQ(app.osd_mapper.GetNodeID(102), 9u);
  mgr->SetAnswer(1025, MgrAnswer{MgrAnswer::kClose});
  // The mgr's lists are emptied so that a fetch that did get through would remove target 101; the
  // check below would otherwise prove nothing.
  mgr->Update([](MgrCluster& c) { c.osd_ids.clear(), c.osd_nodes.clear(); });
  EXPECT_TRUE(CoreSync::DownloadAndSyncOsdMappings());
  EXPECT_TRUE(app.osd_mapper.HasOsd(101)) << "a refused fetch keeps the mapping";
  mgr->Update([](MgrCluster& c) { c.pools.push_back(TestMgr::MakePool(2, "fast")); });
  ASSERT_TRUE(CoreSync::DownloadAndSyncPool());
  EXPECT_NE(app.pool_store.GetPool(2), nullptr);
  mgr->SetAnswer(1066, MgrAnswer{MgrAnswer::kClose});
  // Unlike the mapping step, the pool step reports a refused fetch as false.
  EXPECT_FALSE(CoreSync::DownloadAndSyncPool());
  EXPECT_NE(app.pool_store.GetPool(2), nullptr) << "a failed fetch keeps the pools";

  app.mgr.DelNode(1);
  EXPECT_FALSE(CoreSync::DownloadAndSyncOsdMappings()) << "no master mgr";
}

TEST_F(CoreSyncTest, TargetsTurnPendOnlyAfterThePendingTimeout) {
  // Installed before last is created, so both that stamp and the later readings come from the fake
  // clock.
  Time::SetClockSource(&FakeClock);
  mgr->Update([](MgrCluster& c) {
    c.osd_ids = {101};
    c.osd_nodes = {9};
    c.oss_states.ids = {101};
    c.oss_states.reach = {0};
    c.oss_states.consistency = {0};
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncOsdMappings());
  Time last;
  ASSERT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
  CombinedOsdState st;
  ASSERT_TRUE(app.osd_states.GetState(101, st));
  EXPECT_EQ(st.reach_state, OsdReachState::kUp);

  mgr->SetAnswer(1053, MgrAnswer{MgrAnswer::kClose});
  // The limit is 30000 ms from the last successful fetch. This failure comes at 29000 ms and
  // leaves the target up; the next 2000 ms make it 31000 ms, past the limit.
  g_fake_ms += 29000;
  EXPECT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
  EXPECT_TRUE(log.Contains("Failed to fetch from mgr node. try_mseconds=30000"));
  ASSERT_TRUE(app.osd_states.GetState(101, st));
  EXPECT_EQ(st.reach_state, OsdReachState::kUp) << "29 s only warns";
  g_fake_ms += 2000;
  EXPECT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
  ASSERT_TRUE(app.osd_states.GetState(101, st));
  EXPECT_EQ(st.reach_state, OsdReachState::kPend) << "31 s marks every target pend";
  EXPECT_EQ(log.Count("Failed to fetch from mgr node. try_mseconds=30000"), 1u) << "once per run of failures";

  mgr->SetAnswer(1053, MgrAnswer{});
  EXPECT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
  ASSERT_TRUE(app.osd_states.GetState(101, st));
  EXPECT_EQ(st.reach_state, OsdReachState::kUp);

  // The standby step: its own warning, once per run of failures.
  Time standby_last;
  mgr->SetAnswer(1079, MgrAnswer{MgrAnswer::kClose});
  // The clock does not move in these calls, so the warning comes from the first failure itself,
  // not from a time limit. Three failures in a row warn once; the success after them ends the run,
  // so the next failure warns again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CoreSync::DownloadAndSyncStandbyGroups(standby_last));
  mgr->SetAnswer(1079, MgrAnswer{});
  EXPECT_TRUE(CoreSync::DownloadAndSyncStandbyGroups(standby_last));
  mgr->SetAnswer(1079, MgrAnswer{MgrAnswer::kClose});
  EXPECT_TRUE(CoreSync::DownloadAndSyncStandbyGroups(standby_last));
  EXPECT_EQ(log.Count("Failed to fetch from mgr node. try_mseconds=30000"), 3u) << "osd states once, standby twice";

  // The erasure-coding step: the group map follows; a failure warns every time.
  mgr->Update([](MgrCluster& c) {
    c.ec_ids = {4};
    c.ec_groups = {ECGroup{1, 0, 101, {101}}};
  });
  EXPECT_TRUE(CoreSync::DownloadAndSyncECGroups(last));
  mgr->SetAnswer(1214, MgrAnswer{MgrAnswer::kClose});
  EXPECT_TRUE(CoreSync::DownloadAndSyncECGroups(last));
  EXPECT_TRUE(CoreSync::DownloadAndSyncECGroups(last));
  EXPECT_EQ(log.Count("Failed to fetch ec groups from mgr node. try_mseconds=30000"), 2u) << "at every failure";
}

// The decision table, row by row, with and without a CoreSync object (start-up).
TEST_F(CoreSyncTest, DecideResyncTable) {
  using S = OsdConsistencyState;
  using R = OsdReachState;
  enum Group { kNone, kMaster, kSecondary };
  // The held state is what the CoreSync object has now, the initial state what it was built with;
  // local and buddy are the states passed to the call. initial_after is checked only for rows with
  // an object: row 3 starts with dirty2 and must end at 0. Row 2 is the one forced to clean, a
  // master whose buddy is behind as well, while the start-up row with both sides dirty, which has
  // no object, stays dirty. A warning in the local argument becomes dirty2, but a held warning
  // stays a warning (rows 7 and 4).
  struct Case {
    const char* row;
    Group group;
    bool with_sync;
    S held;     // C
    S initial;  // I
    R local_reach;
    S local;
    S buddy;
    S want;
    bool forced;
    uint32_t initial_after;
  } cases[] = {
      {"1 no group", kNone, true, S::kDirty, S::kDirty, R::kUp, S::kDirty2, S::kDirty, S::kClean, false, 1},
      {"2 forced good", kMaster, true, S::kDirty2, S::kDirty2, R::kUp, S::kDirty2, S::kDirty, S::kClean, true, 3},
      {"3 then 5", kMaster, true, S::kDirty2, S::kDirty2, R::kUp, S::kClean, S::kClean, S::kDirty2, false, 0},
      {"4 warning held", kSecondary, true, S::kWarning, S::kClean, R::kUp, S::kClean, S::kClean, S::kWarning, false, 0},
      {"5 dirty held", kSecondary, true, S::kDirty, S::kClean, R::kUp, S::kClean, S::kClean, S::kDirty, false, 0},
      {"6 local dirty", kSecondary, true, S::kClean, S::kClean, R::kUp, S::kDirty2, S::kClean, S::kDirty2, false, 0},
      {"7 local warning", kMaster, true, S::kClean, S::kClean, R::kUp, S::kWarning, S::kClean, S::kDirty2, false, 0},
      {"8 local pend", kSecondary, true, S::kClean, S::kClean, R::kPend, S::kClean, S::kClean, S::kClean, false, 0},
      {"9 otherwise", kSecondary, true, S::kClean, S::kClean, R::kUp, S::kClean, S::kDirty, S::kClean, false, 0},
      {"start-up warning", kSecondary, false, S::kClean, S::kClean, R::kUp, S::kWarning, S::kClean, S::kDirty2, false, 0},
      {"start-up dirty", kMaster, false, S::kClean, S::kClean, R::kUp, S::kDirty, S::kDirty, S::kDirty, false, 0},
      {"start-up unlisted", kMaster, false, S::kClean, S::kClean, R::kDown, S::kClean, S::kDirty, S::kClean, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::list<uint16_t> promoted;
    if (c.group == kNone) {
      // Groups stay in app between rows, so empty lists are needed to take the server out of them.
      app.mds_groups.SyncGroupsFromLists({}, {}, {}, SyncTestApp::kLocalId, nullptr, promoted);
    } else {
      GroupWith4(c.group == kMaster);
    }
    std::unique_ptr<CoreSync> sync;
    if (c.with_sync) {
      sync = std::make_unique<CoreSync>(c.initial);
      // The constructor starts the held state from the initial one, so it is overwritten here to
      // let the two differ, as in row 4 with a warning held over a clean start.
      sync->consistency_state_ = static_cast<uint32_t>(c.held);
      app.sync = sync.get();
    }
    const int requests = app.full_resync_requests;
    bool forced = false;
    EXPECT_EQ(CoreSync::DecideResync({c.local_reach, c.local}, {R::kUp, c.buddy}, forced), c.want);
    EXPECT_EQ(forced, c.forced);
    EXPECT_EQ(app.full_resync_requests - requests, c.forced ? 1 : 0);
    if (sync) {
      EXPECT_EQ(sync->initial_state_.load(), c.initial_after);
    }
    app.sync = nullptr;
  }
  EXPECT_EQ(log.Count("### FORCE TO SET GOOD STATE ###"), 1u);
}

TEST_F(CoreSyncTest, MasterWaitOnlyForADirtyGroupMaster) {
  struct Case {
    int group;  // 0 none, 1 master, 2 secondary
    OsdConsistencyState start;
    bool want;
  } cases[] = {
      {1, OsdConsistencyState::kDirty2, true},   {1, OsdConsistencyState::kDirty, true},
      {1, OsdConsistencyState::kWarning, false}, {2, OsdConsistencyState::kDirty2, false},
      {0, OsdConsistencyState::kDirty2, false},
  };
  for (const Case& c : cases) {
    std::list<uint16_t> promoted;
    if (c.group == 0) {
      app.mds_groups.SyncGroupsFromLists({}, {}, {}, SyncTestApp::kLocalId, nullptr, promoted);
    } else {
      GroupWith4(c.group == 1);
    }
    CoreSync sync(c.start);
    EXPECT_EQ(sync.master_wait(nullptr), c.want) << c.group << " " << static_cast<int>(c.start);
    // Asking only reads: the state the object was built with is unchanged, and the refresh request
    // set at construction is still pending.
    EXPECT_EQ(sync.consistency_state_.load(), static_cast<uint32_t>(c.start));
    EXPECT_TRUE(sync.force_states_.load());
    EXPECT_FALSE(sync.force_oss_nodes_.load());
  }
}

TEST_F(CoreSyncTest, StateExchangePublishesForcedFirstAndRetriesTenTimes) {
  // Publications leave through the control queue, so it and its worker have to be there before the
  // first one; with no queue the result is RpcSendFailed.
  StartControlWorker();
  mgr->Update([](MgrCluster& c) {
    c.mds_states.group_ids = {1};
    c.mds_states.masters = {3};
    c.mds_states.secondaries = {4};
    c.mds_states.ids = {3, 4};
    c.mds_states.reach = {0, 0};
    c.mds_states.consistency = {1, 0};
  });
  CoreSync sync(OsdConsistencyState::kClean);
  app.sync = &sync;

  // Without publishing: the decision is stored locally, nothing is sent.
  OsdConsistencyState state = OsdConsistencyState::kClean;
  Time last;
  ASSERT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, false, last, false));
  // state is both input and result: it went in clean and comes back dirty, since the mgr lists
  // this server with consistency 1.
  EXPECT_EQ(state, OsdConsistencyState::kDirty);
  EXPECT_EQ(mgr->Count(1057), 0u);
  EXPECT_EQ(app.mds_groups.peer_state(3), 1) << "the download settles the role";

  // The first publication carries the force mark, the next not.
  for (uint16_t want_flags : {1, 0}) {
    const size_t before = mgr->Count(1057);
    // The pass without publishing did not use up the force mark set at construction, so the first
    // round here still sends it.
    ASSERT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, last, false));
    ASSERT_EQ(mgr->Count(1057), before + 1);
    EXPECT_EQ(mgr->records().back().header.feature_flags, want_flags);
  }
  // Two passes published and each made one resync check; the earlier pass without publishing made
  // none.
  EXPECT_EQ(app.resync_checks, 2);
  // A job running while the states are fetched may settle the buddy's state after the download:
  // that pass publishes but leaves the resync check to the next one.
  sync.resync_running_.exchange(1);
  ASSERT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, last, false));
  EXPECT_EQ(app.resync_checks, 2);
  sync.resync_running_.exchange(0);
  ASSERT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, last, false));
  EXPECT_EQ(app.resync_checks, 3);
  // An unchanged state is still published, at DBG.
  EXPECT_TRUE(log.Contains("Sent ChangeOsdConsistencyStatesMsg local=3 old_state=dirty new_state=dirty"));

  // Ten refusals: each attempt downloads and decides again; one warning; the decision stands.
  mgr->SetAnswer(1057, MgrAnswer{MgrAnswer::kResult, 1});
  const size_t before = mgr->Count(1057);
  const size_t fetches = mgr->Count(1053);
  // Giving up after ten refusals still returns true; false is what a failed download gives, as
  // checked at the end.
  EXPECT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, last, false));
  EXPECT_EQ(mgr->Count(1057), before + 10);
  EXPECT_EQ(mgr->Count(1053), fetches + 10);
  EXPECT_EQ(log.Count("Failed to push state to mgr node"), 1u);
  EXPECT_EQ(log.Count("Mgr node did not accept node state update."), 10u);
  EXPECT_EQ(state, OsdConsistencyState::kDirty);
  EXPECT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, last, false));
  // This call is refused ten more times, but no success came between, so the run goes on and the
  // warning is not repeated.
  EXPECT_EQ(log.Count("Failed to push state to mgr node"), 1u) << "once per run of failures";

  // A failed download decides nothing and leaves the caller's state.
  mgr->SetAnswer(1053, MgrAnswer{MgrAnswer::kClose});
  // Set to a value the mgr did not list for this server, so that a write by the failed call would
  // show.
  state = OsdConsistencyState::kDirty2;
  EXPECT_FALSE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, true, last, false));
  EXPECT_EQ(state, OsdConsistencyState::kDirty2);
  app.sync = nullptr;
}

TEST_F(CoreSyncTest, PublicationWithoutAnswerWarnsOncePerRun) {
  // No control queue: nothing can leave, which counts as no answer.
  for (int i = 0; i < 3; ++i) {
    // Each call fails the same way, yet the count below stays at one because no publication
    // succeeds between them.
    EXPECT_EQ(CoreSync::PublishNodeStateChange(OsdConsistencyState::kClean, OsdConsistencyState::kDirty, false),
              OrvuErr::RpcSendFailed);
  }
  EXPECT_EQ(log.Count("Failed to push node state to management node"), 1u);
  EXPECT_TRUE(log.Contains("Sent ChangeOsdConsistencyStatesMsg local=3 old_state=clean new_state=dirty"));
  app.mgr.DelNode(1);
  EXPECT_EQ(CoreSync::PublishNodeStateChange(OsdConsistencyState::kClean, OsdConsistencyState::kClean, false),
            OrvuErr::RpcSendFailed);
  EXPECT_EQ(mgr->Count(1057), 0u);
}

}  // namespace
