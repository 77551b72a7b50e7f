// The application interface: the answers of the application and of the base where the
// application keeps the default.
#include "common/net/sock/MetaTCPServer.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/SocketTk.h"
#include "mds/kv/RecycleEnv.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/SessionStore.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

class InterfaceTest : public AppFixture {
 protected:
  std::unique_ptr<App> Built(const std::vector<std::string>& extra = {}) {
    auto app = std::make_unique<App>();
    Prepare(*app, Args(extra));
    app->CreateConfig();
    app->InitLogging();
    app->PreinitStorage();
    app->initDataObjects();
    return app;
  }
};

// An application that overrides nothing it need not.
class BareApp : public AbstractApp {
 public:
  void Run() override {}
  void StopModules() override {}
};

TEST_F(InterfaceTest, NodeMapsByKind) {
  auto app = Built();
  struct Case {
    NodeType type;
    AbstractNodeMap* map;
  };
  const std::vector<Case> cases = {
      {NodeType::kInvalid, nullptr},      {NodeType::kMds, app->mds_nodes()},
      {NodeType::kOss, app->oss_nodes()}, {NodeType::kClient, app->getClientNodes()},
      {NodeType::kMgr, app->mgr_nodes()}, {NodeType::kAgent, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app->getAbstractNodeMapFromType(c.type), c.map) << NodeTypeToStr(c.type);
  }
  EXPECT_EQ(app->GetNodeType(), 1u);
  EXPECT_FALSE(app->app_start());
}

TEST_F(InterfaceTest, ConfigQueueOfTheBaseIsABug) {
  auto app = Built();
  EXPECT_EQ(app->GetConfigQueue(), nullptr);  // no module threads yet
  EXPECT_EQ(Slurp(log_).find("BUG!!! Run here unexpected"), std::string::npos);
  BareApp bare;
  EXPECT_EQ(bare.GetConfigQueue(), nullptr);
  EXPECT_NE(Slurp(log_).find("[ERR]"), std::string::npos);
  EXPECT_NE(Slurp(log_).find("GetConfigQueue"), std::string::npos);
  EXPECT_NE(Slurp(log_).find("BUG!!! Run here unexpected"), std::string::npos);
}

TEST_F(InterfaceTest, ListenersAreHandedOutInTurnStartingWithTheSecond) {
  auto app = Built();
  EXPECT_EQ(app->GetStatefulMsgSvrByFD(5), nullptr);
  {
    std::unique_lock<std::shared_mutex> lock(app->worker_lock());
    for (int i = 1; i <= 3; ++i) {
      MetaWorkQueues queues;
      queues.normal[0] = app->work_queues().at(0).get();
      queues.close = app->close_queue();
      queues.control = app->GetControlQueue();
      queues.migrate = app->migrate_queue();
      app->conn_listeners().push_back(
          std::make_unique<MetaTCPServer>("connlis" + std::to_string(i), app.get(), queues, 2));
    }
  }
  std::vector<StreamListenerEndpoint*> expected;
  for (int position : {1, 2, 0, 1}) expected.push_back(app->conn_listeners()[position].get());
  std::vector<StreamListenerEndpoint*> got;
  for (int i = 0; i < 4; ++i) got.push_back(app->GetStatefulMsgSvrByFD(-1));
  EXPECT_EQ(got, expected);
}

TEST_F(InterfaceTest, KnownMgrAddressesComeFromClusterAddr) {
  auto app = Built({"cluster_addr=10.9.9.9, 10.9.9.8,mgr-host"});
  struct Case {
    const char* addr;
    bool known;
  };
  for (const Case& c : std::vector<Case>{{"10.9.9.9", true}, {"10.9.9.8", true}, {"::ffff:10.9.9.8", true},
                                         {"10.9.9.7", false}}) {
    IpAddr ip;
    ASSERT_TRUE(SocketTk::IpstrToAddr(c.addr, &ip));
    EXPECT_EQ(app->IsKnownMgrAddr(ip), c.known) << c.addr;
  }
}

TEST_F(InterfaceTest, NoMirrorPeerWithoutAGroup) {
  auto app = Built();
  uint32_t peer = 0;
  bool master = false;
  EXPECT_FALSE(app->MirrorPeer(&peer, &master));
  EXPECT_TRUE(app->HasMirrorMapper());
}

// The recycle expiry locks a file on the request handlers' entry locks, so that it and a request
// on the same file (a restore, an attribute change) exclude each other.
TEST_F(InterfaceTest, RecycleExpiryTakesTheHandlersEntryLocks) {
  App unbuilt;
  EntryLockStore& early = static_cast<kv::RecycleEnv&>(unbuilt).entry_locks();
  EXPECT_EQ(&early, &kv::DefaultRecycleEnv()->entry_locks()) << "before the session stores exist";

  auto app = Built();
  ASSERT_NE(app->mirrored_session_store(), nullptr);
  kv::RecycleEnv& env = *app;
  EXPECT_EQ(&env.entry_locks(), app->mirrored_session_store()->GetEntryLockStore());
  EXPECT_EQ(&env.entry_locks(), app->GrantEntryLocks()) << "the lock works' store too";
}

// The node-information request reads cpuinfo and meminfo under the host's /proc, or where the
// host environment puts it.
TEST_F(InterfaceTest, ProcDirOfTheHost) {
  App plain;
  EXPECT_EQ(static_cast<StatsApp&>(plain).proc_dir(), "/proc");
  App moved;
  AppHostEnv env = HostEnv();
  env.proc_dir = dir_ + "/proc";
  moved.set_host_env(env);
  EXPECT_EQ(static_cast<StatsApp&>(moved).proc_dir(), dir_ + "/proc");
}

// A chunk request of the server waits at least the minimum for its storage server's reply,
// never only for a reply already readable.
TEST_F(InterfaceTest, ChunkRequestsWaitAtLeastTheMinimum) {
  auto app = Built();
  const RpcTimeoutCfg timeout = static_cast<chunks::ChunkApp&>(*app).chunk_rpc_timeout();
  EXPECT_EQ(timeout.EffectiveWaitMs(), RpcTimeoutCfg::kMinTimeoutMs);
}

}  // namespace
}  // namespace apptest
