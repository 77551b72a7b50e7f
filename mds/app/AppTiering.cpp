// The application's side of the tiering engine: its settings.
#include "common/config/Config.h"
#include "mds/app/App.h"
#include "mds/tiering/S3Store.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/sync/CoreSync.h"

// Answers the tiering engine from the config and the S3 store, with a fixed count or false when
// they are absent, and passes S3 downloads and stale marks on to the sync and mirror code.
uint32_t App::nr_threads_s3_put() { return config_ ? config_->nr_threads_s3_put.Val() : 0; }

uint32_t App::nr_threads_s3_scan() { return config_ ? config_->nr_threads_s3_scan.Val() : 10; }

bool App::GetLinkBucketID(uint32_t linkId, uint32_t* bucketId) {
  S3LinkCfg link;
  // On false, *bucketId keeps its old value, so callers must check the result first.
  if (!s3_store_ || !s3_store_->GetS3LinkCfg(linkId, link)) return false;
  *bucketId = link.buckets.default_bucket_id;
  return true;
}

bool App::GetBucketInfo(uint32_t tieringId, S3BucketInfo& out) { return GetTieringBuckets(tieringId, out); }

bool App::DownloadAndSyncS3Info() { return CoreSync::DownloadAndSyncS3Info(); }

bool App::MarkSecondaryStale(const std::string& who) {
  // Without a metadata store the switch reports false and no flush starts, but the mark below is
  // still attempted.
  if (CacheSetFlushStateSwitch(true, who)) CacheTriggerFlush();
  // Not through App::SetMirrorNeedsResync, which would set the switch again under its own name
  // instead of who.
  return MirrorCommTk::SetMirrorNeedsResync(false, "ignore");
}
