/*
 * Flushes one logged file to S3 and, once its data is there, moves its inode to layer 2. Process
 * decides whether the server and the run allow it, NotifyOssS3Put turns the log entry into a
 * marked inode, and PutMarked transfers the data, switches the layer under the tiering lock and
 * informs the secondary. The order protects the data: the upload comes before the switch, and the
 * local chunk files are unlinked last, after the inode was saved and the secondary's update
 * reported success. Each put ends in one kPut code, which Count adds to the record of the scan
 * that queued the work.
 */
#include "mds/tiering/S3Work.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/net/message/PathInfo.h"
#include "common/net/message/StatData.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/MsgHelperUnlink.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/tiering/FlushExport.h"
#include "mds/tiering/TieringFileFSM.h"
#include "mds/tiering/s3io/Context.h"
#include "mds/tiering/S3Engine.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/TieringApp.h"

namespace tiering {

// The job and the log entry are kept by value, while the scan is a plain pointer that is used up
// to the last statement of Process.
S3Work::S3Work(S3ScanWork* scan, const kv::S3FileLogEntry& entry)
    : job_(scan->job()), log_entry_(entry), scan_(scan) {}

namespace {

// Leaves the inode's tiering mark, on every way out of the put.
class TieringMark {
 public:
  explicit TieringMark(FileInode& inode) : inode_(inode) {}
  ~TieringMark() { (void)inode_.MarkTiering(false); }
  TieringMark(const TieringMark&) = delete;
  TieringMark& operator=(const TieringMark&) = delete;

 private:
  FileInode& inode_;
};

// Holds the tiering lock taken by LockForDoTiering; clears the tiering flag and unlocks.
class TieringLock {
 public:
  // Takes no lock itself. Build it only after LockForDoTiering has returned true, or the
  // destructor would release a lock that this thread does not hold.
  explicit TieringLock(FileInode& inode) : inode_(inode) {}
  ~TieringLock() { inode_.UnlockTiering(true); }
  TieringLock(const TieringLock&) = delete;
  TieringLock& operator=(const TieringLock&) = delete;

 private:
  FileInode& inode_;
};

// The value is a snapshot, since the lock is gone on return; that is why PutMarked asks again once
// it holds the tiering lock. Don't call this with inode_lock held, because std::shared_mutex must
// not be locked twice by one thread.
uint32_t LayerOf(FileInode& inode) {
  std::shared_lock lock(inode.inode_lock());
  return inode.disk_inode().tiering_layer;
}

void Unexpected(const char* what) { ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", what); }

}  // namespace

// Finds the inode of the log entry, rules out files that are busy, unlinked or already tiered, and
// hands the rest to PutMarked with the tiering mark set. The returned code decides which counter
// Process raises.
uint32_t S3Work::NotifyOssS3Put() {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to flush {}", log_entry_.ToStr());
  StoreApp* store_app = StoreApp::OfCurrentThread();
  MetaStore* meta = store_app != nullptr ? store_app->store_meta_store() : nullptr;
  if (meta == nullptr) return kPutFailed;
  NodeStoreServers* mds_nodes = store_app->mds_nodes();
  const bool root_mirrored = mds_nodes != nullptr && mds_nodes->IsRootMirrored();
  const std::string& eid = log_entry_.s3f.eid;
  const std::string& peid = log_entry_.peid;

  DirRefOut dir_ref = meta->RefDir(peid, root_mirrored, true, false);
  EntryInfo ei;
  bool have_ei = false;
  if (dir_ref.dir) {
    auto [err, found] = dir_ref.dir->GetEntryInfoByEid(eid);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fetch entry info eid={} peid={} err={}", eid, peid,
               OrvuErrToStr(err));
      // Only DontExist goes on to the lookup with a hand-built entry below; any other error ends
      // the put as gone.
      if (err != OrvuErr::DontExist) return kPutGone;
    } else {
      ei = found;
      have_ei = true;
    }
  }
  // Reached when the directory could not be referenced or has no entry for the eid. The entry
  // built here carries just the two ids and the mirrored flag, with owner and type left at 0, and
  // RefFile then decides whether the file still exists.
  if (!have_ei) {
    ei = EntryInfo();
    ei.owner_node_id = 0;
    ei.parent_entry_id = peid;
    ei.entry_id = eid;
    ei.entry_type = static_cast<DirEntryType>(0);
    ei.flags = EntryInfo::kFlagMirrored;
  }

  FileRefOut ref = meta->RefFile(&ei, true, false, true, true, false);
  if (!ref.file) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "RefFile failed");
    return kPutGone;
  }
  std::shared_ptr<FileInode> inode = ref.file;
  {
    std::shared_lock lock(inode->inode_lock());
    const DiskFileInode& d = inode->disk_inode();
    // The mismatches in this block and in the link check below are logged and do not stop the put.
    if (((d.feature_flags & DiskFileInode::kFlagMirrored) != 0) != root_mirrored) Unexpected("");
    if (inode->eid() != eid) Unexpected("");
    if (ei.parent_entry_id != peid) Unexpected("");
    if (job_.is_tiering && d.tiering_id != log_entry_.s3f.id) Unexpected("s3 id not equal tiering id");
  }
  if (job_.is_link) {
    std::shared_lock lock(inode->s3_lock());
    if (inode->disk_inode().s3link_id != log_entry_.s3f.id) Unexpected("s3 id not equal bucketlink id");
  }
  // Checked before the mark is set, so a busy file is left untouched and counted as deferred.
  if (ref.in_use) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "File recently used eid={} peid={}", eid, peid);
    return kPutDeferred;
  }
  if (!inode->MarkTiering(true)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "File is unlinked eid={} peid={}", eid, peid);
    return kPutGone;
  }
  // Built only after MarkTiering(true) succeeded, so the refusal above clears nothing. From here
  // the mark covers the rest of the put, including all of PutMarked.
  TieringMark mark(*inode);
  MetaKV* kv = scan_->engine()->tiering_app()->meta_kv();
  if (LayerOf(*inode) == 2) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "File already in s3 eid={}", eid);
    // The status switch is appended although nothing is uploaded, so the log also gets layer 2 for
    // a file that was tiered before this work ran.
    if (kv != nullptr) (void)kv->TieringAppendStatusSwitch(log_entry_.s3f, 2);
    return kPutNothing;
  }
  // This skip is for link jobs alone. A tiering job with a layer 1 file goes on, and PutMarked
  // exports that file whole.
  if (job_.is_link && LayerOf(*inode) == 1) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Skip clean newly-local-created s3link file eid={}", eid);
    return kPutSkipped;
  }
  // No directory reference is held across the storage-server requests.
  dir_ref.dir.reset();
  ref.dir.reset();
  return PutMarked(inode, ei);
}

// Expects the inode to be marked by the caller. Failures up to the layer switch return with the
// layer as it was and the chunk files in place.
uint32_t S3Work::PutMarked(std::shared_ptr<FileInode>& inode, EntryInfo& ei) {
  const std::string& eid = log_entry_.s3f.eid;
  const std::string& peid = log_entry_.peid;
  std::shared_ptr<StripePattern> pattern;
  int64_t size = 0;
  {
    std::shared_lock lock(inode->inode_lock());
    // Copying the shared pointer keeps this pattern alive after the lock is released, even if the
    // inode is given another one.
    pattern = inode->disk_inode().pattern;
    size = inode->disk_inode().stat.size;
  }
  if (!pattern) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to read pattern eid={} peid={}", eid, peid);
    return kPutFailed;
  }
  const uint32_t num_osds = static_cast<uint32_t>(pattern->ImmutableStripeOsds().size());
  if (!CanDoS3Put(*inode, num_osds)) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Check s3 put eid={} num_osds={}", eid, num_osds);
    // The two refusals end in different counters: an empty file gives kPutSkipped and raises
    // nr_skipped, while a sparse file without any blocks gives kPutNothing and raises nr_done.
    return size == 0 ? kPutSkipped : kPutNothing;
  }
  const S3BucketInfo& buckets = job_.is_tiering ? job_.tiering_cfg.buckets : job_.link_cfg.buckets;
  S3Statistic stat;
  TieringFileFSM fsm(buckets, &stat);
  if (!fsm.InitTieringFileInfo(inode, peid)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to init tiering info eid={}", eid);
    return kPutFailed;
  }
  bool all_clean = true;
  OrvuErr err = OrvuErr::OK;
  // Link jobs use the chunk put alone. A tiering job skips it for a layer 1 file and exports the
  // file whole; for other layers it puts the chunks first and adds the export only if all_clean
  // came back false.
  if (job_.is_link || LayerOf(*inode) != 1) {
    err = fsm.TieringFile(TieringOp::kPut, inode, scan_->put_queue(), all_clean);
  }
  if (job_.is_tiering && err == OrvuErr::OK && (LayerOf(*inode) == 1 || !all_clean)) {
    err = ExportFile(inode, job_.tiering_cfg.buckets.default_bucket_id, stat, ei);
  }
  // An abort is not a failure of the file, so it is counted as deferred.
  if (err == OrvuErr::Abort) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Abort tiering eid={}", eid);
    return kPutDeferred;
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put tiering eid={} err={}", eid, OrvuErrToStr(err));
    return kPutFailed;
  }
  // Taken after the transfer, so the upload itself runs under the mark alone and the lock covers
  // only the switch and the cleanup.
  if (!inode->LockForDoTiering()) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to get tiering lock eid={}", eid);
    return kPutDeferred;
  }
  TieringLock lock(*inode);
  MetaKV* kv = scan_->engine()->tiering_app()->meta_kv();
  // The layer may have changed while the data was being sent and no tiering lock was held, hence
  // the second check.
  if (LayerOf(*inode) == 2) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "File is already s3 eid={}", eid);
    if (kv != nullptr) (void)kv->TieringAppendStatusSwitch(log_entry_.s3f, 2);
    return kPutNothing;
  }
  // Must be read before CheckAndUpdateTieringType, which can overwrite s3_size; the secondary's
  // update needs the earlier value.
  uint64_t old_s3size = 0;
  {
    std::shared_lock ilock(inode->inode_lock());
    old_s3size = inode->disk_inode().s3_size;
  }
  err = CheckAndUpdateTieringType(inode, &ei);
  if (err == OrvuErr::InUse) return kPutDeferred;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to update pattern eid={} err={}", eid, OrvuErrToStr(err));
    return kPutFailed;
  }
  // A failure here does not undo the switch: the primary has already saved layer 2, so the result
  // stays kPutDone and only the unlinking is left out.
  const bool peer_told = TieringFileFSM::UpdateRemoteInodeAndS3Stat(ei, 2, inode, static_cast<long>(old_s3size));
  if (!peer_told) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to update slave pattern eid={},peid={}", ei.entry_id,
             ei.parent_entry_id);
  }
  if (kv != nullptr) (void)kv->TieringAppendStatusSwitch(log_entry_.s3f, 2);
  if (!peer_told) {
    // Neither the new layer nor a mark that it lacks it reached the secondary (this node may have
    // lost its group to it): its copy of the file still reads these chunk files.
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Kept the chunk files of eid={}: the secondary has not taken the new layer",
             eid);
    return kPutDone;
  }
  // Read under the inode lock, which is released again before the unlink. The unlink still runs
  // under the tiering lock and the mark; on return the lock is released first and the mark is
  // cleared after it, in the caller.
  bool s3_seek = false;
  {
    std::shared_lock ilock(inode->inode_lock());
    s3_seek = inode->disk_inode().IsSupportS3Seek();
  }
  (void)MsgHelperUnlink::unlinkChunkFilesInternal(inode, 0xffffffff, s3_seek, true, -1);
  return kPutDone;
}

// Works on values copied under the locks and changes nothing. The order of the checks matters: an
// inode with neither id is refused first, then layer 3 is accepted before the target count and the
// size are looked at.
bool S3Work::CanDoS3Put(FileInode& inode, uint32_t num_osds) {
  const std::string& eid = log_entry_.s3f.eid;
  uint32_t tiering_id = 0;
  uint32_t layer = 0;
  int64_t size = 0;
  int64_t btime = 0;
  uint32_t chunk_size = 0;
  {
    std::shared_lock lock(inode.inode_lock());
    const DiskFileInode& d = inode.disk_inode();
    tiering_id = d.tiering_id;
    layer = d.tiering_layer;
    size = d.stat.size;
    btime = d.stat.btime.sec;
    chunk_size = d.pattern ? d.pattern->chunk_size() : 0;
  }
  uint32_t link_id = 0;
  {
    std::shared_lock lock(inode.s3_lock());
    link_id = inode.disk_inode().s3link_id;
  }
  if (tiering_id == 0 && link_id == 0) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Zero tiering and s3link id eid={}", eid);
    return false;
  }
  // Accepted whatever the size, so an empty file in layer 3 is still put.
  if (layer == 3) return true;
  if (num_osds == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Invalid num_stripe_osds eid={},tid={}", eid, tiering_id);
    return false;
  }
  // A linked file is held back while the kv store has an entry for this link id, birth time and
  // eid. Without a kv store the check is passed over.
  if (link_id != 0) {
    MetaKV* kv = scan_->engine()->tiering_app()->meta_kv();
    if (kv != nullptr && kv->BucketlinkExist(MetaKV::GenBucketlinkKey(link_id, btime, eid))) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "File May load by preload async eid={}", eid);
      return false;
    }
  }
  if (size <= 0) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Empty file eid={},tid={}", eid, tiering_id);
    return false;
  }
  const StatData stat = inode.GetStat(false).second;
  // A file with data that is not flagged sparse needs no look at its blocks.
  if ((stat.flags & StatData::kFlagSparse) == 0) return true;
  const uint64_t chunk = chunk_size != 0 ? chunk_size : 1;
  // Only targets that the size can reach are checked. With 1 MiB chunks, 4 targets and a size of
  // 2500000 bytes, the rounded-up division gives 3 chunks, so n is 3 and the fourth target is
  // ignored. The fallback chunk size of 1 avoids a division by zero when there is no pattern.
  const uint64_t n = std::min<uint64_t>(num_osds, (static_cast<uint64_t>(size) + chunk - 1) / chunk);
  for (uint64_t i = 0; i < n; ++i) {
    // A target without a block count is logged and treated as having no blocks.
    if (i >= stat.target_blocks.size()) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Bug: osd number larger than stripes");
      continue;
    }
    if (stat.target_blocks[i] != 0) return true;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Found spare file with no chunk blocks and skip put to S3 eid={} tid={} sz={}", eid,
           tiering_id, size);
  return false;
}

// PutMarked calls this with the tiering lock held. The layer, size and key are changed in memory
// and saved as one step, so they succeed or are rolled back together.
OrvuErr S3Work::CheckAndUpdateTieringType(std::shared_ptr<FileInode>& inode, EntryInfo* ei) {
  // More than one counted reference means that somebody else is holding the file; the switch is
  // then left to a later flush.
  if (inode->nr_counted_refs().load() > 1) return OrvuErr::InUse;
  uint32_t tiering_id = 0;
  {
    std::shared_lock lock(inode->inode_lock());
    tiering_id = inode->disk_inode().tiering_id;
  }
  // Without a tiering id only the layer is set, and the size, key and quota steps below do not
  // apply.
  if (tiering_id == 0) return inode->SetTieringLayer(ei, 2);

  const PathInfo path = chunks::CopyPathInfo(*inode);
  const std::string key = StorageTk::GenTieringS3Key(&path, inode->eid());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t project = 0;
  int64_t delta = 0;
  {
    // Held exclusively across the save, so nobody who reads under inode_lock sees layer 2 before
    // it is known whether the save worked.
    std::unique_lock lock(inode->inode_lock());
    DiskFileInode& d = inode->disk_inode();
    // Restored as it was when the save fails, so memory never claims what the disk lacks.
    const DiskFileInode before = d;
    const bool size_changed = static_cast<uint64_t>(d.stat.size) != d.s3_size;
    if (size_changed) {
      const int64_t old = static_cast<int64_t>(d.s3_size);
      // The delta is the growth since the last put: from 100 to 150 bytes it is 50, from 100 to 30
      // it is -70. A stored size that reads as negative counts as 0, so the whole current size
      // becomes the delta.
      delta = d.stat.size - std::max<int64_t>(old, 0);
      project = d.project_id;
      d.s3_size = static_cast<uint64_t>(d.stat.size);
    }
    d.tiering_layer = 2;
    // As SetTieringLayer does, and as the secondary's copy ends: a tiered file keeps no hot part.
    d.hot_size = 0;
    // An empty key leaves the stored one in place.
    if (!key.empty()) d.s3_key = key;
    d.stat.atime = StatTime{now.tv_sec, now.tv_nsec};
    const OrvuErr err = inode->SaveToDisk(ei, true);
    if (err != OrvuErr::OK) {
      d = before;
      return err;
    }
  }
  MetaKV* kv = scan_->engine()->tiering_app()->meta_kv();
  // Done after the save and outside the inode lock, so a failed save leaves the quota alone. The
  // project is filled in only when the size changed, and project 0 is not charged.
  if (project != 0 && delta != 0 && kv != nullptr) (void)kv->AddS3ProjectQuotaUsed(project, delta);
  return OrvuErr::OK;
}

OrvuErr S3Work::ExportFile(std::shared_ptr<FileInode>& inode, uint32_t bucket_id, S3Statistic& stat,
                           const EntryInfo& ei) {
  FlushExport* ops = scan_->flush_export();
  StoreApp* store_app = StoreApp::OfCurrentThread();
  MetaStore* meta = store_app != nullptr ? store_app->store_meta_store() : nullptr;
  if (ops == nullptr || meta == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to export eid={} err={}", log_entry_.s3f.eid,
             OrvuErrToStr(OrvuErr::NotSupported));
    return OrvuErr::NotSupported;
  }
  // A record of this export's own: the rule's bucket, no link, the configured chunks per batch.
  s3link::BucketLink record;
  record.import_cfg.bid = bucket_id;
  record.export_cfg.bid = bucket_id;
  record.export_cfg.strips = ops->strips();
  DFS::FileInfo info;
  meta->FillDfsFileInfo(inode, bucket_id, info, ei, "");
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Fill tiering info for expiort ={}", info.ToStr());
  std::string etag;
  std::string version;
  const OrvuErr err = ops->ExportFile(record, info, etag, version);
  if (err != OrvuErr::OK) return err;
  stat.valid = 1;
  {
    std::shared_lock lock(inode->inode_lock());
    stat.uid = inode->disk_inode().stat.uid;
    stat.gid = inode->disk_inode().stat.gid;
  }
  tiering::Context head;
  head.key = StorageTk::GenTieringS3Key(&info.path_info, info.entry.entry_id);
  // Reading the object back under the key built from the same path and entry id confirms the
  // export. If that fails, PutMarked returns before the layer switch and the local chunks stay.
  if (!ops->HeadObject(head).ok()) return OrvuErr::InternalError;
  stat.s3_size = static_cast<int64_t>(head.size);
  return OrvuErr::OK;
}

void S3Work::Count(uint32_t result) {
  // Counted into the record of the scan that queued the work, never a newer current record.
  const std::shared_ptr<TieringRecord>& record = scan_->record();
  if (!record) return;
  // A file with nothing left to do counts as done, just like a fresh put, while a vanished file
  // and a skipped one share nr_skipped.
  switch (result) {
    case kPutDone:
    case kPutNothing: record->nr_done.fetch_add(1); break;
    case kPutDeferred: record->nr_deferred.fetch_add(1); break;
    case kPutGone:
    case kPutSkipped: record->nr_skipped.fetch_add(1); break;
    case kPutFailed: record->nr_failed.fetch_add(1); break;
    default: ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unexpected condition {}", "Wont reach here"); break;
  }
}

// Runs the put if the server and the run allow it; whichever branch is taken, control reaches the
// two scan calls at the end.
void S3Work::Process(char*, unsigned, char*, unsigned) {
  const std::string& eid = log_entry_.s3f.eid;
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start flush tiering eid={}", eid);
  TieringApp* app = scan_->engine()->tiering_app();
  const std::shared_ptr<TieringRecord>& record = scan_->record();
  // The first three branches leave the record's counters alone, so files passed over for a resync,
  // a lost master role, shutdown or an abort do not show up in them.
  if (app->mirror_resync_running()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Skipped flush s3f={} reason=(resync running)", log_entry_.ToStr());
  } else if (!app->IsMasterServer() || app->AppTerminating()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Skipped tiering eid={} reason=(not master)", eid);
  } else if (job_.is_tiering && record && record->state.load() == TieringRecord::kAborted) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Abort tiering eid={}", eid);
  } else {
    if (job_.is_tiering && record) {
      uint8_t requested = TieringRecord::kRequested;
      // The first work to get here moves the run from requested to running, and for later ones the
      // exchange does nothing. A plain store could overwrite an abort that arrived after the check
      // above.
      record->state.compare_exchange_strong(requested, TieringRecord::kRunning);
    }
    if (!app->IsLocalUpAndClean()) {
      // Unlike the skips above, a server that is not up and clean counts the file as failed.
      if (record) record->nr_failed.fetch_add(1);
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Skipped flush s3f={} reason=(not up+clean)", log_entry_.ToStr());
    } else {
      const uint32_t result = NotifyOssS3Put();
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Handled tiering eid={} st={}", eid, result);
      Count(result);
    }
  }
  // The eid leaves the in-flight set before the work reports itself finished, so a scan that has
  // seen its last put finish no longer finds this file in the set. PutFinished is the last use of
  // scan_.
  scan_->RemoveInflight(eid);
  scan_->PutFinished();
}

}  // namespace tiering
