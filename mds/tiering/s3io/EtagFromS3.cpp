/*
 * Looks up the bucket's configuration, binds a new S3 object to it and turns one HEAD into a size
 * and ETag or an error.
 */
#include "mds/tiering/s3io/EtagFromS3.h"

#include "common/toolkit/Log.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"

namespace tiering {

OrvuErr GetEtagFromS3(const S3Store& store, AwsS3ClientPool* pool, uint32_t bucket_id, const std::string& s3_key,
                      const std::string& msg, int64_t* filesize, std::string* etag, uint32_t budget_ms) {
  S3BucketCfg cfg = store.GetS3BucketCfg(bucket_id);
  if (cfg.bucket_id == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to load bucketcfg msg={}", msg);
    return OrvuErr::NotSupported;
  }
  std::shared_ptr<S3IO> io = CreateS3IO(cfg.type, pool);
  // Must precede the HEAD, since the context names only the key and not the bucket.
  io->bucket_cfg() = cfg;
  Context ctx;
  ctx.key = s3_key;
  ctx.budget_ms = budget_ms;
  Status status = io->HeadObject(ctx, true);
  if (status.ok()) {
    *filesize = static_cast<int64_t>(ctx.size);
    *etag = ctx.etag;
    return OrvuErr::OK;
  }
  // Handled before the general conversion, which has no row for not found and would return
  // S3Error.
  if (status.code == kStatusS3NotFound) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to head object msg={}", msg);
    return OrvuErr::DontExist;
  }
  // Nothing is to be unlinked or saved after a failed HEAD; a failed connection asks the caller to retry.
  return status.ToOrvuErr();
}

}  // namespace tiering
