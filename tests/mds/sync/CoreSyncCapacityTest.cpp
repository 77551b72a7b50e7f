// The capacity, exceeded-quota and mgr-address steps of the management sync against the test
// management node inside the test network: which layers a download replaces, what the
// publication reports and when it asks for a pools refresh, the quota lists and switch, and
// the request for the mgr address list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/Node.h"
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

// SetUp probes this address by binding to it. A host without it skips the tests instead of failing
// them.
constexpr const char* kMgrIp = "10.250.0.1";
constexpr const char* kCidr = "10.250.0.1/32";

using synctest::CanBind;

using NetApp = synctest::SyncNetApp;

using Lists = std::vector<std::list<uint16_t>>;

// The CoreSync steps under test are static and take no app, so each test prepares the state in app
// and the answers in mgr, runs a step, then reads the result back from app, the mgr's records or
// the log.
class CoreSyncCapacityTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, yet gtest still runs TearDown, which then meets a null udp, a
  // null mgr and an empty data_dir.
  void SetUp() override {
    if (!CanBind(kMgrIp)) GTEST_SKIP() << "the test network is not configured here";
    mgr = std::make_unique<TestMgr>(kMgrIp);
    mgr_node = app.AddMgr(kMgrIp, mgr->tcp_port(), mgr->udp_port());
    // mkdtemp writes the generated name over the six X characters, so it needs a writable array.
    // The std::string copy outlives this local buffer.
    char dir[] = "/tmp/capacityXXXXXX";
    data_dir = mkdtemp(dir);
    app.data_dir = data_dir;
    app.sync = &sync;
  }
  // The datagram server is stopped and joined while the mgr still exists, and app.udp is cleared
  // because it is a plain pointer to an object the fixture owns. Cleanup goes by the fixture's
  // data_dir, so a test may point app.data_dir elsewhere and the temporary directory is still
  // removed.
  void TearDown() override {
    if (udp) {
      udp->TerminateSelf();
      udp->Join();
      app.udp = nullptr;
    }
    mgr.reset();
    if (!data_dir.empty()) std::filesystem::remove_all(data_dir);
  }

  // Called by the tests that need a datagram server in the app. The fixture keeps ownership and
  // app.udp merely borrows the pointer, so the server has to be running before a step uses it.
  void StartUdp() {
    udp = std::make_unique<RegistrationUDPServer>(&app, nullptr, *app.local_nics, &app.acks, 0, 0);
    udp->Start();
    app.udp = udp.get();
  }

  // Replaces the whole stored answer for one query type. The outer key is the query type and the
  // inner key is the pool id, with key 0 used for the metadata server layers, which belong to no
  // pool.
  void Answer(CapacityPoolQueryType type, CapacityLayerMap map) {
    mgr->Update([&](MgrCluster& c) { c.capacity_layers[static_cast<int32_t>(type)] = map; });
  }

  // Declared first, so capturing begins before app is constructed and ends after the members below
  // are destroyed.
  LogCapture log{kLogDbg};
  NetApp app;
  CoreSync sync{OsdConsistencyState::kWarning};
  std::unique_ptr<TestMgr> mgr;
  std::shared_ptr<Node> mgr_node;
  std::unique_ptr<RegistrationUDPServer> udp;
  std::string data_dir;
};

TEST_F(CoreSyncCapacityTest, MetadataServerLayersKeepTheirContentOnAnEmptyAnswer) {
  // Starts from non-empty layers, so that a wrongly applied empty answer would be visible.
  app.mds_layers_obj.SyncLayersFromLists({{3}, {4}, {}, {}}, false);
  // No entry under key 0: four empty lists, which the layers refuse.
  Answer(CapacityPoolQueryType::kMetaNodes, {{5, {{9}, {}, {}, {}}}});
  // The result tells whether the exchange worked, not whether the layers changed: it is true here
  // although the content is refused, and false further down when the mgr closes the connection.
  EXPECT_TRUE(CoreSync::UpdateMetaCapacityPools());
  EXPECT_EQ(app.mds_layers_obj.getPoolsAsLists(), (Lists{{3}, {4}, {}, {}}));
  EXPECT_TRUE(log.Contains("CapacityPool can't be empty unless mgr is restarting or mds is initializing"));

  // An entry of two lists is completed with empty ones.
  Answer(CapacityPoolQueryType::kMetaNodes, {{0, {{}, {3, 4}}}});
  EXPECT_TRUE(CoreSync::UpdateMetaCapacityPools());
  // An empty first list is accepted as long as some other list has members. The two lists received
  // become four.
  EXPECT_EQ(app.mds_layers_obj.getPoolsAsLists(), (Lists{{}, {3, 4}, {}, {}}));

  Answer(CapacityPoolQueryType::kMetaMirrorGroups, {{0, {{1}, {}, {}, {2}, {7}}}});
  EXPECT_TRUE(CoreSync::UpdateMetaMirrorCapacityPools());
  EXPECT_EQ(app.mds_group_layers_obj.getPoolsAsLists(), (Lists{{1}, {}, {}, {2}})) << "a fifth list is dropped";

  // A failed exchange changes nothing.
  mgr->SetAnswer(1021, MgrAnswer{MgrAnswer::kClose});
  EXPECT_FALSE(CoreSync::UpdateMetaCapacityPools());
  EXPECT_EQ(app.mds_layers_obj.getPoolsAsLists(), (Lists{{}, {3, 4}, {}, {}}));
  EXPECT_FALSE(CoreSync::DownloadCapacityPools(CapacityPoolQueryType::kOsds).first);
}

TEST_F(CoreSyncCapacityTest, PoolLayersReplaceKnownPoolsAndFollowTheEmptyRules) {
  // Pool 1 exists from the start, so just pool 2 has to be created.
  ASSERT_EQ(app.pool_store.CreatePool(2, "two").first, OrvuErr::OK);
  ASSERT_EQ(app.osd_mapper.MapOsd(101, 9, 1, nullptr).first, OrvuErr::OK);

  // The answer mixes a known and an unknown pool. The call reports failure for pool 7, but pool 1
  // still receives its layers, so a false result does not mean that nothing was applied.
  Answer(CapacityPoolQueryType::kOsds, {{1, {{101}, {}, {}, {}}}, {7, {{701}, {}, {}, {}}}});
  EXPECT_FALSE(CoreSync::UpdateOsdCapacityPools()) << "pool 7 is unknown";
  EXPECT_EQ(app.pool_store.GetPool(1)->osd_layers->getPoolsAsLists(), (Lists{{101}, {}, {}, {}}));
  EXPECT_TRUE(log.Contains("Received capacity layer for unknown pool. pool=7"));

  const Lists full{{11}, {12}, {}, {}};
  // Fills three kinds of layers in both pools, so the empty answers below have something to erase
  // and the kinds can be told apart.
  for (uint16_t pool : {1, 2}) {
    app.pool_store.GetPool(pool)->mirror_layers->SyncLayersFromLists(full, false);
    app.pool_store.GetPool(pool)->standby_layers->SyncLayersFromLists(full, false);
    app.pool_store.GetPool(pool)->ec_layers->SyncLayersFromLists(full, false);
  }
  // Both pools are named in the answer with four empty lists each, so a pool that keeps its layers
  // does so by rule and not because the answer left it out.
  const CapacityLayerMap empty{{1, {{}, {}, {}, {}}}, {2, {{}, {}, {}, {}}}};
  Answer(CapacityPoolQueryType::kOsdMirrorGroups, empty);
  Answer(CapacityPoolQueryType::kOsdStandbyGroups, empty);
  Answer(CapacityPoolQueryType::kOsdEcGroups, empty);
  EXPECT_TRUE(CoreSync::UpdateOsdMirrorCapacityPools());
  EXPECT_TRUE(CoreSync::UpdateOsdStandbyCapacityPools());
  EXPECT_TRUE(CoreSync::UpdateOsdECCapacityPools());
  // Mirror and EC groups keep the default pool's layers; standby layers empty everywhere.
  EXPECT_EQ(app.pool_store.GetPool(1)->mirror_layers->getPoolsAsLists(), full);
  // Pool 2 goes from {11}, {12} to four empty lists, while pool 1 keeps its members after the same
  // answer.
  EXPECT_EQ(app.pool_store.GetPool(2)->mirror_layers->getPoolsAsLists(), (Lists{{}, {}, {}, {}}));
  EXPECT_EQ(app.pool_store.GetPool(1)->ec_layers->getPoolsAsLists(), full);
  EXPECT_EQ(app.pool_store.GetPool(2)->ec_layers->getPoolsAsLists(), (Lists{{}, {}, {}, {}}));
  EXPECT_EQ(app.pool_store.GetPool(1)->standby_layers->getPoolsAsLists(), (Lists{{}, {}, {}, {}}));
  EXPECT_EQ(app.pool_store.GetPool(2)->standby_layers->getPoolsAsLists(), (Lists{{}, {}, {}, {}}));
}

TEST_F(CoreSyncCapacityTest, MeasuringUsesTheOverrideFilesAndMinusOneOnFailure) {
  int64_t tb = 0, fb = 0, ti = 0, fi = 0;
  CoreSync::GetStatInfo(&tb, &fb, &ti, &fi);
  EXPECT_GT(tb, 0);
  EXPECT_GT(ti, 0);
  // The suffix counts in powers of 1024: 10G is 10 * 1024 * 1024 * 1024 = 10737418240 bytes.
  std::ofstream(data_dir + "/free_space.override") << "10G\n";
  std::ofstream(data_dir + "/free_inodes.override") << "\n";
  const int64_t inodes_before = fi;
  CoreSync::GetStatInfo(&tb, &fb, &ti, &fi);
  EXPECT_EQ(fb, 10737418240);
  EXPECT_GT(fi, 0) << "an empty first line changes nothing";
  (void)inodes_before;

  // The directory does not exist, so statfs fails. The four outputs still hold good values from
  // the previous call, which shows that they are overwritten with -1 and not left alone.
  app.data_dir = data_dir + "/missing";
  CoreSync::GetStatInfo(&tb, &fb, &ti, &fi);
  EXPECT_EQ(tb, -1);
  EXPECT_EQ(fb, -1);
  EXPECT_EQ(ti, -1);
  EXPECT_EQ(fi, -1);
  EXPECT_TRUE(log.Contains("Failed to statfs() osd. path=" + data_dir + "/missing, sys_err="));
}

TEST_F(CoreSyncCapacityTest, PublicationReportsAndAsksForOneRefreshAfterTheFirstAcceptance) {
  StartUdp();
  // Pins the free space to 1024 * 1024 = 1048576 bytes, so the published figure can be compared
  // exactly on whatever disk the test runs.
  std::ofstream(data_dir + "/free_space.override") << "1M\n";
  sync.consistency_state_ = 2;

  // Refused: logged, no refresh yet.
  mgr->SetAnswer(2099, MgrAnswer{MgrAnswer::kResult, 1});
  CoreSync::PublishNodeCapacity();
  EXPECT_TRUE(log.Contains("Mgr node did not accept free space info msg"));
  EXPECT_EQ(mgr->Count(1035), 0u);
  // The full flag is updated even though the mgr refused the report.
  EXPECT_EQ(app.full_flag_updates, 1);

  mgr->SetAnswer(2099, MgrAnswer{});
  CoreSync::PublishNodeCapacity();
  // Waits for the refresh request to arrive instead of reading the count at once.
  ASSERT_TRUE(mgr->WaitFor(1035, 1, 2000));
  MgrCluster c = mgr->cluster();
  ASSERT_EQ(c.capacities.count(SyncTestApp::kLocalId), 1u);
  // Refers into the local copy c, so it must not be used once c is assigned again further down.
  const OsdInfo& info = c.capacities.at(SyncTestApp::kLocalId);
  EXPECT_EQ(info.path, data_dir);
  EXPECT_EQ(info.free_bytes, 1048576);
  EXPECT_GT(info.total_bytes, 0);
  EXPECT_EQ(info.consistency_state, 2);
  EXPECT_FALSE(log.Contains("Mgr node did not accept pools refresh request")) << "the mgr acknowledged";

  CoreSync::PublishNodeCapacity();
  // Three reports so far: one refused and two accepted.
  EXPECT_EQ(mgr->Count(2099), 3u);
  EXPECT_EQ(mgr->Count(1035), 1u) << "only the first acceptance asks for a refresh";

  // A run of failed sends logs once; after a success a failure logs again.
  mgr->SetAnswer(2099, MgrAnswer{MgrAnswer::kClose});
  // Three failures in a row give one log line. The success that follows ends the run, so the next
  // failure brings the total to two.
  for (int i = 0; i < 3; ++i) CoreSync::PublishNodeCapacity();
  EXPECT_EQ(log.Count("Failed to push free space to mgr node"), 1u);
  mgr->SetAnswer(2099, MgrAnswer{});
  CoreSync::PublishNodeCapacity();
  mgr->SetAnswer(2099, MgrAnswer{MgrAnswer::kClose});
  CoreSync::PublishNodeCapacity();
  EXPECT_EQ(log.Count("Failed to push free space to mgr node"), 2u);

  // statfs failing sends -1; with a ratio at 0 the full flag is not touched.
  app.data_dir = data_dir + "/missing";
  app.inode_ratio = 0;
  const int updates = app.full_flag_updates;
  mgr->SetAnswer(2099, MgrAnswer{});
  CoreSync::PublishNodeCapacity();
  // The failed measurement is still reported: the mgr receives -1 instead of keeping the earlier
  // figures.
  c = mgr->cluster();
  EXPECT_EQ(c.capacities.at(SyncTestApp::kLocalId).total_bytes, -1);
  EXPECT_EQ(c.capacities.at(SyncTestApp::kLocalId).free_inodes, -1);
  EXPECT_EQ(app.full_flag_updates, updates);

  // Without a master mgr nothing is sent.
  app.rediscover = false;
  app.mgr.DelNode(1);
  const size_t sent = mgr->Count(2099);
  CoreSync::PublishNodeCapacity();
  CoreSync::ForceMgmtdPoolsRefresh();
  EXPECT_EQ(mgr->Count(2099), sent);
  // One line comes from the publication and one from the refresh, as both look up the master mgr
  // first.
  EXPECT_EQ(log.Count("Failed to reference master mgr"), 2u);
}

TEST_F(CoreSyncCapacityTest, UnacknowledgedRefreshIsSentFourTimes) {
  StartUdp();
  mgr->SetAckHeartbeats(false);
  // The mgr receives the request but withholds its acknowledgement. The count can be read straight
  // away because the call returns after its last attempt.
  CoreSync::ForceMgmtdPoolsRefresh();
  EXPECT_EQ(mgr->Count(1035), 4u);
  EXPECT_TRUE(log.Contains("Mgr node did not accept pools refresh request"));
}

// ---- exceeded-quota lists ----

class ExceededQuotaTest : public CoreSyncCapacityTest {
 protected:
  // Maps the targets into the pool, creating it unless it is pool 1. Mapping also gives a target
  // its quota store, so with_stores = false removes that store again. A failed ASSERT here leaves
  // this helper, not the calling test.
  void PoolWith(uint16_t pool, std::initializer_list<uint16_t> osds, bool with_stores = true) {
    if (pool != 1) {
      ASSERT_EQ(app.pool_store.CreatePool(pool, "p").first, OrvuErr::OK);
    }
    for (uint16_t osd : osds) {
      ASSERT_EQ(app.osd_mapper.MapOsd(osd, 9, pool, nullptr).first, OrvuErr::OK);
      if (!with_stores) app.quota.remove(osd);
    }
  }
  // Sets the answer for one combination of pool, id type and limit type. A combination that was
  // not set is answered with an empty list.
  void MgrSays(uint16_t pool, QuotaDataType type, QuotaLimitType limit, std::list<uint32_t> ids, OrvuErr result) {
    mgr->Update([&](MgrCluster& c) {
      c.exceeded_quota[{pool, static_cast<uint32_t>(type), static_cast<uint32_t>(limit)}] = {ids, result};
    });
  }
  // Returns a set so that comparisons do not depend on the order of the ids. The target must have
  // a store.
  std::set<uint32_t> Set(uint16_t osd, QuotaDataType type, QuotaLimitType limit) {
    std::list<uint32_t> ids;
    app.quota.get(osd)->GetExceededQuota(&ids, type, limit);
    return std::set<uint32_t>(ids.begin(), ids.end());
  }
  // UpdExceededQuota takes a pointer to the list, so ids is passed by value and the caller's list
  // stays out of reach.
  void Seed(uint16_t osd, QuotaDataType type, QuotaLimitType limit, std::list<uint32_t> ids) {
    app.quota.get(osd)->UpdExceededQuota(&ids, type, limit);
  }
};

TEST_F(ExceededQuotaTest, TheFirstAnswerFillsTheTargetsAndDecidesTheSwitch) {
  PoolWith(1, {5, 9});
  // Leaves an old id in a list the mgr will answer with nothing, to tell replacing from merging.
  for (uint16_t osd : {5, 9}) Seed(osd, QuotaDataType::kGroup, QuotaLimitType::kInode, {4});
  MgrSays(1, QuotaDataType::kUser, QuotaLimitType::kSize, {1000, 1001}, OrvuErr::OK);
  ASSERT_TRUE(CoreSync::DownloadExceedQuotaLists(app.pool_store.GetPool(1)));
  // Two id types times two limit types make four requests for one pool.
  EXPECT_EQ(mgr->Count(2079), 4u);
  EXPECT_TRUE(app.quota_on);
  EXPECT_TRUE(log.Contains("Quota is enabled on the mgr, but not enabled on the mds server."));
  for (uint16_t osd : {5, 9}) {
    SCOPED_TRACE(osd);
    EXPECT_EQ(Set(osd, QuotaDataType::kUser, QuotaLimitType::kSize), (std::set<uint32_t>{1000, 1001}));
    EXPECT_TRUE(Set(osd, QuotaDataType::kGroup, QuotaLimitType::kInode).empty()) << "replaced by the empty answer";
  }

  // NotSupported: one request, the switch off, still true.
  MgrSays(1, QuotaDataType::kUser, QuotaLimitType::kSize, {}, OrvuErr::NotSupported);
  MgrSays(1, QuotaDataType::kGroup, QuotaLimitType::kSize, {77}, OrvuErr::OK);
  ASSERT_TRUE(CoreSync::DownloadExceedQuotaLists(app.pool_store.GetPool(1)));
  // Four requests from the first download plus a single one now: the answer to the first request
  // ends the round.
  EXPECT_EQ(mgr->Count(2079), 5u);
  EXPECT_FALSE(app.quota_on);
  EXPECT_TRUE(log.Contains("Quota enabled one the mds server, but not on the mgr."));
  EXPECT_TRUE(Set(5, QuotaDataType::kUser, QuotaLimitType::kSize).empty());
  EXPECT_TRUE(Set(5, QuotaDataType::kGroup, QuotaLimitType::kSize).empty()) << "not fetched";
}

TEST_F(ExceededQuotaTest, TheLastPoolsFirstAnswerHoldsTheSwitch) {
  PoolWith(1, {5});
  PoolWith(2, {6});
  // With OK for pool 1 and NotSupported for pool 2 the switch ends off; swapped, it ends on. The
  // outcome follows pool 2, which comes last, so quota_on equals reversed.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    MgrSays(1, QuotaDataType::kUser, QuotaLimitType::kSize, {}, reversed ? OrvuErr::NotSupported : OrvuErr::OK);
    MgrSays(2, QuotaDataType::kUser, QuotaLimitType::kSize, {}, reversed ? OrvuErr::OK : OrvuErr::NotSupported);
    ASSERT_TRUE(CoreSync::DownloadExceedQuotaLists(app.pool_store.GetPoolAsVec()));
    EXPECT_EQ(app.quota_on, reversed);
  }
}

TEST_F(ExceededQuotaTest, ATargetWithoutAStoreOrAFailedRequestFailsThePool) {
  PoolWith(1, {5});
  PoolWith(2, {6, 8}, false);
  // Target 6 gets its store back, so target 8 is the one that fails pool 2.
  app.quota.add(6, true);
  MgrSays(1, QuotaDataType::kUser, QuotaLimitType::kSize, {}, OrvuErr::OK);
  MgrSays(2, QuotaDataType::kUser, QuotaLimitType::kSize, {}, OrvuErr::NotSupported);
  app.quota_on = true;
  EXPECT_FALSE(CoreSync::DownloadExceedQuotaLists(app.pool_store.GetPoolAsVec())) << "pool 2 fails";
  EXPECT_TRUE(log.Contains("Failed to access exceeded quota store, unknown osd id. osd_id=8"));
  EXPECT_EQ(mgr->Count(2079), 5u) << "pool 1 fetched all four, pool 2 stopped after its first";
  // Pool 2 answered NotSupported, which would have turned the switch off had the missing store not
  // failed the pool first.
  EXPECT_TRUE(app.quota_on) << "the failed pool does not touch the switch";

  // The second request of a pool fails: the first list and the switch stay decided.
  Seed(5, QuotaDataType::kGroup, QuotaLimitType::kSize, {3});
  MgrSays(1, QuotaDataType::kUser, QuotaLimitType::kSize, {42}, OrvuErr::OK);
  // Switched off beforehand, so that the first answer turning it on can be seen.
  app.quota_on = false;
  // Five requests were counted before this download, so its first is number 6 and its second
  // number 7. From the seventh on the mgr closes the connection, which lets the user list through
  // and fails the group list.
  mgr->SetRecordSink([this](const testpeers::MgrRecord& rec) {
    if (rec.type == 2079 && mgr->Count(2079) >= 7) mgr->SetAnswer(2079, MgrAnswer{MgrAnswer::kClose});
  });
  EXPECT_FALSE(CoreSync::DownloadExceedQuotaLists(app.pool_store.GetPool(1)));
  mgr->SetRecordSink(nullptr);
  EXPECT_TRUE(log.Contains("Failed to fetch exceeded file size quota for groups size"));
  EXPECT_EQ(Set(5, QuotaDataType::kUser, QuotaLimitType::kSize), (std::set<uint32_t>{42}));
  // The seeded id survives because a failed request does not clear the list it was meant to
  // replace.
  EXPECT_EQ(Set(5, QuotaDataType::kGroup, QuotaLimitType::kSize), (std::set<uint32_t>{3}));
  EXPECT_TRUE(app.quota_on);
}

// ---- mgr address list ----

TEST_F(CoreSyncCapacityTest, AddressListRequestSkipsPartsThatAreNoAddress) {
  StartUdp();
  app.cfg.conn_mgr_port_udp.value = mgr->udp_port();
  // Four parts: a host name, an address, an empty part and the same address again. The name and
  // the empty part are skipped, and the repeated address is asked twice, which gives the two
  // requests expected below.
  app.cfg.cluster_addr.value = "mgr-a.example,10.250.0.1,,10.250.0.1";
  // With a master mgr known nothing is asked.
  CoreSync::SendGetAllMgrIpMsgToMgr();
  EXPECT_EQ(mgr->Count(1173), 0u);

  app.rediscover = false;
  app.mgr.DelNode(1);
  CoreSync::SendGetAllMgrIpMsgToMgr();
  ASSERT_TRUE(mgr->WaitFor(1173, 2, 2000));
  EXPECT_EQ(log.Count("Send GetAllMgrIpMsg. peer_ip=10.250.0.1"), 2u);
  EXPECT_FALSE(log.Contains("peer_ip=mgr-a"));
  EXPECT_EQ(mgr->records().back().header.feature_flags, 0);
}

}  // namespace

namespace {

// Pushes through the server's own datagram server: the mgr's datagrams reach the handlers and
// their answers come back to the mgr's socket.
TEST_F(CoreSyncCapacityTest, PushedDatagramsReachTheHandlersThroughTheDatagramServer) {
  // This test runs its own server instead of calling StartUdp, and asks it for the port after
  // starting it.
  UDPServer server(&app, nullptr, *app.local_nics, &app.acks, 0);
  server.Start();
  const uint16_t port = server.udp_port();
  // Cleared first, so that a true value later can be put down to the pushed message.
  sync.force_states_ = false;

  RefreshOsdStatesMsg note;
  note.SetAckId("n-1");
  ASSERT_TRUE(mgr->PushDatagram(note, kMgrIp, port));
  // The handler runs on the server's side, so the test waits for the answer before it looks at the
  // flag.
  ASSERT_TRUE(mgr->WaitFor(4003, 1, 2000));
  EXPECT_TRUE(sync.force_states_);

  // An erasure-coding group as the mgr pushes it: m, master, k.
  for (uint16_t osd : {111, 112, 113}) ASSERT_EQ(app.osd_mapper.MapOsd(osd, 9, 1, nullptr).first, OrvuErr::OK);
  SetECGroupMsg ec;
  ec.word_m = 1;
  ec.word_master = 113;
  ec.word_k = 2;
  // Three members match k + m = 2 + 1. The master is the last of them, so taking the first member
  // as master would be noticed.
  ec.members = {111, 112, 113};
  ASSERT_TRUE(mgr->PushDatagram(ec, kMgrIp, port));
  ASSERT_TRUE(mgr->WaitFor(SetECGroupRespMsg::kMsgType, 1, 2000));
  const ECGroup group = app.ec.GetECGroup(1);
  EXPECT_EQ(group.mode_k, 2);
  EXPECT_EQ(group.mode_m, 1);
  EXPECT_EQ(group.master_osd, 113);

  // The server is a local that uses app, so it is told to stop and then joined before the scope
  // ends.
  server.TerminateSelf();
  server.Join();
}

}  // namespace
