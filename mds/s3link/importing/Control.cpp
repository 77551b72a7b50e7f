/*
 * Builds, starts and winds down the threads of an import run. Objects flow from the lister through
 * objects_ to the creators, and paths from there through paths_ to the preloaders. Join follows
 * the same direction and ends the reporter and resyncer last; the destructor falls back on it when
 * a started run was never joined.
 */
#include "mds/s3link/importing/Control.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/importing/FileCreator.h"
#include "mds/s3link/importing/FilePreloader.h"
#include "mds/s3link/importing/ObjectsCounter.h"
#include "mds/s3link/importing/ObjectsLister.h"

namespace s3link::importing {

Control::Control(BucketLinkOps* ops, BucketLink* link, std::shared_ptr<tiering::S3IO> io, int n)
    : ops_(ops), link_(link) {
  if (ops_->dfs) ops_->dfs->ClearDirCache();
  counter_ = std::make_unique<ObjectsCounter>(ops_, io, link_);
  lister_ = std::make_unique<ObjectsLister>(ops_, io, link_, &objects_);
  reporter_ = std::make_unique<Reporter>(
      ops_, link_, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress}, kWatchIntervalS);
  resyncer_ = std::make_unique<StateResyncer>(ops_, link_, kWatchIntervalS);
  {
    // Zeroed while no thread of this run has started, so none of its counts can be lost.
    std::unique_lock lock(link_->link_lock);
    link_->import_progress.files_created = 0;
    link_->import_progress.files_preloaded = 0;
  }
  // An n of 0 gives one creator and one preloader; an n of 4 gives four of each, twelve threads
  // with the other four.
  const unsigned count = n < 1 ? 1u : static_cast<unsigned>(n);
  for (unsigned i = 0; i < count; ++i) {
    creators_.push_back(std::make_unique<FileCreator>(i, ops_, io, ops_->dfs, link_, &objects_, &paths_));
    preloaders_.push_back(std::make_unique<FilePreloader>(i, ops_, link_, ops_->dfs, &paths_));
  }
}

Control::~Control() {
  // A Control dropped without Join (a start that threw half-way) must not leave threads running.
  if (started_ && !joined_) {
    // The signals to end go out before Join, which waits for the threads to finish.
    ops_->SetStopRunning();
    objects_.Stop();
    paths_.Stop();
    Join();
  }
  preloaders_.clear();
  creators_.clear();
  resyncer_.reset();
  reporter_.reset();
  lister_.reset();
  counter_.reset();
}

void Control::set_watcher_wait(const WatcherWait& wait) {
  reporter_->set_wait(wait);
  resyncer_->set_wait(wait);
}

void Control::Start() {
  // Set before anything can throw, so the destructor also cleans up after a start that stopped
  // half-way.
  started_ = true;
  if (ops_->worker_control) ops_->worker_control->StartWorkers();
  counter_->Start();
  lister_->Start();
  reporter_->Start();
  resyncer_->Start();
  for (auto& creator : creators_) {
    creator->Start();
    paths_.RegisterWriter();
  }
  for (auto& preloader : preloaders_) preloader->Start();
}

void Control::Join() {
  if (joined_) return;
  joined_ = true;
  auto join = [](Thread& t) {
    // After a partial start some threads never ran, and these are skipped.
    if (t.started()) t.Join();
  };
  join(*counter_);
  join(*lister_);
  for (auto& creator : creators_) join(*creator);
  for (auto& preloader : preloaders_) join(*preloader);
  // Raised only once the workers are joined, so reporting goes on while files are still being
  // created or preloaded.
  reporter_->stop.store(true);
  join(*reporter_);
  resyncer_->stop.store(true);
  join(*resyncer_);
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop the dynamic work after import");
  if (ops_->worker_control) ops_->worker_control->StopWorkers();
}

}  // namespace s3link::importing
