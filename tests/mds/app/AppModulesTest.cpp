// The module threads of the running server, driven through Program::Start on a thread of the
// test: pools and listeners with their names and priorities, the stop by signal and by module
// failure, the worker barrier, the run-time pass against a scripted management node, the
// start-up summary, and a resize and a stop that race the start.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "tests/support/StartTrees.h"
#include "common/config/Config.h"
#include "common/config/ConfigTkWorkers.h"
#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/sock/TCPServerV2.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/TimerQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/threading/WorkerBarrier.h"
#include "common/cluster/MirrorMapper.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Logger.h"
#include "mds/app/RequestWorkers.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/app/AppTestUtil.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/port/FreePort.h"
#include "tests/peers/TestMgr.h"

namespace apptest {
namespace {

using testpeers::FreeAnyPort;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;
using KV = std::map<std::string, std::string>;

constexpr int kWaitMs = 20000;

// Before any thread of the test binary exists (database pools of earlier tests included), so a
// process-directed SIGINT or SIGTERM can reach only the server's signal thread.
const bool kInterruptsBlocked = Thread::BlockInterruptSignals();

class NoRdma : public RdmaCapabilityProbe {
 public:
  bool DevicesExist() const override { return false; }
  int LinkLayerOfAddr(const std::list<NicAddress>&, uint32_t) const override { return 0; }
};

// The production application with two seams: a hook around the start sequence and a hold after
// the join (before the session files), so a test can look at a stopped server that still exists.
class RunningApp : public App {
 public:
  std::function<void(const std::function<void()>&)> around_start;
  bool hold_after_join = false;

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }
  using App::logInfos;

 protected:
  void startModules() override {
    if (around_start) {
      around_start([this] { App::startModules(); });
    } else {
      App::startModules();
    }
  }
  bool storeSessions() override {
    if (!hold_after_join) return App::storeSessions();
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return released_; });
    return App::storeSessions();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
};

std::vector<std::string> Names(const std::list<Worker*>& list) {
  std::vector<std::string> names;
  for (Worker* w : list) names.push_back(w->name());
  return names;
}

Worker* Find(const std::list<Worker*>& list, const std::string& name) {
  for (Worker* w : list) {
    if (w->name() == name) return w;
  }
  return nullptr;
}

class ModulesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(testsupport::MakeStartTrees(meta_));
    WriteFile(meta_ + "/nodeid", "7\n");
    // The address the private network namespace gives the test.
    interfaces_.entries = {V4("orvu-veth0", "10.250.0.1")};
    ASSERT_TRUE(kInterruptsBlocked);
    // The management node the start registers with (id 2, so a scripted mgr 1 comes first).
    mgr_ = std::make_unique<testpeers::TestMgr>("10.250.0.2", 0, 0, 2);
  }
  void TearDown() override {
    // A test that gave up half way still ends its server before the server object goes.
    if (runner_.joinable()) {
      app_->Release();
      app_->StopModules();
      runner_.join();
    }
    app_holder_.reset();
    AppFixture::TearDown();
  }

  RunningApp& NewApp() {
    app_holder_ = std::make_unique<RunningApp>();
    app_ = app_holder_.get();
    return *app_;
  }

  std::vector<std::string> RunArgs(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"log_level=5", "conn_mds_port=" + std::to_string(FreeAnyPort(SOCK_STREAM)),
                                     "conn_mds_port_udp=" + std::to_string(FreeAnyPort(SOCK_DGRAM)),
                                     "cluster_addr=10.250.0.2",
                                     "conn_mgr_port_udp=" + std::to_string(mgr_->udp_port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return Args(args);
  }

  // Starts the server on a thread of its own and waits until its modules run.
  void Launch(RunningApp& app, const std::vector<std::string>& extra = {}, bool waitStarted = true) {
    Prepare(app, RunArgs(extra));
    AppHostEnv env = HostEnv();
    env.rdma = &no_rdma_;
    app.set_host_env(env);
    runner_ = std::thread([this, &app] { exit_code_ = Program::Start(app, static_cast<int>(args_.size()), argv_.data()); });
    if (waitStarted) {
      ASSERT_TRUE(WaitLog("Modules started")) << Log();
    }
  }

  int WaitExit() {
    if (runner_.joinable()) runner_.join();
    return exit_code_;
  }

  // The server's log is line-buffered; the test reads the file only (the logger object belongs
  // to the server's thread).
  std::string Log() { return Slurp(log_); }
  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, size_t times = 1, int waitMs = kWaitMs) {
    for (int i = 0; i < waitMs / 10; ++i) {
      if (Count(text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Serves one configuration map per Arm on the test's second address; unarmed requests get a
  // refusal so a periodic pass in between applies nothing.
  void ServeConfig(RunningApp& app) {
    peer_ = std::make_unique<ScriptedPeer>(
        [this](const PeerMsg& m) {
          ConfigRespMsg resp;
          // The change log's listing is answered at once (no directories), so its pass never
          // holds the stop.
          if (m.header.msg_type == ListProjectQuotaInfoMsg::kMsgType) {
            ListProjectQuotaInfoRespMsg none;
            none.op = ListProjectQuotaInfoMsg::kQueryAllDirs;
            return PeerAction::Reply(none);
          }
          if (m.header.msg_type != ConfigMsg::kMsgType) return PeerAction::None();
          std::lock_guard<std::mutex> lock(map_mutex_);
          if (armed_.empty()) {
            resp.result = OrvuErr::InternalError;
          } else {
            resp.result = OrvuErr::OK;
            resp.set_feature_flags(ConfigRespMsg::kFlagKeyValues);
            resp.key_values = armed_.front();
            armed_.erase(armed_.begin());
          }
          return PeerAction::Reply(resp);
        },
        "10.250.0.2");
    Thread::SetCurrentApp(&app);
    NicAddress nic;
    in_addr v4{};
    inet_pton(AF_INET, "10.250.0.2", &v4);
    nic.ip = IpAddr(v4);
    nic.type = NICADDRTYPE_STANDARD;
    nic.set_name("orvu-veth1");
    auto mgr = std::make_shared<Node>("mgr", 1, 0, peer_->port(), std::list<NicAddress>{nic}, nullptr);
    mgr->set_node_type(NodeType::kMgr);
    mgr->set_is_master(true);
    app.mgr_nodes()->AddNode(mgr);
    Thread::SetCurrentApp(nullptr);
  }

  // One pass on the configuration queue with `map`; returns once that map was applied (by this
  // pass or by a periodic one that took it first).
  void Pass(RunningApp& app, KV map) {
    const size_t before = Count("Sync config finished");
    {
      std::lock_guard<std::mutex> lock(map_mutex_);
      armed_.push_back(std::move(map));
    }
    std::promise<void> done;
    app.GetConfigQueue()->Enqueue(0, [&app, &done] {
      app.DownloadAndApplyDynamicConfig();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    ASSERT_TRUE(WaitLog("Sync config finished", before + 1)) << Log();
  }

  NoRdma no_rdma_;
  std::unique_ptr<RunningApp> app_holder_;
  RunningApp* app_ = nullptr;
  std::thread runner_;
  int exit_code_ = -1;
  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<testpeers::TestMgr> mgr_;
  std::mutex map_mutex_;
  std::vector<KV> armed_;
};

TEST_F(ModulesTest, PoolsListenersAndModulesGetTheirNamesPrioritiesAndOrders) {
  RunningApp& app = NewApp();
  Launch(app, {"nr_work_queues=2", "nr_workers=4", "nr_threads_control=2", "nr_threads_close=1", "nr_bucketlink=0",
               "nr_threads_comm=3", "nr_conn_listeners=2"});
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    EXPECT_EQ(Names(app.request_workers()), (std::vector<std::string>{"w0-1", "w0-2", "dw0-1", "w1-1", "w1-2", "dw1-1"}));
    EXPECT_EQ(Names(app.control_workers()), (std::vector<std::string>{"control1", "control2"}));
    for (Worker* w : app.control_workers()) EXPECT_EQ(w->nice_increment(), -1);
    for (Worker* w : app.close_workers()) EXPECT_EQ(w->nice_increment(), -1);
    for (Worker* w : app.request_workers()) EXPECT_EQ(w->nice_increment(), 0);
    // A pool of 0 gets no worker; the recycle pool always has its one.
    const std::vector<std::string> background = Names(app.background_workers());
    EXPECT_EQ(std::count_if(background.begin(), background.end(), [](const std::string& n) { return n.rfind("linkw", 0) == 0; }), 0);
    EXPECT_NE(std::find(background.begin(), background.end(), "recycle1"), background.end());
    const std::vector<std::string> comm = Names(app.comm_workers());
    EXPECT_EQ(std::vector<std::string>(comm.begin(), comm.begin() + 3), (std::vector<std::string>{"commw1", "commw2", "commw3"}));
    for (Worker* w : app.comm_workers()) EXPECT_EQ(w->work_type(), QueueWorkType::kDirect);
    ASSERT_EQ(app.conn_listeners().size(), 2u);
    EXPECT_EQ(app.conn_listeners()[1]->name(), "connlis2");
    for (auto& l : app.conn_listeners()) EXPECT_EQ(l->nice_increment(), -1);
    for (Worker* w : app.request_workers()) EXPECT_TRUE(w->started()) << w->name();
    EXPECT_EQ(app.udp_server()->nice_increment(), -1);
    EXPECT_EQ(app.GetUDPServer(), app.udp_server());
    EXPECT_NE(app.db_repairer(), nullptr);
    EXPECT_NE(app.stats_collector(), nullptr);
    ASSERT_NE(app.bucket_link_engine(), nullptr);
    EXPECT_EQ(app.bucket_link_engine()->name(), "bucketlink");
    EXPECT_TRUE(app.bucket_link_engine()->started());
  }
  EXPECT_EQ(app.ModuleOrder("stop"),
            (std::vector<std::string>{"MdsStateSync", "dbrepairer", "stopping", "connac", "connlis", "udpsrv",
                                      "gcmgrw", "gcs3mgrw", "redomgr", "tiering", "bucketlink", "s3m", "workers", "configq", "timerq", "conncheckq", "awsq",
                                      "CoreSync", "eventlog", "staleclean", "NicDetectorV2", "NicReporter", "SocketConnDetector",
                                      "SwitchOssMasterJob", "stats", "app"}));
  EXPECT_EQ(app.ModuleOrder("join"),
            (std::vector<std::string>{"eventlog", "dbrepairer", "bucketlink", "s3m", "tiering", "workers", "gcmgrw", "gcs3mgrw", "redomgr", "staleclean", "udpsrv", "connac",
                                      "connlis", "NicDetectorV2", "NicReporter", "SocketConnDetector",
                                      "SwitchOssMasterJob", "configq", "timerq", "conncheckq", "awsq", "CoreSync",
                                      "MdsStateSync", "stats", "commw", "kvcache"}));
  EXPECT_EQ(app.ModuleOrder("start").front(), "eventlog");
  EXPECT_FALSE(app.IsAppStopped());

  // The stop is asked of a server that waits in its join ("Modules started" comes a moment
  // before, and a loaded machine may keep the main thread from the join that long).
  ASSERT_TRUE(WaitLog("Join modules")) << Log();
  kill(getpid(), SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Received SIGTERM and shutting down..."), std::string::npos);
  EXPECT_LT(log.find("Join modules"), log.find("Stop modules"));
  const std::vector<std::string> lines = {"Stop modules",       "connect acceptor stopped", "Released all sockets",
                                          "udp server stopped", "workers stopped",          "Config queue stopped",
                                          "change log stopped", "Modules stopped.",   "kv cache stopped",
                                          "Modules joined",     "All modules stopped. Exiting now!"};
  size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

TEST_F(ModulesTest, ModuleFailureStopsOnceAndExitsWithTwo) {
  RunningApp& app = NewApp();
  app.hold_after_join = true;
  Launch(app);
  // The failure comes from a module thread of the server; a SIGTERM during that stop starts
  // nothing more.
  struct Failing : Thread {
    Failing() : Thread("failer") {}
    void Run() override {
      std::runtime_error e("disk on fire");
      app()->HandleModuleException(e);
    }
  };
  Thread::SetCurrentApp(&app);
  Failing failing;
  Thread::SetCurrentApp(nullptr);
  failing.Start();
  kill(getpid(), SIGTERM);
  failing.Join();
  ASSERT_TRUE(WaitLog("Modules joined"));
  EXPECT_TRUE(app.IsAppStopped());
  EXPECT_TRUE(app.stopping());
  app.StopModules();
  app.Release();
  EXPECT_EQ(WaitExit(), 2);
  EXPECT_NE(Log().find("Thread failer encountered an unrecoverable error: disk on fire"), std::string::npos);
  EXPECT_EQ(Count("Stop modules"), 1u);
  EXPECT_EQ(Count("Modules stopped."), 1u);
}

TEST_F(ModulesTest, SlowModuleIsWaitedForWithTwoWarnings) {
  RunningApp& app = NewApp();
  // Two control workers: the state thread's requests to the mgr go through the control queue
  // and must not queue behind the slow work, or the stop would wait for them first.
  Launch(app, {"nr_threads_control=2"});
  // A control work that outlives the stop by more than the quiet join time.
  struct Slow : Work {
    std::atomic<bool>* go;
    std::atomic<bool>* started;
    Slow(std::atomic<bool>* g, std::atomic<bool>* s) : go(g), started(s) {}
    void Process(char*, unsigned, char*, unsigned) override {
      started->store(true);
      while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::atomic<bool> go{false};
  std::atomic<bool> started{false};
  app.GetControlQueue()->AddDirectWork(new Slow(&go, &started), 0);
  for (int i = 0; i < kWaitMs / 10 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(getpid(), SIGTERM);
  // The control pool is joined after the other modules stopped, which takes long on a loaded
  // machine; the work is released whatever happens, so a failure cannot hang the stop.
  const bool waited = WaitLog("Waiting for module=control", 1, 3 * kWaitMs);
  go.store(true);
  EXPECT_TRUE(waited) << Log();
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = Log();
  const size_t warned = log.find("Waiting for module=control");
  ASSERT_NE(warned, std::string::npos);
  const size_t nameAt = warned + std::string("Waiting for module=").size();
  const std::string name = log.substr(nameAt, log.find(' ', nameAt) - nameAt);
  EXPECT_LT(warned, log.find("module=" + name + " stopped"));
}

TEST_F(ModulesTest, SignalWithoutLoggerOnlyWritesToStandardError) {
  App app;
  ASSERT_EQ(Logger::logger_, nullptr);
  ::testing::internal::CaptureStderr();
  app.SignalHandler(SIGTERM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Received signal 15 but logger is invalid\n");
  EXPECT_FALSE(app.IsTerminating());
}

TEST_F(ModulesTest, SecondInterruptEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger::logger_ = std::make_unique<Logger>(3, log_);
        App app;
        app.SignalHandler(SIGINT);
        app.SignalHandler(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ModulesTest, BarrierCountsOnlyWorkersThatWillRunIt) {
  {
    RunningApp& app = NewApp();
    Launch(app, {"nr_work_queues=1", "nr_workers=2"});
    Worker* finishing = nullptr;
    {
      std::shared_lock<std::shared_mutex> lock(app.worker_lock());
      finishing = Find(app.request_workers(), "w0-2");
      ASSERT_NE(finishing, nullptr);
      // Asked to stop after its current work, without the wake-up: it is idle and will leave
      // its loop before any barrier item.
      ASSERT_TRUE(finishing->FinishAndTerminal());
    }
    std::unique_ptr<WorkerBarrier> barrier = app.StopAllWorkersWithBarrier();
    EXPECT_EQ(barrier->parked_workers(), 2u);  // w0-1 and dw0-1
    barrier->WaitParked();
    barrier->Release();
    kill(getpid(), SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
  }
  {
    // No request worker at all (a built server before its pools exist): a barrier for the caller.
    RunningApp& app = NewApp();
    Prepare(app, RunArgs({}));
    app.CreateConfig();
    app.InitLogging();
    std::unique_ptr<WorkerBarrier> barrier = app.StopAllWorkersWithBarrier();
    EXPECT_EQ(barrier->parked_workers(), 0u);
    barrier->WaitParked();
    barrier->Release();
  }
}

// A work that runs a function on the worker that takes it.
struct FnWork : Work {
  std::function<void()> fn;
  explicit FnWork(std::function<void()> f) : fn(std::move(f)) {}
  void Process(char*, unsigned, char*, unsigned) override { fn(); }
};

// A new master's reload: the tables become the mgr's lists, so an id unblocked while the server
// was secondary is no longer blocked; empty lists clear the blocked mark.
TEST_F(ModulesTest, ReplacedBlockListsDropStaleIds) {
  RunningApp& app = NewApp();
  Launch(app, {"nr_work_queues=1", "nr_workers=1"});
  app.OperateBlockID(0, 0, 5);
  app.OperateBlockID(0, 1, 6);
  // Table 0 empties first while table 1 gains its new id: the id is blocked afterwards.
  app.SetBlockLinksActive();
  app.ReplaceBlockLinkIDs(0, {});
  app.ReplaceBlockLinkIDs(1, {7});
  EXPECT_FALSE(app.IsBlockedLink(5));
  EXPECT_FALSE(app.IsBlockedLink(6));
  EXPECT_TRUE(app.IsBlockedLink(7));
  EXPECT_TRUE(app.blocked_flag());
  app.ReplaceBlockLinkIDs(0, {});
  app.ReplaceBlockLinkIDs(1, {});
  EXPECT_FALSE(app.IsBlockedLink(7));
  EXPECT_FALSE(app.blocked_flag());
}

TEST_F(ModulesTest, BlockedLinksDrainTheRequestWorkers) {
  RunningApp& app = NewApp();
  Launch(app, {"nr_work_queues=1", "nr_workers=2"});
  // w0-1, w0-2 and dw0-1 each run one drain item for every drain from the test's thread.
  const std::string drained = "Block notify complete workers=3";
  struct Step {
    int op, type, link;
    size_t drains;  // drains so far after the step
    bool flag;
  };
  const Step steps[] = {
      {0, 0, 7, 1, true},   // the first block drains
      {0, 1, 9, 2, true},   // so does every newly blocked id
      {0, 1, 9, 2, true},   // an id already blocked does not
      {1, 0, 7, 3, true},   // set 0 empty: drain, set 1 still holds 9
      {1, 0, 5, 3, true},   // in neither set: nothing changes
      {1, 1, 9, 4, false},  // both empty: drain and clear the flag
  };
  for (const Step& s : steps) {
    app.OperateBlockID(s.op, s.type, s.link);
    EXPECT_EQ(Count(drained), s.drains) << s.op << " " << s.link;
    EXPECT_EQ(app.blocked_flag(), s.flag) << s.op << " " << s.link;
  }
  EXPECT_EQ(Count("Recv to cancel block link not blocked id=5 and do nothing"), 1u);
  EXPECT_EQ(Count("add block io link id successfully, link_id=9"), 2u);
  EXPECT_EQ(Count("Delete block io link id successfully link=7"), 1u);
  EXPECT_FALSE(app.IsBlockedLink(7));

  // From a request worker the drain skips that worker.
  std::promise<void> done;
  app.work_queues().begin()->second->AddDirectWork(new FnWork([&] {
                                                     app.BlockNotify();
                                                     done.set_value();
                                                   }),
                                                   0);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(Count("Block notify complete workers=2"), 1u);

  // A worker asked to finish will run no drain item and is not waited for.
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    ASSERT_TRUE(Find(app.request_workers(), "w0-2")->FinishAndTerminal());
  }
  app.BlockNotify();
  EXPECT_EQ(Count("Block notify complete workers=2"), 2u);

  // A drain behind a busy worker ends with the application's stop.
  std::atomic<bool> go{false};
  std::promise<void> busy;
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    Find(app.request_workers(), "w0-1")->AddPersonalWork(new FnWork([&] {
      busy.set_value();
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
  }
  ASSERT_EQ(busy.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  auto waiting = std::async(std::launch::async, [&] { app.BlockNotify(); });
  // The application's own stop flag, as the stop sequence sets it first.
  app.TerminateSelf();
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(Count("Block notify exit as app is shutting down"), 1u);
  go.store(true);
  kill(getpid(), SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ModulesTest, FullFlagAndMasterFollowReportsAndGroups) {
  RunningApp& app = NewApp();
  // No sync pass may reset the groups or the write flag the test sets by hand.
  Launch(app, {"timeout_loop_sleep=3600"});
  const std::string full = "MDS is full. total_size=1000, free_size=40,total_inodes=100, inodes_free=90, space_full=0.95, inode_full=0.95";
  struct Report {
    long total, free, inodes, freeInodes;
    bool before, after;
  };
  const Report reports[] = {
      {1000, 40, 100, 90, false, true},   // 960 used above the limit of 950
      {1000, 40, 100, 90, true, true},    // still full: no second line
      {1000, 50, 100, 90, true, false},   // 950 used is not above it
      {1000, 500, 100, 4, false, true},   // space fine, 96 inodes used above 95
      {1000, 500, 100, 5, true, false},
  };
  for (const Report& r : reports) {
    EXPECT_EQ(app.UpdateMdsWriteFlag(r.total, r.free, r.inodes, r.freeInodes), r.before) << r.free << " " << r.freeInodes;
    EXPECT_EQ(app.CheckMdsFull(), r.after);
    EXPECT_EQ(app.mds_full(), r.after);
  }
  EXPECT_EQ(Count(full), 1u);
  EXPECT_EQ(Count("MDS is full."), 2u);

  // The local node 7 as secondary of group 1 with a mirrored root: never full, not master.
  std::list<uint16_t> promoted;
  app.mds_mirror_groups()->SyncGroupsFromLists({1}, {8}, {7}, 7, nullptr, promoted);
  app.mds_nodes()->SetRootNodeID(1, true, true);
  EXPECT_FALSE(app.IsMasterServer());
  app.UpdateMdsWriteFlag(1000, 40, 100, 90);
  EXPECT_FALSE(app.CheckMdsFull());
  // As master of its group it reports full again.
  app.mds_mirror_groups()->SyncGroupsFromLists({1}, {7}, {8}, 7, nullptr, promoted);
  EXPECT_TRUE(app.IsMasterServer());
  EXPECT_FALSE(app.UpdateMdsWriteFlag(1000, 40, 100, 90));
  EXPECT_TRUE(app.CheckMdsFull());
  // In no group: master only while the root is not mirrored.
  app.mds_mirror_groups()->SyncGroupsFromLists({}, std::list<uint16_t>{}, {}, 7, nullptr, promoted);
  EXPECT_FALSE(app.IsMasterServer());
  app.mds_nodes()->SetRootNodeID(7, true, false);
  EXPECT_TRUE(app.IsMasterServer());

  kill(getpid(), SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  // The clean stop wrote the three session store files.
  EXPECT_EQ(Count("Stored. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u);
  EXPECT_TRUE(std::filesystem::exists(meta_ + "/sessions"));
}

// A mirror group member's request worker waits out its buddy's reply for every forward: left
// to the automatic count, a member runs more of them, from the configuration pass that follows
// its joining a group, and fewer again once it left. An operator's count stays as set.
class RequestWorkersTest : public ModulesTest {
 protected:
  void JoinAndLeaveAGroup(const std::vector<std::string>& args, bool grows) {
    RunningApp& app = NewApp();
    Launch(app, args);
    // The scripted mgr answers only the configuration: no state pass may ask it anything else,
    // the stop's included.
    ASSERT_NE(app.core_sync(), nullptr);
    app.core_sync()->force_states_ = false;
    ServeConfig(app);
    auto running = [&app] {
      std::shared_lock<std::shared_mutex> lock(app.worker_lock());
      return std::count_if(app.request_workers().begin(), app.request_workers().end(), [](Worker* w) {
        return w->name().rfind("w0-", 0) == 0 && !w->finishing() && !w->IsTerminating();
      });
    };
    const long alone = running();
    ASSERT_GT(alone, 0);
    std::list<uint16_t> promoted;
    app.mds_mirror_groups()->SyncGroupsFromLists({1}, {7}, {8}, 7, nullptr, promoted);
    Pass(app, {});
    EXPECT_EQ(running(), grows ? alone * static_cast<long>(request_workers::kMirrorMemberFactor) : alone);
    app.mds_mirror_groups()->SyncGroupsFromLists({}, std::list<uint16_t>{}, {}, 7, nullptr, promoted);
    Pass(app, {});
    EXPECT_EQ(running(), alone);
    kill(getpid(), SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
  }
};

TEST_F(RequestWorkersTest, AMemberLeftToTheAutomaticCountGrowsItsPool) {
  JoinAndLeaveAGroup({"nr_work_queues=1", "timeout_loop_sleep=3600"}, true);
}

TEST_F(RequestWorkersTest, AMemberKeepsTheCountAnOperatorSet) {
  JoinAndLeaveAGroup({"nr_work_queues=1", "nr_workers=4", "timeout_loop_sleep=3600"}, false);
}

TEST_F(ModulesTest, RunTimePassAgainstAScriptedManagementNode) {
  RunningApp& app = NewApp();
  app.hold_after_join = true;
  // The scripted mgr answers only the configuration; the sync loops make no pass meanwhile.
  Launch(app, {"nr_workers=16", "nr_work_queues=1", "nr_threads_gc=8", "nr_threads_control=6", "nr_threads_close=2",
               "nr_conn_listeners=3", "timeout_loop_sleep=3600"});
  // Nor at the stop: the state thread's first refresh is taken back.
  ASSERT_NE(app.core_sync(), nullptr);
  app.core_sync()->force_states_ = false;
  ServeConfig(app);
  Config* cfg = app.running_config();

  // Resync thread counts are capped by the worker count in force.
  Pass(app, {{"nr_threads_logsync", "64"}});
  EXPECT_EQ(cfg->nr_threads_logsync.Val(), 16u);
  EXPECT_NE(Log().find("key=nr_threads_logsync cant be more than 16 expect_val=64"), std::string::npos);

  // Every gc worker busy, so a stop request stays pending until the test lets them go.
  struct Busy : Work {
    std::atomic<int>* running;
    std::atomic<bool>* go;
    Busy(std::atomic<int>* r, std::atomic<bool>* g) : running(r), go(g) {}
    void Process(char*, unsigned, char*, unsigned) override {
      running->fetch_add(1);
      while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::atomic<int> busy{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) app.gc_queue()->AddDirectWork(new Busy(&busy, &go), 0);
  for (int i = 0; i < kWaitMs / 10 && busy.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(busy.load(), 8);

  // Shrinking: the newest two are asked to stop; growing back first withdraws those requests.
  Pass(app, {{"nr_threads_gc", "6"}});
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    for (const char* name : {"gcw7", "gcw8"}) {
      Worker* w = Find(app.background_workers(), name);
      ASSERT_NE(w, nullptr) << name;
      EXPECT_TRUE(w->finishing()) << name;
    }
    EXPECT_FALSE(Find(app.background_workers(), "gcw6")->finishing());
  }
  Pass(app, {{"nr_threads_gc", "8"}});
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    EXPECT_FALSE(Find(app.background_workers(), "gcw7")->finishing());
    EXPECT_FALSE(Find(app.background_workers(), "gcw8")->finishing());
    EXPECT_EQ(Find(app.background_workers(), "gcw9"), nullptr);
  }
  go.store(true);
  // Shrinking again: the first pass asks, a later one moves the ended workers out.
  Pass(app, {{"nr_threads_gc", "6"}});
  for (int i = 0; i < 200; ++i) {
    bool ended = true;
    {
      std::shared_lock<std::shared_mutex> lock(app.worker_lock());
      for (Worker* w : app.background_workers()) {
        if (w->name().rfind("gcw", 0) == 0 && w->finishing() && !w->IsTerminating()) ended = false;
      }
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Pass(app, {{"nr_threads_gc", "6"}});
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    int gc = 0;
    for (Worker* w : app.background_workers()) gc += w->name().rfind("gcw", 0) == 0;
    EXPECT_EQ(gc, 6);
  }
  EXPECT_GE(Count("Add thread to gc list. thread_name=gcw"), 2u);

  // Control grows with boosted workers; close workers made at run time get none.
  Pass(app, {{"nr_threads_control", "8"}, {"nr_threads_close", "3"}});
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    for (const char* name : {"control7", "control8"}) {
      Worker* w = Find(app.control_workers(), name);
      ASSERT_NE(w, nullptr) << name;
      EXPECT_EQ(w->nice_increment(), -1);
    }
    ASSERT_NE(Find(app.close_workers(), "close3"), nullptr);
    EXPECT_EQ(Find(app.close_workers(), "close3")->nice_increment(), 0);
    EXPECT_EQ(Find(app.close_workers(), "close1")->nice_increment(), -1);
  }

  // A listener taken out is joined and deleted within the same pass.
  Pass(app, {{"nr_conn_listeners", "2"}});
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    ASSERT_EQ(app.conn_listeners().size(), 2u);
    EXPECT_EQ(app.conn_listeners()[1]->name(), "connlis2");
  }
  EXPECT_NE(Log().find("Add thread to gc list. thread_name=connlis3"), std::string::npos);

  // The audit log: two parts, one part, none; three parts and a climbing path change nothing.
  const std::string audit = dir_ + "/audit.log";
  struct AuditCase {
    std::string value;
    std::string events;
    std::string path;
  };
  for (const AuditCase& c : std::vector<AuditCase>{{"a:b:c", "", ""},
                                                   {"create:" + dir_ + "/../x.log", "", ""},
                                                   {"create,unlink:" + audit, "create,unlink", audit},
                                                   {audit, "", ""},
                                                   {"mkdir:" + audit, "mkdir", audit},
                                                   {"", "", ""}}) {
    Pass(app, {{"log_audit", c.value}});
    LogAuditInfo info;
    Logger::logger_->GetLogAuditInfo(info);
    EXPECT_EQ(info.events(), c.events) << c.value;
    EXPECT_EQ(info.path(), c.path) << c.value;
  }
  EXPECT_NE(Log().find("Refused log_audit path="), std::string::npos);

  // After the stopping flag a pass still applies the settings but changes no thread.
  app.StopModules();
  ASSERT_TRUE(WaitLog("Modules joined")) << Log();
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    armed_.push_back({{"nr_threads_gc", "2"}, {"dir_threshold", "2000000"}});
  }
  Thread::SetCurrentApp(&app);
  app.DownloadAndApplyDynamicConfig();
  Thread::SetCurrentApp(nullptr);
  EXPECT_NE(Log().find("App stopping. Will not adjust workers"), std::string::npos);
  EXPECT_EQ(cfg->dir_threshold.Val(), 2000000u) << Log().substr(Log().find("Modules joined"));
  {
    int gc = 0;
    for (Worker* w : app.background_workers()) gc += w->name().rfind("gcw", 0) == 0;
    EXPECT_EQ(gc, 6);
  }
  app.Release();
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ModulesTest, StartUpSummary) {
  auto built = [this](RunningApp& app, std::vector<std::string> extra) {
    Prepare(app, RunArgs(std::move(extra)));
    AppHostEnv env = HostEnv();
    env.numa_node_root = dir_ + "/numa";
    app.set_host_env(env);
    app.CreateConfig();
    app.InitLogging();
    app.PreinitStorage();
    app.initDataObjects();
    app.initBasicNetwork();
  };
  std::filesystem::create_directories(dir_ + "/numa/node0/cpu1");
  std::filesystem::create_directories(dir_ + "/numa/node0/cpu2");
  {
    RunningApp& app = NewApp();
    built(app, {});
    app.logInfos();
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("version=") + ORVU_VERSION), std::string::npos);
    EXPECT_NE(log.find("local_node="), std::string::npos);
    EXPECT_NE(log.find("conn pool"), std::string::npos);
    EXPECT_NE(log.find("sync pool"), std::string::npos);
    EXPECT_EQ(log.find("net_filters="), std::string::npos);
    EXPECT_EQ(log.find("TCP-only filters="), std::string::npos);
    EXPECT_EQ(log.find("numa_areas="), std::string::npos);
    EXPECT_NE(log.find("nr_workers"), std::string::npos);
  }
  const std::string filters = dir_ + "/filters";
  WriteFile(filters, "10.0.0.0/8\n");
  {
    RunningApp& app = NewApp();
    built(app, {"enable_worker_numa_affinity=true", "conn_subnet_filter_file=" + filters});
    app.logInfos();
    const std::string log = Log();
    EXPECT_NE(log.find("net_filters=1"), std::string::npos) << log;
    EXPECT_EQ(log.find("TCP-only filters="), std::string::npos);
    EXPECT_NE(log.find("numa_areas=1"), std::string::npos);
    EXPECT_NE(log.find("numa_area=0, cores=1 2 "), std::string::npos);
  }
}

// Races of the start with a resize and with a stop; these also run under ThreadSanitizer.
using ModuleThreadsRaceTest = ModulesTest;

TEST_F(ModuleThreadsRaceTest, ResizeDuringStart) {
  RunningApp& app = NewApp();
  // "Modules started" is logged before the resize thread is joined: the check waits for the join.
  std::atomic<bool> resized{false};
  app.around_start = [&app, &resized](const std::function<void()>& start) {
    std::thread resize([&app] {
      Thread::SetCurrentApp(&app);
      KV kv = {{"nr_threads_gc", "3"}, {"nr_conn_listeners", "2"}, {"nr_threads_control", "3"}};
      app.running_config()->DynamicSetConfig(kv);
      std::list<Thread*> stopped;
      app.DynamicAddOrStopThreads(stopped);
      ConfigTk::JoinThreadList(stopped);
      Thread::SetCurrentApp(nullptr);
    });
    start();
    resize.join();
    resized.store(true);
  };
  Launch(app, {"nr_threads_gc=1", "nr_conn_listeners=1", "nr_threads_control=1"});
  for (int i = 0; i < kWaitMs / 10 && !resized.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(resized.load());
  {
    std::shared_lock<std::shared_mutex> lock(app.worker_lock());
    EXPECT_EQ(app.conn_listeners().size(), 2u);
    EXPECT_EQ(Names(app.control_workers()), (std::vector<std::string>{"control1", "control2", "control3"}));
    for (Worker* w : app.control_workers()) EXPECT_TRUE(w->started());
    for (auto& l : app.conn_listeners()) EXPECT_TRUE(l->started());
  }
  kill(getpid(), SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ModuleThreadsRaceTest, StopDuringStart) {
  RunningApp& app = NewApp();
  app.around_start = [&app](const std::function<void()>& start) {
    std::thread stop([&app] { app.StopModules(); });
    start();
    stop.join();
  };
  Launch(app, {}, false);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(Count("Modules stopped."), 1u);
  EXPECT_NE(Log().find("All modules stopped. Exiting now!"), std::string::npos);
}

}  // namespace
}  // namespace apptest
