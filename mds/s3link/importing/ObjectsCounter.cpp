/*
 * Lists the bucket page by page and adds up the objects that pass the import's filters, writing
 * the sum to the link's progress. It keeps its own listing context and touches no queue, so its
 * failure holds up no other stage. The filters are those of ObjectsLister and have to change
 * together with them, or the count drifts from what is queued. Link record fields that change
 * during the run are read and written under link_lock.
 */
#include "mds/s3link/importing/ObjectsCounter.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/importing/Pipeline.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/tiering/s3io/Status.h"

namespace s3link::importing {

ObjectsCounter::ObjectsCounter(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> io, BucketLink* link)
    : Thread("s3link_cnt"), ops_(ops), io_(std::move(io)), link_(link) {}

void ObjectsCounter::Run() {
  RegSignalHandler();
  if (link_->import_cfg.scope == 2) {
    std::unique_lock lock(link_->link_lock);
    // This scope names a single object, so the count is set without asking the bucket.
    link_->import_progress.objects_counted = 1;
    return;
  }

  tiering::ListObjectsContext ctx;
  ctx.bcfg = io_->bucket_cfg();
  if (link_->import_cfg.scope == 3) ctx.prefix = link_->import_cfg.prefix;
  ctx.batch = kListBatch;
  std::string link_text;
  uint64_t filter_time = 0;
  const bool import_all = link_->import_cfg.import_all;
  {
    std::unique_lock lock(link_->link_lock);
    link_->import_progress.objects_counted = 0;
    filter_time = link_->import_progress.filter_time;
    link_text = link_->ToStr();
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to count objects link={}", link_text);

  unsigned retries = 0;
  std::string marker;
  while (KeepGoing(*ops_)) {
    const tiering::Status st = io_->ListObjects(ctx);
    if (st.code == tiering::kStatusS3Transient || st.code == tiering::kStatusS3Timeout) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to count objects by communication bcfg={} err={} retried={}",
               ctx.bcfg.ToStr(), st.ToStr(), retries);
      // retries is not reset after a good page: the 21st transient error of the whole count ends
      // it, and the pages added so far stay counted.
      if (++retries > kListRetries) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to count objects bcfg={} err={}", ctx.bcfg.ToStr(), st.ToStr());
        return;
      }
      PauseBeforeRetry(1);
      continue;
    }
    if (!st.ok()) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to count objects bcfg={} err={}", ctx.bcfg.ToStr(), st.ToStr());
      std::unique_lock lock(link_->link_lock);
      link_->import_progress.import_error = static_cast<uint32_t>(OrvuErr::DontExist);
      return;
    }
    uint64_t counted = 0;
    for (const tiering::ObjectMeta& object : ctx.objects) {
      // The comparison is strict: with filter_time 1000, an object at 999 is skipped and one at
      // 1000 is counted.
      if (!import_all && object.last_modify_time < static_cast<int64_t>(filter_time)) {
        ORVU_LOG(LogTopic::kS3, kLogDbg, "This object is already imported last_modify_time={} filter_time={} key={}",
                 object.last_modify_time, filter_time, object.key);
        continue;
      }
      // Looser than ObjectKeyIsSafe: a key such as "a/../b" is counted here and refused only by
      // FileCreator.
      if (object.key.empty() || object.key.back() == '/') continue;
      ++counted;
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Try to import file={} link={}", object.key, link_text);
    }
    {
      std::unique_lock lock(link_->link_lock);
      // Added once per page, so the progress grows while the listing runs and the lock is not
      // taken for each object.
      link_->import_progress.objects_counted += counted;
    }
    if (!ctx.truncated) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished count objects link={}", link_text);
      return;
    }
    // A truncated page that names no way on would be counted again forever.
    if (ctx.marker.empty() || ctx.marker == marker) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop to count objects at a truncated page without a next marker bcfg={} marker={}",
               ctx.bcfg.ToStr(), marker);
      return;
    }
    marker = ctx.marker;
  }
}

}  // namespace s3link::importing
