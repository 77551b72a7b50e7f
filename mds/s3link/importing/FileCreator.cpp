/*
 * Takes object metadata from the object queue, makes the matching file through the DFS client and
 * books the outcome in the link record. Run drives this: CreateOne refuses bad keys, probes the
 * bucket and repeats CreateOneMeta on transport errors, then FileCreateRecord counts the result.
 * Files whose data is to follow go on to FilePreloader through the path queue. A used-up inode
 * quota ends the work of the whole run, since it stops the shared object queue.
 */
#include "mds/s3link/importing/FileCreator.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Assert.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/importing/ObjectPath.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/tiering/s3io/Status.h"

namespace s3link::importing {

FileCreator::FileCreator(unsigned index, BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> io,
                         std::shared_ptr<DFS::Client> dfs, BucketLink* link, ObjectQueue* objects, PathQueue* paths)
    : Thread("s3link_io" + std::to_string(index)),
      ops_(ops),
      io_(std::move(io)),
      dfs_(std::move(dfs)),
      link_(link),
      objects_(objects),
      paths_(paths),
      link_text_(link->ToStr()) {}

void FileCreator::Run() {
  RegSignalHandler();
  while (KeepGoing(*ops_)) {
    tiering::ObjectMeta object;
    if (!objects_->Fetch(&object)) break;
    const OrvuErr result = CreateOne(object);
    FileCreateRecord(result);
    // The result is already counted as a failure here. Stop turns later Adds into no-ops, but
    // items already queued can still be fetched by other threads.
    if (result == OrvuErr::QuotaExceeded) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Stop creating file, because project quota inode limit reached");
      objects_->Stop();
      ops_->SetRuntimeErr(OrvuErr::QuotaExceeded);
      break;
    }
  }
  if (!ops_->KeepRunning()) objects_->Stop();
  // The loop above leaves by break and not by return, so this line is reached; without it the path
  // queue would go on counting this thread as a writer and its readers would keep waiting.
  paths_->WriterDone();
}

OrvuErr FileCreator::CreateOne(tiering::ObjectMeta& object) {
  // Keys come from the bucket: one that could name something outside the link directory, or a
  // name no file may carry, is refused before anything is sent.
  if (!ObjectKeyIsSafe(object.key)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Invalid obj path={} link={}", object.key, link_text_);
    return OrvuErr::InvalidArgument;
  }
  const uint8_t preload = link_->import_cfg.preload;
  OrvuErr result = OrvuErr::InvalidArgument;
  Thread* app = AppThread(*ops_);
  unsigned attempt = 1;
  while (app != nullptr) {
    if (app->IsTerminating()) return OrvuErr::RpcSendFailed;
    // Both flags travel to CreateFile with the object. Setting them again on a retry changes
    // nothing.
    if (preload == 3) object.preload_async = true;
    if (preload == 2) object.preload_sync = true;

    tiering::Context probe;
    probe.key = object.key;
    // Probed anew on each attempt, so an object deleted during a retry pause is not created from
    // its old listing entry.
    const tiering::Status st = io_->HeadObject(probe, false);
    if (st.code == tiering::kStatusS3NotFound) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "S3 file={} was deleted, so ignore this create. link={}", object.key, link_text_);
      break;
    }
    if (!st.ok()) {
      ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to head object, file={} link={} err={}", object.key, link_text_,
               st.ToStr());
      break;
    }

    result = CreateOneMeta(object, true);
    if (result == OrvuErr::RpcSendFailed || result == OrvuErr::RpcTimedout) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Create meta failed link={} obj={} err={} retried={}", link_text_, object.key,
               OrvuErrToStr(result), attempt - 1);
      // Attempts run from 1 to 21, so there are at most 20 pauses: 1 to 10, then ten times 10, 155
      // in sum.
      if (attempt >= kMaxAttempts) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Stop retry to create meta link={} obj={} err={}", link_text_, object.key,
                 OrvuErrToStr(result));
        break;
      }
      PauseBeforeRetry(RetryPause(attempt));
      ++attempt;
      continue;
    }
    if (result == OrvuErr::OK) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Successed to import file={}, link={}", object.key, link_text_);
    } else if (result == OrvuErr::AlreadyExist) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "File already exist link={} obj={}", link_text_, object.key);
    } else {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create meta link={} obj={} err={}", link_text_, object.key,
               OrvuErrToStr(result));
    }
    break;
  }
  if (app == nullptr || app->IsTerminating()) return OrvuErr::RpcSendFailed;
  // An existing file is queued as well, because its data may still be on S3; PreloadOne ignores it
  // when ons3 is zero.
  if (preload == 2 && (result == OrvuErr::OK || result == OrvuErr::AlreadyExist)) {
    paths_->Add(link_->dir + "/" + object.key);
  }
  return result;
}

OrvuErr FileCreator::CreateOneMeta(tiering::ObjectMeta& object, bool use_cache) {
  std::vector<std::string> dirs;
  std::string name;
  if (!SplitObjectPath(link_->dir, object.key, &dirs, &name)) return OrvuErr::InvalidArgument;

  uint64_t project = 0;
  if (OrvuErr err = MakeObjectDirs(*dfs_, dirs, use_cache, link_->id, &project, nullptr);
      err != OrvuErr::OK) {
    return err;
  }
  // The quota belongs to the project of the last directory, which is known only after the walk, so
  // missing directories are made even when the file is then refused.
  if (dfs_->InodeQuotaExceeded(project)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create file={} project_id={} err={}", object.key, project,
             OrvuErrToStr(OrvuErr::QuotaExceeded));
    return OrvuErr::QuotaExceeded;
  }
  // SplitObjectPath returned true, so dirs holds at least one entry and back() is valid.
  std::shared_ptr<DFS::DirInfo> dir = dfs_->SearchDirInfo(dirs.back());
  if (!dir) {
    Assert(false, object.key);
    ORVU_LOG(LogTopic::kS3, kLogWarn, "SearchDirInfo failed maybe deleted dir={} key={}", dirs.back(), object.key);
    return OrvuErr::DontExist;
  }
  return dfs_->CreateFile(*dir, name, object.key, link_->id, static_cast<long>(object.size), object.etag,
                          object.preload_async, object.preload_sync, link_->dir + "/" + object.key);
}

// Progress counts files that are in place, history tells how they got there: OK, AlreadyExist and
// InvalidArgument in turn give files_created 2, created 1, existing 1 and create_failed 1.
void FileCreator::FileCreateRecord(OrvuErr result) {
  std::unique_lock lock(link_->link_lock);
  if (result == OrvuErr::OK) {
    ++link_->import_progress.files_created;
    ++link_->history.created;
  } else if (result == OrvuErr::AlreadyExist) {
    ++link_->import_progress.files_created;
    ++link_->history.existing;
  } else {
    ++link_->history.create_failed;
  }
}

}  // namespace s3link::importing
