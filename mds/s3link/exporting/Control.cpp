#include "mds/s3link/exporting/Control.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/LinkReporter.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/exporting/DbScaner.h"
#include "mds/s3link/exporting/FileDeleter.h"
#include "mds/s3link/exporting/FilePutter.h"
#include "mds/s3link/exporting/FilesLister.h"
#include "mds/s3link/exporting/PipelineTk.h"

namespace s3link::exporting {

namespace {

constexpr int kMaxDropPauseS = 10;

std::mutex watcher_wait_mutex;
WatcherWait watcher_wait;

WatcherWait CurrentWatcherWait() {
  std::lock_guard lock(watcher_wait_mutex);
  return watcher_wait;
}

Control::DeletionHook deletion_hook;

Control::DeletionHook CurrentDeletionHook() {
  std::lock_guard lock(watcher_wait_mutex);
  return deletion_hook;
}

std::list<uint16_t> MdsGroups(const BucketLinkOps& ops) {
  std::list<uint16_t> ids;
  std::list<OsdGroup> groups;
  if (ops.cluster_map.mds_mirror_mapper != nullptr) ops.cluster_map.mds_mirror_mapper->GetMappingAsLists(ids, groups);
  return ids;
}

// Starts thread; false (logged) when it cannot be.
bool StartThread(Thread& thread, int& result) {
  try {
    thread.Start();
    return true;
  } catch (const std::system_error& e) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to start thread={} err={}", thread.name(), e.what());
    if (result == 0) result = e.code().value() != 0 ? e.code().value() : -1;
    return false;
  }
}

}  // namespace

WatcherWait Control::SetWatcherWait(WatcherWait wait) {
  std::lock_guard lock(watcher_wait_mutex);
  std::swap(watcher_wait, wait);
  return wait;
}

Control::DeletionHook Control::SetDeletionHook(DeletionHook hook) {
  std::lock_guard lock(watcher_wait_mutex);
  std::swap(deletion_hook, hook);
  return hook;
}

Control::Control(BucketLinkOps* ops, BucketLink* link, const BucketLinkExportHint& hint, int n)
    : ops_(ops), link_(link), hint_(hint), file_queue_(kQueueCapacity, kQueueWaitMs, kQueueWaitMs),
      n_(std::max(n, 1)) {
  // A single file is not counted in the link's progress, so it leaves the counts it finds.
  if (!hint_.single_file) {
    std::unique_lock lock(link_->link_lock);
    ExportProgress& progress = link_->export_progress;
    if (progress.exported != 0 || progress.export_total != 0) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Last export done={} total={} link={}", progress.exported,
               progress.export_total, link_->id);
      progress.exported = 0;
      progress.export_total = 0;
    }
  }
  ops_->dfs->ClearDirCache();
  if (hint_.single_file) {
    putters_.push_back(std::make_unique<FilePutter>(0, ops_, link_, hint_, &file_queue_, ops_->dfs));
  } else {
    const BucketLinkOp progress{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateExportProgress};
    reporter_ = std::make_unique<Reporter>(ops_, link_, progress, kWatchIntervalS);
    lister_ = std::make_unique<FilesLister>(ops_, ops_->dfs, link_, &file_queue_, false);
    for (int i = 0; i < n_; ++i) {
      putters_.push_back(std::make_unique<FilePutter>(i, ops_, link_, hint_, &file_queue_, ops_->dfs));
    }
  }
  resyncer_ = std::make_unique<StateResyncer>(ops_, link_, kWatchIntervalS);
  if (WatcherWait wait = CurrentWatcherWait()) {
    if (reporter_) reporter_->set_wait(wait);
    resyncer_->set_wait(wait);
  }
}

Control::~Control() {
  deleters_.clear();
  putters_.clear();
  resyncer_.reset();
  lister_.reset();
  reporter_.reset();
}

int Control::Start() {
  int result = 0;
  DropKv(true);
  if (ops_->worker_control) ops_->worker_control->StartWorkers();
  if (hint_.single_file) {
    file_queue_.RegisterProducer();
    file_queue_.Add(hint_.path, nullptr);
    file_queue_.ProducerDone();
  } else {
    StartThread(*reporter_, result);
    // Without its walk the queue would never end.
    if (!StartThread(*lister_, result)) file_queue_.ProducerDone();
  }
  StartThread(*resyncer_, result);
  for (auto& putter : putters_) StartThread(*putter, result);
  if (result != 0) ops_->SetStopRunning();
  return result;
}

void Control::Join() {
  if (joined_) return;
  joined_ = true;
  // The putters first: once they stopped early, a walk waiting for room in the full queue would
  // wait for ever, so the queue is stopped (and, at shutdown, the walk too) before it is joined.
  for (auto& putter : putters_) putter->Join();
  if (!KeepGoing(*ops_)) {
    if (AppGone(*ops_) || AppTerminating(*ops_)) ops_->SetStopRunning();
    file_queue_.Stop();
  }
  if (lister_) lister_->Join();
  if (InRemovalMode(*link_) && !hint_.single_file) RunDeletionPhase();
  if (reporter_) {
    reporter_->stop.store(true);
    reporter_->Join();
  }
  resyncer_->stop.store(true);
  resyncer_->Join();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop the dynamic work after export");
  if (ops_->worker_control) ops_->worker_control->StopWorkers();
}

void Control::RunDeletionPhase() {
  if (DeletionHook hook = CurrentDeletionHook()) hook(*link_);
  ManyWriteManyReadQueue<std::string> queue(kQueueCapacity, kQueueWaitMs, kQueueWaitMs);
  std::vector<std::unique_ptr<DbScaner>> scanners;
  for (uint16_t group : MdsGroups(*ops_)) scanners.push_back(std::make_unique<DbScaner>(ops_, link_, &queue, group));
  if (!scanners.empty()) {
    for (int i = 0; i < n_; ++i) {
      deleters_.push_back(std::make_unique<FileDeleter>(i, ops_, link_, hint_, &queue, ops_->dfs));
    }
  }
  int result = 0;
  for (auto& scanner : scanners) {
    if (!StartThread(*scanner, result)) queue.ProducerDone();
  }
  for (auto& deleter : deleters_) StartThread(*deleter, result);
  // As with the walk: scanners must not wait for room that stopped deleters will never make.
  for (auto& deleter : deleters_) deleter->Join();
  queue.Stop();
  for (auto& scanner : scanners) scanner->Join();
  DropKv(false);
  // The deleters served this queue only; they go with it.
  deleters_.clear();
}

void Control::DropKv(bool all) {
  const std::string prefix = all ? LinkPrefix(*link_) : RunPrefix(*link_);
  for (uint16_t group : MdsGroups(*ops_)) {
    if (AppGone(*ops_)) return;
    if (AppTerminating(*ops_)) continue;
    for (int attempt = 1;; ++attempt) {
      LinkKvMsg msg(kDeleteLinkRange, LinkKvMsg::kDefaultSize, std::string(), prefix);
      RPC<LinkKvRespMsg> rpc(ops_->cluster_map, LinkKvMsg::kRespMsgType);
      const OrvuErr err = rpc.SendWithRetry(msg, NodeType::kMds, group, true, false);
      if (err == OrvuErr::OK) break;
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed DeletRange kv from mds ={} link={} err={}", group, LinkText(*link_),
               OrvuErrToStr(err));
      if (attempt >= kMaxDropAttempts || !KeepGoing(*ops_)) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to delete kv from mds ={} link={} err={}", group,
                 LinkText(*link_), OrvuErrToStr(err));
        break;
      }
      Pause(std::min(attempt, kMaxDropPauseS));
    }
  }
}

}  // namespace s3link::exporting
