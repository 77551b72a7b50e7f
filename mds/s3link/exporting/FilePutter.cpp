/*
 * Takes each queued path through a use check, upload, lookup, cleaning and the recording of its S3
 * state, with the last two swapped in single-file mode. PutOne drives the steps and holds the
 * retry loops; ExportOne and CleanOne make one attempt each and return the error. Each way out of
 * PutOne calls FileExportRecord exactly once, so a new early return must do so too. The link's
 * counters are shared with other threads and change under link_lock.
 */
#include "mds/s3link/exporting/FilePutter.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/exporting/PipelineTk.h"
#include "mds/storage/DfsFileInfo.h"

namespace s3link::exporting {

namespace {

// Cap in seconds on the pause between attempts, which otherwise grows with the attempt number.
constexpr int kMaxPauseS = 10;
constexpr uint32_t kS3Layer = 2;

}  // namespace

// The hint is copied, but the operations, link and queue are kept as bare pointers. The putter
// only reads from the queue, so it registers nothing there.
FilePutter::FilePutter(int index, BucketLinkOps* ops, BucketLink* link, const BucketLinkExportHint& hint,
                       ManyWriteManyReadQueue<std::string>* queue, std::shared_ptr<DFS::Client> dfs)
    : Thread("s3link_put" + std::to_string(index)),
      ops_(ops),
      link_(link),
      hint_(hint),
      queue_(queue),
      dfs_(std::move(dfs)) {}

// One attempt, without a retry. With skip_upload it returns before touching the output arguments,
// so they keep what the caller passed in.
OrvuErr FilePutter::ExportOne(std::string path, std::string& new_etag, std::string& new_key, DFS::FileInfo& info) {
  if (hint_.skip_upload) return OrvuErr::OK;
  const OrvuErr err = dfs_->FillFileInfo(path, link_->import_cfg.bid, info);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fill file info, fpath={}", path);
    return err;
  }
  // The queued path may name a file that carries another link's id. NotSupported is not among the
  // errors PutOne tries again, so such a file fails at once.
  if (info.s3_info.link_id != link_->id) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Invalid linkid={} path={}", info.ToStr(), path);
    return OrvuErr::NotSupported;
  }
  return ops_->ExportFile(*link_, path, info, new_etag, new_key);
}

// Reads the file info afresh on each call, so a retry works on the current entry and not on what
// the upload saw. Single-file mode ignores mark.
OrvuErr FilePutter::CleanOne(std::string path, bool mark) {
  DFS::FileInfo info;
  if (!hint_.single_file) {
    const OrvuErr err = dfs_->FillFileInfo(path, link_->import_cfg.bid, info);
    if (err != OrvuErr::OK) return err;
    // Changes only this local copy, which goes to SetFileDontUpload together with mark.
    if (mark) info.s3_info.ons3 = 1;
    return ops_->SetFileDontUpload(*link_, path, info, mark);
  }

  // Located before the drop because the message after it needs the owner and the mirroring state;
  // if this lookup fails, the data is still untouched.
  DFS::DirInfo located;
  OrvuErr err = dfs_->Locate(path, located);
  if (err != OrvuErr::OK) return err;
  err = dfs_->FillFileInfo(path, link_->import_cfg.bid, info);
  if (err != OrvuErr::OK) return err;
  // The result is dropped on purpose: failing to clear the mark does not hold back the release of
  // the data.
  if (info.s3_info.ons3 != 0) (void)ops_->SetFileDontUpload(*link_, path, info, false);
  // The drop checks the object first; only then is the file's hot size gone with its data.
  err = dfs_->DropFileData(path);
  // On failure the hot size stays as it was, since the data may still be there.
  if (err != OrvuErr::OK) return err;
  SetFileHotSizeMsg msg;
  msg.ei = info.entry;
  msg.hot_size = 0;
  RPC<SetFileHotSizeRespMsg> rpc(ops_->cluster_map, SetFileHotSizeMsg::kRespMsgType);
  // If this fails with anything but DontExist, PutOne may call CleanOne again, which repeats the
  // drop as well.
  return rpc.SendWithRetry(msg, NodeType::kMds, located.owner_mds, located.entry_info.IsMirrored(), false);
}

// Takes link_lock exclusively, so a caller must not hold it. In a run over many files, exported
// counts failures too: two good files and a bad one raise exported by 3, preloaded by 2 and
// preload_failed by 1.
void FilePutter::FileExportRecord(OrvuErr result) {
  std::unique_lock lock(link_->link_lock);
  if (hint_.single_file) {
    // The one file is the run's outcome: a failure must not read as a good export.
    if (result != OrvuErr::OK && link_->export_progress.export_error == 0) {
      // Reached only while export_error is 0, so the first failure is the one kept.
      link_->export_progress.export_error = static_cast<uint32_t>(result);
    }
    return;
  }
  ++link_->export_progress.exported;
  if (result == OrvuErr::OK) {
    ++link_->history.preloaded;
  } else {
    ++link_->history.preload_failed;
  }
}

OrvuErr FilePutter::RecordS3State(const std::string& path, const DFS::DirInfo& located, const std::string& new_etag,
                                  const std::string& new_key, const std::string& record_key) {
  SetFileS3InfoMsg msg;
  msg.ei = located.entry_info;
  msg.layer = kS3Layer;
  msg.etag = new_etag;
  msg.s3_key = new_key;
  msg.key = record_key;
  msg.path = path;
  uint16_t flags = SetFileS3InfoMsg::kFlagPath;
  // PutOne builds a record key only in removal mode; at other times the key is empty and goes
  // without its flag.
  if (!record_key.empty()) flags |= SetFileS3InfoMsg::kFlagKey;
  msg.set_feature_flags(flags);
  RPC<SetFileS3InfoRespMsg> rpc(ops_->cluster_map, SetFileS3InfoMsg::kRespMsgType);
  const OrvuErr err =
      rpc.SendWithRetry(msg, NodeType::kMds, located.owner_mds, located.entry_info.IsMirrored(), false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to set file layer=S3 link={} f={} err={}", LinkText(*link_), path,
             OrvuErrToStr(err));
  }
  return err;
}

// A failure ends the path without undoing earlier steps, so the object may already lie in the
// bucket for a file that is counted as failed.
void FilePutter::PutOne(const std::string& path) {
  OrvuErr result = dfs_->CheckFileUnused(path);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "File is in use f={}", path);
    FileExportRecord(result);
    return;
  }

  std::string new_etag;
  std::string new_key;
  DFS::FileInfo info;
  for (int attempt = 1;; ++attempt) {
    if (AppGone(*ops_)) {
      FileExportRecord(OrvuErr::RpcSendFailed);
      return;
    }
    // Leaves only the loop. The test after it turns this into RpcSendFailed, which matters because
    // result may still be OK from CheckFileUnused.
    if (AppTerminating(*ops_)) break;
    result = ExportOne(path, new_etag, new_key, info);
    // Only these two transport errors are tried again; success and every other error end the loop.
    if (result != OrvuErr::RpcSendFailed && result != OrvuErr::RpcTimedout) break;
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Export failed link={} f={} err={} retried={}", LinkText(*link_), path,
             OrvuErrToStr(result), attempt - 1);
    // With kMaxAttempts at 21, the pauses after attempts 1 to 20 are 1 to 9 s and then eleven
    // times 10 s, 155 s in all; the last attempt has none.
    if (attempt >= kMaxAttempts) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to export link={} f={} err={}", LinkText(*link_), path,
               OrvuErrToStr(result));
      break;
    }
    // A stopped run gives the file up rather than waiting out the pauses.
    if (!ops_->KeepRunning()) break;
    Pause(std::min(attempt, kMaxPauseS));
  }
  // Also catches a shutdown that began during the last ExportOne: even a good upload is then
  // recorded as failed, as the later steps will not run.
  if (AppGone(*ops_) || AppTerminating(*ops_)) {
    FileExportRecord(OrvuErr::RpcSendFailed);
    return;
  }
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to export link={} f={} err={}", LinkText(*link_), path,
             OrvuErrToStr(result));
    FileExportRecord(result);
    return;
  }

  DFS::DirInfo located;
  result = dfs_->Locate(path, located);
  if (result != OrvuErr::OK) {
    FileExportRecord(result);
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to locate fpath={} err={}", path, OrvuErrToStr(result));
    return;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "fpath={}, new_etag={}", path, new_etag);
  std::string record_key;
  if (InRemovalMode(*link_)) record_key = RecordKey(RunPrefix(*link_), located.entry_info);

  // A released file must already read as lying in the bucket when its local data goes.
  if (hint_.single_file) {
    // Without an upload nothing has looked at the file yet: only a file of this link may lose
    // its local data here.
    if (hint_.skip_upload) {
      result = dfs_->FillFileInfo(path, link_->import_cfg.bid, info);
      if (result == OrvuErr::OK && info.s3_info.link_id != link_->id) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Invalid linkid={} path={}", info.ToStr(), path);
        result = OrvuErr::NotSupported;
      }
      if (result != OrvuErr::OK) {
        FileExportRecord(result);
        return;
      }
    }
    result = RecordS3State(path, located, new_etag, new_key, record_key);
    if (result != OrvuErr::OK) {
      FileExportRecord(result);
      return;
    }
  }

  // Fixed before the loop, so each retry of CleanOne passes the same value.
  const bool mark = info.s3_info.ons3 == 0;
  // Unlike the upload loop, this one retries every error but DontExist. It counts from 0, so the
  // first retry follows without a pause, and 21 attempts pause for 45 + 100 = 145 s at most.
  for (int attempt = 0;; ++attempt) {
    if (AppGone(*ops_)) {
      FileExportRecord(OrvuErr::RpcSendFailed);
      return;
    }
    if (AppTerminating(*ops_)) break;
    result = CleanOne(path, mark);
    if (result == OrvuErr::OK || result == OrvuErr::DontExist) break;
    if (attempt + 1 >= kMaxAttempts) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Delete failed f={} link={} err={} retried={}", path, LinkText(*link_),
               OrvuErrToStr(result), attempt);
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to delete f={} link={} err={}", path, LinkText(*link_),
               OrvuErrToStr(result));
      break;
    }
    if (!ops_->KeepRunning()) break;
    Pause(std::min(attempt, kMaxPauseS));
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Delete failed f={} link={} err={} retried={}", path, LinkText(*link_),
             OrvuErrToStr(result), attempt);
  }
  if (AppGone(*ops_) || AppTerminating(*ops_)) {
    FileExportRecord(OrvuErr::RpcSendFailed);
    return;
  }
  // DontExist ended the loop early but still counts as a failure here: a file that vanished gets
  // no S3 state.
  if (result != OrvuErr::OK) {
    FileExportRecord(result);
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to CleanOne fpath={} err={}", path, OrvuErrToStr(result));
    return;
  }

  // Outside single-file mode the state is sent last, so a file whose cleaning failed gets neither
  // a new S3 state nor a removal record.
  if (!hint_.single_file) result = RecordS3State(path, located, new_etag, new_key, record_key);
  FileExportRecord(result);
}

// A stop is noticed between paths; a path already taken is left to PutOne, which applies its own
// stop tests.
void FilePutter::Run() {
  RegSignalHandler();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start FilePutter id={}", ThreadId());
  std::string path;
  while (KeepGoing(*ops_) && queue_->Take(&path, nullptr)) PutOne(path);
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop FilePutter id={}", ThreadId());
}

}  // namespace s3link::exporting
