/*
 * Turns the link directory's tree into queued paths and the counts that progress reports show. Run
 * gives ScanDir the queue and CheckFile as its callback, and CheckFile's verdict settles whether a
 * path is exported, only counted or passed over. Both update the link record under link_lock, and
 * Run closes the queue after the totals are set.
 */
#include "mds/s3link/exporting/FilesLister.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/exporting/PipelineTk.h"
#include "mds/storage/DfsFileInfo.h"

namespace s3link::exporting {

namespace {

constexpr uint8_t kExportScopeNone = 1;

}  // namespace

// Registering here and not in Run means the queue has its writer before this thread starts,
// whatever the order in which the threads get going.
FilesLister::FilesLister(BucketLinkOps* ops, std::shared_ptr<DFS::Client> dfs, BucketLink* link,
                         ManyWriteManyReadQueue<std::string>* queue, bool located)
    : Thread("s3link_list"), ops_(ops), dfs_(std::move(dfs)), link_(link), queue_(queue), located_(located) {
  queue_->RegisterProducer();
}

// OK and InternalError raise listed, while Ignore returns before that. Unreadable file info raises
// no counter, and a failed scope check raises only preload_failed.
OrvuErr FilesLister::CheckFile(std::string& path) {
  DFS::FileInfo info;
  if (dfs_->FillFileInfo(path, link_->import_cfg.bid, info) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fill file info ignored fpath={}", path);
    return OrvuErr::Ignore;
  }
  OrvuErr verdict;
  if (info.entry.entry_type == DirEntryType::kSymlink) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Skip symlink file={}", path);
    // This lock ends with the branch. Held any longer, it would collide with the lock taken for
    // listed below, in the same thread.
    std::unique_lock lock(link_->link_lock);
    ++link_->history.existing;
    verdict = OrvuErr::InternalError;
  } else {
    const OrvuErr scope = ops_->IsInExportScope(*link_, path, info);
    if (scope == OrvuErr::OK) {
      verdict = OrvuErr::OK;
    } else if (scope == OrvuErr::InternalError) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "File status unknown skipped file={}", path);
      std::unique_lock lock(link_->link_lock);
      ++link_->history.existing;
      verdict = OrvuErr::InternalError;
    } else if (scope == OrvuErr::InvalidArgument || scope == OrvuErr::Ignore) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "File not in scope file={}", path);
      return OrvuErr::Ignore;
    } else {
      uint64_t failed;
      {
        std::unique_lock lock(link_->link_lock);
        // Copied under the lock so that the log line can use it after the release.
        failed = ++link_->history.preload_failed;
      }
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to check need upload file={} err={} data_failed={}", path,
               OrvuErrToStr(scope), failed);
      return OrvuErr::Ignore;
    }
  }
  // Counted files raise the listed count as the walk goes, so progress reports show it.
  std::unique_lock lock(link_->link_lock);
  ++link_->history.listed;
  return verdict;
}

void FilesLister::Run() {
  RegSignalHandler();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to walk link={}", LinkText(*link_));
  DFS::ScanDirOut out;
  if (link_->export_cfg.scope != kExportScopeNone) {
    DFS::ScanDirArgs args;
    args.path = link_->dir;
    args.located = located_;
    out.file_queue = queue_;
    out.file_queue_capacity = kQueueCapacity;
    // The walk's own result is not used: what it queued is what the run exports.
    (void)dfs_->ScanDir(args, out, ops_->running, [this](std::string& path) { return CheckFile(path); });
  }
  // Without located_, the walk's own count replaces the listed count that CheckFile built up; with
  // it, neither field is set here.
  if (!located_) {
    std::unique_lock lock(link_->link_lock);
    link_->export_progress.export_total = out.count;
    link_->history.listed = out.count;
  }
  // Pairs with RegisterProducer in the constructor, so no return may be added above it, not even
  // for a run that walks nothing.
  queue_->ProducerDone();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished to walk link={} export_total={}", LinkText(*link_), out.count);
}

}  // namespace s3link::exporting
