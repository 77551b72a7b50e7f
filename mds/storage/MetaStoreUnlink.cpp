// Removing file names, the disposal and recycle-bin records of removed files, and removing
// directory inodes.
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/net/message/S3BucketInfo.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

StoreApp& App() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : StoreApp::None();
}

#define TOPIC_LOG(topic, fn, level, ...)                                                           \
  do {                                                                                             \
    if (ORVU_LOG_ENABLED(topic, level)) {                                                          \
      Logger::logger_->Log(topic, (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str());      \
    }                                                                                              \
  } while (0)

// Whether the file's own record (or its inode in memory) still keeps it inlined in its directory,
// as the dentry read before the file's lock said.
bool StillInlinedHere(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.is_inlined() && !file.is_rof();
}

uint32_t LinkCount(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().stat.nlink;
}

// A path as the recycle record keeps it: without one trailing "/" ("/" itself becomes empty).
std::string RecyclePath(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

// The intent of removing the last name of ctx's file.
kv::StoreIntent UnlinkIntent(const MetaStore::UnlinkContext& ctx, uint32_t flags) {
  kv::StoreIntent in;
  in.op = kv::StoreIntent::Op::kUnlinkFile;
  in.flags = flags;
  in.peid = ctx.entry->parent_entry_id;
  in.name = ctx.dentry->name();
  in.eid = ctx.entry->entry_id;
  in.mirrored = ctx.entry->IsMirrored();
  return in;
}

// The intent of a removed last name: its delete rides in the next synced batch (the next
// change's record), since the entry id never gets a name again and start-up finishes a
// surviving one harmlessly (the name is not the entry's any more, the count is taken again).
void DropLastNameIntent(const kv::StoreIntent& intent) {
  MetaKV* kv = App().meta_kv();
  if (kv != nullptr) kv::DeferDeleteStoreIntent(*kv, intent);
}

void DropIntent(const kv::StoreIntent& intent) {
  MetaKV* kv = App().meta_kv();
  if (kv == nullptr) return;
  const OrvuErr err = kv::DeleteStoreIntent(*kv, intent);
  if (err != OrvuErr::OK) {
    STORE_LOG("UnlinkFile", kLogWarn, "Failed to drop intent key={} err={}", Esc(intent.Key()), OrvuErrToStr(err));
  }
}

// One of several names of a file goes: the link-count intent before the name, so that start-up
// sets the count from the names left (FinishLinkCount) when a kill comes before the count fell.
struct LinkGuard {
  kv::StoreIntent intent;
  bool armed = false;

  OrvuErr Arm(const kv::StoreIntent& unlink) {
    intent = unlink;
    intent.op = kv::StoreIntent::Op::kLinkCount;
    intent.flags = 0;
    MetaKV* kv = App().meta_kv();
    if (kv == nullptr) return OrvuErr::OK;
    const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
    armed = put == OrvuErr::OK;
    return put;
  }
  void Drop() {
    if (armed) DropIntent(intent);
    armed = false;
  }
};

// Whether the name file of `name` is still in dir's dentries directory.
bool NameStays(DirInode& dir, const std::string& name) {
  std::string dentries;
  {
    std::shared_lock lock(dir.lock());
    dentries = dir.dentry_cache().dentries_path();
  }
  struct stat st {};
  return ::lstat((dentries + "/" + name).c_str(), &st) == 0 || errno != ENOENT;
}

// A removal that failed while the name stays: the record written for it goes again (with the
// intent), or the data would be collected under a live name. A name that went keeps both; the
// next start finishes the removal.
void UndoRecord(DirInode& dir, const kv::StoreIntent& intent, bool recycled, bool pending) {
  if (!NameStays(dir, intent.name)) return;
  MetaKV* kv = App().meta_kv();
  if (kv == nullptr) return;
  OrvuErr err;
  if (recycled) {
    err = kv->RemoveRecycleKv(intent.eid);
    if (err == OrvuErr::OK) err = kv::DeleteStoreIntent(*kv, intent);
  } else {
    err = kv::DisposalDropWithIntent(*kv, intent.eid, pending, intent);
  }
  if (err != OrvuErr::OK) {
    STORE_LOG("UnlinkFile", kLogErr, "Failed to drop the record of a failed unlink eid={} err={}", Esc(intent.eid),
              OrvuErrToStr(err));
  }
}

}  // namespace

OrvuErr MetaStore::UnlinkFile(UnlinkContext& ctx) {
  if (!ctx.dir) {
    storelog::Assert("unlink without directory");
    return OrvuErr::InvalidArgument;
  }
  if (!ctx.dentry) {
    auto [err, dentry] = ctx.dir->GetDentry(ctx.name);
    if (err != OrvuErr::OK) {
      return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem ? err : OrvuErr::DontExist;
    }
    ctx.dentry = std::move(dentry);
  }
  ctx.inlined = ctx.dentry->IsInlined();
  EntryInfo ownEntry;
  EntryInfo* callerEntry = ctx.entry;
  if (ctx.entry == nullptr) {
    std::string dirId;
    {
      std::shared_lock lock(ctx.dir->lock());
      dirId = ctx.dir->disk_inode().eid;
    }
    ownEntry = ctx.dentry->FetchEi(dirId);
    ctx.entry = &ownEntry;
  }
  OrvuErr result = OrvuErr::OK;
  do {
    if (!ctx.file) {
      FileRefOut ref = RefFile(ctx.dir, ctx.entry, true, false, ctx.name_record);
      if (!ref.file) {
        // Read before the lock, the dentry may point at a twin that has gone since.
        result = ctx.name_record != nullptr && ref.err == OrvuErr::DontExist ? OrvuErr::AttrOutdated : ref.err;
        break;
      }
      ctx.file = std::move(ref.file);
    }
    if (ctx.name_record != nullptr && !StillInlinedHere(*ctx.file)) {
      ctx.file.reset();
      result = OrvuErr::AttrOutdated;
      break;
    }
    if (ctx.check_recycle && !ctx.dir_path.empty() && !ctx.recycle_id_given) {
      ctx.recycle_id = App().GetRecycleIDByPath(ctx.dir_path);
    }
    const uint32_t nlink = LinkCount(*ctx.file);
    if (ctx.recycle_id != 0) {
      result = UnlinkRecycled(ctx, nlink);
    } else if (ctx.inlined) {
      result = UnlinkInlined(ctx, nlink);
    } else {
      result = UnlinkSeparate(ctx, nlink);
    }
  } while (false);
  // Our own descriptor must not outlive the call in the caller's context.
  if (ctx.entry == &ownEntry) ctx.entry = callerEntry;
  return result;
}

void MetaStore::DropOneLink(UnlinkContext& ctx) {
  OrvuErr err = ctx.file->AddNrHardlinks(ctx.entry, -1);
  if (err != OrvuErr::OK) {
    STORE_LOG("UnlinkFile", kLogWarn, "Failed to decrease link ei={} err={}", ctx.entry->str(), OrvuErrToStr(err));
  }
}

void MetaStore::DropS3Record(UnlinkContext& ctx) {
  const bool freed = ctx.drop_s3_record && ctx.last_inlined_link && ctx.inode_freed;
  uint32_t tieringId;
  {
    std::shared_lock lock(ctx.file->inode_lock());
    tieringId = ctx.file->disk_inode().tiering_id;
  }
  if (!(freed && tieringId != 0) && ctx.recycle_id == 0) return;
  uint32_t linkId;
  {
    // The link id belongs to the S3 fields; a bucket-link file's record goes the same way.
    std::shared_lock lock(ctx.file->inode_lock());
    linkId = ctx.file->disk_inode().s3link_id;
  }
  MetaKV* kv = App().meta_kv();
  if (kv == nullptr) {
    storelog::Assert("no database for the S3 record of " + Esc(ctx.entry->entry_id));
    return;
  }
  (void)kv->TieringDeleteSwitch(kv::S3FileId(ctx.entry->entry_id, tieringId, linkId));
}

OrvuErr MetaStore::UnlinkRecycled(UnlinkContext& ctx, uint32_t nlink) {
  const OrvuErr r = ctx.file->IsUnlinkable(false);
  if (r != OrvuErr::OK && r != OrvuErr::InUse) return r;
  const bool busy = r == OrvuErr::InUse;
  if (nlink > 1) ctx.unlink_flags &= ~kUnlinkEidFile;
  // The last name into the bin: (1) the recycle record (outside the bin a disposal record,
  // pending while open) with the intent, synced; (2) the name; (3) the entry-id twin moves into
  // the inode area; (4) the directory's count; (5) the inode saved as separate, its link count
  // lowered (or, for a disposal record of a closed file, its inode file removed); (6) the intent
  // goes. A kill between two steps leaves the intent, which start-up finishes (RecoverIntents).
  const bool last = nlink <= 1;
  kv::StoreIntent intent = UnlinkIntent(ctx, kv::StoreIntent::kKeepInode);
  bool binned = true;
  LinkGuard links;
  if (!last) {
    const OrvuErr put = links.Arm(intent);
    if (put != OrvuErr::OK) return put;
  }
  if (last) {
    OrvuErr saved = RecycleSave(ctx.file, ctx.dir, ctx.dir_path, ctx.recycle_id, ctx.op_time_ms, busy, &intent);
    if (saved != OrvuErr::OK) {
      binned = false;
      intent.flags = busy ? kv::StoreIntent::kRemoveInode | kv::StoreIntent::kPending : kv::StoreIntent::kRemoveInode;
      saved = DisposalSave(ctx.file, ctx.entry->parent_entry_id, busy, 0, 0, &intent);
    }
    if (saved != OrvuErr::OK) return saved;
    kv::KillPoint(storekill::kUnlinkRecordSaved);
  }
  OrvuErr err = ctx.dir->UnlinkBusyFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (err != OrvuErr::OK) {
    if (last) UndoRecord(*ctx.dir, intent, binned, busy);
    if (NameStays(*ctx.dir, intent.name)) links.Drop();
    return err;
  }
  if (last) {
    ctx.dentry->set_feature_flags(ctx.dentry->feature_flags() & ~DiskDentry::kFlagInlined);
    ctx.file->SetIsInlined(false);
    // An open file's record follows its last close (the cache's deleter updates its size).
    if (busy) ctx.file->SetPendingUnlink(false);
    // The count falls with this save, before the intent goes: once a kill took the handles, the
    // start-up settling ends a pending file only at none.
    DropOneLink(ctx);
    kv::KillPoint(storekill::kUnlinkCountSaved);
    if (!binned && !busy) {
      const bool mirrored = ctx.entry->IsMirrored();
      if (ctx.file->UnlinkInodeFile(ctx.entry->entry_id, mirrored) == OrvuErr::OK) ctx.inode_freed = true;
    }
    DropIntent(intent);
    kv::KillPoint(storekill::kUnlinkIntentDropped);
  }
  if (!busy) ctx.dir->file_inode_cache().Erase(ctx.entry->entry_id, false);
  if (!last) {
    kv::KillPoint(storekill::kUnlinkNameDropped);
    DropOneLink(ctx);
    links.Drop();
  }
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::UnlinkInlined(UnlinkContext& ctx, uint32_t nlink) {
  const OrvuErr r = ctx.file->IsUnlinkable(false);
  if (r == OrvuErr::InUse) return UnlinkBusy(ctx, nlink);
  if (r != OrvuErr::OK) return r;
  if ((ctx.unlink_flags & kUnlinkEidFile) == 0) return ctx.dir->UnlinkSubFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (nlink > 1) ctx.unlink_flags &= ~kUnlinkEidFile;
  // The last name of an inlined file: (1) the disposal record with the intent, synced; (2) the
  // name, then its entry-id twin; (3) the directory's count, saved; (4) the intent goes, in the
  // next synced batch (a kill before it leaves the intent, as a kill before step 4). A kill
  // between two steps leaves the intent, which start-up finishes (RecoverIntents), so the data
  // stays collectable and no record outlives the name it was written for.
  const bool guarded = nlink <= 1 && ctx.save_disposal;
  const kv::StoreIntent intent = UnlinkIntent(ctx, kv::StoreIntent::kRemoveInode);
  if (guarded) {
    const OrvuErr saved = DisposalSave(ctx.file, ctx.entry->parent_entry_id, false, 0, 0, &intent);
    if (saved != OrvuErr::OK) return saved;
    kv::KillPoint(storekill::kUnlinkRecordSaved);
  }
  // One of several names: (1) the intent; (2) the name; (3) the count; (4) the link count;
  // (5) the intent goes. Start-up sets the link count from the names left.
  LinkGuard links;
  MetaKV* kv = App().meta_kv();
  // The source of a move (the file lives on under its new name, no record): the intent alone,
  // so that start-up finishes the removal of the old name and twin.
  const bool moved = nlink <= 1 && !ctx.save_disposal && kv != nullptr;
  if (moved) {
    const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
    if (put != OrvuErr::OK) return put;
  }
  if (nlink > 1) {
    const OrvuErr put = links.Arm(intent);
    if (put != OrvuErr::OK) return put;
  }
  OrvuErr err = ctx.dir->UnlinkSubFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (err != OrvuErr::OK) {
    if (guarded) UndoRecord(*ctx.dir, intent, false, false);
    if (NameStays(*ctx.dir, intent.name)) links.Drop();
    if (moved && NameStays(*ctx.dir, intent.name)) (void)kv::DeleteStoreIntent(*kv, intent);
    return err;
  }
  if (nlink <= 1) {
    ctx.file->SetIsInlined(false);
    ctx.last_inlined_link = true;
  }
  if (guarded) {
    kv::KillPoint(storekill::kUnlinkCountSaved);
    DropLastNameIntent(intent);
  }
  if (nlink > 1) {
    kv::KillPoint(storekill::kUnlinkNameDropped);
    DropOneLink(ctx);
  }
  links.Drop();
  if (moved) DropIntent(intent);
  if (ctx.unlink_flags & kUnlinkEidFile) ctx.inode_freed = true;
  ctx.dir->file_inode_cache().Erase(ctx.entry->entry_id, false);
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::UnlinkBusy(UnlinkContext& ctx, uint32_t nlink) {
  if (nlink > 1) ctx.unlink_flags &= ~kUnlinkEidFile;
  // The last name of an open inlined file: (1) the pending disposal record with the intent,
  // synced; (2) the name; (3) the entry-id twin moves into the inode area; (4) the count;
  // (5) the inode saved as separate; (6) the intent goes. Start-up finishes a change cut short
  // and hands its record to the collector (nothing holds the file open after a restart).
  const bool last = nlink <= 1;
  const kv::StoreIntent intent =
      UnlinkIntent(ctx, kv::StoreIntent::kRemoveInode | kv::StoreIntent::kPending);
  LinkGuard links;
  if (last) {
    const OrvuErr saved = DisposalSave(ctx.file, ctx.entry->parent_entry_id, true, 0, 0, &intent);
    if (saved != OrvuErr::OK) return saved;
    kv::KillPoint(storekill::kUnlinkRecordSaved);
  } else {
    const OrvuErr put = links.Arm(intent);
    if (put != OrvuErr::OK) return put;
  }
  OrvuErr err = ctx.dir->UnlinkBusyFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (err != OrvuErr::OK) {
    if (last) UndoRecord(*ctx.dir, intent, false, true);
    if (NameStays(*ctx.dir, intent.name)) links.Drop();
    return err;
  }
  if (last) {
    ctx.dentry->set_feature_flags(ctx.dentry->feature_flags() & ~DiskDentry::kFlagInlined);
    ctx.file->SetIsInlined(false);
    ctx.file->SetPendingUnlink(false);
    // The count before the intent goes, as in UnlinkRecycled.
    DropOneLink(ctx);
    kv::KillPoint(storekill::kUnlinkCountSaved);
    DropIntent(intent);
    kv::KillPoint(storekill::kUnlinkIntentDropped);
  } else {
    kv::KillPoint(storekill::kUnlinkNameDropped);
    DropOneLink(ctx);
    links.Drop();
  }
  ctx.inode_freed = false;
  STORE_LOG("UnlinkFile", kLogInfo, "Unlinked busy file eid={} peid={} filename={}", Esc(ctx.entry->entry_id),
            Esc(ctx.entry->parent_entry_id), Esc(ctx.name));
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::UnlinkSeparate(UnlinkContext& ctx, uint32_t nlink) {
  // The inode lives in its own file: the dentry's own entry-id file, where there is one, goes
  // with the name, and the inode file only with the last link. For the last link: (1) the
  // disposal record (pending while the file is open) with the intent, synced; (2) the name and
  // the dentry's entry-id file; (3) the directory's count; (4) the inode file (kept while open);
  // (5) the intent goes. Start-up finishes a change cut short (RecoverIntents).
  const bool last = nlink <= 1;
  const bool busy = last && ctx.file->IsUnlinkable(false) == OrvuErr::InUse;
  // A move's source (no record) keeps the intent alone.
  const bool guarded = last && (busy || ctx.save_disposal);
  const bool moved = last && !guarded && App().meta_kv() != nullptr;
  const bool mirrored = ctx.entry->IsMirrored();
  kv::StoreIntent intent = UnlinkIntent(
      ctx, busy ? kv::StoreIntent::kRemoveInode | kv::StoreIntent::kPending : kv::StoreIntent::kRemoveInode);
  if (guarded) {
    const OrvuErr saved = busy ? DisposalSave(ctx.file, kDisposalParent, true, 0, 0, &intent)
                               : DisposalSave(ctx.file, ctx.entry->parent_entry_id, false, 0, 0, &intent);
    if (saved != OrvuErr::OK) return saved;
    kv::KillPoint(storekill::kUnlinkRecordSaved);
  } else if (moved) {
    const OrvuErr put = kv::PutStoreIntent(*App().meta_kv(), intent, false);
    if (put != OrvuErr::OK) return put;
  }
  OrvuErr err = ctx.dir->UnlinkSubFile(ctx.dentry, ctx.unlink_flags & kUnlinkName, ctx.dir_path);
  if (err != OrvuErr::OK) {
    if (guarded) UndoRecord(*ctx.dir, intent, false, busy);
    if (moved && NameStays(*ctx.dir, intent.name)) DropIntent(intent);
    return err;
  }
  if (ctx.unlink_flags & kUnlinkEidFile) {
    std::string dentries;
    {
      std::shared_lock lock(ctx.dir->lock());
      dentries = ctx.dir->dentry_cache().dentries_path();
    }
    OrvuErr eidErr = PersistFS::UnlinkDentryEid(dentries, ctx.entry->entry_id, mirrored);
    if (eidErr != OrvuErr::OK && eidErr != OrvuErr::DontExist) {
      STORE_LOG("UnlinkFile", kLogWarn, "Failed to unlink dentry eid file eid={} err={}", Esc(ctx.entry->entry_id),
                OrvuErrToStr(eidErr));
    }
  }
  if (!last) {
    DropOneLink(ctx);
    DropS3Record(ctx);
    return OrvuErr::OK;
  }
  if (guarded) kv::KillPoint(storekill::kUnlinkCountSaved);
  const OrvuErr u = ctx.file->UnlinkInodeFile(ctx.entry->entry_id, mirrored);
  MetaKV* kv = App().meta_kv();
  if (u == OrvuErr::InUse) {
    // Open at its last link: the inode stays until the last close, reachable under "disposal",
    // where the cache's deleter finishes it.
    if (guarded && !busy && kv != nullptr) {
      // Opened since the check: its data must wait for the last close.
      (void)DisposalSave(ctx.file, kDisposalParent, true, 0, 0);
      (void)kv->DisposalDeleteSwitch(ctx.entry->entry_id);
    }
    disposal_files_.Insert(ctx.file, false);
    ctx.dir->file_inode_cache().Erase(ctx.entry->entry_id, false);
    ctx.entry->parent_entry_id = kDisposalParent;
    ctx.file->SetIsInlined(false);
    uint32_t left;
    {
      std::unique_lock lock(ctx.file->inode_lock());
      uint32_t& count = ctx.file->disk_inode().stat.nlink;
      if (count > 0) --count;
      left = count;
    }
    if (left == 0) ctx.file->SetPendingUnlink(false);
    (void)ctx.file->SaveToDisk(ctx.entry, false);
    if (guarded || moved) DropIntent(intent);
    ctx.inode_freed = false;
    return OrvuErr::OK;
  }
  if (u == OrvuErr::OK) {
    ctx.inode_freed = true;
    // Closed since the check: the record goes on to the collector.
    if (busy && kv != nullptr) (void)kv->DisposalMovePendingToDisposalSwitchByKey(ctx.entry->entry_id);
  } else {
    STORE_LOG("UnlinkFile", kLogWarn, "Failed to unlink inode file eid={} err={}", Esc(ctx.entry->entry_id),
              OrvuErrToStr(u));
  }
  if (guarded || moved) DropIntent(intent);
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::DisposalSave(std::shared_ptr<FileInode>& file, const std::string& peid, bool pending,
                                uint32_t default_bucket, uint32_t backup_bucket, const kv::StoreIntent* intent) {
  StoreApp& app = App();
  DisposalEntry rec;
  uint32_t tieringId;
  {
    std::shared_lock lock(file->inode_lock());
    const DiskFileInode& d = file->disk_inode();
    rec.layer = d.tiering_layer;
    if (rec.layer == kLayerLocal && d.s3link_id != 0) rec.layer = kLayerS3;
    rec.s3_size = d.s3_size;
    rec.project = d.project_id;
    rec.path_info.orig_parent_uid = d.orig_parent_uid;
    rec.path_info.orig_parent_eid = d.orig_peid;
    rec.eid = d.eid;
    // The shared pattern stays alive while its targets are copied.
    std::shared_ptr<StripePattern> pattern = d.pattern;
    if (pattern) {
      rec.pattern = static_cast<int32_t>(pattern->type());
      rec.osds = pattern->ImmutableStripeOsds();
    }
    tieringId = d.tiering_id;
    rec.gid = d.stat.gid;
    rec.uid = d.stat.uid;
    rec.mirrored = (d.feature_flags & DiskFileInode::kFlagMirrored) != 0;
  }
  rec.tiering = tieringId;
  rec.peid = peid;
  rec.marker = DisposalEntry::kMarker;
  rec.version = DisposalEntry::kVersion;
  if (default_bucket != 0 || backup_bucket != 0) {
    rec.binfo.default_bucket_id = default_bucket;
    rec.binfo.backup_bucket_id = backup_bucket;
    rec.binfo.state = S3BucketInfo::kUp;
    rec.binfo.consistency = S3BucketInfo::kClean;
  } else if (!app.GetBucketInfo(tieringId, rec.binfo)) {
    rec.binfo = S3BucketInfo{0, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
  }

  MetaKV* kv = app.meta_kv();
  OrvuErr err = OrvuErr::InternalError;
  if (kv != nullptr && intent != nullptr) {
    err = kv::DisposalAppendWithIntent(*kv, rec.eid, rec, pending, *intent);
  } else if (kv != nullptr) {
    err = pending ? kv->DisposalAppend(rec.eid, rec, true) : kv->DisposalAppendSwitch(rec.eid, rec);
  }
  if (err == OrvuErr::OK) {
    STORE_LOG("DisposalSave", kLogDbg, "Inserted disposal entry eid={} pending={}", Esc(rec.eid), pending);
  } else {
    STORE_LOG("DisposalSave", kLogWarn, "Failed to insert disposal eid={} pending={} err={}", Esc(rec.eid), pending,
              OrvuErrToStr(err));
  }
  return err;
}

OrvuErr MetaStore::RecycleSave(std::shared_ptr<FileInode>& file, std::shared_ptr<DirInode> dir,
                               const std::string& dir_path, uint32_t recycle_id, uint64_t del_time_ms, bool busy,
                               const kv::StoreIntent* intent) {
  StoreApp& app = App();
  recycle::RecycleKv rec;
  uint32_t tieringId;
  uint32_t linkId;
  {
    std::shared_lock lock(file->inode_lock());
    const DiskFileInode& d = file->disk_inode();
    rec.eid = d.eid;
    rec.pid = d.orig_peid;
    rec.file_size = d.stat.size < 0 ? 0 : static_cast<uint64_t>(d.stat.size);
    tieringId = d.tiering_id;
    linkId = d.s3link_id;
  }
  if (dir) {
    std::shared_lock lock(dir->lock());
    rec.pid = dir->disk_inode().eid;
  }
  rec.recycle_id = recycle_id;
  rec.del_time = del_time_ms;
  rec.full_path = RecyclePath(dir_path);
  rec.in_use = busy;
  rec.mds_id = app.IsRootMirrored() ? app.own_mirror_group_id() : app.local_node_id();
  rec.code_ver = 0;
  rec.status = 0;
  if (tieringId != 0) {
    S3BucketInfo info;
    if (app.GetBucketInfo(tieringId, info)) {
      rec.bucket.default_bucket_id = info.default_bucket_id;
      rec.bucket.backup_bucket_id = info.backup_bucket_id;
    }
  } else if (linkId != 0) {
    uint32_t bucket = 0;
    if (app.GetLinkBucketID(linkId, &bucket)) {
      rec.bucket.default_bucket_id = bucket;
    } else {
      TOPIC_LOG(LogTopic::kS3, "GetBucketID", kLogWarn, "Failed to find bucket from link={}", linkId);
    }
  }

  MetaKV* kv = app.meta_kv();
  OrvuErr err = OrvuErr::InternalError;
  if (kv != nullptr) {
    err = intent != nullptr ? kv::AddRecycleKvWithIntent(*kv, rec, static_cast<int64_t>(rec.file_size), *intent)
                            : kv->AddRecycleKv(rec, static_cast<int64_t>(rec.file_size), false);
  }
  if (err != OrvuErr::OK) {
    TOPIC_LOG(LogTopic::kKv, "RecycleSave", kLogWarn, "Failed to insert recycle kv={} err={}", Esc(rec.ToStr()),
              OrvuErrToStr(err));
    return err;
  }
  TOPIC_LOG(LogTopic::kKv, "RecycleSave", kLogDbg, "Inserted recycle entry kv={}", Esc(rec.ToStr()));
  return OrvuErr::OK;
}

OrvuErr MetaStore::RemoveDir(const std::string& dir_id, bool mirrored, uint64_t& project_id) {
  DirInodeCache::DirRefContext ctx;
  ctx.id = dir_id;
  ctx.mirrored = mirrored;
  DirRefOut ref = RefDir(ctx, true);
  if (!ref.dir) {
    // A creation cut short by a kill left a file without record (or a temporary one): the
    // directory was never made, and what is left of it goes with this removal.
    // A cut creation has no names below: with names, the inode is damaged or lost.
    const bool holds = DentriesHoldNames(PersistFS::CalcDirDentriesPath(dir_id, mirrored));
    if (ref.err == OrvuErr::DontExist && !holds) (void)PersistFS::RemoveUnmadeInode(dir_id, mirrored);
    // An inode that cannot be read must not keep its name for ever, nor leave what is below it
    // without one: it moves aside, whole (the load logged the damage).
    if (IsDamaged(ref.err) || (ref.err == OrvuErr::DontExist && holds)) return SetAsideDamagedDir(dir_id, mirrored);
    return ref.err;
  }
  {
    std::shared_lock lock(ref.dir->lock());
    project_id = ref.dir->disk_inode().project_id;
  }
  OrvuErr err = dir_inodes_.Remove(ref.dir, mirrored);
  STORE_LOG("RemoveDir", err == OrvuErr::OK ? kLogDbg : kLogWarn, "rmdir {} got err={}", Esc(dir_id),
            OrvuErrToStr(err));
  return err;
}
