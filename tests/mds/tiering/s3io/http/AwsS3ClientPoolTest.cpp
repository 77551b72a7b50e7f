/*
 * Checks how the pool shares S3 clients between equal bucket configurations, and how each client
 * tracks which of its endpoints are up. A test builds a configuration, takes a client with
 * Reference and gives it back with Release under the same configuration; the pool keeps that count
 * itself, apart from the returned pointer. Failures are driven either by scripted HTTP peers
 * behind a real request or by calling SetDown and SetActive directly. Results are read from the
 * pool size, the active count and the captured log. The reclaim tests also replace the process's
 * clock and move it by hand.
 */
#include "mds/tiering/s3io/AwsS3ClientPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/Time.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/http/S3Client.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/support/LogCapture.h"

namespace {

using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::ScriptedHttpPeer;

// Shared by the reclaim tests and not set back between them, so they rely on differences and not
// on absolute times. Atomic because the reclaimer thread advances it while other threads may read
// it through the clock.
std::atomic<int64_t> fake_ms{1000000};

// Ignores the clock id, so every clock read through it shows the same time. For example, 1299999
// ms becomes 1299 s and 999000000 ns.
void FakeClock(clockid_t, struct timespec* ts) {
  int64_t ms = fake_ms.load();
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
}

S3BucketCfg Bucket(const std::string& hosts, uint32_t id = 7) {
  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = id;
  cfg.host = hosts;
  cfg.bucket_name = "bkt";
  cfg.protocol = 1;  // plain HTTP to the scripted peers
  cfg.uri = 1;       // path-style
  cfg.access.Assign("AK");
  cfg.secret.Assign("SK");
  return cfg;
}

AwsS3ClientPool::Settings FastSettings() {
  AwsS3ClientPool::Settings s;
  // Only the time-out is changed; the pool's default of 256 connections stays and is checked in a
  // later test.
  s.client_request_timeout_ms = 2000;
  return s;
}

// The ETag carries its HTTP quotes here, while the HEAD test expects e1 without them and takes the
// size 10 from this body.
HttpPeerAction Object() { return HttpPeerAction::Reply(200, "0123456789", {{"ETag", "\"e1\""}}); }

class PoolTest : public ::testing::Test {
 protected:
  // Declared before the pool, so it is built first and destroyed last and can capture what the
  // pool logs over its whole life.
  LogCapture log_{kLogDbg};
  AwsS3ClientPool pool_{FastSettings()};
};

TEST_F(PoolTest, KeyIgnoresTypeAndStateButNotTokenOrParameters) {
  S3BucketCfg a = Bucket("h1:1");
  S3BucketCfg b = a;
  b.type = 3;
  b.state = 9;
  auto ca = pool_.Reference(a, true);
  auto cb = pool_.Reference(b, true);
  EXPECT_EQ(ca, cb);
  S3BucketCfg c = a;
  c.token.Assign("t");
  S3BucketCfg d = a;
  d.multi_executor_nr = 5;
  EXPECT_NE(pool_.Reference(c, true), ca);
  EXPECT_NE(pool_.Reference(d, true), ca);
  // a and b share one client; the token and the executor number give c and d one each.
  EXPECT_EQ(pool_.size(), 3u);

  EXPECT_EQ(pool_.Reference(Bucket("h1:1", 99), false), nullptr);
  EXPECT_FALSE(pool_.HasActiveMap(99)) << "no client, no map without touch";
  EXPECT_EQ(pool_.Reference(Bucket(",,", 98), true), nullptr) << "no endpoint, no client";

  // A Release without its Reference is refused with a warning and keeps the count sound.
  pool_.Release(Bucket("h9:1", 55), true);
  EXPECT_TRUE(log_.Contains("Failed to find aws s3 client. bucket_cfg="));
  S3BucketCfg once = Bucket("h8:1", 56);
  // The returned pointer is dropped at once, yet the count stays at one until Release is called.
  // The first Release balances it and the second finds nothing to give back.
  pool_.Reference(once, true);
  pool_.Release(once, true);
  pool_.Release(once, true);
  EXPECT_EQ(log_.Count("Failed to find aws s3 client. bucket_cfg=(host=h8:1"), 1u) << "a double release is refused";
  EXPECT_FALSE(log_.Contains("SK")) << "credentials never reach the log";
}

TEST_F(PoolTest, BothEndpointsFailingGetThreeAttemptsAndGoDown) {
  ScriptedHttpPeer h1([](const HttpPeerRequest&) { return HttpPeerAction::S3Error(503, "SlowDown", "slow"); });
  ScriptedHttpPeer h2([](const HttpPeerRequest&) { return HttpPeerAction::S3Error(503, "SlowDown", "slow"); });
  auto io = tiering::CreateS3IO(0, &pool_);
  io->bucket_cfg() = Bucket(h1.endpoint() + "," + h2.endpoint());
  tiering::Context ctx;
  ctx.key = "k";
  tiering::ListObjectsContext lc;
  lc.bcfg = io->bucket_cfg();
  lc.batch = 10;
  EXPECT_EQ(io->ListObjects(lc).code, tiering::kStatusS3Request);
  // Each peer's first 503 takes its endpoint down, which makes two requests; the third goes to an
  // endpoint already down, so the log still has just two DOWN lines. The sum is checked because
  // the test does not fix which peer gets the third.
  EXPECT_EQ(h1.count() + h2.count(), 3u) << "one per active endpoint, then one on the cursor";
  EXPECT_EQ(log_.Count("Bucket stat DOWN id="), 2u);
  EXPECT_TRUE(log_.Contains("Bucket stat DOWN id=0 uri=http://" + h1.endpoint()));
  // Passing false looks up without creating, so a non-null result is the client the request itself
  // used.
  auto client = pool_.Reference(io->bucket_cfg(), false);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->active_nr(), 0u);
  pool_.Release(io->bucket_cfg(), false);

  // With every endpoint down the cursor's endpoint is handed out, inactive, and the probe walks them all.
  ClientManager* m = nullptr;
  // False means no endpoint is active, but m is still filled in; callers must not read false as
  // "no endpoint".
  EXPECT_FALSE(client->FetchNextActive(&m));
  ASSERT_NE(m, nullptr);
  ClientManager* d1 = nullptr;
  ClientManager* d2 = nullptr;
  ASSERT_TRUE(client->FetchNextDown(&d1));
  ASSERT_TRUE(client->FetchNextDown(&d2));
  EXPECT_NE(d1, d2);
  client->SetDown(d1);
  EXPECT_EQ(log_.Count("Bucket stat DOWN id="), 2u) << "already down: no line";
  client->SetActive(d1);
  EXPECT_TRUE(log_.Contains("Bucket stat UP id=" + std::to_string(d1->index) + " uri=http://"));
  EXPECT_EQ(client->active_nr(), 1u);
}

TEST_F(PoolTest, FailingFirstEndpointRetriesOnTheSecondAndIsRemembered) {
  ScriptedHttpPeer h1([](const HttpPeerRequest&) { return HttpPeerAction::Reply(503); });
  ScriptedHttpPeer h2([](const HttpPeerRequest&) { return Object(); });
  std::string hosts = h1.endpoint() + "," + h2.endpoint();
  auto io = tiering::CreateS3IO(255, &pool_);
  io->bucket_cfg() = Bucket(hosts);
  tiering::Context ctx;
  ctx.key = "dir/k";
  ASSERT_EQ(io->HeadObject(ctx, false).code, tiering::kStatusOk);
  EXPECT_EQ(ctx.size, 10u);
  EXPECT_EQ(ctx.etag, "e1");
  EXPECT_EQ(log_.Count("Retry index=0 err="), 1u);
  EXPECT_TRUE(log_.Contains("key=dir/k"));
  EXPECT_EQ(log_.Count("Bucket stat DOWN id=0"), 1u);

  // A new client for the same endpoint text (another version of the bucket) starts with h1 down.
  S3BucketCfg next = Bucket(hosts);
  // The version is part of the key and forces a new client, while the endpoint states are kept per
  // bucket and carry over as long as the host text is equal.
  next.ver = 2;
  auto c2 = pool_.Reference(next, true);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->active_nr(), 1u);
  EXPECT_FALSE(c2->manager(0)->active);
  ClientManager* m = nullptr;
  EXPECT_TRUE(c2->FetchNextActive(&m));
  EXPECT_EQ(m->index, 1u);
  pool_.Release(next, true);

  // Another endpoint text resets the bucket's states: every endpoint starts active.
  S3BucketCfg moved = Bucket(h2.endpoint() + "," + h1.endpoint());
  // These are the same two peers in swapped order. The text differs, so h1's down state is not
  // carried over and both count as active.
  auto c3 = pool_.Reference(moved, true);
  EXPECT_EQ(c3->active_nr(), 2u);
  pool_.Release(moved, true);
}

TEST_F(PoolTest, EndpointListTextIsSplitAsGiven) {
  auto c = pool_.Reference(Bucket("a:1,, b:2"), true);
  ASSERT_EQ(c->endpoint_count(), 2u) << "the empty item is dropped";
  EXPECT_EQ(c->manager(1)->client->ServiceName(), "http:// b:2") << "items are not trimmed";
  ClientManager* m = nullptr;
  EXPECT_TRUE(c->FetchNextActive(&m));
  EXPECT_EQ(m->index, 0u);
  EXPECT_TRUE(c->FetchNextActive(&m));
  EXPECT_EQ(m->index, 1u);
  EXPECT_TRUE(c->FetchNextActive(&m));
  EXPECT_EQ(m->index, 0u) << "round robin";
  EXPECT_FALSE(c->FetchNextDown(&m)) << "nothing to probe";
}

TEST_F(PoolTest, BucketClientParametersReplaceThePoolsWhenValid) {
  S3BucketCfg cfg = Bucket("a:1,b:2,c:3");
  cfg.is_valid = true;
  cfg.client_max_connections = 16;
  cfg.file_executor_nr = 3;
  cfg.sfile_buffer_size = 1 << 20;
  auto c = pool_.Reference(cfg, true);
  EXPECT_EQ(c->max_connections(), 16u);
  for (size_t i = 0; i < c->endpoint_count(); i++) EXPECT_EQ(c->manager(i)->client->max_connections(), 16u);
  EXPECT_EQ(c->file_executor_nr(), 3u);
  EXPECT_EQ(c->multi_buffer_size(), 1u << 20);
  EXPECT_TRUE(log_.Contains("S3 client use bucket config, bucket_id=7"));
  EXPECT_TRUE(log_.Contains("S3 bucket over plain HTTP bucket_id=7")) << "one warning per new client";
  // The three numbers stay in the configuration but no longer apply. Getting 256 instead of 16
  // also shows that this flag separates the two clients.
  cfg.is_valid = false;
  auto d = pool_.Reference(cfg, true);
  EXPECT_EQ(d->manager(0)->client->max_connections(), 256u);
  S3BucketCfg https = Bucket("a:1");
  https.protocol = 255;
  EXPECT_EQ(pool_.Reference(https, true)->manager(0)->client->ServiceName(), "https://a:1") << "unset is HTTPS";
}

TEST_F(PoolTest, ManyConfigurationsAreLoggedNotLimited) {
  for (uint32_t i = 0; i < AwsS3ClientPool::kMaxClients; i++) {
    ASSERT_TRUE(pool_.Reference(Bucket("h:1", 1000 + i), true));
  }
  EXPECT_FALSE(log_.Contains("Pool size reach max size"));
  ASSERT_TRUE(pool_.Reference(Bucket("h:1", 2000), true)) << "the 257th still gets its client";
  EXPECT_EQ(pool_.size(), 257u);
  EXPECT_FALSE(log_.Contains("Pool size reach max size"));
  // Creating the 257th client logs nothing; the warning comes with the next call, even a plain
  // lookup of an existing client.
  pool_.Reference(Bucket("h:1", 1000), false);
  EXPECT_TRUE(log_.Contains("Pool size reach max size. size=257"));
}

TEST_F(PoolTest, ReclaimDropsUnreferencedClientsIdleFor300000Ms) {
  // The clock source outlives the fixture, so it must be put back at the end. The checks here are
  // EXPECTs, which do not return early and so cannot skip that step.
  Time::SetClockSource(&FakeClock);
  S3BucketCfg idle = Bucket("h:1", 1);
  S3BucketCfg busy = Bucket("h:1", 2);
  auto held = pool_.Reference(busy, true);
  pool_.Reference(idle, true);
  pool_.Release(idle, true);
  fake_ms += 299999;
  pool_.Reclaim();
  EXPECT_EQ(pool_.size(), 2u) << "299999 ms idle stays";
  fake_ms += 1;
  pool_.Reclaim();
  EXPECT_EQ(pool_.size(), 1u) << "300000 ms idle goes";
  EXPECT_TRUE(log_.Contains("Release s3 client bucket=(host=h:1 bucket=1.bkt"));
  // The busy client has now gone 299999 + 1 + 10000000 = 10300000 ms without a new Reference; only
  // its count keeps it.
  fake_ms += 10000000;
  pool_.Reclaim();
  EXPECT_EQ(pool_.size(), 1u) << "a referenced client stays however long it was idle";
  EXPECT_TRUE(held->manager(0)) << "a request's own reference keeps a dropped client usable";
  EXPECT_TRUE(pool_.HasActiveMap(1)) << "maps outlive their clients";
  Time::SetClockSource(nullptr);
}

// Requests take and give back while the reclaimer runs: a referenced client is never dropped.
TEST_F(PoolTest, ReclaimNeverDropsAReferencedClient) {
  Time::SetClockSource(&FakeClock);
  S3BucketCfg cfg = Bucket("h:1", 3);
  std::atomic<bool> stop{false};
  std::thread reclaimer([&] {
    while (!stop) {
      // Each pass jumps a full idle period, so a client with no references is due at once and
      // nothing but the count protects it.
      fake_ms += AwsS3ClientPool::kIdleMs;
      pool_.Reclaim();
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> lost{0};
  for (int t = 0; t < 8; t++) {
    users.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        auto c = pool_.Reference(cfg, true);
        if (!c) lost++;
        // This lookup cannot create a client, so null or another pointer means the pool dropped
        // one in use. It adds a second count, hence the two releases below.
        if (pool_.Reference(cfg, false) != c) lost++;  // still pooled while referenced
        pool_.Release(cfg, false);
        pool_.Release(cfg, true);
      }
    });
  }
  // Users are joined before the reclaimer is stopped, so reclaiming overlaps their whole run.
  for (auto& u : users) u.join();
  stop = true;
  reclaimer.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_FALSE(log_.Contains("Failed to find aws s3 client"));
  // The last Release may come after the reclaimer's final pass, so one more idle period and pass
  // are needed. A leaked count would leave the size at 1.
  fake_ms += AwsS3ClientPool::kIdleMs;
  pool_.Reclaim();
  EXPECT_EQ(pool_.size(), 0u) << "every count came back to 0";
  Time::SetClockSource(nullptr);
}

// Many threads on one client: the counters stay consistent with the flags.
TEST_F(PoolTest, ConcurrentDownAndUpKeepTheCountExact) {
  auto c = pool_.Reference(Bucket("a:1,b:2,c:3,d:4"), true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        ClientManager* m = nullptr;
        // The result is ignored on purpose: with every endpoint down, m is still set and may
        // already be inactive, which SetDown must tolerate without counting it twice.
        c->FetchNextActive(&m);
        // At the same i, odd and even threads do the opposite, mixing downs with ups on the same
        // four endpoints.
        if ((i + t) % 2) c->SetDown(m);
        ClientManager* d = nullptr;
        if (c->FetchNextDown(&d)) c->SetActive(d);
      }
    });
  }
  for (auto& t : threads) t.join();
  uint32_t active = 0;
  // Each flag adds 0 or 1. The sum is taken after all joins, so a flag change that missed the
  // counter, or was counted twice, shows as a difference.
  for (size_t i = 0; i < c->endpoint_count(); i++) active += c->manager(i)->active;
  EXPECT_EQ(c->active_nr(), active);
}

}  // namespace
