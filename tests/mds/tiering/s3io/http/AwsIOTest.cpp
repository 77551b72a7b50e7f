/*
 * Drives the objects that CreateS3IO returns, and GetEtagFromS3 on top of them, over real HTTP
 * connections to scripted peers and to a local S3 service. A bucket configuration is placed in the
 * object's bucket_cfg(), then a Context carries the key in and the size, ETag and time out.
 * GetEtagFromS3 instead finds its configuration by bucket id in an S3Store that the test has
 * filled. The objects use a client pool through a plain pointer, so every test keeps that pool
 * alive longer than the object. The S3 library must be started before the first request, which a
 * global test environment takes care of.
 */
#include "mds/tiering/s3io/AwsIO.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/EtagFromS3.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/support/LogCapture.h"

namespace tiering {
namespace {

using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::S3rverProcess;
using testpeers::ScriptedHttpPeer;

// Binding with port 0 lets the kernel pick a free port, and getsockname reads the choice back. The
// socket never listens and is closed before the return, so a connection to the port is refused at
// once instead of running into a time-out.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The hosts string is a comma-separated endpoint list, and the bucket name is "bkt", as the
// request targets below show. Tests that point one object at other endpoints pass another id as
// well.
S3BucketCfg Bucket(const std::string& hosts, uint32_t id = 7) {
  return S3rverProcess::BucketCfgAt(hosts, id);
}

AwsS3ClientPool::Settings Settings(const std::string& ca_file = "") {
  AwsS3ClientPool::Settings s;
  s.client_request_timeout_ms = 5000;
  s.extra.ca_file = ca_file;
  return s;
}

// The S3 library starts once for the test process, as the application starts it.
class S3LibraryEnv : public ::testing::Environment {
 public:
  void SetUp() override { AwsIO::InitParser(); }
  void TearDown() override { AwsIO::CleanupParser(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the pointer and deletes it; the variable exists only to make the
// call happen.
[[maybe_unused]] ::testing::Environment* const s3_library_env = ::testing::AddGlobalTestEnvironment(new S3LibraryEnv);

class AwsIOTest : public ::testing::Test {
 protected:
  // Declared before the pool, the log capture is built first and destroyed last, so it covers the
  // pool's whole lifetime.
  LogCapture log_{kLogDbg};
  AwsS3ClientPool pool_{Settings()};
};

TEST_F(AwsIOTest, TestBucketRefusesMoreThanTenEndpointsUnsent) {
  ScriptedHttpPeer peer([](const HttpPeerRequest&) { return HttpPeerAction::Reply(200); });
  auto io = CreateS3IO(0, &pool_);
  std::string ten, eleven;
  // The same endpoint is repeated, so the limit is shown to count list entries and not distinct
  // hosts.
  for (int i = 0; i < 10; i++) ten += (i ? "," : "") + peer.endpoint();
  eleven = ten + "," + peer.endpoint();
  TestBucketResult r = io->TestBucket(Bucket(eleven), false);
  EXPECT_EQ(r.message, "Host nums must not exceed 10");
  EXPECT_FALSE(r.success);
  // The length is checked before the first request, so an oversized list causes no traffic at all.
  EXPECT_EQ(peer.count(), 0u);
  r = io->TestBucket(Bucket(ten), false);
  EXPECT_TRUE(r.success);
  // With the stop flag clear every entry is tried, even after a success: ten entries give ten HEAD
  // requests to one peer.
  EXPECT_EQ(peer.count(), 10u);
  for (const auto& req : peer.received()) EXPECT_EQ(req.method + " " + req.target, "HEAD /bkt");
  // An empty host list has nothing to try, which counts as a failure but leaves the message empty.
  r = io->TestBucket(Bucket(""), true);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(pool_.size(), 0u) << "the bucket test does not use the pool";
}

TEST_F(AwsIOTest, TestBucketStopFlag) {
  ScriptedHttpPeer good([](const HttpPeerRequest&) { return HttpPeerAction::Reply(200); });
  ScriptedHttpPeer bad([](const HttpPeerRequest&) { return HttpPeerAction::S3Error(403, "AccessDenied", "denied"); });
  auto io = CreateS3IO(0, &pool_);
  // The bound configuration differs from the one passed to TestBucket on purpose. Requests go to
  // the endpoints of the argument, while the log line names the bound host.
  io->bucket_cfg() = Bucket("bound-hosts");
  // Stop clear: a failing then an answering endpoint is a success that keeps the failure's message.
  TestBucketResult r = io->TestBucket(Bucket(bad.endpoint() + "," + good.endpoint()), false);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "HTTP status 403") << "a HEAD reply carries no error document";
  EXPECT_TRUE(log_.Contains("Test hostname=bound-hosts, bucket=bkt, err=HTTP status 403"));
  // Stop set: an answering then a failing endpoint stops there with the endpoint in front.
  r = io->TestBucket(Bucket(good.endpoint() + "," + bad.endpoint()), true);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, bad.endpoint() + "  HTTP status 403");
  EXPECT_EQ(r.text, "");
}

// The ETag refresh's HEAD runs on a request worker: with every endpoint stalled it gives up
// within its own budget, not after the bucket's request time-out on each endpoint in turn.
TEST_F(AwsIOTest, EtagRefreshHeadEndsWithinItsBudgetWhenEveryEndpointStalls) {
  ScriptedHttpPeer first([](const HttpPeerRequest&) { return HttpPeerAction::Stall(); });
  ScriptedHttpPeer second([](const HttpPeerRequest&) { return HttpPeerAction::Stall(); });
  AwsS3ClientPool::Settings slow = Settings();
  // The pool's time-out of 300 s is far above both the 800 ms budget and the 10 s wait below. A
  // HEAD that ignored its budget would therefore still be pending when the wait ends.
  slow.client_request_timeout_ms = 300000;
  AwsS3ClientPool pool(slow);
  S3BucketCfg cfg = Bucket(first.endpoint() + "," + second.endpoint(), 21);
  S3Store store;
  store.SyncS3InfoFromList({cfg.bucket_id}, {cfg}, {}, {}, {});
  int64_t size = -1;
  std::string etag = "old";
  // The call runs on its own thread so that the test can notice a hang. The lambda captures locals
  // by reference, which holds because pending.get() is reached before any of them goes out of
  // scope.
  auto pending = std::async(std::launch::async, [&] {
    return GetEtagFromS3(store, &pool, cfg.bucket_id, "ec/f1", "(msg)", &size, &etag, 800);
  });
  const bool bounded = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!bounded) {
    // Stopping the peers ends the stalled exchanges, so the get() below need not sit through the
    // long time-out.
    first.Stop();
    second.Stop();
  }
  // The result is collected before the assertion, since ASSERT_TRUE returns from the test on
  // failure and the worker should be finished by then.
  const OrvuErr err = pending.get();
  ASSERT_TRUE(bounded) << "the HEAD waited for the bucket's request time-out";
  EXPECT_EQ(err, OrvuErr::RpcSendFailed);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(etag, "old");
  // One request is enough, because the budget may run out on the first endpoint before the second
  // is tried.
  EXPECT_GE(first.count() + second.count(), 1u);
  EXPECT_EQ(GetEtagFromS3(store, &pool, cfg.bucket_id, "ec/f1", "(msg)", &size, &etag, 1), OrvuErr::RpcSendFailed)
      << "a budget spent before the first attempt is a failed connection too";
}

TEST_F(AwsIOTest, HeadObjectOutcomes) {
  std::string etag;
  // The handler captures etag by reference, so the loop below changes the reply header by
  // assigning the variable before each request.
  ScriptedHttpPeer peer([&](const HttpPeerRequest& req) {
    if (req.target == "/bkt/missing") return HttpPeerAction::Reply(404);
    if (req.target == "/bkt/denied") return HttpPeerAction::Reply(403);
    return HttpPeerAction::Reply(200, "abc", {{"ETag", etag}});
  });
  auto io = CreateS3IO(0, &pool_);
  io->bucket_cfg() = Bucket(peer.endpoint());
  // Quotes are removed only as a pair around the value: "q" in quotes becomes q and an empty pair
  // becomes an empty string, but a single quote character is no pair and stays as it is.
  for (const auto& [sent, stored] : std::vector<std::pair<std::string, std::string>>{
           {"\"q\"", "q"}, {"\"", "\""}, {"plain", "plain"}, {"\"\"", ""}}) {
    etag = sent;
    Context ctx;
    ctx.key = "k";
    ASSERT_EQ(io->HeadObject(ctx, false).code, kStatusOk);
    EXPECT_EQ(ctx.etag, stored) << sent;
    // The size comes from the length the reply announces, here 3 for "abc", although a HEAD reply
    // transfers no body.
    EXPECT_EQ(ctx.size, 3u);
    EXPECT_EQ(ctx.old_etag_eid, "");
  }
  Context missing;
  missing.key = "missing";
  missing.etag = "keep";
  EXPECT_EQ(io->HeadObject(missing, false).code, kStatusS3NotFound);
  EXPECT_EQ(missing.etag, "keep") << "outputs untouched";
  EXPECT_FALSE(log_.Contains("Failed to head object")) << "a missing object is no error line";
  Context denied;
  denied.key = "denied";
  EXPECT_EQ(io->HeadObject(denied, false).code, kStatusS3Request);
  EXPECT_TRUE(log_.Contains("Failed to head object=denied err=15 msg="));

  io->bucket_cfg() = Bucket("127.0.0.1:" + std::to_string(ClosedPort()), 8);
  Context refused;
  refused.key = "k";
  EXPECT_EQ(io->HeadObject(refused, false).code, kStatusS3Transient);
  // A lone comma splits into no usable endpoint. This fails as a request error, unlike the refused
  // connection above, which is transient.
  io->bucket_cfg() = Bucket(",", 9);
  EXPECT_EQ(io->HeadObject(refused, false).code, kStatusS3Request) << "no endpoint, no client";
  EXPECT_EQ(io->DelObject(refused).code, kStatusS3Request);
}

TEST_F(AwsIOTest, FactoryAndUnavailableOperations) {
  auto a = CreateS3IO(0, &pool_);
  // Types 0 and 255 both produce an AwsIO; 255 is also what an unset configuration carries.
  auto b = CreateS3IO(255, &pool_);
  EXPECT_NE(dynamic_cast<AwsIO*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<AwsIO*>(b.get()), nullptr);
  EXPECT_EQ(a->first_id(), 0u);
  EXPECT_EQ(a->bucket_cfg().protocol, 255u);
  // A null pool still yields an object, so the caller sees the problem in the log and in the
  // failing operations, not as a null pointer.
  auto none = CreateS3IO(1, nullptr);
  EXPECT_TRUE(log_.Contains("Unexpected condition"));
  Context ctx;
  EXPECT_EQ(none->HeadObject(ctx, false).code, kStatusS3Request) << "an object without a pool fails";
  char* buf = nullptr;
  // The base interface's version of this operation returns kStatusOk without filling the buffer,
  // so AwsIO has to answer with an error of its own.
  EXPECT_NE(a->GetObjectToBuffer(ctx, &buf).code, kStatusOk) << "never a silent success";

  S3BucketCfg cfg = Bucket("h:1");
  a->InitForOsd(3, 4, cfg, [](uint16_t x, uint16_t y, bool) { return x == 3 && y == 4; });
  EXPECT_EQ(a->first_id(), 3u);
  EXPECT_EQ(a->bucket_cfg().host, "h:1");
  // ShouldAbortAwsTask is static: the callback given to one object through InitForOsd is read here
  // without any object, and the next InitForOsd replaces it.
  ASSERT_TRUE(AwsIO::ShouldAbortAwsTask());
  EXPECT_TRUE(AwsIO::ShouldAbortAwsTask()(3, 4, false));
  // A null callback is logged but still stored, so the earlier one no longer answers.
  a->InitForOsd(0, 0, cfg, nullptr);
  EXPECT_TRUE(log_.Contains("Unexpected condition ShouldAbortAwsTask not callable"));
  EXPECT_FALSE(AwsIO::ShouldAbortAwsTask());
}

// Against a local S3 service, over HTTP and HTTPS, path-style and virtual-hosted.
struct Mode {
  bool https;
  bool vhost;
};

class S3rverTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    std::string why;
    if (!S3rverProcess::Available(&why)) {
      // Where CI is set, a missing service is a failure, so these cases cannot drop out of an
      // automated run unnoticed. Both macros return from SetUp, and GoogleTest then leaves out the
      // test body, so the null members are not touched.
      if (std::getenv("CI")) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // The server comes first because its CA file and endpoints feed the pool and the
    // configuration. Member order gives the reverse on destruction: the object goes before its
    // pool, and the pool before the server.
    server_ = std::make_unique<S3rverProcess>(S3rverProcess::Options{GetParam().https, {"bkt"}});
    pool_ = std::make_unique<AwsS3ClientPool>(Settings(server_->ca_file()));
    cfg_ = Bucket(GetParam().vhost ? server_->vhost_endpoint() : server_->path_endpoint());
    cfg_.protocol = GetParam().https ? 0 : 1;
    cfg_.uri = GetParam().vhost ? 0 : 1;
    io_ = CreateS3IO(cfg_.type, pool_.get());
    io_->bucket_cfg() = cfg_;
  }

  LogCapture log_{kLogDbg};
  std::unique_ptr<S3rverProcess> server_;
  std::unique_ptr<AwsS3ClientPool> pool_;
  S3BucketCfg cfg_;
  std::shared_ptr<S3IO> io_;
};

TEST_P(S3rverTest, HeadDeleteAndList) {
  // The space and the non-ASCII letter make the key depend on correct URL encoding in the request
  // and on decoding in the listing.
  server_->PutObject("bkt", "ec/a b/ü1", "hello world", {{"orvu-old-etag-eid", "0ld-E7"}});
  for (int i = 0; i < 4; i++) server_->PutObject("bkt", "ec/k" + std::to_string(i), std::string(i + 1, 'x'));
  // This key lies outside the "ec/" prefix and must not show up in the listing below.
  server_->PutObject("bkt", "other", "o");

  Context ctx;
  ctx.key = "ec/a b/ü1";
  ASSERT_EQ(io_->HeadObject(ctx, false).code, kStatusOk) << log_.Read();
  EXPECT_EQ(ctx.size, 11u);
  EXPECT_EQ(ctx.etag, "5eb63bbbe01eeed093cb22bb8f5acdc3") << "MD5 without quotes";
  EXPECT_EQ(ctx.old_etag_eid, "0ld-E7");
  // The bound also checks the unit: a present-day time in seconds has ten digits and would fall
  // far below it.
  EXPECT_GT(ctx.mtime_ms, 1600000000000);
  Context plain;
  plain.key = "ec/k0";
  ASSERT_EQ(io_->HeadObject(plain, false).code, kStatusOk);
  EXPECT_EQ(plain.old_etag_eid, "");

  Context missing;
  missing.key = "ec/none";
  // Earlier calls may have logged lines, so the test compares the count before and after instead
  // of expecting an empty log.
  size_t lines = log_.Count("\n");
  EXPECT_EQ(io_->HeadObject(missing, false).code, kStatusS3NotFound);
  EXPECT_EQ(log_.Count("\n"), lines) << "a missing key logs nothing: " << log_.Read();

  // Pages of two continue after their last key until the listing ends, each key once.
  ListObjectsContext lc;
  lc.bcfg = cfg_;
  lc.prefix = "ec/";
  lc.batch = 2;
  std::vector<std::string> keys;
  // The same context is passed again, so the marker left by one page is the start of the next.
  // Five matching keys in pages of two need three pages; the cap of ten keeps a listing that never
  // ends from hanging the test.
  for (int page = 0; page < 10; page++) {
    ASSERT_EQ(io_->ListObjects(lc).code, kStatusOk) << log_.Read();
    for (const auto& o : lc.objects) {
      keys.push_back(o.key);
      EXPECT_EQ(o.etag.find('"'), std::string::npos);
    }
    if (!lc.truncated) break;
    ASSERT_FALSE(lc.marker.empty()) << "a truncated page always says where to go on";
  }
  // Comparing the whole vector shows order, completeness and the absence of duplicates at once.
  // The key with the space comes first because 'a' sorts before 'k'.
  EXPECT_EQ(keys, (std::vector<std::string>{"ec/a b/ü1", "ec/k0", "ec/k1", "ec/k2", "ec/k3"}));

  Context del;
  del.key = "ec/k1";
  EXPECT_EQ(io_->DelObject(del).code, kStatusOk);
  EXPECT_TRUE(log_.Contains("Deleted key. key=ec/k1 from s3_hostname="));
  EXPECT_EQ(io_->HeadObject(del, false).code, kStatusS3NotFound);

  if (GetParam().https) {
    // Certificates are always verified: without the test CA the service is not trusted.
    AwsS3ClientPool untrusting(Settings());
    auto io = CreateS3IO(cfg_.type, &untrusting);
    io->bucket_cfg() = cfg_;
    Context probe;
    probe.key = "ec/k0";
    // The handshake fails before any HTTP reply exists, so the status is the same as for a refused
    // connection.
    EXPECT_EQ(io->HeadObject(probe, false).code, kStatusS3Transient);
  }

  TestBucketResult tb = io_->TestBucket(cfg_, true);
  EXPECT_TRUE(tb.success) << tb.message;
  S3BucketCfg nobucket = cfg_;
  nobucket.bucket_name = "nope";
  EXPECT_FALSE(io_->TestBucket(nobucket, true).success);
}

TEST_P(S3rverTest, EtagForTheRefresh) {
  server_->PutObject("bkt", "ec/f1", "0123456789abcdef");
  S3Store store;
  S3LinkCfg link;
  link.link_id = 5;
  link.buckets.default_bucket_id = cfg_.bucket_id;
  store.SyncS3InfoFromList({cfg_.bucket_id}, {cfg_}, {}, {}, {link});
  int64_t size = -1;
  std::string etag = "old";
  EXPECT_EQ(GetEtagFromS3(store, pool_.get(), cfg_.bucket_id, "ec/f1", "(msg)", &size, &etag), OrvuErr::OK);
  // The stored text has 16 characters, and the size is reported through the pointer only on
  // success.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(etag, "4032af8d61035123906e58e067140cc5");

  // Both outputs are reset to marker values, so the checks after the failing calls can show that
  // neither a missing object nor an unknown bucket writes to them.
  size = -1;
  etag = "old";
  EXPECT_EQ(GetEtagFromS3(store, pool_.get(), cfg_.bucket_id, "ec/gone", "(msg)", &size, &etag), OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Failed to head object msg=(msg)"));
  // No configuration with id 99 was put in the store, so the lookup fails before a request can be
  // built, and the error differs from that of a missing object.
  EXPECT_EQ(GetEtagFromS3(store, pool_.get(), 99, "ec/f1", "(msg)", &size, &etag), OrvuErr::NotSupported);
  EXPECT_TRUE(log_.Contains("Failed to load bucketcfg msg=(msg)"));
  EXPECT_EQ(size, -1);
  EXPECT_EQ(etag, "old");

  S3BucketCfg dead = cfg_;
  dead.bucket_id = 12;
  dead.host = "127.0.0.1:" + std::to_string(ClosedPort());
  store.SyncS3InfoFromList({cfg_.bucket_id, dead.bucket_id}, {cfg_, dead}, {}, {}, {link});
  EXPECT_EQ(GetEtagFromS3(store, pool_.get(), dead.bucket_id, "ec/f1", "(msg)", &size, &etag),
            OrvuErr::RpcSendFailed);
  EXPECT_EQ(size, -1);
}

INSTANTIATE_TEST_SUITE_P(Modes, S3rverTest,
                         ::testing::Values(Mode{false, false}, Mode{false, true}, Mode{true, false}, Mode{true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           // GoogleTest requires unique names made of letters, digits and
                           // underscores. Mode{true, false}, for example, becomes HttpsPathStyle.
                           return std::string(info.param.https ? "Https" : "Http") +
                                  (info.param.vhost ? "VirtualHosted" : "PathStyle");
                         });

}  // namespace
}  // namespace tiering
