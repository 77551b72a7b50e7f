/*
 * Applies single bucket notifications to the link directory: CreateOne makes the file for a key,
 * DeleteOne removes it. Both check the key first and answer NotSupported for one they refuse.
 * Creation shares the key check, the split and the directory walk with the import, but makes no
 * probe of the object and does not repeat transport errors. Results go back to the caller; no
 * counter of the link record is touched here.
 */
#include "mds/s3link/subscribe/FileProcessor.h"

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/importing/ObjectPath.h"

namespace s3link::subscribe {

OrvuErr FileProcessor::CreateOne(tiering::ObjectMeta& object, bool use_cache) {
  // Keys come from the bucket's notifications: only names a file may carry, below the link
  // directory.
  if (!importing::ObjectKeyIsSafe(object.key)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Invalid obj path={} link={}", object.key, link_->ToStr());
    return OrvuErr::NotSupported;
  }
  std::vector<std::string> dirs;
  std::string name;
  if (!importing::SplitObjectPath(link_->dir, object.key, &dirs, &name)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Invalid obj path={} link={}", object.key, link_->ToStr());
    return OrvuErr::NotSupported;
  }

  uint64_t project = 0;
  std::string failed;
  // Fills project as well, which the quota check below needs; on an error, failed names the
  // directory where the walk ended.
  if (OrvuErr err = importing::MakeObjectDirs(*dfs_, dirs, use_cache, link_->id, &project, &failed);
      err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create and cache dir={} err={}", failed, OrvuErrToStr(err));
    return err;
  }
  if (dfs_->InodeQuotaExceeded(project)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create file={} project_id={} err={}", object.key, project,
             OrvuErrToStr(OrvuErr::QuotaExceeded));
    return OrvuErr::QuotaExceeded;
  }
  // Looked up again because the walk hands back only the project, while CreateFile needs the
  // parent's DirInfo. dirs is not empty after a successful split.
  std::shared_ptr<DFS::DirInfo> dir = dfs_->SearchDirInfo(dirs.back());
  if (!dir) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "SearchDirInfo failed maybe deleted dir={} key={}", dirs.back(), object.key);
    return OrvuErr::DontExist;
  }
  const OrvuErr err = dfs_->CreateFile(*dir, name, object.key, link_->id, static_cast<long>(object.size), object.etag,
                                       object.preload_async, object.preload_sync, link_->dir + "/" + object.key);
  if (err == OrvuErr::OK) return err;
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create file={} err={} use_cache={}", object.key, OrvuErrToStr(err),
           use_cache ? "true" : "false");
  // A cached directory may have been removed meanwhile: walk the path afresh once.
  if (err == OrvuErr::DontExist && use_cache) return CreateOne(object, false);
  return err;
}

OrvuErr FileProcessor::DeleteOne(tiering::ObjectMeta& object) {
  // A key that could name something outside the link directory removes nothing.
  if (!importing::ObjectKeyIsSafe(object.key)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Invalid obj path={} link={}", object.key, link_->ToStr());
    return OrvuErr::NotSupported;
  }
  const std::string path = link_->dir + "/" + object.key;
  bool is_file = false;
  // Asked before unlinking, since a key may match a directory in the link: with a directory "a/b",
  // a delete of key "a/b" ends in NotSupported and removes nothing.
  OrvuErr err = dfs_->IsFile(path, is_file);
  if (err != OrvuErr::OK) return err;
  if (!is_file) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "fpath={} not a file. not subscribe it.", path);
    return OrvuErr::NotSupported;
  }
  err = dfs_->UnlinkFile(path);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "UnlinkFile failed f={} err={}", path, OrvuErrToStr(err));
  }
  return err;
}

}  // namespace s3link::subscribe
