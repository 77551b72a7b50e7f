// The NIC reporter against a scripted management node answering PublishNicsStatesMsg, with the
// wall clock moved by the test, and the report's payload codec.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/nodes/NicReporter.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/toolkit/Time.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

std::atomic<int64_t> g_wall_ns{0};

// The wall clock the reporter reads: set by the test (0: real time), so that the age of a NIC's
// state-change stamp (taken with the real clock) is exact.
void ScriptedWallClock(clockid_t id, struct timespec* ts) {
  clock_gettime(id, ts);
  const int64_t ns = g_wall_ns.load();
  if (id != CLOCK_REALTIME || ns == 0) return;
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
}

int64_t StampNs(NicAddress& nic) {
  std::lock_guard<std::mutex> lock(nic.unreachable_mutex());
  return int64_t(nic.state_change_time().tv_sec) * 1000000000 + nic.state_change_time().tv_nsec;
}

class ReporterApp : public NodesTestApp {
 public:
  uint32_t GetNodeType() override { return node_type; }
  std::shared_ptr<Node> RefMasterMgr() override { return mgr; }
  SocketConnDetector* getSocketConndetector() override { return detector; }

  uint32_t node_type = 1;
  std::shared_ptr<Node> mgr;
  SocketConnDetector* detector = nullptr;
};

// What the scripted management node does with a report.
enum class Mgr { kAccept, kRefuse, kDrop };

std::vector<char> Payload(const NetMessage& msg) {
  std::vector<char> bytes = ScriptedPeer::Encode(msg);
  return std::vector<char>(bytes.begin() + kMsgHeaderLen, bytes.end());
}

// The received report, decoded.
PublishNicsStatesMsg Decode(const PeerMsg& m) {
  PublishNicsStatesMsg msg;
  EXPECT_TRUE(msg.DecodePayload(m.bytes.data() + kMsgHeaderLen,
                                m.bytes.size() - kMsgHeaderLen));
  return msg;
}

class NicReporterTest : public ::testing::Test {
 protected:
  NicReporterTest()
      : mgr_peer_([this](const PeerMsg& m) {
          // The channel set-up messages of a new connection get no answer.
          if (m.header.msg_type != PublishNicsStatesMsg::kMsgType) return PeerAction::None();
          switch (mode_.load()) {
            case Mgr::kAccept: return PeerAction::Reply(PublishNicsStatesRespMsg(0));
            case Mgr::kRefuse: return PeerAction::Reply(PublishNicsStatesRespMsg(5));
            case Mgr::kDrop: break;
          }
          return PeerAction::Close();
        }) {
    Time::SetClockSource(ScriptedWallClock);
    g_wall_ns = 0;
    self_.set_node_type(NodeType::kMds);
    app_.local = &self_;
    app_.local_nics->push_back(MakeNic("127.0.0.2", NICADDRTYPE_STANDARD, 0, "eth1"));
    app_.sync_nics = std::make_shared<std::list<NicAddress>>();
    app_.sync_nics->push_back(MakeNic("127.0.0.3", NICADDRTYPE_STANDARD, 0, "eth2"));
    app_.mgr = std::make_shared<Node>("mgr", 9, 0, mgr_peer_.port(), std::list<NicAddress>{MakeNic("127.0.0.1")},
                                      nullptr);
    app_.mgr->set_node_type(NodeType::kMgr);
    app_.detector = &detector_;
  }
  ~NicReporterTest() override {
    app_.mgr.reset();
    app_.local = nullptr;
    Time::SetClockSource(nullptr);
  }

  NicAddress& Local(int i) { return *std::next(app_.local_nics->begin(), i); }
  // A period at which the last state change of nic has lasted ms.
  void ReportAfter(NicAddress& nic, int64_t ms) {
    g_wall_ns = StampNs(nic) + ms * 1000000;
    reporter_.Report();
  }
  // One successful report of the current lists.
  void ReportOnce() {
    Local(0).set_state(1);
    ReportAfter(Local(0), 5000);
    Local(0).set_state(0);
    ReportAfter(Local(0), 5000);
    ASSERT_FALSE(reporter_.force_report());
    ASSERT_FALSE(reporter_.reported_nics().empty());
    g_wall_ns = 0;
  }
  // The reports the management node received, decoded.
  std::vector<PublishNicsStatesMsg> Reports() {
    std::vector<PublishNicsStatesMsg> out;
    for (const PeerMsg& m : mgr_peer_.received()) {
      if (m.header.msg_type == PublishNicsStatesMsg::kMsgType) out.push_back(Decode(m));
    }
    return out;
  }
  // Reports arrive before the reply that ends Report(); true once n arrived.
  bool WaitForReports(size_t n) {
    for (int i = 0; i < 500 && Reports().size() < n; ++i) usleep(10000);
    return Reports().size() >= n;
  }

  std::atomic<Mgr> mode_{Mgr::kAccept};
  ReporterApp app_;
  LocalNode self_{"self", 1, 0, 0};
  ScriptedPeer mgr_peer_;
  SocketConnDetector detector_;
  NicReporter reporter_;
};

}  // namespace

TEST(PublishNicsStatesCodec, AnIpv4NicEncodesAsItsFiftyTwoBytes) {
  NodesTestApp app;
  PublishNicsStatesMsg msg;
  msg.node_id = 7;
  msg.node_type = 1;
  NicAddress nic = MakeNic("10.1.2.3", NICADDRTYPE_STANDARD, 0, "eth0");
  nic.mark = 3;
  msg.nics.push_back(nic);
  EXPECT_EQ(msg.msg_type(), 1224);
  EXPECT_EQ(msg.compat_flags(), 1);

  std::vector<char> expected = {7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  std::vector<char> entry = {3, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3};
  entry.resize(24, 0);
  for (char c : std::string("eth0")) entry.push_back(c);
  entry.resize(52, 0);
  expected.insert(expected.end(), entry.begin(), entry.end());
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(Payload(msg), expected);
}

TEST(PublishNicsStatesCodec, ListsReadBackAndACutSecondListFailsTheDecode) {
  NodesTestApp app;
  PublishNicsStatesMsg msg;
  msg.node_id = 0x01020304;
  msg.node_type = 2;
  NicAddress v4 = MakeNic("10.0.0.1", NICADDRTYPE_RDMA, 1, "ib0");
  v4.set_link_layer(1);
  msg.nics.push_back(v4);
  msg.sync_nics.push_back(MakeNic("fd00::5", NICADDRTYPE_STANDARD, 0, "eth9"));
  msg.sync_nics.push_back(MakeNic("10.0.0.2", NICADDRTYPE_STANDARD, 1, "eth8"));
  std::vector<char> p = Payload(msg);
  ASSERT_EQ(p.size(), 12u + 52 + 4 + 2 * 52);

  PublishNicsStatesMsg back;
  ASSERT_TRUE(back.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(back.node_id, 0x01020304u);
  EXPECT_EQ(back.node_type, 2u);
  ASSERT_EQ(back.nics.size(), 1u);
  EXPECT_EQ(back.nics.front().ip.ToStr(), "10.0.0.1");
  EXPECT_EQ(back.nics.front().type, NICADDRTYPE_RDMA);
  EXPECT_EQ(back.nics.front().state(), 1);
  EXPECT_EQ(back.nics.front().link_layer(), 1);
  EXPECT_STREQ(back.nics.front().name(), "ib0");
  ASSERT_EQ(back.sync_nics.size(), 2u);
  EXPECT_EQ(back.sync_nics.front().ip.ToStr(), "fd00::5");
  EXPECT_EQ(back.sync_nics.back().state(), 1);

  // Cut inside the second sync entry, and inside the first: the complete entries before the cut
  // are read, and the decode fails as a whole.
  for (size_t cut : {p.size() - 1, p.size() - 30, size_t(12 + 52 + 4 + 10)}) {
    SCOPED_TRACE(cut);
    PublishNicsStatesMsg partial;
    EXPECT_FALSE(partial.DecodePayload(p.data(), cut));
    EXPECT_EQ(partial.nics.size(), 1u);
    EXPECT_EQ(partial.sync_nics.size(), cut > 12 + 52 + 4 + 52 ? 1u : 0u);
  }
  // A count promising more entries than follow fails before reading any.
  std::vector<char> lying = p;
  lying[12 + 52] = 100;
  PublishNicsStatesMsg liar;
  EXPECT_FALSE(liar.DecodePayload(lying.data(), lying.size()));
  EXPECT_TRUE(liar.sync_nics.empty());
}

TEST_F(NicReporterTest, AllNicsUpSendNothing) {
  for (int64_t t : {0, 5000, 60000}) ReportAfter(Local(1), t);
  EXPECT_EQ(mgr_peer_.accepted(), 0u);
  EXPECT_FALSE(reporter_.force_report());
  // Nothing reported yet: the management node's record is not compared.
  auto remote = std::make_shared<Node>("self", 1, 0, 0, std::list<NicAddress>{}, nullptr);
  reporter_.CheckIfDoForceReport(remote);
  EXPECT_FALSE(reporter_.force_report());
}

TEST_F(NicReporterTest, ANicDownForTheThresholdIsReportedAndHandedToTheConnectionDetector) {
  Local(1).set_state(1);
  ReportAfter(Local(1), 4999);
  EXPECT_EQ(mgr_peer_.accepted(), 0u);
  EXPECT_EQ(detector_.pending_reports(), 0u);

  ReportAfter(Local(1), 5000);
  std::vector<PublishNicsStatesMsg> sent = Reports();
  ASSERT_EQ(sent.size(), 1u);
  const PublishNicsStatesMsg& report = sent[0];
  EXPECT_EQ(report.node_id, 1u);
  EXPECT_EQ(report.node_type, 1u);
  ASSERT_EQ(report.nics.size(), 2u);
  EXPECT_EQ(report.nics.back().ip.ToStr(), "127.0.0.2");
  EXPECT_EQ(report.nics.back().state(), 1);
  EXPECT_EQ(report.nics.front().state(), 0);
  ASSERT_EQ(report.sync_nics.size(), 1u);
  EXPECT_EQ(report.sync_nics.front().ip.ToStr(), "127.0.0.3");
  EXPECT_EQ(detector_.pending_reports(), 1u);
  EXPECT_EQ(reporter_.reported_nics().back().state(), 1);
  EXPECT_FALSE(reporter_.force_report());

  // The same state next period: nothing more.
  ReportAfter(Local(1), 10000);
  EXPECT_EQ(Reports().size(), 1u);

  // Back up: reported once the threshold has passed, without a detector entry.
  Local(1).set_state(0);
  ReportAfter(Local(1), 4000);
  EXPECT_EQ(Reports().size(), 1u);
  ReportAfter(Local(1), 5000);
  ASSERT_EQ(Reports().size(), 2u);
  EXPECT_EQ(Reports()[1].nics.back().state(), 0);
  EXPECT_TRUE(reporter_.down_nics().empty());
}

TEST_F(NicReporterTest, ADownAndUpWithinTheThresholdSendsNothing) {
  ReportOnce();
  const size_t sent = Reports().size();
  Local(1).set_state(1);
  ReportAfter(Local(1), 2000);
  Local(1).set_state(0);
  ReportAfter(Local(1), 4000);
  ReportAfter(Local(1), 20000);
  EXPECT_EQ(Reports().size(), sent);
  // Before any report a NIC that came back is not looked at either.
  NicReporter fresh;
  app_.sync_nics->front().set_state(1);
  app_.sync_nics->front().set_state(0);
  g_wall_ns = StampNs(app_.sync_nics->front()) + 60000000000;
  fresh.Report();
  EXPECT_EQ(Reports().size(), sent);
}

TEST_F(NicReporterTest, AFailedReportIsRepeatedEveryPeriodUntilOneSucceeds) {
  LogCapture log;
  Local(1).set_state(1);
  mode_ = Mgr::kDrop;
  ReportAfter(Local(1), 5000);
  EXPECT_EQ(log.Count("Failed to rpc with mgr to report nic state"), 1u);
  EXPECT_TRUE(reporter_.force_report());
  EXPECT_TRUE(reporter_.reported_nics().empty());
  // The NIC reached the connection detector although the report failed.
  EXPECT_EQ(detector_.pending_reports(), 1u);

  // The client tried twice.
  const size_t before = Reports().size();
  EXPECT_EQ(before, 2u);
  mode_ = Mgr::kRefuse;
  ReportAfter(Local(1), 10000);
  EXPECT_EQ(Reports().size(), before + 1);
  EXPECT_EQ(log.Count("Failed to report nic state err="), 1u);
  EXPECT_TRUE(reporter_.force_report());

  // Forced reports do not wait for a change: a NIC back up within the threshold goes too.
  Local(1).set_state(0);
  mode_ = Mgr::kAccept;
  ReportAfter(Local(1), 100);
  EXPECT_EQ(Reports().size(), before + 2);
  EXPECT_FALSE(reporter_.force_report());
  EXPECT_EQ(reporter_.reported_nics().back().state(), 0);
  ReportAfter(Local(1), 20000);
  EXPECT_EQ(Reports().size(), before + 2);

  // Without a master management node: logged, and the change stays to be reported.
  app_.mgr.reset();
  Local(0).set_state(1);
  ReportAfter(Local(0), 30000);
  EXPECT_EQ(log.Count("Failed to ref master mgr"), 1u);
  EXPECT_FALSE(reporter_.force_report());
}

TEST_F(NicReporterTest, TheManagementNodesRecordForcesAReportOnEachDisagreement) {
  LogCapture log;
  ReportOnce();
  const std::list<NicAddress> local = *app_.local_nics;
  const std::list<NicAddress> sync = *app_.sync_nics;
  auto entry = [&](NodeType type, std::list<NicAddress> nics, std::list<NicAddress> sync_nics) {
    auto node = std::make_shared<Node>("self", 1, 0, 0, nics, &sync_nics);
    node->set_node_type(type);
    return node;
  };
  const std::string remote_differs =
      "The list of remote NICs is inconsistent with the local NIC and needs to be forcibly updated";
  const std::string abnormal = "The status record of the remote NIC is abnormal and needs to be pushed again";
  const std::string local_changed = "The local NIC record has changed";

  std::list<NicAddress> one_fewer = local;
  one_fewer.pop_back();
  std::list<NicAddress> down = local;
  down.back().set_state(1);
  std::list<NicAddress> other_addr = local;
  other_addr.back() = MakeNic("127.0.0.9");
  std::list<NicAddress> sync_down = sync;
  sync_down.front().set_state(1);
  struct Case {
    const char* name;
    NodeType type;
    const std::list<NicAddress>* nics;
    const std::list<NicAddress>* sync_nics;
    const std::string* text;  // null: no force
  };
  const Case cases[] = {
      {"agrees", NodeType::kMds, &local, &sync, nullptr},
      {"one NIC fewer", NodeType::kMds, &one_fewer, &sync, &remote_differs},
      {"another address", NodeType::kMds, &other_addr, &sync, &remote_differs},
      {"down while up here and reported up", NodeType::kMds, &down, &sync, &abnormal},
      {"a sync NIC down in an oss entry", NodeType::kOss, &local, &sync_down, &abnormal},
      {"the sync NICs of an mgr entry are not compared", NodeType::kMgr, &local, &sync_down, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = c.text ? log.Count(*c.text) : 0;
    const size_t sent = Reports().size();
    reporter_.CheckIfDoForceReport(entry(c.type, *c.nics, *c.sync_nics));
    EXPECT_EQ(reporter_.force_report(), c.text != nullptr);
    if (c.text) {
      EXPECT_EQ(log.Count(*c.text), logged + 1);
    }
    // The next period reports, and that clears the force.
    ReportAfter(Local(0), 0);
    EXPECT_EQ(Reports().size(), sent + (c.text ? 1 : 0));
    EXPECT_FALSE(reporter_.force_report());
  }

  // A remote state that matches the last report is accepted while a local change waits.
  Local(1).set_state(1);
  reporter_.CheckIfDoForceReport(entry(NodeType::kMds, local, sync));
  EXPECT_FALSE(reporter_.force_report());
  Local(1).set_state(0);

  // The local list grew: the record no longer matches, and the next period reports.
  app_.local_nics->push_back(MakeNic("127.0.0.4"));
  reporter_.CheckIfDoForceReport(entry(NodeType::kMds, local, sync));
  EXPECT_TRUE(reporter_.force_report());
  EXPECT_EQ(log.Count(local_changed), 1u);
  const size_t sent = Reports().size();
  ReportAfter(Local(0), 0);
  EXPECT_EQ(Reports().size(), sent + 1);
  EXPECT_EQ(reporter_.reported_nics().size(), 3u);
}

TEST_F(NicReporterTest, ALengthChangeAloneIsReported) {
  ReportOnce();
  const size_t sent = Reports().size();
  app_.sync_nics->push_back(MakeNic("127.0.0.5"));
  ReportAfter(Local(0), 0);
  EXPECT_EQ(Reports().size(), sent + 1);
  EXPECT_EQ(reporter_.reported_sync_nics().size(), 2u);
}

TEST_F(NicReporterTest, TheThreadReportsEachPeriodAndStopsAtOnce) {
  reporter_.set_period_ms(20);
  Local(1).set_state(1);
  g_wall_ns = StampNs(Local(1)) + 6000000000;
  reporter_.Start();
  EXPECT_TRUE(WaitForReports(1));
  reporter_.TerminateSelf();
  reporter_.Join();
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(reporter_.PeriodMs(), 20u);
  reporter_.set_period_ms(0);
  EXPECT_EQ(reporter_.PeriodMs(), 5000u);
  EXPECT_EQ(reporter_.ThresholdMs(), 5000u);
  app_.node_type = 4;
  EXPECT_EQ(reporter_.PeriodMs(), 1000u);
  EXPECT_EQ(reporter_.ThresholdMs(), 3000u);
}
