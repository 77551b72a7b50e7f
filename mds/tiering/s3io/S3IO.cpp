/*
 * Implements the interface's binding step and its two default buffer transfers.
 */
#include "mds/tiering/s3io/S3IO.h"

#include <utility>

namespace tiering {

void S3IO::InitForOsd(uint16_t first, uint16_t second, S3BucketCfg& cfg, AbortCheck cb) {
  first_id_ = first;
  second_id_ = second;
  // Copied, so later changes to the caller's cfg do not reach this object.
  bcfg_ = cfg;
  abort_check_ = std::move(cb);
}

Status S3IO::PutJointObjectFromBuffer(JointPutContext& ctx, char* buf) {
  (void)ctx;
  (void)buf;
  return kStatusOk;
}

Status S3IO::GetObjectToBuffer(Context& ctx, char** buf) {
  (void)ctx;
  (void)buf;
  return kStatusOk;
}

}  // namespace tiering
