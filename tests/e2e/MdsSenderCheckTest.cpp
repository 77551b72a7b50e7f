// Who the real orvu-mds answers, by stream and by datagram: the work-time listing (1222) and the
// garbage-collection progress query (9201) only for administrative senders (here the management
// node's address), a refresh-configuration datagram (1090) from the management node is
// acknowledged and applied while one from another address is refused; and, at log level 5, a
// file name with a newline stays inside its log line. Runs inside scripts/netns-run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/QueryGcDeletedProgressMsg.h"
#include "common/net/message/QueryWorkTimeMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;

constexpr uint32_t kPermissionDenied = 24;

TEST(MdsSenderCheckTest, AdministrativeQueriesAndDatagramSenders) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  cluster.SetServerArgs(1, {"log_level=5"});
  ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();
  testpeers::TestMgr& mgr = cluster.mgr();

  // By stream: a client is refused with the permission code, the mgr's address is answered.
  TestClient::Options from_mgr;
  from_mgr.bind_addr = e2e::MdsCluster::kMgrAddr;
  from_mgr.node_type = NodeType::kMgr;
  TestClient admin(cluster.addr(1), cluster.tcp_port(1), from_mgr);
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  struct Case {
    const char* name;
    NetMessage* req;
    uint16_t reply_type;
  };
  QueryWorkTimeMsg worktime(0);
  QueryGcDeletedProgressMsg progress;
  progress.query_id = 5;
  for (const Case& c : {Case{"QueryWorkTimeMsg", &worktime, 1223},
                        Case{"QueryGcDeletedProgressMsg", &progress, 9202}}) {
    SCOPED_TRACE(c.name);
    ClientReply refused = client.Request(*c.req);
    EXPECT_EQ(refused.status, ClientReply::kSpecial) << refused.ToStr();
    EXPECT_EQ(refused.special_code, kPermissionDenied);
    ClientReply answered = admin.Request(*c.req);
    EXPECT_EQ(answered.status, ClientReply::kReply) << answered.ToStr();
    EXPECT_EQ(answered.type(), c.reply_type);
  }

  // By datagram the source address decides: a refresh from the mgr is acknowledged and downloads the configuration it names.
  mgr.Update([](testpeers::MgrCluster& c) { c.config["lock_grant_wait_ms"] = "444"; });
  RefreshConfigMsg refresh;
  refresh.SetAckId("refresh-1");
  const size_t acks = mgr.Count(4003);
  ASSERT_TRUE(mgr.PushDatagram(refresh, cluster.addr(1), cluster.udp_port(1)));
  EXPECT_TRUE(mgr.WaitFor(4003, acks + 1, 10000)) << cluster.Diagnostics(1);
  bool applied = false;
  for (int i = 0; i < e2e::kPollRounds && !applied; ++i) {
    applied = Slurp(cluster.log_path(1)).find("Set config key=lock_grant_wait_ms value=444") != std::string::npos;
    if (!applied) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(applied) << cluster.Diagnostics(1);

  // The same datagram from another address is refused and not acknowledged.
  TestClient other(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_NE(other.OpenDatagram(e2e::MdsCluster::kOssAddr), 0);
  RefreshConfigMsg forged;
  forged.SetAckId("forged-1");
  ASSERT_TRUE(other.SendDatagram(forged, cluster.addr(1), cluster.udp_port(1)));
  EXPECT_FALSE(other.ReceiveDatagram(1500).has_value());

  // A newline in a client's file name does not start a line of its own.
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0);
  // A line of the log's own form; on the 1st of January the server's real lines start alike, so
  // what may not start a line is the forged text itself.
  const std::string forged_line = "[ERR] [Jan01 00:00:00.000000000 w0 forged:1] forged";
  mk.name = "evil\n" + forged_line;
  ClientReply made = client.Request(mk);
  ASSERT_NE(made.As<MkFileRespMsg>(), nullptr) << made.ToStr();

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics(1);
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Refused QueryWorkTimeMsg from unknown sender="), 1u) << log;
  EXPECT_EQ(Count(log, "Refused QueryGcDeletedProgressMsg from unknown sender="), 1u);
  EXPECT_EQ(Count(log, "Refused RefreshConfigMsg from unknown mgr. from=" + std::string(e2e::MdsCluster::kOssAddr)),
            1u);
  EXPECT_EQ(Count(log, "Refused RefreshConfigMsg from unknown mgr. from=" + std::string(e2e::MdsCluster::kMgrAddr)),
            0u);
  EXPECT_GT(Count(log, "evil\\x0a[ERR] [Jan01"), 0u) << "the name reaches the log at level 5";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(forged_line, 0), 0u) << line;
  }
}

}  // namespace
