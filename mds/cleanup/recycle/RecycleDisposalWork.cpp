/*
 * Runs one disposal pass on a queue worker: settles which database to use, scans the bin's
 * entries, then compacts. The scan's result is discarded, so compaction follows even a failed
 * scan.
 */
#include "mds/cleanup/recycle/RecycleDisposalWork.h"

#include <fmt/format.h>

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/cleanup/recycle/RecycleApp.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"

namespace recycle {

RecycleApp* RecycleApp::OfCurrentThread() { return CurrentAppAs<RecycleApp>(); }

}  // namespace recycle

void RecycleDisposalWork::Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) {
  (void)bufIn;
  (void)lenIn;
  (void)bufOut;
  (void)lenOut;
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start disposal recycle id={}", recycle_id_);
  MetaKV* db = db_;
  // A database given at construction wins and must outlive the queued work, which keeps only the
  // raw pointer. Otherwise the lookup depends on the thread that runs Process, not the one that
  // queued it.
  if (db == nullptr) {
    recycle::RecycleApp* app = recycle::RecycleApp::OfCurrentThread();
    db = app != nullptr ? app->meta_kv() : nullptr;
  }
  if (db == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "No database for disposal recycle id={}", recycle_id_);
    return;
  }
  (void)db->ScanRecycleKeyTimeAndDisposal(recycle_id_);
  // CompactAll logs its own start and outcome; a failed compaction leaves the pass complete.
  (void)db->CompactAll(kv::kCfRecycle);
}

std::string RecycleDisposalWork::ToStr() const { return fmt::format("RecycleDisposalWork(recycle_id={})", recycle_id_); }
