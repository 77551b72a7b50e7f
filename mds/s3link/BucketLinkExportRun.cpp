// The export of a whole link (or of one of its files) and the admin requests on a link.
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/Node.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Assert.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/LinkRunTk.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/exporting/Control.h"
#include "mds/s3link/exporting/PipelineTk.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/S3IO.h"

namespace s3link {

namespace {

constexpr uint16_t kWorkQueueArgA = 0;
constexpr uint16_t kWorkQueueArgB = 1000;

}  // namespace

// Blocks until the export is over. The link is first moved to kExporting and stored at the mgr,
// then a pipeline of workers runs to its end, and only afterwards is the outcome judged and
// stored. The checks and stores before the pipeline return early, so no worker has been started
// when they fail.
OrvuErr BucketLinkOps::ExportLink(BucketLink& link, const BucketLinkExportHint& hint, bool force) {
  if (s3_store == nullptr || !dfs) return OrvuErr::InternalError;
  const S3BucketCfg bucket = s3_store->GetS3BucketCfg(link.export_cfg.bid);
  // A bucket id of 0 counts as no usable configuration, and the run ends before the link is
  // touched.
  if (bucket.bucket_id == 0) return OrvuErr::InternalError;

  // AdminLink clears change_state for a single file, which skips the owner checks, the state
  // change and the new history record.
  if (hint.change_state) {
    const uint32_t me = local_node ? local_node->num_id() : 0;
    // With agent=7, node 9 is refused while node 7 may go on. An agent of 0 names no owner yet and
    // passes here.
    if (me != 0 && link.owned_by_agent && link.agent != 0 && link.agent != me) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Export failed as link is owned by agent={} me={} link={}", link.agent, me,
               link.ToStr());
      return OrvuErr::InternalError;
    }
    if (me == 0 && link.owned_by_agent) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Export failed as link is owned by agent link={}", link.ToStr());
      return OrvuErr::InternalError;
    }
    if (link.state == BucketLinkState::kExporting) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Export an exporting link={}", link.ToStr());
    }
    // ChangeTo alters only this copy of the link; the mgr learns of it through UpdateLink below.
    if (!link.state.ChangeTo(BucketLinkState::kExporting, false, force)) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "It is invalid to export in state={} link={}", link.state.ToStr(),
               link.ToStr());
      return OrvuErr::NotSupported;
    }
    StartHistory(link, BucketLinkState::kExporting);
    // force goes with the state update alone, and the history record is sent only once the mgr has
    // accepted the state.
    OrvuErr err = UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState}, force);
    if (err != OrvuErr::OK) return err;
    err = UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateHistory}, false);
    if (err != OrvuErr::OK) return err;
  }

  s3io = tiering::CreateS3IO(bucket.type, client_pool);
  s3io->bucket_cfg() = bucket;

  const unsigned workers = RunWorkerCount(link.export_cfg.threads);
  worker_control = std::make_shared<WorkerControl>(std::make_shared<MultiWorkQueue>(kWorkQueueArgA, kWorkQueueArgB));
  if (!worker_control->queue) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create export workers nr={}", workers);
    return OrvuErr::InternalError;
  }
  worker_control->FillWorkerList(workers);

  {
    // Control gets bare pointers to this object and to the link, so the block ends its life before
    // the outcome is read. The result of Start is dropped: success is judged from the shutdown
    // checks, running and export_error.
    exporting::Control control(this, &link, hint, static_cast<int>(workers));
    (void)control.Start();
    control.Join();
  }

  // A shutdown cuts the putters short (and stops the walk): what they left undone must not read
  // as exported, nor as a run someone stopped.
  if (exporting::AppGone(*this) || exporting::AppTerminating(*this)) {
    const OrvuErr err = UpdateStateToFailed(link);
    return err != OrvuErr::OK ? err : OrvuErr::Abort;
  }
  // Tested after the shutdown checks, so a run that was both stopped and shut down returns Abort,
  // not Interrupted.
  if (!running.load()) {
    const OrvuErr err = UpdateStateToFailed(link);
    return err != OrvuErr::OK ? err : OrvuErr::Interrupted;
  }
  uint32_t export_error;
  {
    // The error is copied out so that the lock is not held during the exchanges with the mgr that
    // follow.
    std::shared_lock lock(link.link_lock);
    export_error = link.export_progress.export_error;
  }
  if (export_error != 0) {
    const OrvuErr err = UpdateStateToFailed(link);
    // The run's own error is returned only when the failed state could be stored; otherwise the
    // caller sees the error of the update.
    return err != OrvuErr::OK ? err : static_cast<OrvuErr>(export_error);
  }
  if (!hint.change_state) return OrvuErr::OK;

  link.state.ChangeTo(BucketLinkState::kExported, false, false);
  {
    std::unique_lock lock(link.link_lock);
    link.history.state = BucketLinkState::kExported;
    link.history.end_time = HistoryTimeNow();
  }
  OrvuErr err = UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState}, false);
  if (err == OrvuErr::OK) {
    err = UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateHistory}, false);
  }
  return err;
}

// Serves two requests: listing, which fills op.files from a scan of the link directory, and
// exporting one file, which ends in ExportLink. The result of either goes straight back to the
// caller.
OrvuErr BucketLinkOps::AdminLink(BucketLink& link, BucketLinkAdminOp& op) {
  if (op.op.kind != BucketLinkOp::kAdmin) return OrvuErr::NotSupported;

  if (op.op.sub_kind == BucketLinkOp::kAdminListFiles) {
    if (!dfs) return OrvuErr::InternalError;
    DFS::ScanDirArgs args;
    args.path = link.dir;
    args.offset = static_cast<int64_t>(op.offset);
    args.cold = op.limit;
    ManyWriteManyReadQueue<std::string> queue(op.max_files, exporting::kQueueWaitMs, exporting::kQueueWaitMs);
    queue.RegisterProducer();
    DFS::ScanDirOut out;
    out.file_queue = &queue;
    out.file_queue_capacity = op.max_files;
    // Both lists point into op, so anything the scan writes there reaches the caller even when the
    // scan fails.
    out.values_a = &op.scan_list_a;
    out.values_b = &op.scan_list_b;
    std::atomic<bool> keep_running{true};
    // The queue is read only after the scan, on this thread: accepting more than it holds would
    // leave the scan waiting for room for ever.
    uint32_t accepted = 0;
    const uint32_t max_files = op.max_files;
    // With max_files=2 the first two names get OK and each later one gets Ignore. The count covers
    // accepted names, and a limit of 0 accepts none.
    const OrvuErr err = dfs->ScanDir(args, out, keep_running, [&accepted, max_files](std::string&) {
      if (accepted >= max_files) return OrvuErr::Ignore;
      ++accepted;
      return OrvuErr::OK;
    });
    queue.ProducerDone();
    queue.WakeAll();
    // After a failed scan op.files keeps its earlier content.
    if (err == OrvuErr::OK) {
      op.files.clear();
      std::string path;
      while (op.files.size() < op.max_files && queue.Take(&path, nullptr)) op.files.push_back(std::move(path));
    }
    return err;
  }

  if (op.op.sub_kind == BucketLinkOp::kAdminExportFile) {
    Assert(op.files.size() == 1, link.ToStr());
    // Exactly one path is required, as front() below must have an entry to return.
    if (op.files.size() != 1) return OrvuErr::InvalidArgument;
    // Only a file of this link may have its local data released by it.
    if (!exporting::IsBelowLinkDir(op.files.front(), link.dir)) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Refused to export a file outside the link f={} link={}", op.files.front(),
               link.ToStr());
      return OrvuErr::InvalidArgument;
    }
    BucketLinkExportHint hint;
    hint.single_file = true;
    hint.skip_upload = true;
    hint.change_state = false;
    hint.path = op.files.front();
    // force has no effect here, because ExportLink reads it only when change_state is set.
    return ExportLink(link, hint, true);
  }

  Assert(false, "Unsuported admin op");
  return OrvuErr::NotSupported;
}

}  // namespace s3link
