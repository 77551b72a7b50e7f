// The import of a whole bucket link: from the state change at the mgr through the import
// pipeline to the recorded outcome and history.
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/Node.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/LinkRunTk.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/importing/Control.h"
#include "mds/s3link/importing/RunClock.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/S3IO.h"

namespace s3link {

namespace {

// Ahead of the run's own length, so that objects changed while the listing ran are listed again.
constexpr uint64_t kFilterMarginMs = 60000;

// Shortens the updates below: Update(kUpdateState) is the pair kUpdateLink and kUpdateState that
// UpdateLink sends to the mgr.
constexpr BucketLinkOp Update(uint8_t sub_kind) { return BucketLinkOp{BucketLinkOp::kUpdateLink, sub_kind}; }

}  // namespace

// Runs the import to its end on the calling thread: the state and a fresh history go to the mgr,
// the pipeline runs, and then either the failed state or the final counters are stored. The
// pipeline reports through the link's progress and history fields, which are read after Join.
OrvuErr BucketLinkOps::ImportLink(BucketLink& link, bool force) {
  const S3BucketCfg bcfg = s3_store != nullptr ? s3_store->GetS3BucketCfg(link.import_cfg.bid) : S3BucketCfg();
  if (bcfg.bucket_id == 0) return OrvuErr::InternalError;

  const uint32_t me = local_node ? local_node->num_id() : 0;
  // Without a node id this process cannot be the owning agent, so it is refused even when the link
  // names no agent yet.
  if (link.owned_by_agent && me == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to import as link is owned by agent. link={}", link.ToStr());
    return OrvuErr::PermissionDenied;
  }
  if (link.owned_by_agent && link.agent != 0 && link.agent != me) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Import failed as link is owned by agent={} me={} link={}", link.agent, me,
             link.ToStr());
    return OrvuErr::InternalError;
  }
  if (link.state == BucketLinkState::kImporting) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Import an importing link={}", link.ToStr());
  }
  // Kept so that the warning names the state the import was asked from, whatever ChangeTo leaves
  // in link.state.
  const uint8_t before = link.state;
  if (!link.state.ChangeTo(BucketLinkState::kImporting, false, force)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Its invalid to import in state={} link={}", BucketLinkState::StateToStr(before),
             link.ToStr());
    return OrvuErr::NotSupported;
  }
  // The history is restarted only after this succeeds, so a refusal by the mgr leaves the link's
  // previous history as it was.
  OrvuErr err = UpdateLink(link, Update(BucketLinkOp::kUpdateState), force);
  if (err != OrvuErr::OK) return err;

  StartHistory(link, BucketLinkState::kImporting);
  err = UpdateLink(link, Update(BucketLinkOp::kUpdateHistory), false);
  if (err != OrvuErr::OK) return err;

  const unsigned workers = RunWorkerCount(link.import_cfg.threads);

  worker_control = std::make_shared<WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
  if (!worker_control->queue) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to create import worker list");
    return OrvuErr::InternalError;
  }
  worker_control->FillWorkerList(workers);

  const uint64_t start_ms = importing::RunClockNowMs();
  // Scope 4 skips the pipeline, yet the run still passes the checks below and is recorded as
  // kImported.
  if (link.import_cfg.scope != 4) {
    s3io = tiering::CreateS3IO(bcfg.type, client_pool);
    s3io->bucket_cfg() = bcfg;
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Start importing with threads={}", workers);
    importing::Control control(this, &link, s3io, static_cast<int>(workers));
    control.Start();
    control.Join();
  }

  // Stores the failed state and history, and returns the given error unless that storing itself
  // failed.
  auto failed = [this, &link](OrvuErr otherwise) {
    const OrvuErr update = UpdateStateToFailed(link);
    return update != OrvuErr::OK ? update : otherwise;
  };
  // A stop is tested first, so it gives Interrupted even while the application is terminating.
  if (!KeepRunning()) return failed(OrvuErr::Interrupted);
  auto* app = dynamic_cast<Thread*>(cluster_map.app);
  // An application object that is not a Thread is treated like one that is shutting down.
  if (app == nullptr || app->IsTerminating()) return failed(OrvuErr::Abort);
  if (link.import_progress.import_error != 0) return failed(static_cast<OrvuErr>(link.import_progress.import_error));

  worker_control.reset();
  link.state.ChangeTo(BucketLinkState::kImported, false, false);
  link.history.state = BucketLinkState::kImported;
  // What was listed and neither made nor found: the failures of the run, whatever they were.
  const uint64_t accounted = link.history.existing + link.history.created;
  // With 10 listed, 4 existing and 5 created, 1 has failed. If the sum exceeds the listed count
  // the result is 0, where a plain unsigned subtraction would wrap to a huge number.
  link.history.create_failed = link.history.listed > accounted ? link.history.listed - accounted : 0;
  if (link.import_cfg.preload == 2) {
    link.history.preload_failed =
        link.history.listed > link.history.preloaded ? link.history.listed - link.history.preloaded : 0;
  }
  link.history.end_time = HistoryTimeNow();
  const uint64_t now_ms = importing::RunClockNowMs();
  // A clock that went backwards counts as no elapsed time.
  const uint64_t elapsed_ms = now_ms > start_ms ? now_ms - start_ms : 0;
  const uint64_t lower = elapsed_ms + kFilterMarginMs;
  // A filter_time of 1000000 after a run of 30000 ms moves back by 90000 to 910000. A value not
  // above that distance becomes 0.
  link.import_progress.filter_time = link.import_progress.filter_time > lower ? link.import_progress.filter_time - lower : 0;

  // UpdateLink copies the whole link into its message, so the counters and filter_time must be set
  // before this call.
  err = UpdateLink(link, Update(BucketLinkOp::kUpdateState), false);
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Import finished elapsed_time_ms={} link={}", elapsed_ms, link.ToStr());
  if (err != OrvuErr::OK) return err;
  if (link.import_cfg.import_all) {
    // import_all holds for one successful run: it is cleared here and stored with the
    // configuration, while a failed run returns earlier and leaves it set.
    link.import_cfg.import_all = false;
    err = UpdateLink(link, Update(BucketLinkOp::kUpdateConfig), false);
    if (err != OrvuErr::OK) return err;
  }
  err = UpdateLink(link, Update(BucketLinkOp::kUpdateHistory), false);
  if (err != OrvuErr::OK) return err;
  // The link is already recorded as imported here, but the caller still gets an error if
  // runtime_err holds one.
  return runtime_err.load();
}

}  // namespace s3link
