#include "mds/s3link/exporting/FileDeleter.h"

#include <algorithm>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/exporting/PipelineTk.h"
#include "mds/storage/DfsFileInfo.h"

namespace s3link::exporting {

namespace {

constexpr int kMaxDeletePauseS = 5;
constexpr int kLastAttempt = 20;  // counted from 0

}  // namespace

FileDeleter::FileDeleter(int index, BucketLinkOps* ops, BucketLink* link, const BucketLinkExportHint& hint,
                         ManyWriteManyReadQueue<std::string>* queue, std::shared_ptr<DFS::Client> dfs)
    : Thread("s3link_delete" + std::to_string(index)),
      ops_(ops),
      link_(link),
      hint_(hint),
      queue_(queue),
      dfs_(std::move(dfs)) {}

OrvuErr FileDeleter::DeleteFile(std::string path) {
  if (!IsBelowLinkDir(path, link_->dir)) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Unexpected dir={} link={}", path, link_->dir);
    return OrvuErr::DontExist;
  }
  DFS::FileInfo info;
  const OrvuErr err = dfs_->FillFileInfo(path, link_->import_cfg.bid, info);
  if (err != OrvuErr::OK) return err;
  // The path may name another file by now (renamed or made anew): leave what is not ours.
  if (info.s3_info.link_id != link_->id || info.entry.entry_type == DirEntryType::kDirectory) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Invalid linkid={} path={}", info.ToStr(), path);
    return OrvuErr::DontExist;
  }
  // Once the name goes the bucket holds the only copy, so it must be the file's current data:
  // the targets drop their mark of an exported file at its next change, and a file made anew at
  // the path was never marked. Such a file stays for the next export.
  const auto [failed, exported] = ops_->CheckFileExported(*link_, path, info);
  if (failed) return OrvuErr::RemoteFilesystemError;
  if (!exported) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "File changed since its export, kept f={} link={}", path, LinkText(*link_));
    return OrvuErr::DontExist;
  }
  return dfs_->UnlinkFile(path);
}

OrvuErr FileDeleter::DeleteDir(std::string path) {
  const std::string dir = Path(link_->dir).str();
  if (path.empty() || Path(path).str() == dir) return OrvuErr::DontExist;
  if (!IsBelowLinkDir(path, dir)) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Unexpected dir={} link={}", path, link_->dir);
    return OrvuErr::DontExist;
  }
  // The file itself is gone (or stays, not being ours): its directories start at its parent.
  const std::string parent = path.substr(0, path.rfind('/'));
  if (parent == dir) return OrvuErr::OK;
  return dfs_->UnlinkDir(dir, parent);
}

void FileDeleter::Run() {
  RegSignalHandler();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start FileDeleter id={}", ThreadId());
  std::string path;
  while (KeepGoing(*ops_) && queue_->Take(&path, nullptr)) {
    int count = 0;
    for (;;) {
      if (AppGone(*ops_)) {
        ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop FileDeleter id={}", ThreadId());
        return;
      }
      if (AppTerminating(*ops_)) break;
      const OrvuErr err = DeleteFile(path);
      if (err == OrvuErr::OK || err == OrvuErr::DontExist) break;
      Pause(std::min(count, kMaxDeletePauseS));
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Delete failed f={} link={} err={} retried={}", path, LinkText(*link_),
               OrvuErrToStr(err), count);
      if (++count > kLastAttempt) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to delete f={} link={} err={}", path, LinkText(*link_),
                 OrvuErrToStr(err));
        break;
      }
    }
    for (;;) {
      if (AppGone(*ops_) || AppTerminating(*ops_)) break;
      const OrvuErr err = DeleteDir(path);
      if (err == OrvuErr::OK || err == OrvuErr::DontExist || err == OrvuErr::NotEmpty) break;
      Pause(std::min(count, kMaxDeletePauseS));
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Delete failed f={} link={} err={} retried={}", path, LinkText(*link_),
               OrvuErrToStr(err), count);
      if (++count > kLastAttempt) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to delete f={} link={} err={}", path, LinkText(*link_),
                 OrvuErrToStr(err));
        break;
      }
    }
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop FileDeleter id={}", ThreadId());
}

}  // namespace s3link::exporting
