// Removing file names, the disposal and recycle-bin records of removed files, and removing
// directory inodes.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/net/message/S3BucketInfo.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

StoreApp& App() {
  static StoreApp none;
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : none;
}

#define TOPIC_LOG(topic, fn, level, ...)                                                           \
  do {                                                                                             \
    if (ORVU_LOG_ENABLED(topic, level)) {                                                          \
      Logger::logger_->Log(topic, (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str());      \
    }                                                                                              \
  } while (0)

uint32_t LinkCount(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().stat.nlink;
}

// A path as the recycle record keeps it: without one trailing "/" ("/" itself becomes empty).
std::string RecyclePath(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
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
      FileRefOut ref = RefFile(ctx.dir, ctx.entry, true, false);
      if (!ref.file) {
        result = ref.err;
        break;
      }
      ctx.file = std::move(ref.file);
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
  OrvuErr err = ctx.dir->UnlinkBusyFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (err != OrvuErr::OK) return err;
  if (nlink <= 1) {
    ctx.dentry->set_feature_flags(ctx.dentry->feature_flags() & ~DiskDentry::kFlagInlined);
    ctx.file->SetIsInlined(false);
    // An open file's record follows its last close (the cache's deleter updates its size).
    if (busy) ctx.file->SetPendingUnlink(false);
    (void)ctx.file->SaveToDisk(ctx.entry, false);
    OrvuErr saved = RecycleSave(ctx.file, ctx.dir, ctx.dir_path, ctx.recycle_id, ctx.op_time_ms, busy);
    if (saved != OrvuErr::OK) {
      // Outside the bin the inode must still reach the collector: a disposal record instead,
      // pending while the file is open.
      if (busy) {
        (void)DisposalSave(ctx.file, ctx.entry->parent_entry_id, true, 0, 0);
      } else {
        const bool mirrored = ctx.entry->IsMirrored();
        if (ctx.file->UnlinkInodeFile(ctx.entry->entry_id, mirrored) == OrvuErr::OK) {
          ctx.inode_freed = true;
          (void)DisposalSave(ctx.file, ctx.entry->parent_entry_id, false, 0, 0);
        }
      }
    }
  }
  if (!busy) ctx.dir->file_inode_cache().Erase(ctx.entry->entry_id, false);
  DropOneLink(ctx);
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::UnlinkInlined(UnlinkContext& ctx, uint32_t nlink) {
  const OrvuErr r = ctx.file->IsUnlinkable(false);
  if (r == OrvuErr::InUse) return UnlinkBusy(ctx, nlink);
  if (r != OrvuErr::OK) return r;
  if ((ctx.unlink_flags & kUnlinkEidFile) == 0) return ctx.dir->UnlinkSubFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (nlink > 1) ctx.unlink_flags &= ~kUnlinkEidFile;
  OrvuErr err = ctx.dir->UnlinkSubFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  // A failed removal may have left the name: the data must stay reachable, so no record.
  if (err != OrvuErr::OK) return err;
  if (nlink <= 1) {
    ctx.file->SetIsInlined(false);
    ctx.last_inlined_link = true;
    if (ctx.save_disposal) (void)DisposalSave(ctx.file, ctx.entry->parent_entry_id, false, 0, 0);
  }
  if (nlink > 1) DropOneLink(ctx);
  if (ctx.unlink_flags & kUnlinkEidFile) ctx.inode_freed = true;
  ctx.dir->file_inode_cache().Erase(ctx.entry->entry_id, false);
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::UnlinkBusy(UnlinkContext& ctx, uint32_t nlink) {
  if (nlink > 1) ctx.unlink_flags &= ~kUnlinkEidFile;
  OrvuErr err = ctx.dir->UnlinkBusyFile(ctx.dentry, ctx.unlink_flags, ctx.dir_path);
  if (err != OrvuErr::OK) return err;
  if (nlink <= 1) {
    ctx.dentry->set_feature_flags(ctx.dentry->feature_flags() & ~DiskDentry::kFlagInlined);
    ctx.file->SetIsInlined(false);
    ctx.file->SetPendingUnlink(false);
    (void)DisposalSave(ctx.file, ctx.entry->parent_entry_id, true, 0, 0);
  }
  DropOneLink(ctx);
  ctx.inode_freed = false;
  STORE_LOG("UnlinkFile", kLogInfo, "Unlinked busy file eid={} peid={} filename={}", Esc(ctx.entry->entry_id),
            Esc(ctx.entry->parent_entry_id), Esc(ctx.name));
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::UnlinkSeparate(UnlinkContext& ctx, uint32_t nlink) {
  // The inode lives in its own file: the dentry's own entry-id file, where there is one, goes
  // with the name, and the inode file only with the last link.
  OrvuErr err = ctx.dir->UnlinkSubFile(ctx.dentry, ctx.unlink_flags & kUnlinkName, ctx.dir_path);
  if (err != OrvuErr::OK) return err;
  const bool mirrored = ctx.entry->IsMirrored();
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
  if (nlink > 1) {
    DropOneLink(ctx);
    DropS3Record(ctx);
    return OrvuErr::OK;
  }
  const OrvuErr u = ctx.file->UnlinkInodeFile(ctx.entry->entry_id, mirrored);
  if (u == OrvuErr::InUse) {
    // Open at its last link: the inode stays until the last close, reachable under "disposal",
    // where the cache's deleter finishes it.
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
    if (left != 0) return OrvuErr::OK;
    ctx.inode_freed = false;
    return DisposalSave(ctx.file, kDisposalParent, true, 0, 0);
  }
  if (u == OrvuErr::OK) {
    ctx.inode_freed = true;
    if (ctx.save_disposal) (void)DisposalSave(ctx.file, ctx.entry->parent_entry_id, false, 0, 0);
  } else {
    STORE_LOG("UnlinkFile", kLogWarn, "Failed to unlink inode file eid={} err={}", Esc(ctx.entry->entry_id),
              OrvuErrToStr(u));
  }
  DropS3Record(ctx);
  return OrvuErr::OK;
}

OrvuErr MetaStore::DisposalSave(std::shared_ptr<FileInode>& file, const std::string& peid, bool pending,
                                uint32_t default_bucket, uint32_t backup_bucket) {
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
  if (kv != nullptr) {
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
                               const std::string& dir_path, uint32_t recycle_id, uint64_t del_time_ms, bool busy) {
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
  OrvuErr err = kv != nullptr ? kv->AddRecycleKv(rec, static_cast<int64_t>(rec.file_size), false)
                              : OrvuErr::InternalError;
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
  if (!ref.dir) return ref.err;
  {
    std::shared_lock lock(ref.dir->lock());
    project_id = ref.dir->disk_inode().project_id;
  }
  OrvuErr err = dir_inodes_.Remove(ref.dir, mirrored);
  STORE_LOG("RemoveDir", err == OrvuErr::OK ? kLogDbg : kLogWarn, "rmdir {} got err={}", Esc(dir_id),
            OrvuErrToStr(err));
  return err;
}
