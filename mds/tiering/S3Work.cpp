#include "mds/tiering/S3Work.h"

#include "common/net/message/TieringRecord.h"
#include "common/toolkit/Log.h"
#include "mds/tiering/S3Engine.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/TieringApp.h"

namespace tiering {

S3Work::S3Work(S3ScanWork* scan, const kv::S3FileLogEntry& entry)
    : job_(scan->job()), log_entry_(entry), scan_(scan) {}

uint32_t S3Work::NotifyOssS3Put() {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to flush {}", log_entry_.ToStr());
  // Tiering the file itself comes with the per-file driver; until then the file is left for a
  // later run.
  return kPutDeferred;
}

void S3Work::Count(uint32_t result) {
  // Counted into the record of the scan that queued the work, never a newer current record.
  const std::shared_ptr<TieringRecord>& record = scan_->record();
  if (!record) return;
  switch (result) {
    case kPutDone:
    case kPutNothing: record->nr_done.fetch_add(1); break;
    case kPutDeferred: record->nr_deferred.fetch_add(1); break;
    case kPutGone:
    case kPutSkipped: record->nr_skipped.fetch_add(1); break;
    case kPutFailed: record->nr_failed.fetch_add(1); break;
    default: ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unexpected condition {}", "Wont reach here"); break;
  }
}

void S3Work::Process(char*, unsigned, char*, unsigned) {
  const std::string& eid = log_entry_.s3f.eid;
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start flush tiering eid={}", eid);
  TieringApp* app = scan_->engine()->tiering_app();
  const std::shared_ptr<TieringRecord>& record = scan_->record();
  if (app->mirror_resync_running()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Skipped flush s3f={} reason=(resync running)", log_entry_.ToStr());
  } else if (!app->IsMasterServer() || app->AppTerminating()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Skipped tiering eid={} reason=(not master)", eid);
  } else if (job_.is_tiering && record && record->state.load() == TieringRecord::kAborted) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Abort tiering eid={}", eid);
  } else {
    if (job_.is_tiering && record) {
      uint8_t requested = TieringRecord::kRequested;
      record->state.compare_exchange_strong(requested, TieringRecord::kRunning);
    }
    if (!app->IsLocalUpAndClean()) {
      if (record) record->nr_failed.fetch_add(1);
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Skipped flush s3f={} reason=(not up+clean)", log_entry_.ToStr());
    } else {
      const uint32_t result = NotifyOssS3Put();
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Handled tiering eid={} st={}", eid, result);
      Count(result);
    }
  }
  scan_->RemoveInflight(eid);
  scan_->PutFinished();
}

}  // namespace tiering
