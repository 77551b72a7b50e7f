/*
 * Turns ids and entry descriptors into shared references to directory and file inodes. The RefFile
 * overloads and RefNamedFile work through the long RefFile, which either hands over to
 * RefPseudoParent and a cache of this store, or takes the parent directory and asks that
 * directory's own file cache. Only the overload given an entry and no directory tries the other
 * road after DontExist.
 */
#include "mds/storage/MetaStore.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreLog.h"

using storelog::Esc;

// dir and name are moved from and hide the members of the same name, so code added to the body
// would have to reach the members through this->.
MetaStore::UnlinkContext::UnlinkContext(std::shared_ptr<DirInode> dir, std::string name, uint32_t unlink_flags,
                                        bool drop_s3_record, uint32_t client_id, uint64_t op_time_ms)
    : dir(std::move(dir)),
      name(std::move(name)),
      unlink_flags(unlink_flags),
      drop_s3_record(drop_s3_record),
      op_time_ms(op_time_ms),
      client_id(client_id) {}

MetaStore::MetaStore() = default;

MetaStore::MetaStore(uint32_t dir_cache_limit) : dir_inodes_(dir_cache_limit) {}

DirRefOut MetaStore::RefDir(DirInodeCache::DirRefContext& ctx, bool warn_missing) {
  DirRefOut out;
  out.dir = dir_inodes_.Get(ctx);
  out.err = ctx.err;
  if (!out.dir && !ctx.cached_only) {
    const int level = ctx.err == OrvuErr::DontExist && !warn_missing ? kLogDbg : kLogWarn;
    STORE_LOG("RefDir", level, "Failed to ref dir={} err={}", Esc(ctx.id), OrvuErrToStr(ctx.err));
  }
  return out;
}

DirRefOut MetaStore::RefDir(std::string id, bool mirrored, bool warn_missing, bool cached_only) {
  DirInodeCache::DirRefContext ctx;
  ctx.id = std::move(id);
  ctx.mirrored = mirrored;
  ctx.cached_only = cached_only;
  ctx.check_mirrored = true;
  return RefDir(ctx, warn_missing);
}

FileRefOut MetaStore::RefPseudoParent(EntryInfo* entry, bool count_use, bool disposal, bool rof) {
  FileRefOut out;
  if (entry == nullptr) {
    if (disposal) storelog::Assert("ei cant be null when check orphan files");
    out.err = OrvuErr::InvalidArgument;
    return out;
  }
  // The entry points at the pseudo parent for the lookup only; its own values come back after.
  const std::string savedParent = entry->parent_entry_id;
  // Only this bit is saved: the restore merges it back alone, so other flag bits the lookup may
  // change stay changed.
  const uint32_t savedInlined = entry->flags & EntryInfo::kFlagInlined;
  entry->parent_entry_id = disposal ? kDisposalParent : kRofParent;
  entry->flags &= ~EntryInfo::kFlagInlined;

  FileInodeCache::FileRefContext ctx;
  ctx.entry = entry;
  ctx.eid = entry->entry_id;
  ctx.count_use = count_use;
  ctx.load = true;
  ctx.dentry_only = false;
  ctx.rof = rof;
  FileInodeCache& cache = disposal ? disposal_files_ : rof_files_;
  out.file = cache.Get(ctx);
  out.err = ctx.err;
  out.in_use = ctx.in_use;
  if (!out.file) {
    const int level = ctx.err == OrvuErr::DontExist ? kLogDbg : kLogWarn;
    STORE_LOG("RefFile", level, "Failed to ref file rof={} ei={} err={}", rof, entry->str(), OrvuErrToStr(ctx.err));
  }

  // Every path that changed the entry must come through here: an earlier return would leave the
  // caller's entry under the pseudo parent, and the retry in RefFile reads the parent id from that
  // entry.
  entry->parent_entry_id = savedParent;
  entry->flags = (entry->flags & ~EntryInfo::kFlagInlined) | savedInlined;
  return out;
}

FileRefOut MetaStore::RefFile(std::shared_ptr<DirInode> dir, EntryInfo* entry, std::string parent_id, std::string eid,
                              bool mirrored, bool count_use, bool disposal, bool dentry_only, bool warn_missing_dir,
                              bool rof, const NameRecord* name_record, bool named) {
  // On this road dir, parent_id, eid, mirrored and dentry_only go unused: the entry alone names
  // the file. With both switches set, disposal wins.
  if (disposal || rof) return RefPseudoParent(entry, count_use, disposal, rof);

  FileRefOut out;
  if (!dir) {
    DirRefOut parent = RefDir(std::move(parent_id), mirrored, warn_missing_dir, false);
    if (!parent.dir) {
      // A missing directory answers DontExist just as a missing file does, so the overload that
      // retries goes on to the other road in both cases.
      out.err = parent.err;
      return out;
    }
    dir = std::move(parent.dir);
  }
  FileInodeCache::FileRefContext ctx;
  ctx.dir = dir;
  ctx.entry = entry;
  ctx.eid = entry != nullptr ? entry->entry_id : std::move(eid);
  ctx.count_use = count_use;
  ctx.load = true;
  ctx.dentry_only = dentry_only;
  ctx.rof = false;
  ctx.name_record = name_record;
  ctx.named = named;
  ctx.nameless_home = &disposal_files_;
  // Set before the lookup so that a failed one still returns the parent.
  out.dir = dir;
  out.file = dir->file_inode_cache().Get(ctx);
  out.err = ctx.err;
  out.in_use = ctx.in_use;
  if (!out.file) {
    const int level = ctx.err == OrvuErr::DontExist ? kLogDbg : kLogWarn;
    STORE_LOG("RefFile", level, "Failed to ref file={} err={}", Esc(ctx.eid), OrvuErrToStr(ctx.err));
  } else if (ctx.err != OrvuErr::OK) {
    storelog::Assert("ref file failed");
  }
  return out;
}

FileRefOut MetaStore::RefFile(EntryInfo* entry, bool count_use, bool disposal, bool warn_missing_dir,
                              bool dentry_only, bool rof) {
  if (entry == nullptr) {
    // Handed on so that a null entry with disposal reaches the assertion there.
    if (disposal || rof) return RefPseudoParent(nullptr, count_use, disposal, rof);
    FileRefOut out;
    out.err = OrvuErr::InvalidArgument;
    return out;
  }
  FileRefOut out = RefFile(nullptr, entry, entry->parent_entry_id, entry->entry_id, entry->IsMirrored(), count_use,
                           disposal, dentry_only, warn_missing_dir, rof);
  // Two lookups at most, as the long form does not retry: rof false tries the directory, then the
  // rof area; rof true the reverse. The second answer replaces the first, its error included. A
  // disposal lookup is final.
  if (out.err != OrvuErr::DontExist || disposal) return out;
  // A file renamed while open lives in the rof area, one given back lives in its directory.
  FileRefOut retry = RefFile(nullptr, entry, entry->parent_entry_id, entry->entry_id, entry->IsMirrored(), count_use,
                             false, dentry_only, warn_missing_dir, !rof);
  return retry;
}

FileRefOut MetaStore::RefFile(std::shared_ptr<DirInode>& dir, EntryInfo* entry, bool count_use, bool dentry_only,
                              const NameRecord* name_record) {
  if (entry == nullptr) {
    storelog::Assert("ref file without entry");
    FileRefOut out;
    out.err = OrvuErr::InvalidArgument;
    return out;
  }
  // dir goes in as a copy: when it is empty, the parent is referenced by the entry's parent id and
  // returned in the result's dir, while the caller's pointer stays empty. DontExist is final here,
  // without a look in the rof area.
  return RefFile(dir, entry, entry->parent_entry_id, entry->entry_id, entry->IsMirrored(), count_use, false,
                 dentry_only, true, false, name_record);
}

FileRefOut MetaStore::RefNamedFile(std::shared_ptr<DirInode>& dir, EntryInfo* entry, bool dentry_only) {
  if (entry == nullptr) {
    storelog::Assert("ref file without entry");
    FileRefOut out;
    out.err = OrvuErr::InvalidArgument;
    return out;
  }
  return RefFile(dir, entry, entry->parent_entry_id, entry->entry_id, entry->IsMirrored(), true, false, dentry_only,
                 true, false, nullptr, true);
}

FileRefOut MetaStore::RefFile(std::shared_ptr<DirInode>& dir, const std::string& eid, bool mirrored, bool count_use) {
  std::string parent;
  if (dir) {
    // The id is copied under the directory's shared lock, which is dropped before the lookup
    // starts.
    std::shared_lock lock(dir->lock());
    parent = dir->disk_inode().eid;
  }
  return RefFile(dir, nullptr, parent, eid, mirrored, count_use, false, false, true, false);
}

FileRefOut MetaStore::RefFile(const std::string& parent_id, const std::string& eid, bool mirrored, bool count_use) {
  // Without an entry the cache gets only eid to go by; the parent is referenced during the call
  // and stays alive through the result's dir.
  return RefFile(nullptr, nullptr, parent_id, eid, mirrored, count_use, false, false, true, false);
}
