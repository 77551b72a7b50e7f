#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

using storelog::Esc;

OpenContext::~OpenContext() = default;

namespace {

// The entry's inlined bit as the inode has it now.
void RefreshInlinedFlag(FileInode& file, EntryInfo* entry) {
  if (entry == nullptr) return;
  bool inlined;
  {
    std::shared_lock lock(file.inode_lock());
    inlined = file.is_inlined();
  }
  entry->flags = inlined ? (entry->flags | EntryInfo::kFlagInlined) : (entry->flags & ~EntryInfo::kFlagInlined);
}

}  // namespace

OrvuErr MetaStore::OpenFile(OpenContext& ctx) {
  EntryInfo* entry = ctx.entry;
  if (entry == nullptr) {
    storelog::Assert("open without entry");
    return OrvuErr::InvalidArgument;
  }
  DirRefOut parent = RefDir(entry->parent_entry_id, entry->IsMirrored(), true, false);
  bool found = false;
  if (parent.dir) {
    FileRefOut ref = RefNamedFile(parent.dir, entry, ctx.dentry_only);
    if (ref.file) {
      ctx.dir = std::move(ref.dir);
      ctx.file = std::move(ref.file);
      found = true;
    }
  } else if (parent.err != OrvuErr::DontExist) {
    return parent.err;
  }
  if (!found) {
    // Renamed while open, or named in two directories: the inode lives in the rof area. (Not the
    // directory again: what it could load now is a record without names.)
    FileRefOut ref = RefPseudoParent(entry, true, false, true);
    ctx.dir.reset();
    ctx.file = std::move(ref.file);
    if (ref.err != OrvuErr::OK || !ctx.file) {
      if (!ctx.search_disposal) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
      FileRefOut kept = RefFile(entry, true, true, true, false, false);
      if (!kept.file) return kept.err != OrvuErr::OK ? kept.err : OrvuErr::DontExist;
      ctx.dir.reset();
      ctx.file = std::move(kept.file);
    }
  }
  parent = DirRefOut();

  FileInode& file = *ctx.file;
  {
    // The check and the count belong together; the caller's entry lock keeps other opens out.
    std::unique_lock lock(file.inode_lock());
    if (!file.CheckAccess(ctx.access_flags, ctx.share_access)) return OrvuErr::ShareViolation;
    file.UpdateAccess(ctx.access_flags, ctx.share_access, true);
  }
  if (!file.MarkOpen(ctx.access_flags)) {
    std::unique_lock lock(file.inode_lock());
    file.UpdateAccess(ctx.access_flags, ctx.share_access, false);
    return OrvuErr::DontExist;
  }

  const OrvuErr s3Err = LoadS3Info(ctx.file, ctx);
  if (s3Err == OrvuErr::OK) return OrvuErr::OK;

  // Undo the open. A refused file in layer 2 still moves to 3, as a close would leave it.
  {
    std::unique_lock lock(file.inode_lock());
    file.UpdateAccess(ctx.access_flags, ctx.share_access, false);
  }
  RefreshInlinedFlag(file, entry);
  OrvuErr result = s3Err;
  uint32_t layer;
  uint32_t tieringId;
  {
    std::shared_lock lock(file.inode_lock());
    layer = file.disk_inode().tiering_layer;
    tieringId = file.disk_inode().tiering_id;
  }
  bool layerFailed = false;
  if (layer == kLayerS3) {
    const OrvuErr err = file.SetTieringLayer(entry, kLayerMixed);
    if (err != OrvuErr::OK) {
      STORE_LOG("OpenFile", kLogWarn, "Failed to set tiering layer eid={} link={} tieirng={} err={}",
                Esc(entry->entry_id), ctx.s3_info.link_id, tieringId, OrvuErrToStr(err));
      result = err;
      layerFailed = true;
    }
  }
  const OrvuErr closeErr = file.MarkClose(entry, ctx.access_flags);
  if (closeErr != OrvuErr::OK) {
    STORE_LOG("OpenFile", kLogWarn, "Failed to mark close eid={} err={}", Esc(entry->entry_id),
              OrvuErrToStr(closeErr));
    if (!layerFailed) result = closeErr;
  }
  return result;
}

OrvuErr MetaStore::CloseFile(std::shared_ptr<FileInode>& file, EntryInfo* entry, uint32_t access_flags,
                             uint32_t share_access, bool flag, bool skip_s3_log) {
  (void)share_access;
  (void)flag;
  if (!file || entry == nullptr) {
    storelog::Assert("close without file or entry");
    return OrvuErr::InvalidArgument;
  }
  uint32_t tieringId;
  uint32_t layer;
  uint32_t linkId;
  {
    std::shared_lock lock(file->inode_lock());
    tieringId = file->disk_inode().tiering_id;
    layer = file->disk_inode().tiering_layer;
  }
  {
    std::shared_lock lock(file->s3_lock());
    linkId = file->disk_inode().s3link_id;
  }
  // Exactly one of the two ids names the file's S3 file-log record; both or neither name none.
  kv::S3FileId identity;
  if (tieringId != 0 && linkId == 0) {
    identity = kv::S3FileId(entry->entry_id, tieringId, 0);
  } else if (linkId != 0 && tieringId == 0) {
    identity = kv::S3FileId(entry->entry_id, 0, linkId);
  }
  RefreshInlinedFlag(*file, entry);
  if (layer == kLayerS3) {
    (void)file->SetTieringLayer(entry, kLayerMixed);
    layer = kLayerMixed;
  }
  const OrvuErr err = file->MarkClose(entry, access_flags);
  if (err != OrvuErr::OK) return err;

  auto [statErr, stat] = file->GetStat(false);
  if (statErr == OrvuErr::OK && !skip_s3_log && identity.valid()) {
    StoreApp* app = StoreApp::OfCurrentThread();
    if (MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr) {
      if (stat.nlink == 0 && tieringId != 0) {
        // Unlinked while open: its record goes as the unlink of a closed file drops it (the unlink
        // left it to the close). Written again here, the statistics counted the file and the
        // upload scan offered it for good.
        (void)kv->TieringDeleteSwitch(identity);
      } else {
        (void)kv->TieringAppendSwitch(identity, entry->parent_entry_id, static_cast<uint64_t>(stat.atime.sec),
                                      static_cast<uint64_t>(stat.ctime.sec), static_cast<uint64_t>(stat.mtime.sec),
                                      static_cast<int>(layer), stat.size);
      }
    }
  }
  return OrvuErr::OK;
}

OrvuErr MetaStore::SetAttr(EntryInfo* entry, int validAttribs, SettableFileAttribs* attribs) {
  if (entry == nullptr) {
    storelog::Assert("set attributes without entry");
    return OrvuErr::InvalidArgument;
  }
  if (entry->entry_type == DirEntryType::kDirectory) {
    DirInodeCache::DirRefContext ctx;
    ctx.id = entry->entry_id;
    ctx.mirrored = entry->IsMirrored();
    ctx.cached_only = false;
    ctx.check_mirrored = true;
    std::shared_ptr<DirInode> dir = dir_inodes_.Get(ctx);
    if (!dir) return ctx.err != OrvuErr::OK ? ctx.err : OrvuErr::DontExist;
    OrvuErr err = OrvuErr::OK;
    if (!dir->SetAttr(validAttribs, attribs, err)) return err != OrvuErr::OK ? err : OrvuErr::InternalError;
    return OrvuErr::OK;
  }
  FileRefOut ref = RefFile(entry, true, false, true, false, true);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  return ref.file->SetAttr(entry, validAttribs, attribs);
}

OrvuErr MetaStore::RenewFileCtime(EntryInfo* entry) {
  if (entry == nullptr) return OrvuErr::InvalidArgument;
  // The cached object, so that holders of the file see the new ctime and a later save of theirs
  // does not write the old one back.
  FileRefOut ref = RefFile(entry, false, false, false, false, false);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  return ref.file->SetCtime(entry);
}

size_t MetaStore::GetCacheStats() { return dir_inodes_.GetCacheSize(); }

void MetaStore::UpdateDirCacheStat() { dir_inodes_.UpdateDirCacheStat(); }
