// Recycle-bin listings (by deletion time, by path prefix, as a directory view) and the expiry
// that hands a bin's files to disposal once their retention has passed.
#include <pthread.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/snapshot.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/session/EntryLockStore.h"

namespace {

using recycle::RecycleKv;
using recycle::RecycleKvMap;

constexpr uint64_t kDayMs = 86400000;

bool Terminating() {
  Thread* self = Thread::CurrentThread();
  return self && self->IsTerminating();
}

// The shared rule of the listings: the record of a listed key joins `out`; false when it could
// not be read.
bool AddListed(MetaKV& db, const std::string& key, const std::string& eid, RecycleKvMap& out,
               rocksdb::ReadOptions* readOptions) {
  RecycleKv kv;
  OrvuErr err = readOptions ? db.RecycleExist(eid, kv, *readOptions) : db.RecycleExist(eid, kv);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, err == OrvuErr::DontExist ? kLogDbg : kLogWarn, "Failed to get recyclekv eid={}", eid);
    return false;
  }
  out.emplace(key, std::move(kv));
  return true;
}

// Gives the exclusive ownership of a file back when the step ends.
class ExclusiveOwner {
 public:
  explicit ExclusiveOwner(kv::RecycleFile& file) : file_(file) {}
  ~ExclusiveOwner() { file_.SetExclusiveTid(0); }
  ExclusiveOwner(const ExclusiveOwner&) = delete;
  ExclusiveOwner& operator=(const ExclusiveOwner&) = delete;

 private:
  kv::RecycleFile& file_;
};

}  // namespace

bool MetaKV::RecycleWalkMayGoOn(rocksdb::Iterator* it, const std::string& prefix) {
  return it->Valid() && it->key().starts_with(prefix) && env_->IsMasterServer() && !Terminating() &&
         env_->IsLocalUpAndClean();
}

OrvuErr MetaKV::ScanRecycleKeyTime(recycle::Recycle& bin, bool reverse, uint32_t limit, std::string& lastKey,
                                   RecycleKvMap& out) {
  const std::string prefix = recycle::GenTimePrefix(bin.id);
  std::string start = lastKey;
  if (start.empty()) {
    // The digits after the prefix never hold "/", the largest byte: prefix + "/" lies past the bin.
    start = bin.expire_time >= 0 ? prefix + StringTk::UInt64ToSortStr(static_cast<uint64_t>(bin.expire_time))
            : reverse             ? prefix + "/"
                                  : prefix;
  }
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return OrvuErr::OK;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfRecycle));
  if (reverse) {
    it->SeekForPrev(start);
  } else {
    it->Seek(start);
  }
  for (; RecycleWalkMayGoOn(it.get(), prefix); reverse ? it->Prev() : it->Next()) {
    std::string key = it->key().ToString();
    if (key == lastKey) continue;
    if (AddListed(*this, key, it->value().ToString(), out, nullptr) && out.size() >= limit) break;
  }
  return OrvuErr::OK;
}

OrvuErr MetaKV::ScanRecycleKeyPath(recycle::Recycle bin, uint32_t limit, RecycleKvMap& out, std::string pathPrefix,
                                   std::string lastKey) {
  const std::string prefix = recycle::GenPathPrefix(bin.id) + pathPrefix;
  const std::string start = lastKey.empty() ? prefix : lastKey;
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Scan recycle key path ={} last_key={}", pathPrefix, start);
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return OrvuErr::OK;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfRecycle));
  for (it->Seek(start); RecycleWalkMayGoOn(it.get(), prefix); it->Next()) {
    std::string key = it->key().ToString();
    std::string eid = it->value().ToString();
    ORVU_LOG(LogTopic::kKv, kLogInfo, "List key={} val={}", key, eid);
    if (key == lastKey) continue;
    if (AddListed(*this, key, eid, out, nullptr) && out.size() >= limit) break;
  }
  return OrvuErr::OK;
}

OrvuErr MetaKV::SearchRecycleDir(recycle::Recycle& bin, bool reverse, uint32_t limit, std::string& lastKey,
                                 RecycleKvMap& out) {
  const std::string prefix = recycle::GenPathPrefix(bin.id) + bin.path;
  const size_t n = prefix.size();
  // A reverse view without a last key starts after the directory's last key.
  std::string end;
  bool none = false;
  if (reverse && lastKey.empty()) {
    if (PrefixRangeEnd(kv::kCfRecycle, prefix, &end, &none) != OrvuErr::OK || none) return OrvuErr::OK;
  }
  // Held so that a rebuild cannot close the database under the walk.
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return OrvuErr::OK;
  }
  const rocksdb::Snapshot* snapshot = WholeBatchesSnapshot();
  rocksdb::ReadOptions readOptions;
  readOptions.snapshot = snapshot;
  {
    std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfRecycle, readOptions));
    std::string position;
    auto seek = [&](const std::string& target) {
      position = target;
      if (reverse) {
        it->SeekForPrev(target);
      } else {
        it->Seek(target);
      }
    };
    // Past (forward) or before (reverse) the whole subdirectory that holds `key`'s entry;
    // false when the entry lies directly in the directory.
    auto seekPastSubdir = [&](const std::string& key) {
      size_t slash = key.find('/', n);
      if (slash == std::string::npos) return false;
      std::string cut = key.substr(0, slash);
      seek(reverse ? cut + "/" : cut + "//");
      return true;
    };
    if (lastKey.empty()) {
      seek(reverse ? end : prefix);
    } else if (!seekPastSubdir(lastKey)) {
      seek(lastKey);
    }
    uint32_t counted = 0;
    while (it->Valid() && it->key().starts_with(prefix)) {
      std::string key = it->key().ToString();
      ORVU_LOG(LogTopic::kKv, kLogDbg, "now_key={}   dir_path={}   key={}", position, prefix, key);
      if (key != lastKey && AddListed(*this, key, it->value().ToString(), out, &readOptions)) {
        counted++;
        if (out.size() >= limit || counted >= limit) break;
      }
      // A key that is itself the seek target ("<dir>//" forward, "<dir>/" reverse) would be
      // found again and again: step over it.
      if (!seekPastSubdir(key) || (it->Valid() && it->key() == key)) {
        if (reverse) {
          it->Prev();
        } else {
          it->Next();
        }
      }
    }
  }
  db_->ReleaseSnapshot(snapshot);
  return OrvuErr::OK;
}

OrvuErr MetaKV::DisposalRecycleFile(RecycleKv& kv, uint32_t recycleId, bool isSecondary,
                                    std::optional<uint32_t> requesterUid) {
  (void)isSecondary;
  kv::RecycleEnv& renv = *recycle_env_;
  if (RecycleExist(kv.eid, kv) != OrvuErr::OK) return OrvuErr::OK;
  const std::string eid = kv.eid;
  // A restore cut short may have made the file's name again: that name holds the data.
  if (kv::HasRestoreIntent(*this, eid)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Recycled file has a restore under way eid={}", eid);
    return OrvuErr::InUse;
  }
  const bool rootMirrored = renv.IsRootMirrored();
  bool mirrored = rootMirrored;

  kv::RecycleFileStore* store = renv.file_store();
  OrvuErr refErr = OrvuErr::InternalError;
  std::unique_ptr<kv::RecycleFile> file;
  bool live = false;
  bool orphaned = false;  // found only without its directory
  // Under the root's flag first. A mirrored directory below a root that is not mirrored keeps
  // its files' inodes in the pair's own tree: a file not found there is looked for under the
  // other flag, else its records would go and leave the inode and its data for good.
  for (int pass = 0; pass < 2 && store != nullptr && !file; ++pass) {
    if (pass == 1 && refErr != OrvuErr::DontExist) break;
    mirrored = pass == 0 ? rootMirrored : !rootMirrored;
    EntryInfo entry(0, kv.pid, eid, std::string(), DirEntryType::kRegularFile,
                    mirrored ? EntryInfo::kFlagMirrored : 0);
    if (kv.in_use) {
      file = store->RefFile(&entry, false, &refErr);
      live = file && !file->IsUnlinkedInode();
    }
    if (!file) {
      file = store->RefFile(&entry, true, &refErr);
      orphaned = file != nullptr;
    }
  }
  if (!file) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to ref file err={} kv={}", OrvuErrToStr(refErr), kv.ToStr());
    if (refErr != OrvuErr::DontExist) return refErr;
    RemoveRecycleKv(eid);
    return OrvuErr::OK;
  }
  if (!file->SetExclusiveTid(static_cast<unsigned long>(pthread_self()))) return OrvuErr::InUse;
  ExclusiveOwner owner(*file);
  // Restored, or moved to another bin, since the first read?
  if (RecycleExist(eid, kv) != OrvuErr::OK) return OrvuErr::OK;
  if (kv.recycle_id != recycleId) return OrvuErr::NotSupported;
  if (requesterUid && *requesterUid != 0 && *requesterUid != file->owner_uid()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Refused disposal of eid={} by uid={}", eid, *requesterUid);
    return OrvuErr::PermissionDenied;
  }
  if (live) {
    // The file is back in its directory: its data is in use, only the records are stale.
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Recycled file is linked again eid={}, removing its records", eid);
    RemoveRecycleKv(eid);
    return OrvuErr::OK;
  }

  const std::string peid = file->GetOrigPeid();
  const uint32_t defaultBucket = kv.bucket.default_bucket_id;
  const uint32_t backupBucket = kv.bucket.backup_bucket_id;
  if (kv.in_use && orphaned) {
    // Open when it went into the bin, and its directory is gone since: the holder may sit in that
    // directory's cache, out of reach, and this object be a copy read afresh. Ending the file
    // through it would take the data from under the open handles; the holder's last close ends
    // it (and the start-up, when no handle came back).
    const OrvuErr saved = store->DisposalSave(*file, peid, true, defaultBucket, backupBucket);
    if (saved != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to save disposal err={} eid={}", OrvuErrToStr(saved), eid);
      return saved;
    }
    RemoveRecycleKv(eid);
    return OrvuErr::OK;
  }
  // The record comes first: an inode file removed without one would leave its data behind.
  OrvuErr err = store->DisposalSave(*file, peid, false, defaultBucket, backupBucket);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to save disposal err={} eid={}", OrvuErrToStr(err), eid);
    return err;
  }
  OrvuErr unlinked = file->UnlinkInodeFile(eid, mirrored);
  if (unlinked == OrvuErr::OK) {
    uint64_t project = file->project_id();
    if (project != 0) SubProjectQuotaUsed(project, 'f', CallContext{"DisposalRecycleFile", eid});
    RemoveRecycleKv(eid);
    return OrvuErr::OK;
  }
  // The inode file is still there: a disposal record of it would let the collector delete the
  // data of a live file.
  OrvuErr undo = DisposalDeleteSwitch(eid);
  if (undo != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to remove disposal err={} eid={}", OrvuErrToStr(undo), eid);
  }
  if (unlinked != OrvuErr::InUse) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to unlink inode err={} eid={}", OrvuErrToStr(unlinked), eid);
    return unlinked;
  }
  // Open: the file reaches disposal at its last close.
  err = store->DisposalSave(*file, peid, true, defaultBucket, backupBucket);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to save disposal err={} eid={}", OrvuErrToStr(err), eid);
    return err;
  }
  file->SetPendingUnlink();
  RemoveRecycleKv(eid);
  return OrvuErr::OK;
}

void MetaKV::NotifySecondaryOfDisposal(uint32_t recycleId, const std::string& eid) {
  kv::RecycleSecondary* secondary = recycle_env_->secondary();
  if (!secondary) return;
  kv::SecondaryAnswer answer = secondary->DisposalSlaveRecycle(recycleId, eid);
  if (answer.status == kv::SecondaryAnswer::kNoGroup) return;
  if (answer.status == kv::SecondaryAnswer::kReplied && answer.result == OrvuErr::OK) return;
  // The secondary may still hold the file: only a resync brings the pair together again.
  ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to remove remote kv err={}", OrvuErrToStr(answer.result));
  if (CacheSetFlushStateSwitch(true, "ScanRecycleKeyTimeAndDisposal")) CacheTriggerFlush();
  env_->SetMirrorNeedsResync(false, "ignore");
}

bool MetaKV::ScanRecycleKeyTimeAndDisposal(uint32_t recycleId) {
  kv::RecycleEnv& renv = *recycle_env_;
  const std::string prefix = recycle::GenTimePrefix(recycleId);
  const uint64_t now = renv.NowRealtimeMs();
  recycle::Recycle cfg;
  if (!renv.GetRecycleCfg(recycleId, cfg)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Recycle is not exist id={}", recycleId);
    return false;
  }
  // A bin without a retention (negative) keeps its files; one longer than the clock's age
  // expires nothing.
  if (cfg.expire_time < 0 || static_cast<uint64_t>(cfg.expire_time) > now / kDayMs) return true;
  const uint64_t cutoff = now - static_cast<uint64_t>(cfg.expire_time) * kDayMs;

  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return true;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfRecycle));
  for (it->Seek(prefix); RecycleWalkMayGoOn(it.get(), prefix); it->Next()) {
    std::string eid = it->value().ToString();
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Delete key={} val={}", it->key().ToString(), eid);
    FileIDLock fileLock(&renv.entry_locks(), eid);
    RecycleKv kv;
    OrvuErr err = RecycleExist(eid, kv);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, err == OrvuErr::DontExist ? kLogDbg : kLogWarn, "Failed to get recyclekv eid={}", eid);
      continue;
    }
    // Every further key of the bin is younger.
    if (kv.del_time > cutoff) break;
    err = DisposalRecycleFile(kv, recycleId, false);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "DisposalRecycleFile err={} eid={}", OrvuErrToStr(err), eid);
      continue;
    }
    NotifySecondaryOfDisposal(recycleId, eid);
  }
  return true;
}
