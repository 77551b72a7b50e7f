#include "tests/e2e/S3rverBucket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/peers/S3rverProcess.h"

namespace e2e {

bool S3rverBucket::Runs() {
  std::string why;
  if (testpeers::S3rverProcess::Available(&why)) return true;
  // FAIL and GTEST_SKIP return from the function they stand in.
  if (std::getenv("CI")) {
    [&why] { FAIL() << why; }();
  } else {
    [&why] { GTEST_SKIP() << why; }();
  }
  return false;
}

S3rverBucket::S3rverBucket(uint32_t bid)
    : s3_(std::make_unique<testpeers::S3rverProcess>(testpeers::S3rverProcess::Options{false, {kName}})),
      cfg_(s3_->PathBucketCfg(bid, kName)) {
  AwsS3ClientPool::Settings settings;
  // A 64 MiB part through s3rver took over 5 s on a loaded 4-core machine (the test oss then
  // failed an export); no case here waits out this bound on purpose.
  settings.client_request_timeout_ms = 30000;
  pool_ = std::make_unique<AwsS3ClientPool>(settings);
  io_ = tiering::CreateS3IO(cfg_.type, pool_.get());
  io_->bucket_cfg() = cfg_;
}

S3rverBucket::~S3rverBucket() = default;

}  // namespace e2e
