// The bucket of the end-to-end tests that reach S3: s3rver holding one bucket, kName, as bucket
// bid of the cluster (its plain-HTTP, path-style record), with the S3 client pool (30 s request
// timeout) and the object I/O bound to it through which the test process, and the test oss when
// a test hands it io(), reach the objects. Start it before the cluster, whose mgr hands out
// cfg(). The destructor stops s3rver; the pool lives as long as this object, so whatever holds
// io() must be done with it by then.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/S3Cfg.h"

class AwsS3ClientPool;

namespace tiering {
class S3IO;
}

namespace testpeers {
class S3rverProcess;
}

namespace e2e {

class S3rverBucket {
 public:
  static constexpr const char* kName = "bkt";

  // Whether s3rver can run here. Where it cannot, the calling test is skipped (failed under CI,
  // where it must run) and should return at once.
  static bool Runs();

  // Throws std::runtime_error when s3rver does not come up.
  explicit S3rverBucket(uint32_t bid);
  ~S3rverBucket();
  S3rverBucket(const S3rverBucket&) = delete;
  S3rverBucket& operator=(const S3rverBucket&) = delete;

  const S3BucketCfg& cfg() const { return cfg_; }
  AwsS3ClientPool* pool() { return pool_.get(); }
  const std::shared_ptr<tiering::S3IO>& io() const { return io_; }
  testpeers::S3rverProcess& process() { return *s3_; }

 private:
  std::unique_ptr<testpeers::S3rverProcess> s3_;
  S3BucketCfg cfg_;
  std::unique_ptr<AwsS3ClientPool> pool_;
  std::shared_ptr<tiering::S3IO> io_;
};

}  // namespace e2e
