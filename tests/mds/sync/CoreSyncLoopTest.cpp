// The management-sync loop on its own thread against the test management node, with the clock
// stepped pass by pass: the schedule with the default settings, the forced refreshes (raised
// directly and through the handlers of the pushed requests), the storage-failure mark and the
// fatal stop, the periods derived from the settings and the configuration task.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/AckMsg.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/RefreshMsgs.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/UDPServer.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/MdsStateSync.h"
#include "tests/mds/sync/SyncNetApp.h"
#include "tests/mds/sync/SyncStepClock.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"

using synctest::StepClock;
using synctest::SyncTestApp;
using testpeers::MgrRecord;
using testpeers::TestMgr;

namespace {

using synctest::kNetMgrIp;
constexpr const char* kMgrIp = kNetMgrIp;
using LoopApp = synctest::SyncNetApp;

// What one pass asked of the mgr, by step.
struct Steps {
  int mgr_nics = 0;       // 1019
  int mds_nodes = 0;      // 1017 for mds
  int oss_nodes = 0;      // 1017 for oss
  int mapping = 0;        // 1025
  int pools = 0;          // 1066
  std::vector<int32_t> capacity;  // 1021 query types in order
  int publish = 0;        // 2099
  int s3 = 0;             // 1145
  int recycle = 0;        // 1198
  int pools_refresh = 0;  // 1035
};

Steps Tally(const std::vector<MgrRecord>& recs, size_t from) {
  Steps s;
  for (size_t i = from; i < recs.size(); ++i) {
    const MgrRecord& r = recs[i];
    const char* payload = r.bytes.data() + kMsgHeaderLen;
    const size_t len = r.bytes.size() - kMsgHeaderLen;
    switch (r.type) {
      case 1019: ++s.mgr_nics; break;
      case GetNodesMsg::kMsgType: {
        GetNodesMsg m;
        m.header() = r.header;
        if (m.DecodePayload(payload, len)) (m.node_type == 1 ? s.mds_nodes : s.oss_nodes)++;
        break;
      }
      case 1025: ++s.mapping; break;
      case 1066: ++s.pools; break;
      case GetNodeCapacityPoolsMsg::kMsgType: {
        GetNodeCapacityPoolsMsg m;
        m.header() = r.header;
        if (m.DecodePayload(payload, len)) s.capacity.push_back(m.query_type());
        break;
      }
      case 2099: ++s.publish; break;
      case 1145: ++s.s3; break;
      case 1198: ++s.recycle; break;
      case RefreshCapacityPoolsMsg::kMsgType: ++s.pools_refresh; break;
      default: break;
    }
  }
  return s;
}

const std::vector<int32_t> kMetaOnly = {0, 2};
const std::vector<int32_t> kAllKinds = {0, 2, 1, 3, 4, 5};

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

class CoreSyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!synctest::CanBind(kMgrIp)) GTEST_SKIP() << "the test network is not configured here";
    mgr = std::make_unique<TestMgr>(kMgrIp);
    app.AddMgr(kMgrIp, mgr->tcp_port(), mgr->udp_port());
    udp = std::make_unique<RegistrationUDPServer>(&app, nullptr, *app.local_nics, &app.acks, 0, 0);
    udp->Start();
    app.udp = udp.get();
    sync = std::make_unique<CoreSync>(OsdConsistencyState::kClean);
    sync->SetClock(&clock);
    app.sync = sync.get();
  }
  void TearDown() override {
    if (sync) {
      sync->TerminateSelf();
      clock.Abort();
      if (sync->started()) sync->Join();
    }
    app.sync = nullptr;
    if (udp) {
      udp->TerminateSelf();
      udp->Join();
    }
    mgr.reset();
  }

  // Starts the loop and waits for its first wait.
  void StartLoop() {
    sync->Start();
    ASSERT_TRUE(clock.WaitForLoop());
  }
  // One pass; what it asked of the mgr.
  Steps RunPass() {
    const size_t before = mgr->records().size();
    EXPECT_TRUE(clock.Pass());
    return Tally(mgr->records(), before);
  }

  // Runs the server's handler for msg as a datagram from the mgr's address; what it answered.
  std::vector<std::string> Push(const NetMessage& msg, const char* from = kMgrIp) {
    char wire[4096];
    bool ok = false;
    const uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
    EXPECT_TRUE(ok);
    std::unique_ptr<NetMessage> in = app.server_factory.CreateMessage(wire, len);
    EXPECT_NE(in->msg_type(), 0);
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[4096];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
    return sink.sent;
  }

  LogCapture log{kLogDbg};
  StepClock clock;
  LoopApp app;
  std::unique_ptr<TestMgr> mgr;
  std::unique_ptr<RegistrationUDPServer> udp;
  std::unique_ptr<CoreSync> sync;
};

TEST_F(CoreSyncLoopTest, DefaultScheduleOverSixtyTwoPasses) {
  StartLoop();
  std::vector<Steps> passes{Steps{}};  // index = pass number
  for (int pass = 1; pass <= 62; ++pass) passes.push_back(RunPass());

  for (uint32_t wait : clock.waits()) EXPECT_EQ(wait, 3000u);
  for (int pass = 1; pass <= 62; ++pass) {
    const Steps& s = passes[pass];
    SCOPED_TRACE("pass " + std::to_string(pass));
    // E is 2000 ms: the report every pass, the capacity pools every 8000 ms, i.e. every third.
    EXPECT_EQ(s.publish, 1);
    EXPECT_EQ(s.capacity, pass % 3 == 1 ? kMetaOnly : std::vector<int32_t>{});
    // The first pass serves the requests raised at construction; the 180 s periods count from
    // the loop's start (the NIC and node-list steps) or from the last run (nodes and mapping,
    // pools), each at the first pass after them.
    EXPECT_EQ(s.pools, pass == 1 || pass == 61 ? 1 : 0);
    EXPECT_EQ(s.mapping, pass == 1 || pass == 62 ? 1 : 0);
    EXPECT_EQ(s.mds_nodes, pass == 1 || pass == 60 || pass == 62 ? 1 : 0);
    EXPECT_EQ(s.oss_nodes, pass == 1 || pass == 60 || pass == 62 ? 1 : 0);
    EXPECT_EQ(s.s3, pass == 30 || pass == 60 ? 1 : 0);
    EXPECT_EQ(s.recycle, pass == 30 || pass == 60 ? 1 : 0);
  }
  // The NIC refresh is a datagram; the mgr answers it with its heartbeat.
  EXPECT_TRUE(mgr->WaitFor(1019, 1, 2000));
  EXPECT_EQ(mgr->Count(1019), 1u);
  EXPECT_FALSE(log.Contains("expect="));
}

TEST_F(CoreSyncLoopTest, ForcedPoolsAndCapacityPoolsTakeOnlyTheMetaLayers) {
  StartLoop();
  RunPass();
  sync->force_capacity_pools_ = true;
  sync->force_pool_refresh_ = true;
  Steps both = RunPass();
  EXPECT_EQ(both.pools, 1);
  EXPECT_EQ(both.capacity, kMetaOnly);

  sync->force_capacity_pools_ = true;
  Steps alone = RunPass();
  EXPECT_EQ(alone.pools, 0);
  EXPECT_EQ(alone.capacity, kAllKinds);

  // Raised twice before a pass: one refresh.
  sync->force_oss_nodes_ = true;
  sync->force_oss_nodes_ = true;
  Steps twice = RunPass();
  EXPECT_EQ(twice.oss_nodes, 1);
  EXPECT_EQ(twice.mds_nodes, 0);
  EXPECT_EQ(RunPass().oss_nodes, 0);
}

TEST_F(CoreSyncLoopTest, PushedRefreshesCountAtTheNextPassOnly) {
  StartLoop();
  RunPass();

  // NIC states of storage servers: the oss list inside its 180 s, once; nothing is answered.
  EXPECT_TRUE(Push(RefreshNicsStatesMsg(2)).empty());
  Steps oss = RunPass();
  EXPECT_EQ(oss.oss_nodes, 1);
  EXPECT_EQ(oss.mds_nodes, 0);
  EXPECT_EQ(RunPass().oss_nodes, 0);
  for (uint32_t type : {3u, 5u, 0u}) {
    EXPECT_TRUE(Push(RefreshNicsStatesMsg(type)).empty());
    Steps none = RunPass();
    EXPECT_EQ(none.oss_nodes + none.mds_nodes + none.mgr_nics, 0) << type;
  }
  EXPECT_FALSE(sync->force_mgr_nics_ || sync->force_mds_nodes_ || sync->force_oss_nodes_);
  EXPECT_TRUE(Push(RefreshNicsStatesMsg(1)).empty());
  EXPECT_EQ(RunPass().mds_nodes, 1);
  EXPECT_TRUE(Push(RefreshNicsStatesMsg(4)).empty());
  RunPass();
  EXPECT_TRUE(mgr->WaitFor(1019, 1, 2000));

  // The pool refresh with an ack id is acked, and the pools come with the next pass.
  RefreshPoolMsg pool;
  pool.SetAckId("pool-7");
  std::vector<std::string> sent = Push(pool);
  ASSERT_EQ(sent.size(), 1u);
  AckMsg ack;
  ack.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
  ASSERT_TRUE(ack.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen));
  EXPECT_EQ(ack.ack_id(), "pool-7");
  EXPECT_EQ(RunPass().pools, 1);
  EXPECT_EQ(RunPass().pools, 0);

  // From anyone but a known mgr nothing counts.
  EXPECT_TRUE(Push(RefreshPoolMsg(), "10.250.0.99").empty());
  EXPECT_TRUE(Push(RefreshNicsStatesMsg(2), "10.250.0.99").empty());
  Steps stranger = RunPass();
  EXPECT_EQ(stranger.pools + stranger.oss_nodes, 0);
}

TEST_F(CoreSyncLoopTest, FeatureRefreshesRaisedDuringAPassCountInThatPass) {
  StartLoop();
  RunPass();
  // The capacity report comes before the S3 and recycle steps: a request raised while it is
  // answered is served by the same pass, one raised for other steps only by the next.
  mgr->SetRecordSink([this](const MgrRecord& r) {
    if (r.type != 2099) return;
    sync->force_s3_info_ = true;
    sync->force_recycle_info_ = true;
    sync->force_pool_refresh_ = true;
  });
  Steps during = RunPass();
  mgr->SetRecordSink({});
  EXPECT_EQ(during.s3, 1);
  EXPECT_EQ(during.recycle, 1);
  EXPECT_EQ(during.pools, 0);
  Steps next = RunPass();
  EXPECT_EQ(next.pools, 1);
  EXPECT_EQ(next.s3 + next.recycle, 0);
  EXPECT_EQ(app.s3_syncs, 1);
  EXPECT_EQ(app.recycle_syncs, 1);
}

TEST_F(CoreSyncLoopTest, StorageFailureMarkEndsTheNextPassInTheFatalStop) {
  mgr->Update([](testpeers::MgrCluster& c) { c.recycle_bins[4].path = "/bin4"; });
  StartLoop();
  RunPass();
  // A read handler that keeps the disk-state flag: every other mark is set all the same.
  sync->MarkStorageFailure(1, false);
  EXPECT_EQ(sync->consistency_state_.load(), 1u);
  EXPECT_TRUE(app.disk_state);
  EXPECT_TRUE(sync->force_states_.load());
  EXPECT_TRUE(sync->force_storage_refresh_.load());
  EXPECT_TRUE(sync->stop_after_pools_refresh_.load());
  sync->MarkStorageFailure(3);
  EXPECT_EQ(sync->consistency_state_.load(), 3u);
  EXPECT_FALSE(app.disk_state);
  EXPECT_TRUE(sync->force_states_.load());
  EXPECT_TRUE(sync->stop_after_pools_refresh_.load());

  const size_t before = mgr->records().size();
  sync->force_s3_info_ = true;
  ASSERT_TRUE(clock.Release());
  sync->Join();  // the thread does not come back to its wait
  std::vector<MgrRecord> recs = mgr->records();
  Steps last = Tally(recs, before);
  EXPECT_EQ(last.mds_nodes, 1);  // the refresh the mark forced
  EXPECT_EQ(last.mapping, 1);
  EXPECT_EQ(last.s3, 1);
  EXPECT_EQ(last.pools_refresh, 1);
  EXPECT_EQ(last.recycle, 0);  // the pass ends after its S3 step
  // The pools refresh request follows the S3 download and was acknowledged.
  auto s3_at = std::find_if(recs.begin() + static_cast<long>(before), recs.end(),
                            [](const MgrRecord& r) { return r.type == 1145; });
  auto refresh_at = std::find_if(recs.begin() + static_cast<long>(before), recs.end(),
                                 [](const MgrRecord& r) { return r.type == RefreshCapacityPoolsMsg::kMsgType; });
  EXPECT_LT(s3_at - recs.begin(), refresh_at - recs.begin());
  EXPECT_FALSE(log.Contains("Mgr node did not accept pools refresh request"));

  EXPECT_TRUE(log.Contains("Received a SIGABRT and shutting down..."));
  EXPECT_EQ(app.modules_stops.load(), 1);
  EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>{CoreSync::kFatalStopPauseMs});
  EXPECT_EQ(app.failures(), std::vector<std::string>{"Abnormal termination"});
  EXPECT_FALSE(log.Contains("Module stopped"));
}

// The failed state reaches the mgr before the stop, whether or not the state thread got its
// forced pass in: a master whose disk failed is not left counted clean.
TEST_F(CoreSyncLoopTest, AStorageFailureIsPublishedBeforeTheStop) {
  synctest::QueueWorker control("ctl0");
  app.control_queue = control.queue.get();
  constexpr uint16_t kLocal = SyncTestApp::kLocalId;
  constexpr uint16_t kBuddy = 4;
  std::list<uint16_t> promoted;
  app.mds_groups.SyncGroupsFromLists({1}, {kLocal}, {kBuddy}, kLocal, nullptr, promoted);
  mgr->Update([](testpeers::MgrCluster& c) {
    c.mds_states.group_ids = {1};
    c.mds_states.masters = {kLocal};
    c.mds_states.secondaries = {kBuddy};
    c.mds_states.ids = {kLocal, kBuddy};
    c.mds_states.reach = {0, 0};
    c.mds_states.consistency = {0, 0};
  });
  StartLoop();
  RunPass();
  const size_t before = mgr->records().size();
  sync->MarkStorageFailure(3);
  ASSERT_TRUE(clock.Release());
  sync->Join();
  app.control_queue = nullptr;
  const std::vector<MgrRecord> recs = mgr->records();
  long published_at = -1;
  long refresh_at = -1;
  for (size_t i = before; i < recs.size(); ++i) {
    if (recs[i].type == RefreshCapacityPoolsMsg::kMsgType && refresh_at < 0) refresh_at = static_cast<long>(i);
    if (recs[i].type != ChangeOsdConsistencyStatesMsg::kMsgType) continue;
    ChangeOsdConsistencyStatesMsg m;
    m.set_feature_flags(recs[i].header.feature_flags);
    ASSERT_TRUE(m.DecodePayload(recs[i].bytes.data() + kMsgHeaderLen, recs[i].bytes.size() - kMsgHeaderLen));
    if (m.new_states.get() == std::list<uint8_t>{3} && published_at < 0) published_at = static_cast<long>(i);
  }
  ASSERT_GE(published_at, 0);
  EXPECT_LT(published_at, refresh_at);
  EXPECT_TRUE(log.Contains("Received a SIGABRT and shutting down..."));
}

TEST_F(CoreSyncLoopTest, StopWhileWaitingEndsWithoutAnotherPass) {
  StartLoop();
  RunPass();
  const size_t before = mgr->records().size();
  sync->TerminateSelf();
  clock.Abort();
  sync->Join();
  EXPECT_EQ(mgr->records().size(), before);
  EXPECT_TRUE(log.Contains("Module stopped"));
  EXPECT_TRUE(app.failures().empty());
}

TEST_F(CoreSyncLoopTest, ChangedLoopPeriodCountsAfterTheWaitInProgress) {
  StartLoop();
  app.loop_sleep_secs = 5;
  RunPass();
  RunPass();
  EXPECT_EQ(clock.waits(), (std::vector<uint32_t>{3000, 5000, 5000}));
  // A pass later than its period by a second or more is logged.
  EXPECT_FALSE(log.Contains("expect="));
  ASSERT_TRUE(clock.Pass(6000));
  EXPECT_TRUE(log.Contains("expect=5000ms real_elapsed=6000ms"));
}

// ---- settings and the configuration task, without a mgr ----

class CoreSyncSettingsTest : public ::testing::Test {
 protected:
  SyncTestApp app;
};

TEST_F(CoreSyncSettingsTest, StatePeriodAndResyncWaitFollowTheSettings) {
  struct Case {
    unsigned interval, down;
    uint32_t state_ms, resync_wait_ms;
  };
  for (const Case& c : {Case{0, 30, 2000, 65000}, Case{5, 30, 5000, 50000}, Case{0, 7, 466, 19000},
                        Case{2, 7, 2000, 18000}}) {
    app.interval_secs = c.interval;
    app.down_timeout_secs = c.down;
    EXPECT_EQ(CoreSync::StatePeriodMs(&app), c.state_ms) << c.interval << "/" << c.down;
    EXPECT_EQ(MdsStateSync::ResyncWaitMs(&app), c.resync_wait_ms) << c.interval << "/" << c.down;
  }
  app.loop_sleep_secs = 4;
  EXPECT_EQ(CoreSync::LoopPeriodMs(&app), 4000u);
}

TEST_F(CoreSyncSettingsTest, ConfigurationTaskRearmsAfterEachRun) {
  CoreSync::DownloadAndApplyDynamicConfig();
  EXPECT_EQ(app.config_passes, 1);
  EXPECT_EQ(app.config_delays, std::vector<uint32_t>{10000});
  ASSERT_TRUE(app.config_task);
  app.config_task();
  EXPECT_EQ(app.config_passes, 2);
  EXPECT_EQ(app.config_delays, (std::vector<uint32_t>{10000, 10000}));
}

}  // namespace
