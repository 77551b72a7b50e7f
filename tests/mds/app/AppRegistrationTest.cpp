// Registration with the management node through the production start-up: the search for the
// master mgr (clock injected), the node-id reservation with its back-off, the local node record
// and the download rounds against the test management node, plus the download loop on its own.
// The tests run inside the private network namespace of the test binary (veth pair 10.250.0.1
// and 10.250.0.2); the server uses 10.250.0.1, the test mgr 10.250.0.2.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "tests/support/StartTrees.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesTk.h"
#include "common/nodes/RegisterNodeMsg.h"
#include "mds/app/StartupDownload.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "tests/mds/app/AppTestUtil.h"
#include "tests/peers/port/FreePort.h"
#include "tests/peers/TestMgr.h"

namespace apptest {
namespace {

using testpeers::FreeAnyPort;
using testpeers::MgrAnswer;
using testpeers::MgrRecord;
using testpeers::TestMgr;

// Fake time shared by the discovery and the application: it moves only when something waits.
// The registry wait still waits a little for real, so answers that arrive are seen.
class FakeClock : public NodesTk::DiscoveryClock {
 public:
  uint64_t NowMs() override { return now.load(); }
  bool WaitForMgr(const NodeStoreServers& mgr_nodes, int ms) override {
    now += static_cast<uint64_t>(ms);
    return mgr_nodes.WaitForMgr(20);
  }
  std::atomic<uint64_t> now{1000000};
};

// The log lines containing text, in order.
std::vector<std::string> Lines(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

class RegistrationTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(testsupport::MakeStartTrees(meta_));
    interfaces_.entries = {V4("orvu-veth0", "10.250.0.1")};
    former_clock_ = NodesTk::SetDiscoveryClock(&clock_);
    udp_port_ = FreeAnyPort(SOCK_DGRAM);
  }
  void TearDown() override {
    NodesTk::SetDiscoveryClock(former_clock_);
    AppFixture::TearDown();
  }

  // The server's arguments against a mgr at cluster_addr listening on mgr_udp.
  std::vector<std::string> MgrArgs(const std::string& cluster_addr, uint16_t mgr_udp) {
    return Args({"log_level=5", "cluster_addr=" + cluster_addr, "conn_mgr_port_udp=" + std::to_string(mgr_udp),
                 "conn_mds_port_udp=" + std::to_string(udp_port_),
                 "conn_mds_port=" + std::to_string(FreeAnyPort(SOCK_STREAM))});
  }

  // Installs the injected waits; on_sleep and on_wait see the application (on_wait answers
  // whether termination was asked).
  void InjectWaits(RecordingApp& app) {
    AppHostEnv env = HostEnv();
    env.now_ms = [this] { return clock_.now.load(); };
    env.sleep_ms = [this, &app](unsigned ms) {
      clock_.now += ms;
      sleeps_.push_back(ms);
      if (on_sleep) on_sleep(app);
    };
    env.wait_terminate_ms = [this, &app](unsigned ms) {
      clock_.now += ms;
      waits_.push_back(ms);
      return on_wait ? on_wait(app) : false;
    };
    app.set_host_env(env);
  }

  Result StartInjected(RecordingApp& app, std::vector<std::string> args) {
    Prepare(app, std::move(args));
    InjectWaits(app);
    ::testing::internal::CaptureStderr();
    Result r;
    r.exit_code = Program::Start(app, static_cast<int>(args_.size()), argv_.data());
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  static std::vector<uint16_t> StreamTypes(TestMgr& mgr) {
    std::vector<uint16_t> types;
    // Without the peer information (4011) that opens each connection.
    for (const MgrRecord& r : mgr.records()) {
      if (!r.udp && r.type != 4011) types.push_back(r.type);
    }
    return types;
  }

  FakeClock clock_;
  NodesTk::DiscoveryClock* former_clock_ = nullptr;
  uint16_t udp_port_ = 0;
  std::vector<unsigned> sleeps_;
  std::vector<unsigned> waits_;
  std::function<void(RecordingApp&)> on_sleep;
  std::function<bool(RecordingApp&)> on_wait;
};

std::string ErrorBlock(const std::string& message) {
  return "\nError: " + message + "\n\norvu-mds version: " + ORVU_VERSION +
         "\nRefer to the default config file (/etc/orvu/orvu-mds.conf)\n\n";
}

TEST_F(RegistrationTest, SearchRoundsLogEveryFifthAndIgnoreMastersOutsideClusterAddr) {
  WriteFile(meta_ + "/nodeid", "7\n");
  // Nobody answers at 10.250.0.2; a mgr at the server's own address, which cluster_addr does not
  // name, pushes master heartbeats to the server between the rounds.
  TestMgr rogue("10.250.0.1");
  HeartbeatMsg hb;
  hb.set_feature_flags(HeartbeatMsg::kFlagIpv6);
  hb.node_type = NodeType::kMgr;
  hb.node_name = "rogue";
  hb.node_id = 9;
  hb.is_master = true;
  hb.port_udp = rogue.udp_port();
  hb.port_tcp = rogue.tcp_port();
  hb.feature_bits.SetSize(32);
  int rounds = 0;
  on_sleep = [&](RecordingApp& app) {
    if (++rounds == 6) app.TerminateSelf();
    rogue.PushDatagram(hb, "10.250.0.1", udp_port_);
  };
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("not-an-address,10.250.0.2", FreeAnyPort(SOCK_DGRAM)));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "Error: Waiting for orvu-mgr canceled\n");
  const std::string log = Slurp(log_);
  std::vector<std::string> levels;
  for (const std::string& line : Lines(log, "Cant find master mgr from=not-an-address,10.250.0.2 nr=0")) {
    levels.push_back(line.find("[WARN]") != std::string::npos ? "WARN"
                     : line.find("[DBG]") != std::string::npos ? "DBG"
                                                                : "?");
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"WARN", "DBG", "DBG", "DBG", "DBG", "WARN"})) << log;
  EXPECT_EQ(sleeps_, std::vector<unsigned>(6, 1000));
  EXPECT_FALSE(Lines(log, "Send HeartbeatRequestMsg to peer_ip=10.250.0.2").empty());
  EXPECT_TRUE(Lines(log, "Send HeartbeatRequestMsg to peer_ip=not").empty());
  EXPECT_FALSE(Lines(log, "node=mgr.rogue.9").empty()) << log;
  EXPECT_TRUE(Lines(log, "Found master mgr").empty());
  EXPECT_FALSE(Lines(log, "Waiting for orvu-mgr canceled").empty());
  EXPECT_EQ(std::count(app.steps.begin(), app.steps.end(), "initLocalNode"), 0);
}

TEST_F(RegistrationTest, StoredIdRegistersAndDownloadsWithoutReservation) {
  WriteFile(meta_ + "/nodeid", "7\n");
  WriteFile(meta_ + "/sessions", "");
  TestMgr mgr("10.250.0.2", 0, 0, 2);
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("bad,10.250.0.2", mgr.udp_port()));
  ASSERT_EQ(r.exit_code, 0) << r.err << Slurp(log_);
  EXPECT_EQ(mgr.Count(RegisterNodeMsg::kMsgType), 0u);
  EXPECT_EQ(mgr.Count(HeartbeatMsg::kMsgType), 1u);
  // Configuration, mds and oss nodes, mappings, pools, oss states, standby and EC groups, the two
  // capacity queries, the mds states, the clients, the quota lists of the default pool, the S3
  // information, the blocked links (a server in no mirror group is its own master) and the
  // recycle bins.
  const std::vector<uint16_t> expected = {1088, 1017, 1017, 1025, 1066, 1053, 1079, 1214, 1021, 1021,
                                          1053, 1017, 2079, 2079, 2079, 2079, 1145, 2185, 1198};
  EXPECT_EQ(StreamTypes(mgr), expected);
  const std::string log = Slurp(log_);
  size_t at = 0;
  for (const char* line : {"Found master mgr=testmgr", "Master mgr node updated.", "Inited local node name=",
                           "Register node successfully. mgr=mgr.testmgr.2",
                           "Register and fetch all information successfully.", "my_initial_consistency_state=clean"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(Slurp(meta_ + "/nodeid"), "7\n");
  EXPECT_TRUE(waits_.empty());
}

// The targets the mgr maps get stores before the start-up download fills them.
TEST_F(RegistrationTest, StartupDownloadFillsTheStoresOfTheMappedTargets) {
  WriteFile(meta_ + "/nodeid", "7\n");
  WriteFile(meta_ + "/sessions", "");
  TestMgr mgr("10.250.0.2", 0, 0, 2);
  mgr.Update([](testpeers::MgrCluster& c) {
    c.osd_ids = {5, 6};
    c.osd_nodes = {40, 40};
    c.pools.front().osds = {5, 6};
    c.exceeded_quota[{1, 1, 2}] = {{1001, 1000}, OrvuErr::OK};
    c.exceeded_quota[{1, 2, 1}] = {{7}, OrvuErr::OK};
  });
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("10.250.0.2", mgr.udp_port()));
  ASSERT_EQ(r.exit_code, 0) << r.err << Slurp(log_);
  EXPECT_TRUE(app.quota_enforcement());
  for (uint16_t osd : {5, 6}) {
    SCOPED_TRACE(osd);
    std::shared_ptr<ExceededQuotaStore> store = app.exceeded_quota_per_osd()->get(osd);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->IsQuotaExceeded(1000, 1), QuotaExceededErrorType::kUserInode);
    EXPECT_EQ(store->IsQuotaExceeded(2, 7), QuotaExceededErrorType::kGroupSize);
    EXPECT_EQ(store->total(), 3u);
  }
}

TEST_F(RegistrationTest, MissingIdIsReservedAndStoredAfterTheLocalNode) {
  TestMgr mgr("10.250.0.2");
  mgr.Update([](testpeers::MgrCluster& c) { c.next_node_id = 42; });
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("10.250.0.2", mgr.udp_port()));
  ASSERT_EQ(r.exit_code, 0) << r.err << Slurp(log_);
  EXPECT_EQ(Slurp(meta_ + "/nodeid"), "42\n");
  ASSERT_EQ(mgr.Count(RegisterNodeMsg::kMsgType), 1u);
  for (const MgrRecord& rec : mgr.records()) {
    if (rec.type != RegisterNodeMsg::kMsgType) continue;
    RegisterNodeMsg req;
    req.header() = rec.header;
    ASSERT_TRUE(req.DecodePayload(rec.bytes.data() + kMsgHeaderLen, rec.bytes.size() - kMsgHeaderLen));
    EXPECT_EQ(req.feature_flags(), 0x7);
    EXPECT_EQ(req.node_id, 0u);
    EXPECT_EQ(req.node_type, NodeType::kMds);
    EXPECT_EQ(req.version_code, 0x04070300u);
    EXPECT_EQ(req.version, ORVU_VERSION);
    EXPECT_EQ(req.port_udp, udp_port_);
    ASSERT_EQ(req.nic_list.size(), 1u);
    EXPECT_EQ(req.nic_list.front().ip.ToStr(), "10.250.0.1");
    EXPECT_EQ(req.sync_nic_list.size(), 1u);
    EXPECT_TRUE(req.feature_bits.GetBit(14));
  }
  const std::string log = Slurp(log_);
  EXPECT_LT(log.find("Node ID reservation successful"), log.find("Inited local node name="));
  EXPECT_NE(log.find("id=42"), std::string::npos);
  // The registration heartbeat carries the reserved id.
  EXPECT_EQ(mgr.cluster().mds.size(), 1u);
  EXPECT_EQ(mgr.cluster().mds.front()->num_id(), 42u);
}

TEST_F(RegistrationTest, FailedReservationLogsOnceAndBacksOff) {
  TestMgr mgr("10.250.0.2");
  mgr.SetAnswer(RegisterNodeMsg::kMsgType, MgrAnswer{MgrAnswer::kClose});
  on_wait = [this](RecordingApp&) { return waits_.size() == 5; };
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("10.250.0.2", mgr.udp_port()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorBlock("Pre-register at mgr node canceled."));
  // Each attempt may be sent twice by the request client, and a failed exchange makes the mgr
  // lose its master flag, so the next attempt searches for it again first.
  EXPECT_GE(mgr.Count(RegisterNodeMsg::kMsgType), 5u);
  ASSERT_EQ(waits_.size(), 5u);
  // The back-off of the time spent so far (the searches in between move the clock as well).
  EXPECT_GE(waits_[0], 900u);
  EXPECT_LE(waits_[0], 1100u);
  for (unsigned w : waits_) {
    const bool known = (w >= 900 && w <= 1100) || w == 2000 || w == 5000 || w == 7000 || w == 10000 ||
                       (w >= 28000 && w <= 32000);
    EXPECT_TRUE(known) << w;
  }
  EXPECT_GT(waits_.back(), 1100u);
  const std::string log = Slurp(log_);
  EXPECT_EQ(Lines(log, "Failed to reservate node id. maybe mgr is down, retry again.").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(meta_ + "/nodeid"));
}

TEST_F(RegistrationTest, RefusedReservationEndsTheStartWithoutRetry) {
  TestMgr mgr("10.250.0.2", 0, 0, 3);
  mgr.SetAnswer(RegisterNodeMsg::kMsgType, MgrAnswer{MgrAnswer::kResult, 0});
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("10.250.0.2", mgr.udp_port()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorBlock("Pre-register at mgr node canceled."));
  EXPECT_EQ(mgr.Count(RegisterNodeMsg::kMsgType), 1u);
  EXPECT_FALSE(Lines(Slurp(log_), "ID reservation request was rejected by mgr, node=mgr.testmgr.3").empty());
  EXPECT_TRUE(waits_.empty());
}

TEST_F(RegistrationTest, RefusedPoolStepMakesTheNextRoundRegisterAgain) {
  WriteFile(meta_ + "/nodeid", "7\n");
  TestMgr mgr("10.250.0.2");
  mgr.SetAnswer(1066, MgrAnswer{MgrAnswer::kClose});
  on_wait = [&mgr](RecordingApp&) {
    mgr.SetAnswer(1066, MgrAnswer{});
    return false;
  };
  RecordingApp app;
  app.real_registration = true;
  Result r = StartInjected(app, MgrArgs("10.250.0.2", mgr.udp_port()));
  ASSERT_EQ(r.exit_code, 0) << r.err << Slurp(log_);
  EXPECT_EQ(waits_, std::vector<unsigned>{10000});
  EXPECT_EQ(mgr.Count(HeartbeatMsg::kMsgType), 2u);
  // The first round ends at the pools; the second repeats from the configuration.
  const std::vector<uint16_t> types = StreamTypes(mgr);
  ASSERT_GE(types.size(), 10u);
  EXPECT_EQ(std::vector<uint16_t>(types.begin(), types.begin() + 5), (std::vector<uint16_t>{1088, 1017, 1017, 1025, 1066}));
  EXPECT_EQ(std::count(types.begin(), types.end(), 1088), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), 1025), 2);
  EXPECT_NE(Slurp(log_).find("Register and fetch all information successfully."), std::string::npos);
}

// ---- the loop on its own ----

struct LoopRig {
  std::vector<std::string> calls;
  std::map<std::string, int> failures;  // step -> rounds it still fails
  bool terminate = false;
  std::function<void(const std::string&)> on_step;

  startup::DownloadLoopEnv Env(const std::vector<std::string>& names) {
    startup::DownloadLoopEnv env;
    env.register_node = [this] { return Run("register"); };
    for (const std::string& name : names) env.steps.push_back({name, [this, name] { return Run(name); }});
    env.terminating = [this] {
      calls.push_back("terminating?");
      return terminate;
    };
    env.sleep_ms = [this](unsigned ms) { calls.push_back("sleep " + std::to_string(ms)); };
    env.wait_terminate_ms = [this](unsigned ms) {
      calls.push_back("wait " + std::to_string(ms));
      return terminate;
    };
    return env;
  }
  bool Run(const std::string& name) {
    calls.push_back(name);
    if (on_step) on_step(name);
    auto it = failures.find(name);
    if (it == failures.end() || it->second == 0) return true;
    --it->second;
    return false;
  }
};

TEST(DownloadLoopTest, RoundsRestartFromRegistration) {
  struct Case {
    const char* what;
    std::map<std::string, int> failures;
    std::vector<std::string> calls;
  } cases[] = {
      {"all pass", {}, {"register", "a", "b", "c"}},
      {"refused step",
       {{"b", 1}},
       {"register", "a", "b", "terminating?", "wait 10000", "register", "a", "b", "c"}},
      {"failed registration",
       {{"register", 1}},
       {"register", "sleep 1000", "terminating?", "wait 10000", "register", "a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRig rig;
    rig.failures = c.failures;
    EXPECT_TRUE(startup::RunDownloadLoop(rig.Env({"a", "b", "c"})));
    EXPECT_EQ(rig.calls, c.calls);
  }
}

TEST(DownloadLoopTest, TerminationIsReadOnlyAfterAFailedStep) {
  {
    // Asked during a round that then passes: the start goes on.
    LoopRig rig;
    rig.on_step = [&rig](const std::string& name) {
      if (name == "a") rig.terminate = true;
    };
    EXPECT_TRUE(startup::RunDownloadLoop(rig.Env({"a", "b"})));
    EXPECT_EQ(std::count(rig.calls.begin(), rig.calls.end(), "terminating?"), 0);
  }
  {
    // A round that fails after the request ends the loop without the wait.
    LoopRig rig;
    rig.failures = {{"b", 100}};
    rig.on_step = [&rig](const std::string& name) {
      if (name == "a") rig.terminate = true;
    };
    EXPECT_FALSE(startup::RunDownloadLoop(rig.Env({"a", "b", "c"})));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"register", "a", "b", "terminating?"}));
  }
  {
    // Asked during the wait.
    LoopRig rig;
    rig.failures = {{"a", 100}};
    auto env = rig.Env({"a"});
    env.wait_terminate_ms = [&rig](unsigned) {
      rig.calls.push_back("wait");
      return true;
    };
    EXPECT_FALSE(startup::RunDownloadLoop(env));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"register", "a", "terminating?", "wait"}));
  }
}

}  // namespace
}  // namespace apptest
