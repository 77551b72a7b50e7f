// The housekeeping tasks that act on other modules: the S3 endpoint recovery against scripted
// S3 endpoints, and the re-arming of the chains on their queues.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "mds/sync/CoreSync.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsS3Client.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/support/LogCapture.h"

namespace {

using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::ScriptedHttpPeer;

// Checks the S3 recovery pass and the re-arming of the periodic tasks without waiting for a timer.
// S3App records each timer's kind and delay and drops its callback, so a pass runs only when the
// test calls it, and the last recorded entry is the run it asked for. The passes are static and
// find the app through the thread, so each test installs it before the first call and takes it
// away before it is destroyed.
class S3App : public synctest::SyncTestApp {
 public:
  AwsS3ClientPool* s3_client_pool() override { return &pool; }
  S3Store* s3_store() override { return &store; }
  void EnqueueTimerTask(TimerKind kind, uint32_t delay_ms, std::function<void()>) override {
    timers.emplace_back(kind, delay_ms);
  }
  AwsS3ClientPool pool{[] {
    AwsS3ClientPool::Settings s;
    s.client_request_timeout_ms = 2000;
    return s;
  }()};
  S3Store store;
  std::vector<std::pair<TimerKind, uint32_t>> timers;
};

// hosts is a comma-separated list; its order gives the endpoint numbers the test uses with
// manager().
S3BucketCfg Bucket(const std::string& hosts) {
  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = 7;
  cfg.host = hosts;
  cfg.bucket_name = "bkt";
  cfg.protocol = 1;  // plain HTTP to the scripted peers
  cfg.uri = 1;       // path-style
  cfg.access.Assign("AK");
  cfg.secret.Assign("SECRETKEY");
  return cfg;
}

TEST(HousekeepingTest, ReConnectAwsDownProbesOneDownEndpointPerPassInCursorOrder) {
  LogCapture log{kLogDbg};
  S3App app;
  Thread::SetCurrentApp(&app);
  // No configuration: nothing probed, the next pass in 60 s.
  EXPECT_FALSE(CoreSync::ReConnectAwsDown());
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(app.timers.back().first, SyncApp::TimerKind::kS3Clients);
  EXPECT_EQ(app.timers.back().second, CoreSync::kAwsProbeLaterMs);

  // Endpoint 0 still answers 503 (retryable); endpoint 1 answers 403 (not retryable: it is up).
  ScriptedHttpPeer h0([](const HttpPeerRequest&) { return HttpPeerAction::S3Error(503, "SlowDown", "slow"); });
  ScriptedHttpPeer h1([](const HttpPeerRequest&) { return HttpPeerAction::S3Error(403, "AccessDenied", "no"); });
  const S3BucketCfg cfg = Bucket(h0.endpoint() + "," + h1.endpoint());
  ASSERT_TRUE(app.store.AddS3BucketCfg(7, cfg));
  std::shared_ptr<AwsS3Client> client = app.pool.Reference(cfg, true);
  ASSERT_TRUE(client);
  // The reference is given back at once; the pass has to find the client in the pool by itself,
  // and the shared_ptr keeps it usable for the checks.
  app.pool.Release(cfg, true);
  // Every endpoint active: nothing to probe.
  EXPECT_FALSE(CoreSync::ReConnectAwsDown());
  EXPECT_EQ(h0.count() + h1.count(), 0u);
  client->SetDown(client->manager(0));
  client->SetDown(client->manager(1));

  EXPECT_TRUE(CoreSync::ReConnectAwsDown());
  EXPECT_EQ(h0.count(), 1u);
  EXPECT_EQ(h1.count(), 0u);
  EXPECT_EQ(client->active_nr(), 0u) << "a retryable failure keeps it down";
  EXPECT_EQ(app.timers.back().second, CoreSync::kAwsProbeSoonMs);

  // The cursor has moved on to endpoint 1 although endpoint 0 is still down. Its 403 counts as a
  // sign of life, so active_nr goes from 0 to 1.
  EXPECT_TRUE(CoreSync::ReConnectAwsDown());
  EXPECT_EQ(h1.count(), 1u);
  EXPECT_EQ(client->active_nr(), 1u);
  EXPECT_TRUE(log.Contains("Bucket stat UP id=1 uri="));
  EXPECT_FALSE(log.Contains("SECRETKEY"));

  // The next pass goes back to endpoint 0.
  EXPECT_TRUE(CoreSync::ReConnectAwsDown());
  EXPECT_EQ(h0.count(), 2u);
  // Endpoint 1 is active again, so this pass leaves it alone and its count stays at 1.
  EXPECT_EQ(h1.count(), 1u);
  Thread::SetCurrentApp(nullptr);
}

TEST(HousekeepingTest, ChainsReArmOnTheirQueuesAndTheLowPriorityExpiryEndsWithoutMultiChannel) {
  S3App app;
  Thread::SetCurrentApp(&app);
  CoreSync::DropIdleAwsS3Clients();
  CoreSync::UpdateDirCacheStat();
  CoreSync::FlushKVAll();
  CoreSync::UpdateEidTimer();
  CoreSync::ExpireLowPriorityStreams();  // enable_multi_channel is off: no further run
  using K = SyncApp::TimerKind;
  const std::vector<std::pair<K, uint32_t>> want{{K::kS3Clients, CoreSync::kIdleS3ClientsMs},
                                                 {K::kGeneral, CoreSync::kDirCacheStatMs},
                                                 {K::kGeneral, CoreSync::kFlushKvMs},
                                                 {K::kGeneral, CoreSync::kEidTimerMs}};
  // Compared in the order of the calls above: five tasks ran but four timers are expected, since
  // the last one ends its chain.
  EXPECT_EQ(app.timers, want);
  Thread::SetCurrentApp(nullptr);
}

}  // namespace
