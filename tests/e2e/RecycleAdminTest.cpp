// The recycle bins of a real orvu-mds inside scripts/netns-run: the configurations come from the
// test management node at start-up and after a refresh request, and the administration request
// (1200) from an administrative connection lists and counts the entries seeded into the server's
// database while it was stopped, and starts disposal passes on the "recycle" worker.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/net/message/RefreshMsgs.h"
#include "mds/kv/MetaKV.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using recycle::RecycleMdsOpMsg;
using recycle::RecycleMdsOpRespMsg;

recycle::Recycle Bin(uint32_t id, const std::string& path, int64_t expireDays) {
  recycle::Recycle bin;
  bin.id = id;
  bin.path = path;
  bin.expire_time = expireDays;
  return bin;
}

// Every entry has size 10, so the twelve that SetUp seeds into bin 5 add up to the 120 the stat
// check expects.
recycle::RecycleKv Entry(const std::string& eid, uint32_t bin, uint64_t delTime, const std::string& path) {
  recycle::RecycleKv kv;
  kv.eid = eid;
  kv.pid = "parent";
  kv.recycle_id = bin;
  kv.del_time = delTime;
  kv.full_path = path;
  kv.file_size = 10;
  return kv;
}

// Each test gets a cluster of its own, whose server has been started, stopped for the seeding and
// started again.
class RecycleAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options;
    options.server_args = {"log_level=4"};
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    // Bins at the mgr, entries in the database: both reach the server at its next start.
    cluster_->mgr().Update([](testpeers::MgrCluster& c) {
      c.recycle_bins = {{5, Bin(5, "/d", 0)}, {7, Bin(7, "/e/", 30)}};
    });
    ASSERT_EQ(cluster_->StopServer(1), 0) << cluster_->Diagnostics(1);
    {
      // The server is down while the test writes to its database, and the inner scope lets go of
      // the handle before StartServer needs the same database.
      std::unique_ptr<MetaKV> db = cluster_->OpenMetaKV(1);
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(db->AddRecycleKv(Entry("f1", 5, 1000, "/d/f1"), 10, false), OrvuErr::OK);
      ASSERT_EQ(db->AddRecycleKv(Entry("f2", 5, 1010, "/d/f2"), 10, false), OrvuErr::OK);
      // Deletion times 1100 to 1109 follow f1's 1000 and f2's 1010, so all twelve differ. The
      // shared /d/s/ lets a listing of /d/ fold these ten into one.
      for (int i = 0; i < 10; i++) {
        char eid[16];
        std::snprintf(eid, sizeof(eid), "s%d", i);
        ASSERT_EQ(db->AddRecycleKv(Entry(eid, 5, 1100 + static_cast<uint64_t>(i), std::string("/d/s/") + eid), 10,
                                   false),
                  OrvuErr::OK);
      }
    }
    ASSERT_TRUE(cluster_->StartServer(1)) << cluster_->error();
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped, and then no cluster was made.
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  // The source address is what separates the callers here: a GetStat from kMgrAddr is served, the
  // same request from kOssAddr is refused.
  std::unique_ptr<testpeers::TestClient> Connect(const char* from) {
    testpeers::TestClient::Options opts;
    opts.bind_addr = from;
    return std::make_unique<testpeers::TestClient>(cluster_->addr(1), cluster_->tcp_port(1), opts);
  }
  static RecycleMdsOpMsg Op(uint32_t op, uint32_t recycleId = 0) {
    RecycleMdsOpMsg req;
    req.op = op;
    req.recycle_id = recycleId;
    return req;
  }
  // The bins GetStat answers; the counters of bin 5 into files.
  std::map<uint32_t, recycle::Recycle> Stat(testpeers::TestClient& client) {
    RecycleMdsOpMsg req = Op(recycle::kRecycleOpGetStat);
    testpeers::ClientReply reply = client.Request(req);
    const auto* resp = reply.As<RecycleMdsOpRespMsg>();
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    // ASSERT macros need a void function, so a missing reply is handled by hand; the empty map
    // then fails the caller's check on the number of bins.
    if (resp == nullptr) return {};
    EXPECT_EQ(resp->err, OrvuErr::OK);
    return resp->cfg_map;
  }
  // Searches server 1's whole log every round, so text logged before the call matches at once.
  // Pass text that nothing earlier can have written if the wait is to mean something.
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < e2e::kPollRounds; ++i) {
      if (Slurp(cluster_->log_path(1)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(e2e::kPoll);
    }
    return false;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(RecycleAdminTest, StatListAndDisposalFromAnAdministrativeConnection) {
  auto admin = Connect(e2e::MdsCluster::kMgrAddr);
  std::map<uint32_t, recycle::Recycle> bins = Stat(*admin);
  ASSERT_EQ(bins.size(), 2u) << "filled at start-up";
  EXPECT_EQ(bins[5].path, "/d");
  EXPECT_EQ(bins[5].inode_used, 12);
  EXPECT_EQ(bins[5].space_used, 120);
  EXPECT_EQ(bins[7].inode_used, 0);

  RecycleMdsOpMsg dir = Op(recycle::kRecycleOpListFiles);
  dir.recycle = Bin(5, "/d/", -1);
  testpeers::ClientReply reply = admin->Request(dir);
  const auto* page = reply.As<RecycleMdsOpRespMsg>();
  ASSERT_NE(page, nullptr) << reply.ToStr();
  EXPECT_EQ(page->err, OrvuErr::OK);
  EXPECT_EQ(page->map.size(), 3u) << "f1, f2 and one entry of s/";

  // Two ascending time pages never repeat a key.
  RecycleMdsOpMsg time = Op(recycle::kRecycleOpListFiles);
  time.recycle = Bin(5, "", 0);
  time.num = 7;
  reply = admin->Request(time);
  const auto* first = reply.As<RecycleMdsOpRespMsg>();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->map.size(), 7u);
  // The map is ordered, so its last key is where the first page ended: of twelve entries seven
  // came and five remain. The size check above makes std::prev valid.
  time.prev = std::prev(first->map.end())->first;
  // first belongs to reply and is read again below, so this answer needs a variable of its own.
  testpeers::ClientReply reply2 = admin->Request(time);
  const auto* second = reply2.As<RecycleMdsOpRespMsg>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->map.size(), 5u);
  for (const auto& [key, kv] : second->map) EXPECT_EQ(first->map.count(key), 0u) << key;

  // Nothing to list by: InternalError, an empty page.
  RecycleMdsOpMsg none = Op(recycle::kRecycleOpListFiles);
  // Bin is not used here: it would set expire_time to 0 and, with an empty path, ask for a listing
  // by time.
  none.recycle.id = 5;
  reply = admin->Request(none);
  ASSERT_NE(reply.As<RecycleMdsOpRespMsg>(), nullptr);
  EXPECT_EQ(reply.As<RecycleMdsOpRespMsg>()->err, OrvuErr::InternalError);
  EXPECT_TRUE(reply.As<RecycleMdsOpRespMsg>()->map.empty());

  // DeleteRegular answers at once; the pass runs on "recycle1" and compacts cf_recycle.
  RecycleMdsOpMsg del = Op(recycle::kRecycleOpDeleteRegular, 5);
  reply = admin->Request(del);
  ASSERT_NE(reply.As<RecycleMdsOpRespMsg>(), nullptr) << reply.ToStr();
  EXPECT_EQ(reply.As<RecycleMdsOpRespMsg>()->err, OrvuErr::OK);
  // The OK above does not mean the pass has run. Once its compaction line is there, a single copy
  // of the log is enough to check order and thread.
  ASSERT_TRUE(WaitLog("Finished to compact cf=12")) << Slurp(cluster_->log_path(1));
  const std::string log = Slurp(cluster_->log_path(1));
  const size_t start = log.find("Start disposal recycle id=5");
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(start, log.find("Finished to compact cf=12"));
  // Cuts out the start of the log line, where the thread name stands. With the newline at 99 and
  // the message at 140, substr(100, 41) runs up to the message's first letter.
  const size_t line = log.rfind('\n', start);
  EXPECT_NE(log.substr(line + 1, start - line).find("recycle1"), std::string::npos)
      << log.substr(line + 1, start - line);

  // An unknown op closes the connection.
  RecycleMdsOpMsg bad = Op(103);
  // Keep this request last: the server closes admin's connection on it.
  EXPECT_EQ(admin->Request(bad).status, testpeers::ClientReply::kClosed);
}

// A refusal is an ordinary typed reply with an error and no bins, unlike the unknown op above,
// which ends the connection.
TEST_F(RecycleAdminTest, OtherSendersAreRefused) {
  auto other = Connect(e2e::MdsCluster::kOssAddr);
  RecycleMdsOpMsg req = Op(recycle::kRecycleOpGetStat);
  testpeers::ClientReply reply = other->Request(req);
  const auto* resp = reply.As<RecycleMdsOpRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  EXPECT_EQ(resp->err, OrvuErr::PermissionDenied);
  EXPECT_TRUE(resp->cfg_map.empty());
  EXPECT_TRUE(WaitLog("RecycleMdsOpMsg"));
}

TEST_F(RecycleAdminTest, RefreshRequestDownloadsAgainAndAFailedDownloadKeepsTheStore) {
  testpeers::TestMgr& mgr = cluster_->mgr();
  const size_t downloads = mgr.Count(recycle::RecycleMsg::kMsgType);
  const size_t acks = mgr.Count(4003);
  mgr.Update([](testpeers::MgrCluster& c) { c.recycle_bins = {{9, Bin(9, "/n", 1)}}; });
  RefreshRecycleInfoMsg refresh;
  refresh.SetAckId("xy");
  ASSERT_TRUE(mgr.PushDatagram(refresh, cluster_->addr(1), cluster_->udp_port(1)));
  ASSERT_TRUE(mgr.WaitFor(4003, acks + 1, 10000));
  std::vector<char> ack;
  for (const testpeers::MgrRecord& rec : mgr.records()) {
    if (rec.type == 4003) ack = rec.bytes;
  }
  // The ack id as AckMsg carries it: length, bytes, NUL, no padding.
  ASSERT_EQ(ack.size(), kMsgHeaderLen + 7u);
  // Seven bytes: 02 00 00 00, x, y, NUL. The explicit length is needed because a plain C string
  // would end at the first zero.
  EXPECT_EQ(std::string(ack.begin() + kMsgHeaderLen, ack.end()), std::string("\x02\0\0\0xy\0", 7));
  ASSERT_TRUE(mgr.WaitFor(recycle::RecycleMsg::kMsgType, downloads + 1, 15000)) << "the next loop turn downloads";

  auto admin = Connect(e2e::MdsCluster::kMgrAddr);
  std::map<uint32_t, recycle::Recycle> bins;
  // WaitFor saw the request reach the mgr, not the answer stored at the server, hence the polling.
  // A size of 1 then shows that bins 5 and 7 were replaced, not added to.
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    bins = Stat(*admin);
    if (bins.count(9) != 0) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_EQ(bins.begin()->first, 9u);

  // The mgr drops the next download: the store keeps bin 9.
  mgr.SetAnswer(recycle::RecycleMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kClose});
  // Emptying the mgr's list tells the outcomes apart: a download that got through would leave no
  // bins, so finding bin 9 means the old store was kept.
  mgr.Update([](testpeers::MgrCluster& c) { c.recycle_bins.clear(); });
  const size_t before = mgr.Count(recycle::RecycleMsg::kMsgType);
  ASSERT_TRUE(mgr.PushDatagram(refresh, cluster_->addr(1), cluster_->udp_port(1)));
  ASSERT_TRUE(mgr.WaitFor(recycle::RecycleMsg::kMsgType, before + 1, 15000));
  // Asking before this line appears could find bin 9 merely because the failed download was not
  // handled yet.
  EXPECT_TRUE(WaitLog("Failed to fetch recycle info from mgr="));
  bins = Stat(*admin);
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_EQ(bins.begin()->first, 9u);
}

}  // namespace
