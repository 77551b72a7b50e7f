/*
 * Feeds the object queue, either with one probed object or with the filtered pages of a listing.
 * Run picks the way by scope and withdraws as a writer afterwards, whichever way the work ended.
 * ListAll works on a filter time copied at the start and stores the new one only after the last
 * page. A listing that breaks off therefore leaves the old filter time, and the next run sees the
 * same objects again.
 */
#include "mds/s3link/importing/ObjectsLister.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/RPC.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/tiering/s3io/Status.h"

namespace s3link::importing {

ObjectsLister::ObjectsLister(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> io, BucketLink* link,
                             ObjectQueue* objects)
    : Thread("s3link_list"), ops_(ops), io_(std::move(io)), link_(link), objects_(objects) {
  // Registered here and not in Run, so the queue knows its writer before this thread is started
  // and an early reader does not take it for abandoned.
  objects_->RegisterWriter();
}

void ObjectsLister::Run() {
  RegSignalHandler();
  if (link_->import_cfg.scope == 2) {
    ProbeOne();
  } else {
    ListAll();
  }
  // ListAll has many early returns; withdrawing here covers them all and lets the creators finish
  // once the queue is empty.
  objects_->WriterDone();
}

void ObjectsLister::AddListed(uint64_t n) {
  std::unique_lock lock(link_->link_lock);
  link_->history.listed += n;
}

void ObjectsLister::ProbeOne() {
  const std::string& pattern = link_->import_cfg.pattern;
  tiering::Context ctx;
  ctx.key = pattern;
  const tiering::Status st = io_->HeadObject(ctx, false);
  // When the probe fails nothing is queued, and the creators end without work.
  if (!st.ok() || pattern.empty()) return;
  tiering::ObjectMeta object;
  object.key = pattern;
  object.size = ctx.size;
  object.last_modify_time = ctx.mtime_ms;
  object.etag = ctx.etag;
  AddListed(1);
  objects_->Add(std::move(object));
}

void ObjectsLister::ListAll() {
  tiering::ListObjectsContext ctx;
  ctx.bcfg = io_->bucket_cfg();
  if (link_->import_cfg.scope == 3) ctx.prefix = link_->import_cfg.prefix;
  ctx.batch = kListBatch;
  const bool import_all = link_->import_cfg.import_all;
  uint64_t filter_time = 0;
  std::string link_text;
  {
    std::shared_lock lock(link_->link_lock);
    filter_time = link_->import_progress.filter_time;
    link_text = link_->ToStr();
  }
  // Times before the epoch never lower the filter time.
  uint64_t newest = filter_time;

  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to list objects link={}", link_text);
  std::string marker;
  Thread* app = AppThread(*ops_);
  if (app == nullptr) return;
  unsigned retries = 0;
  while (!app->IsTerminating() && ops_->KeepRunning()) {
    const tiering::Status st = io_->ListObjects(ctx);
    if (st.code == tiering::kStatusS3Transient || st.code == tiering::kStatusS3Timeout) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to list objects by communication bcfg={} err={} retried={}",
               ctx.bcfg.ToStr(), st.ToStr(), retries);
      if (++retries > kListRetries) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to list objects bcfg={} err={}", ctx.bcfg.ToStr(), st.ToStr());
        return;
      }
      PauseBeforeRetry(1);
      continue;
    }
    if (!st.ok()) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to list objects bcfg={} err={}", ctx.bcfg.ToStr(), st.ToStr());
      std::unique_lock lock(link_->link_lock);
      link_->import_progress.import_error = static_cast<uint32_t>(OrvuErr::DontExist);
      return;
    }
    for (tiering::ObjectMeta& object : ctx.objects) {
      // With filter_time 1000 and objects at 900, 1000 and 1500, the first is skipped, the others
      // are queued, and filter_time ends at 1500.
      if (!import_all && object.last_modify_time < static_cast<int64_t>(filter_time)) {
        ORVU_LOG(LogTopic::kS3, kLogDbg, "This object is already imported last_modify_time={} filter_time={} key={}",
                 object.last_modify_time, filter_time, object.key);
        continue;
      }
      // The test for a positive time must stay: a negative one cast to unsigned would be huge and
      // win the max. Keys refused just below still count towards newest.
      if (object.last_modify_time > 0) newest = std::max(newest, static_cast<uint64_t>(object.last_modify_time));
      if (object.key.empty() || object.key.back() == '/') {
        ORVU_LOG(LogTopic::kS3, kLogInfo, "Invalid obj path={} link={}", object.key, link_text);
        continue;
      }
      // The marker that led to this object's page, empty on the first page; ctx.marker already
      // names the next page.
      object.marker = marker;
      // Counted before the Add, so history.listed is never behind what the creators have taken
      // from the queue.
      AddListed(1);
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Try to import file={}, link={}", object.key, link_text);
      objects_->Add(object);
    }
    if (!ctx.truncated) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished list objects link={}", link_text);
      // Exclusive, because filter_time is written; the copy at the start needed only a shared
      // lock.
      std::unique_lock lock(link_->link_lock);
      link_->import_progress.filter_time = newest;
      return;
    }
    // A truncated page that names no way on would be listed again forever.
    if (ctx.marker.empty() || ctx.marker == marker) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop to list objects at a truncated page without a next marker bcfg={} marker={}",
               ctx.bcfg.ToStr(), marker);
      return;
    }
    // Kept for the next round, where an unchanged ctx.marker shows that the listing makes no
    // headway.
    marker = ctx.marker;
  }
}

}  // namespace s3link::importing
