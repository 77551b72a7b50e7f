// Reads between the changes of a client of a mirror pair, and a switch: servers 1 (master) and 2
// (secondary) of mirror group 1, a mirrored directory. The client creates a file, stats it a few
// times and creates a second one under its session's sequence numbers. A read runs on the master
// alone; only the first one after the create tells the secondary that the create's outcome was
// acknowledged, so the secondary holds no outcome after the stats, and the last create's alone
// after it.
// Then the master is killed and the secondary takes over: a resend of the last stat, whose number
// the create after it reported done, is a late copy and refused without running (the secondary
// kept the mark from the forwarded create); the client's retry of the last create is answered
// from the outcome the secondary saved (the same entry, no second file), a new create of the
// name finds it, and a new stat is answered from the live tree.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/net/message/DebugMsg.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 78;

void Fill(LookupIntentMsg& req, const EntryInfo& dir, const std::string& name, bool create) {
  req.client = kClientId;
  req.uid = req.gid = 1000;
  req.mode = 0100644;
  req.umask = 022;
  req.pei = dir;
  req.name = name;
  req.intent = create ? LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentExclusive
                      : LookupIntentMsg::kIntentStat;
}

// The lookup under the client's session numbers; a fresh master refuses (code 0) until it
// serves its group, bounded at 60 s.
ClientReply InSession(TestClient& client, const EntryInfo& dir, const std::string& name, bool create) {
  ClientReply reply;
  for (int i = 0; i < 120; ++i) {
    LookupIntentMsg req;
    Fill(req, dir, name, create);
    reply = client.RequestInSession(req);
    if (reply.status != ClientReply::kSpecial || reply.special_code != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return reply;
}

// A retry under fixed numbers at a master that may still be settling into its role (refusals of
// code 0, for up to 25 s).
ClientReply Retry(TestClient& client, const EntryInfo& dir, const std::string& name, bool create, uint64_t seqno,
                  uint64_t seqdone) {
  SendOpts opts;
  opts.seqno = seqno;
  opts.seqdone = seqdone;
  ClientReply reply;
  for (int i = 0; i < 250; ++i) {
    LookupIntentMsg req;
    Fill(req, dir, name, create);
    reply = client.Request(req, opts);
    if (reply.status != ClientReply::kSpecial || reply.special_code != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return reply;
}

std::string Debug(const e2e::MdsCluster& cluster, unsigned n, const std::string& line) {
  TestClient::Options opts;
  opts.bind_addr = e2e::MdsCluster::kMgrAddr;
  TestClient admin(cluster.addr(n), cluster.tcp_port(n), opts);
  DebugMsg req(line);
  const ClientReply reply = admin.Request(req);
  const auto* resp = reply.As<DebugRespMsg>();
  return resp != nullptr ? std::string(resp->value()) : "<" + reply.ToStr() + ">";
}

TEST(MdsMirrorReadRetryTest, ReadsLeaveTheSecondaryOnlyTheOutcomesItNeedsAndRetriesAfterASwitchRunOnce) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"F7000165"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, "F7000165", "reads", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});

  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  ClientReply reply = InSession(client, dir, "a", true);
  const auto* made = reply.As<LookupIntentRespMsg>();
  ASSERT_TRUE(made != nullptr && made->create_result == OrvuErr::OK) << reply.ToStr() << cluster.Diagnostics();
  const std::string a_id = made->ei.entry_id;

  uint64_t stat_seqno = 0;
  uint64_t stat_seqdone = 0;
  for (int i = 0; i < 3; ++i) {
    stat_seqno = client.next_seqno();
    stat_seqdone = client.seqdone();
    reply = InSession(client, dir, "a", false);
    const auto* st = reply.As<LookupIntentRespMsg>();
    ASSERT_TRUE(st != nullptr && st->lookup_result == OrvuErr::OK && st->stat_result == OrvuErr::OK)
        << reply.ToStr();
  }

  // The first stat released the create's outcome on the secondary too, and no stat left one
  // there: the secondary's session of the client holds nothing.
  std::string sessions = Debug(cluster, 2, "dumpmetasessions client");
  EXPECT_NE(sessions.find("client_id: " + std::to_string(kClientId)), std::string::npos) << sessions;
  EXPECT_NE(sessions.find("seqno_range_real_size: 0\n"), std::string::npos) << sessions;

  const uint64_t create_seqno = client.next_seqno();
  const uint64_t create_seqdone = client.seqdone();
  reply = InSession(client, dir, "b", true);
  made = reply.As<LookupIntentRespMsg>();
  ASSERT_TRUE(made != nullptr && made->create_result == OrvuErr::OK) << reply.ToStr() << cluster.Diagnostics();
  const std::string b_id = made->ei.entry_id;

  // Now it holds the outcome of the last create alone.
  sessions = Debug(cluster, 2, "dumpmetasessions client");
  const std::string only_b =
      "seqno_range: [" + std::to_string(create_seqno) + ", " + std::to_string(create_seqno) + "]";
  EXPECT_NE(sessions.find("client_id: " + std::to_string(kClientId)), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(only_b), std::string::npos) << sessions;
  EXPECT_NE(sessions.find("seqno_range_real_size: 1\n"), std::string::npos) << sessions;

  // The master dies; the secondary takes over.
  cluster.KillServer(1);
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  cluster.mgr().Update([](testpeers::MgrCluster& m) {
    m.mds_states.masters = {2};
    m.mds_states.secondaries = {1};
  });
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);

  TestClient retry(cluster.addr(2), cluster.tcp_port(2), copts);
  reply = Retry(retry, dir, "a", false, stat_seqno, stat_seqdone);
  EXPECT_EQ(reply.status, ClientReply::kSpecial) << reply.ToStr() << cluster.Diagnostics(2);
  EXPECT_EQ(reply.special_code, 1u) << reply.ToStr();
  EXPECT_EQ(reply.special_text, "Seqno already done") << reply.ToStr();

  reply = Retry(retry, dir, "b", true, create_seqno, create_seqdone);
  made = reply.As<LookupIntentRespMsg>();
  ASSERT_NE(made, nullptr) << reply.ToStr() << cluster.Diagnostics(2);
  EXPECT_EQ(made->create_result, OrvuErr::OK);
  EXPECT_EQ(made->ei.entry_id, b_id);

  reply = Retry(retry, dir, "b", true, create_seqno + 1, create_seqno);
  made = reply.As<LookupIntentRespMsg>();
  ASSERT_NE(made, nullptr) << reply.ToStr();
  EXPECT_EQ(made->create_result, OrvuErr::AlreadyExist);

  reply = Retry(retry, dir, "a", false, create_seqno + 2, create_seqno + 1);
  const auto* st = reply.As<LookupIntentRespMsg>();
  ASSERT_NE(st, nullptr) << reply.ToStr() << cluster.Diagnostics(2);
  EXPECT_EQ(st->lookup_result, OrvuErr::OK);
  EXPECT_EQ(st->stat_result, OrvuErr::OK);
  EXPECT_EQ(st->ei.entry_id, a_id);

  EXPECT_EQ(cluster.StopServer(2), 0);
  const std::string log2 = e2e::Slurp(cluster.log_path(2));
  EXPECT_EQ(e2e::Count(log2, "Will send result saved in session"), 1u) << log2;
}

}  // namespace
