// Bucket "bkt" of one s3rver that a test suite shares, reached by each case through a recording
// proxy of its own with the server's own client pool and S3 I/O. The suite calls StartSuite from
// SetUpTestSuite and StopSuite from TearDownTestSuite; a case calls Open from SetUp and returns
// when the case is then skipped or failed (no test network namespace, or no s3rver: a failure
// under CI, a skip elsewhere), and Stop from TearDown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/S3RecordingProxy.h"
#include "tests/peers/S3rverProcess.h"

namespace s3linktest {

class ProxiedS3rver {
 public:
  static void StartSuite() {
    std::string why;
    if (!InNetns() || !testpeers::S3rverProcess::Available(&why)) return;
    server_ = new testpeers::S3rverProcess(testpeers::S3rverProcess::Options{false, {"bkt"}});
  }
  static void StopSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testpeers::S3rverProcess* server() { return server_; }

  // The proxy, the pool (requests time out after 5 s) and the I/O bound to bucket_id.
  void Open(uint32_t bucket_id) {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    std::string why;
    if (!testpeers::S3rverProcess::Available(&why)) {
      if (std::getenv("CI")) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_NE(server_, nullptr);
    proxy = std::make_unique<testpeers::S3RecordingProxy>(server_->path_endpoint());
    AwsS3ClientPool::Settings settings;
    settings.client_request_timeout_ms = 5000;
    pool = std::make_unique<AwsS3ClientPool>(settings);
    cfg = testpeers::S3rverProcess::BucketCfgAt(proxy->endpoint(), bucket_id);
    io = tiering::CreateS3IO(cfg.type, pool.get());
    io->bucket_cfg() = cfg;
  }
  void Stop() {
    if (proxy) proxy->Stop();
  }

  // The first size bytes of the object at key, read as the storage servers read them.
  bool Read(const std::string& key, size_t size, std::string* out) {
    std::vector<char> back;
    testpeers::S3IOBucket reader(io);
    if (!reader.Read(key, 0, size, &back)) return false;
    out->assign(back.begin(), back.end());
    return true;
  }

  std::unique_ptr<testpeers::S3RecordingProxy> proxy;
  std::unique_ptr<AwsS3ClientPool> pool;
  S3BucketCfg cfg;
  std::shared_ptr<tiering::S3IO> io;

 private:
  static inline testpeers::S3rverProcess* server_ = nullptr;
};

}  // namespace s3linktest
