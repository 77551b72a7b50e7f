/*
 * Takes file paths from the path queue, has the operations import each file's data, then reports
 * the new hot size to the metadata server that owns the file. Run passes each path to PreloadOne
 * and its result to FilePreloadRecord, which updates counters shared under link_lock. One attempt
 * counter covers both the import and the lookup of the owner. A used-up space quota stops the path
 * queue for all preload threads.
 */
#include "mds/s3link/importing/FilePreloader.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/storage/DfsFileInfo.h"

namespace s3link::importing {

namespace {
// Fixed pause after a failed Locate, unlike RetryPause, which grows with the attempt.
constexpr unsigned kLocatePauseS = 10;
}

FilePreloader::FilePreloader(unsigned index, BucketLinkOps* ops, BucketLink* link, std::shared_ptr<DFS::Client> dfs,
                             PathQueue* paths)
    : Thread("s3link_preload" + std::to_string(index)),
      ops_(ops),
      link_(link),
      dfs_(std::move(dfs)),
      paths_(paths),
      link_text_(link->ToStr()) {}

void FilePreloader::Run() {
  RegSignalHandler();
  while (KeepGoing(*ops_)) {
    std::string path;
    if (!paths_->Fetch(&path)) break;
    const OrvuErr result = PreloadOne(path);
    if (result != OrvuErr::OK && result != OrvuErr::Ignore) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to preload one path={} err={}", path, OrvuErrToStr(result));
    }
    FilePreloadRecord(result);
  }
}

// Failures raise files_preloaded too, so it counts files dealt with; preloaded and preload_failed
// in the history tell them apart.
void FilePreloader::FilePreloadRecord(OrvuErr result) {
  if (result == OrvuErr::Ignore) return;
  std::unique_lock lock(link_->link_lock);
  ++link_->import_progress.files_preloaded;
  if (result == OrvuErr::OK) {
    ++link_->history.preloaded;
  } else {
    ++link_->history.preload_failed;
  }
}

OrvuErr FilePreloader::PreloadOne(std::string& path) {
  DFS::FileInfo info;
  OrvuErr err = dfs_->FillFileInfo(path, link_->import_cfg.bid, info);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fill file info link={} fpath={} err={}", link_text_, path,
             OrvuErrToStr(err));
    return err;
  }
  // With ons3 at zero there is nothing to fetch; Ignore leaves all counters as they are.
  if (info.s3_info.ons3 == 0) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Ignore fpath link={} fpath={} fileinfo={}", link_text_, path, info.ToStr());
    return OrvuErr::Ignore;
  }

  for (unsigned attempt = 1;; ++attempt) {
    const OrvuErr result = ops_->ImportFile(*link_, info);
    if (result == OrvuErr::OK) {
      DFS::DirInfo located;
      // Looked up after the import, so that the message below goes to the owner as it is now and
      // not as it was before a long transfer.
      err = dfs_->Locate(path, located);
      if (err != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to locate fpath={} err={} retried={}", path, OrvuErrToStr(err),
                 attempt - 1);
        if ((err == OrvuErr::RpcSendFailed || err == OrvuErr::RpcTimedout) && attempt < kMaxAttempts) {
          PauseBeforeRetry(kLocatePauseS);
          // Goes back to the top of the loop, so ImportFile runs again before the next Locate.
          continue;
        }
        return err;
      }
      SetFileHotSizeMsg hot;
      hot.ei = info.entry;
      // Every byte of the file is now on the storage servers.
      hot.hot_size = info.size;
      RPC<SetFileHotSizeRespMsg> rpc(ops_->cluster_map, SetFileHotSizeMsg::kRespMsgType);
      // An error here is returned without another round of the loop, so the file counts as
      // preload_failed although its import returned OK.
      err = rpc.SendWithRetry(hot, NodeType::kMds, located.owner_mds, located.entry_info.IsMirrored(), false);
      if (err != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to set hotsize link={} fpath={} hot_size={} err={}", link_text_, path,
                 hot.hot_size, OrvuErrToStr(err));
      }
      return err;
    }
    if (result == OrvuErr::RpcSendFailed || result == OrvuErr::RpcTimedout) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "File preload failed link={} fpath={} err={} retried={}", link_text_, path,
               OrvuErrToStr(result), attempt - 1);
      if (attempt >= kMaxAttempts) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to preload fpath={} link={} err={}", path, link_text_,
                 OrvuErrToStr(result));
        return result;
      }
      PauseBeforeRetry(RetryPause(attempt));
      continue;
    }
    if (result == OrvuErr::QuotaExceeded) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop preload as project quota space limit reached err={}",
               OrvuErrToStr(result));
      // The space limit would meet the following files as well: later Adds are dropped, while
      // paths already queued can still be fetched.
      paths_->Stop();
      ops_->SetRuntimeErr(OrvuErr::QuotaExceeded);
      return result;
    }
    // Not retried, as the file is gone; it is still counted as a failed preload.
    if (result == OrvuErr::SaveError) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "File is deleted during preload link={} fpath={} err={}", link_text_, path,
               OrvuErrToStr(result));
      return result;
    }
    ORVU_LOG(LogTopic::kS3, kLogWarn, "File preload failed link={} fpath={} err={}", link_text_, path,
             OrvuErrToStr(result));
    return result;
  }
}

}  // namespace s3link::importing
