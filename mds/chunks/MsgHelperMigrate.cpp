#include "mds/chunks/MsgHelperMigrate.h"

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/MigrateFileWork.h"
#include "mds/chunks/UnlinkChunkFileWork.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

using chunks::ChunkApp;

namespace {

// Queues works one by one and, whatever the way out, waits for those it queued before the frame
// they point into goes. Without a running comm worker the works run in the calling thread.
class WorkBatch {
 public:
  explicit WorkBatch(SynchronizedCounter& counter) : counter_(counter) {
    ChunkApp* app = ChunkApp::OfCurrentThread();
    queue_ = app ? app->comm_queue() : nullptr;
    if (queue_ && !app->comm_workers_running()) queue_ = nullptr;
  }
  ~WorkBatch() { counter_.WaitForCount(added_); }
  WorkBatch(const WorkBatch&) = delete;
  WorkBatch& operator=(const WorkBatch&) = delete;

  void Add(std::unique_ptr<Work> work) {
    if (!queue_) {
      if (!warned_) {
        ORVU_LOG(LogTopic::kMigrate, kLogWarn, "No comm worker runs, run chunk works in the calling thread");
        warned_ = true;
      }
      ++added_;
      work->Process(nullptr, 0, nullptr, 0);
      return;
    }
    queue_->AddDirectWork(work.get(), chunks::kAllUsers);
    (void)work.release();  // the queue owns it now
    ++added_;
  }
  uint32_t added() const { return added_; }

 private:
  SynchronizedCounter& counter_;
  MultiWorkQueue* queue_ = nullptr;
  uint32_t added_ = 0;
  bool warned_ = false;
};

// Third and fourth EC parameters: the block size (sign-extended from 32 bits) and the start
// target index.
void EcParams(const StripePattern* pattern, int64_t* p3, uint32_t* p4) {
  *p3 = 0;
  *p4 = 0;
  if (const auto* ec = dynamic_cast<const ECPattern*>(pattern)) {
    *p3 = static_cast<int64_t>(static_cast<int32_t>(ec->block_size));
    *p4 = ec->start_osd_index;
  }
}

bool IsDoneUnlink(OrvuErr err) {
  return err == OrvuErr::OK || err == OrvuErr::UknownNode || err == OrvuErr::UnknownOsd;
}

}  // namespace

OrvuErr MsgHelperMigrate::MigrateFile(FileRefOut& file, std::vector<uint16_t>* source,
                                      std::vector<uint16_t>* destination) {
  std::shared_ptr<FileInode> inode = file.file;
  if (!inode || source == nullptr || destination == nullptr) return OrvuErr::InvalidArgument;
  const size_t n = source->size();
  if (destination->size() < n) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Destination shorter than source eid={} source={} destination={}",
             inode->eid(), n, destination->size());
    return OrvuErr::InvalidArgument;
  }

  chunks::MigrateChunkArgs args;
  std::shared_ptr<StripePattern> pattern;
  {
    std::shared_lock lock(inode->inode_lock());
    pattern = inode->disk_inode().pattern;
  }
  {
    std::shared_lock lock(inode->inode_lock());
    args.uid = inode->disk_inode().stat.uid;
  }
  {
    std::shared_lock lock(inode->inode_lock());
    args.gid = inode->disk_inode().stat.gid;
  }
  if (!pattern) return OrvuErr::InternalError;
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  SynchronizedCounter counter;
  const PathInfo path = chunks::CopyPathInfo(*inode);
  args.entry_id = inode->eid();
  args.pattern_type = static_cast<uint32_t>(pattern->type());
  args.path_info = &path;
  EcParams(pattern.get(), &args.ec_param3, &args.ec_param4);

  std::vector<uint16_t> to_ids;
  uint32_t k = 0;
  {
    WorkBatch batch(counter);
    for (size_t i = 0; i < n; ++i) {
      if ((*source)[i] == (*destination)[i]) continue;
      batch.Add(std::make_unique<chunks::MigrateFileWork>(args, (*source)[i], (*destination)[i], &results[k],
                                                          &counter));
      to_ids.push_back((*destination)[i]);
      ++k;
    }

    for (;;) {
      if (counter.TimedWaitForCount(k, std::chrono::milliseconds(kInterruptPollMs))) break;
      if (!inode->IsMigrationInterrupted()) continue;
      inode->SetMigrationMarks(false, true);
      file = FileRefOut();
      inode.reset();
      counter.WaitForCount(k);
      ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to migrate file(eid={}) as interrupted by other op",
               args.entry_id);
      return OrvuErr::InUse;
    }
  }

  for (uint32_t i = 0; i < k; ++i) {
    if (results[i] == OrvuErr::OK || results[i] == OrvuErr::DontExist) continue;
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to migrate file eid={} group_id={} err={}", args.entry_id,
             to_ids[i], OrvuErrToStr(results[i]));
    return results[i];
  }
  return OrvuErr::OK;
}

OrvuErr MsgHelperMigrate::UnlinkChunkFiles(const std::string& entryId, PathInfo& pathInfo, StripePatternType type,
                                           unsigned msgUserId, std::vector<uint16_t>* lose,
                                           std::vector<uint16_t>* other) {
  ORVU_LOG(LogTopic::kMigrate, kLogDbg, "Unlink chunks by migrate eid={}", entryId);
  if (lose == nullptr || other == nullptr || lose->size() != other->size()) return OrvuErr::UnknownOsd;
  const size_t n = lose->size();
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  std::vector<uint16_t> targets;
  SynchronizedCounter counter;
  {
    WorkBatch batch(counter);
    for (size_t i = 0; i < n; ++i) {
      if ((*lose)[i] == (*other)[i]) continue;
      chunks::UnlinkChunkArgs args;
      args.entry_id = entryId;
      args.path_info = &pathInfo;
      args.user_id = msgUserId;
      args.s3_seek = false;
      args.project_id = 0;
      args.caller_flag = false;
      args.size = -1;
      const size_t slot = targets.size();
      targets.push_back((*lose)[i]);
      batch.Add(std::make_unique<chunks::UnlinkChunkFileWork>(std::move(args), type, (*lose)[i], &results[slot],
                                                              &counter));
    }
  }

  OrvuErr result = OrvuErr::OK;
  std::vector<uint16_t> failed;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (IsDoneUnlink(results[i])) continue;
    failed.push_back(targets[i]);
    result = results[i];
  }
  if (!failed.empty()) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to unlink migrate chunks eid={} chunk_path={} group_ids={} err={}",
             entryId, StorageTk::GetFileChunkPath(&pathInfo, entryId), StringTk::UInt16VecToStr(&failed),
             OrvuErrToStr(result));
  }
  return result;
}
