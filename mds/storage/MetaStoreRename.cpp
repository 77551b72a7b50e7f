// Renames inside one directory, the target-side inserts of a move between servers (a file whose
// inode travels along, or a dentry of a rof inode kept by its owner), and restores from the
// recycle bin. A target name that already names a file loses its inode the way an unlink does.
#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/XattrTk.h"

namespace {

// A moved or restored file's user attributes on its new record, before its name is linked.
OrvuErr SetUserXattrsOn(const std::string& record, const std::vector<std::string>& names,
                        const std::vector<std::vector<char>>& values) {
  const size_t n = std::min(names.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const OrvuErr set = xattr::SetUserXattr(record, names[i], values[i].data(), values[i].size(), 0);
    if (set != OrvuErr::OK) return set;
  }
  return OrvuErr::OK;
}

using storelog::Esc;

constexpr uint16_t kDentryFlagAlways = 0x2;

StoreApp& App() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : StoreApp::None();
}

struct DirId {
  std::string eid;
  bool mirrored = false;
};

DirId ReadDirId(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return DirId{dir.disk_inode().eid, dir.IsMirrored()};
}

// A dentry lookup as the operations report it: I/O and read-only errors as they are, anything
// else as a missing name.
OrvuErr LookupError(OrvuErr err) {
  return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem ? err : OrvuErr::DontExist;
}

// A decoded inode made ready to live inlined in a dentry of a directory with that mirror flag.
void PrepareInlined(FileInode& inode, bool mirrored) {
  std::unique_lock lock(inode.inode_lock());
  DiskFileInode& d = inode.disk_inode();
  if (mirrored) {
    d.feature_flags |= DiskFileInode::kFlagMirrored;
  } else {
    d.feature_flags &= ~DiskFileInode::kFlagMirrored;
  }
  d.stat.nlink = 1;
}

uint32_t LocalOwner(bool mirrored) {
  StoreApp& app = App();
  return mirrored ? app.own_mirror_group_id() : app.local_node_id();
}

// The inlined dentry of a decoded inode.
void BuildInlinedDentry(Dentry& dentry, FileInode& inode, bool mirrored) {
  {
    std::shared_lock lock(inode.inode_lock());
    dentry.mutable_inode() = inode.disk_inode();
  }
  uint16_t flags = DiskDentry::kFlagInlined | kDentryFlagAlways;
  if (mirrored) flags |= DiskDentry::kFlagMirrored;
  dentry.set_feature_flags(flags);
}

// A file inode to decode a received record into.
std::unique_ptr<FileInode> NewBlankInode() {
  DiskFileInode blank;
  return std::make_unique<FileInode>(std::string(), &blank, DirEntryType::kRegularFile, 0);
}

// Records a file that arrived in dir in the S3 file log (and, with link_add, for its link's
// preload). Nothing when the file has neither a tiering id nor a link id.
void RecordS3File(FileInode& file, const std::string& eid, const std::string& peid, bool link_add) {
  uint32_t layer;
  uint32_t tieringId;
  uint64_t projectId;
  {
    std::shared_lock lock(file.inode_lock());
    layer = file.disk_inode().tiering_layer;
    tieringId = file.disk_inode().tiering_id;
    projectId = file.disk_inode().project_id;
  }
  uint32_t linkId;
  {
    std::shared_lock lock(file.s3_lock());
    linkId = file.disk_inode().s3link_id;
  }
  auto [statErr, stat] = file.GetStat(false);
  if (statErr != OrvuErr::OK) return;
  MetaKV* kv = App().meta_kv();
  if (kv == nullptr) {
    if (tieringId != 0 || linkId != 0) storelog::Assert("no database for the S3 records of " + Esc(eid));
    return;
  }
  (void)kv->TieringAppendSwitch(kv::S3FileId(eid, tieringId, linkId), peid, static_cast<uint64_t>(stat.atime.sec),
                                static_cast<uint64_t>(stat.ctime.sec), static_cast<uint64_t>(stat.mtime.sec),
                                static_cast<int>(layer), stat.size);
  // Keyed by the birth time, as at the file's creation: the tiering engine and a later move look
  // for it so.
  if (link_add) (void)kv->BucketLinkAdd(linkId, stat.btime.sec, eid, peid, projectId);
}

// A name of a rof inode kept by another server, renamed or inserted over: the fall of its count
// is owed to the keeper (kv::FarFallRecord) from before the name goes until the keeper answered,
// so that a keeper that does not answer is asked again instead of keeping the inode a link high
// (its data would never be collected). A mirror group keeps it too: its token tells the member
// that answers after a switch whether the fall reached it. A mirrored directory's caller keeps
// the group's record itself and asks after its forward (link_far::GroupFallOver).
bool OwesFarFall(const std::shared_ptr<Dentry>& existing, const EntryInfo& old, bool dir_mirrored) {
  return existing && existing->rof() && App().meta_kv() != nullptr && !dir_mirrored &&
         existing->owner() != App().LocalOwnerId(old.IsMirrored());
}

uint32_t KeeperFlags(const EntryInfo& old) { return old.IsMirrored() ? kv::StoreIntent::kToMirrored : 0; }

// The record, before the name goes; with the old name's own record when an insert takes the name
// before its new one comes (start-up makes a missing name again from it).
// recycle_id, path: the bin the keeper is asked to put the old file into (the resolver asks the same).
kv::StoreIntent FallRecord(const std::string& dir_eid, const std::string& name, const EntryInfo& old,
                           uint32_t keeper, uint32_t flags, uint64_t token, uint32_t recycle_id,
                           const std::string& path) {
  kv::StoreIntent r = kv::FarFallRecord(dir_eid, name, old.entry_id, keeper, flags, token);
  r.recycle_id = recycle_id;
  if (recycle_id != 0) r.bin_path = path;
  return r;
}

OrvuErr OweFarFall(Dentry& existing, const EntryInfo& old, const std::string& dir_eid, const std::string& name,
                   bool keep_old, uint64_t* token, uint32_t recycle_id, const std::string& path) {
  *token = kv::NewFarFallToken();
  uint32_t flags = kv::StoreIntent::kOverwrite | KeeperFlags(old);
  std::string record;
  if (keep_old) {
    flags |= kv::StoreIntent::kRelink;
    record.resize(Dentry::kRecordBufLen);
    auto [encoded, len] = existing.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    if (encoded != OrvuErr::OK) return encoded;
    record.resize(len);
  }
  return kv::PutFarFall(*App().meta_kv(),
                        FallRecord(dir_eid, name, old, existing.owner(), flags, *token, recycle_id, path),
                        keep_old ? &record : nullptr);
}

// The keeper was asked: its answer ends the record; without one the record waits, marked owed,
// and the application's resolver asks again until the keeper answers.
void SettleFarFall(const EntryInfo& old, uint32_t keeper, const std::string& dir_eid, const std::string& name,
                   uint64_t token, bool unanswered, uint32_t recycle_id, const std::string& path) {
  MetaKV& kv = *App().meta_kv();
  if (!unanswered) {
    (void)kv::DropFarFall(kv, dir_eid, name);
    return;
  }
  const OrvuErr kept =
      kv::PutFarFall(kv,
                     FallRecord(dir_eid, name, old, keeper, kv::StoreIntent::kCounted | KeeperFlags(old), token,
                                recycle_id, path),
                     nullptr);
  if (kept != OrvuErr::OK) {
    STORE_LOG("SettleFarFall", kLogErr, "Failed to keep the owed link fall eid={} name={} err={}", Esc(old.entry_id),
              Esc(name), OrvuErrToStr(kept));
  }
  App().OnFarFallOwed();
}

}  // namespace

OrvuErr MetaStore::UnlinkOverwritten(UnlinkContext& ctx) {
  // A rof inode is kept by the server the dentry names; the others are this directory's.
  if (ctx.dentry && ctx.dentry->rof()) {
    return KeepsRofOf(ctx) ? UnlinkKeptRofName(ctx) : UnlinkRemoteRofFileInode(ctx);
  }
  return UnlinkFile(ctx);
}

OrvuErr MetaStore::RenameInSameDir(RenameContext& ctx) {
  if (!ctx.dir) {
    storelog::Assert("rename without directory");
    return OrvuErr::InvalidArgument;
  }
  if (!ctx.to_dir) ctx.to_dir = ctx.dir;
  const DirId from = ReadDirId(*ctx.dir);
  auto [srcErr, source] = ctx.dir->GetDentry(ctx.from_name);
  if (srcErr != OrvuErr::OK) return LookupError(srcErr);
  EntryInfo srcEntry = source->FetchEi(from.eid);
  if (source->type() != DirEntryType::kDirectory && !source->rof()) {
    // A file whose inode cannot be loaded is not renamed.
    FileRefOut ref = RefFile(ctx.dir, &srcEntry, true, false);
    if (!ref.file) return ref.err;
  }

  const DirId to = ReadDirId(*ctx.to_dir);
  auto [toErr, target] = ctx.to_dir->GetDentry(ctx.to_name);
  // Only a missing name is no target: renaming over a name that could not be read might orphan
  // the inode behind it.
  if (toErr != OrvuErr::OK && toErr != OrvuErr::DontExist) return toErr;
  if (toErr != OrvuErr::OK) target.reset();
  EntryInfo toEntry;
  if (target) {
    toEntry = target->FetchEi(to.eid);
    ctx.to_entry = &toEntry;
    if (toEntry.entry_id == srcEntry.entry_id) {
      ctx.same_file = true;
      ctx.to_entry = nullptr;
      return OrvuErr::OK;
    }
    if (target->type() == DirEntryType::kDirectory || source->type() == DirEntryType::kDirectory) {
      ctx.to_entry = nullptr;
      return OrvuErr::AlreadyExist;
    }
  }

  const bool targetIsDir = target && target->type() == DirEntryType::kDirectory;
  // Over a file: (1) the intent; (2) the rename, which takes the name from the old file;
  // (3) the old file's unlink, ordered as every unlink; (4) the intent goes. Start-up drops the
  // intent of a rename that did not happen and unlinks the old file of one that did.
  MetaKV* kv = App().meta_kv();
  kv::StoreIntent over;
  const bool guarded = target && !target->rof() && kv != nullptr;
  if (guarded) {
    // The old file's link count now, so that start-up takes the rename's name off it once only.
    uint32_t links = 0;
    {
      FileRefOut old = RefFile(ctx.to_dir, &toEntry, true, false);
      if (old.file) {
        std::shared_lock lock(old.file->inode_lock());
        links = old.file->disk_inode().stat.nlink;
      }
    }
    if (links > kv::StoreIntent::kLinksMax) links = kv::StoreIntent::kLinksMax;
    over.op = kv::StoreIntent::Op::kUnlinkFile;
    over.flags = kv::StoreIntent::kOverwrite | kv::StoreIntent::kRemoveInode |
                 (target->IsInlined() ? 0 : kv::StoreIntent::kSeparate) | (links << kv::StoreIntent::kLinksShift);
    over.peid = to.eid;
    over.name = ctx.to_name;
    over.eid = toEntry.entry_id;
    over.mirrored = toEntry.IsMirrored();
    const OrvuErr put = kv::PutStoreIntent(*kv, over, false);
    if (put != OrvuErr::OK) {
      ctx.to_entry = nullptr;
      return put;
    }
  }
  // Over a name of a rof inode held here: the intent of that name's removal, with the inode's
  // link count now; start-up lowers a count the rename's name is still counted in
  // (MetaStore::FinishRofNameGone), so the last name's going leaves the inode collectable.
  kv::StoreIntent rofGone;
  const bool rofGuarded = target && target->rof() && kv != nullptr &&
                          target->owner() == App().LocalOwnerId(toEntry.IsMirrored());
  if (rofGuarded) {
    uint32_t links = 0;
    {
      FileRefOut old = RefFile(&toEntry, true, false, true, false, true);
      if (old.file) {
        std::shared_lock lock(old.file->inode_lock());
        links = old.file->disk_inode().stat.nlink;
      }
    }
    rofGone = kv::RofNameGoneIntent(to.eid, ctx.to_name, toEntry.entry_id, links, toEntry.IsMirrored());
    const OrvuErr put = kv::PutStoreIntent(*kv, rofGone, false);
    if (put != OrvuErr::OK) {
      ctx.to_entry = nullptr;
      return put;
    }
  }
  const bool farFall = OwesFarFall(target, toEntry, to.mirrored);
  uint64_t farToken = 0;
  if (farFall) {
    // The keeper is asked (and, owed, asked again) with the bin the target's path lies under.
    if (!ctx.recycle_id_given && !ctx.dir_path.empty()) ctx.recycle_id = App().GetRecycleIDByPath(ctx.dir_path);
    const OrvuErr put =
        OweFarFall(*target, toEntry, to.eid, ctx.to_name, false, &farToken, ctx.recycle_id, ctx.dir_path);
    if (put != OrvuErr::OK) {
      ctx.to_entry = nullptr;
      return put;
    }
  }
  OrvuErr err = ctx.dir->RenameDentry(ctx.from_name, ctx.to_name, target != nullptr, targetIsDir, ctx.dir_path);
  if (err != OrvuErr::OK) {
    if (guarded) (void)kv::DeleteStoreIntent(*kv, over);
    if (rofGuarded) (void)kv::DeleteStoreIntent(*kv, rofGone);
    if (farFall) (void)kv::DropFarFall(*kv, to.eid, ctx.to_name);
    ctx.to_entry = nullptr;
    return err;
  }
  if (guarded || rofGuarded || farFall) kv::KillPoint(storekill::kRenameOverDone);

  if (target) {
    ctx.to_inlined = target->IsInlined();
    // The name file is the renamed entry's now: only the old inode goes.
    UnlinkContext u(ctx.to_dir, ctx.to_name, kUnlinkEidFile, true, ctx.client_id, ctx.op_time_ms);
    u.save_disposal = true;
    u.check_recycle = true;
    u.dentry = target;
    u.entry = &toEntry;
    u.recycle_id = ctx.recycle_id;
    u.recycle_id_given = ctx.recycle_id_given;
    u.dir_path = ctx.dir_path;
    u.far_token = farToken;
    u.far_fall_later = ctx.far_fall_later;
    ctx.unlink_result = UnlinkOverwritten(u);
    if (rofGuarded) kv::KillPoint(storekill::kRenameOverFell);
    if (farFall) {
      SettleFarFall(toEntry, target->owner(), to.eid, ctx.to_name, farToken, u.far_unanswered, u.recycle_id,
                    u.dir_path);
    }
    if (guarded) (void)kv::DeleteStoreIntent(*kv, over);
    // A count that did not fall keeps its intent: start-up lowers it.
    if (rofGuarded && ctx.unlink_result == OrvuErr::OK) (void)kv::DeleteStoreIntent(*kv, rofGone);
    ctx.recycle_id = u.recycle_id;
    ctx.inode_freed = u.inode_freed;
    ctx.file = std::move(u.file);
  }

  auto [newErr, renamed] = ctx.to_dir->GetDentry(ctx.to_name);
  if (newErr == OrvuErr::OK) {
    EntryInfo desc = renamed->FetchEi(to.eid);
    (void)SetAttr(&desc, 0, nullptr);
  }
  ctx.to_entry = nullptr;
  return OrvuErr::OK;
}

bool MetaStore::FindInsertTarget(RenameFromRemoteContext& ctx, const std::string& dir_eid, InsertTarget& t,
                                 OrvuErr* err) {
  auto [lookupErr, existing] = ctx.dir->GetDentry(ctx.name);
  *err = OrvuErr::OK;
  ctx.overwritten_entry = nullptr;
  if (lookupErr != OrvuErr::OK && lookupErr != OrvuErr::DontExist) {
    *err = lookupErr;
    return false;
  }
  if (lookupErr != OrvuErr::OK) return true;
  t.existing = std::move(existing);
  t.old_entry = t.existing->FetchEi(dir_eid);
  if (ctx.no_replace) {
    t.existing.reset();
    *err = OrvuErr::AlreadyExist;
    return false;
  }
  if (t.old_entry.entry_id == ctx.src_entry->entry_id) {
    ctx.same_file = true;
    return false;
  }
  if (t.existing->type() == DirEntryType::kDirectory || ctx.src_entry->entry_type == DirEntryType::kDirectory) {
    *err = OrvuErr::AlreadyExist;
    return false;
  }
  ctx.overwritten_entry = &t.old_entry;
  return true;
}

namespace {

// The intent that guards an insert over an existing file's name; the same one is made again to
// remove it, so the target carries no copy. A renamed-open dentry's inode lives elsewhere: its
// removal is not this server's step.
bool GuardsInsert(const std::shared_ptr<Dentry>& existing) {
  return existing && !existing->rof() && App().meta_kv() != nullptr;
}

kv::StoreIntent InsertOverIntent(const Dentry& existing, const EntryInfo& old, const std::string& dir_eid,
                                 const std::string& name, uint32_t links) {
  if (links > kv::StoreIntent::kLinksMax) links = kv::StoreIntent::kLinksMax;
  kv::StoreIntent over;
  over.op = kv::StoreIntent::Op::kUnlinkFile;
  over.flags = kv::StoreIntent::kOverwrite | kv::StoreIntent::kRelink | kv::StoreIntent::kRemoveInode |
               (existing.IsInlined() ? 0 : kv::StoreIntent::kSeparate) | (links << kv::StoreIntent::kLinksShift);
  over.peid = dir_eid;
  over.name = name;
  over.eid = old.entry_id;
  over.mirrored = old.IsMirrored();
  return over;
}

void DropInsertOverIntent(const std::shared_ptr<Dentry>& existing, const EntryInfo& old, const std::string& dir_eid,
                          const std::string& name) {
  if (GuardsInsert(existing)) {
    (void)kv::DeleteStoreIntent(*App().meta_kv(), InsertOverIntent(*existing, old, dir_eid, name, 0));
  }
}

// A name of a rof inode held here, replaced by an insert: its removal's intent lowers the count
// at start-up once the name is gone (the key does not hold the count).
bool GuardsRofInsert(const std::shared_ptr<Dentry>& existing, const EntryInfo& old) {
  return existing && existing->rof() && App().meta_kv() != nullptr &&
         existing->owner() == App().LocalOwnerId(old.IsMirrored());
}

void DropRofInsertIntent(const EntryInfo& old, const std::string& dir_eid, const std::string& name) {
  (void)kv::DeleteStoreIntent(*App().meta_kv(), kv::RofNameGoneIntent(dir_eid, name, old.entry_id, 0, old.IsMirrored()));
}

}  // namespace

OrvuErr MetaStore::UnlinkInsertTargetName(RenameFromRemoteContext& ctx, const char* fn, const std::string& dir_eid,
                                          InsertTarget& t) {
  if (!t.existing) return OrvuErr::OK;
  // Over a file: (1) the intent, with the old file's link count; (2) the old name goes;
  // (3) the new name comes (CreateDentry, with its own creation intent); (4) the old file's
  // unlink, ordered as every unlink, its disposal record before its entry-id and inode files go;
  // (5) the intent goes. A failed (3) links the old name back. Start-up links the old name back
  // when no name is there (the insert did not happen: old state) and unlinks the old file when
  // the new name is (new state), so the old file is never without both a name and a record.
  // Over a name of a rof inode held here: the same order with the intent of that name's
  // removal (the inode's link count now), so that a kill after the name went never leaves the
  // count above the names; the last name's going then leaves the inode collectable.
  const bool rofGuarded = GuardsRofInsert(t.existing, t.old_entry);
  t.far_fall = OwesFarFall(t.existing, t.old_entry, ReadDirId(*ctx.dir).mirrored);
  if (t.far_fall) {
    if (!ctx.recycle_id_given && !ctx.dir_path.empty()) ctx.recycle_id = App().GetRecycleIDByPath(ctx.dir_path);
    const OrvuErr put =
        OweFarFall(*t.existing, t.old_entry, dir_eid, ctx.name, true, &t.far_token, ctx.recycle_id, ctx.dir_path);
    if (put != OrvuErr::OK) {
      t.far_fall = false;
      ctx.overwritten_entry = nullptr;
      return put;
    }
  }
  if (GuardsInsert(t.existing) || rofGuarded) {
    uint32_t links = 0;
    {
      FileRefOut old = rofGuarded ? RefFile(&t.old_entry, true, false, true, false, true)
                                  : RefFile(ctx.dir, &t.old_entry, true, false);
      if (old.file) {
        std::shared_lock lock(old.file->inode_lock());
        links = old.file->disk_inode().stat.nlink;
      }
    }
    kv::StoreIntent intent =
        rofGuarded ? kv::RofNameGoneIntent(dir_eid, ctx.name, t.old_entry.entry_id, links, t.old_entry.IsMirrored())
                   : InsertOverIntent(*t.existing, t.old_entry, dir_eid, ctx.name, links);
    // A name missing at start-up is the old rof inode's again, as an old file's is.
    if (rofGuarded) intent.flags |= kv::StoreIntent::kRelink;
    const OrvuErr put = kv::PutStoreIntent(*App().meta_kv(), intent, false);
    if (put != OrvuErr::OK) {
      ctx.overwritten_entry = nullptr;
      return put;
    }
  }
  OrvuErr uerr = ctx.dir->UnlinkSubFile(t.existing, kUnlinkName, ctx.dir_path);
  if (uerr == OrvuErr::OK) {
    t.name_removed = true;
    if (GuardsInsert(t.existing) || rofGuarded || t.far_fall) kv::KillPoint(storekill::kInsertOverNameRemoved);
    return OrvuErr::OK;
  }
  STORE_LOG(fn, kLogWarn, "Failed to unlink file={} dir={} err={}", Esc(ctx.name), Esc(dir_eid), OrvuErrToStr(uerr));
  if (uerr == OrvuErr::DontExist) return OrvuErr::OK;
  DropInsertOverIntent(t.existing, t.old_entry, dir_eid, ctx.name);
  if (rofGuarded) DropRofInsertIntent(t.old_entry, dir_eid, ctx.name);
  if (t.far_fall) (void)kv::DropFarFall(*App().meta_kv(), dir_eid, ctx.name);
  t.far_fall = false;
  ctx.overwritten_entry = nullptr;
  return uerr;
}

void MetaStore::FinishInsertTarget(RenameFromRemoteContext& ctx, const char* fn, const char* fail_fmt,
                                   const std::string& dir_eid, InsertTarget& t) {
  if (!t.existing) return;
  UnlinkContext u(ctx.dir, ctx.name, kUnlinkEidFile, true, ctx.client_id, ctx.op_time_ms);
  u.save_disposal = true;
  u.check_recycle = true;
  u.recycle_id = ctx.recycle_id;
  u.recycle_id_given = ctx.recycle_id_given;
  u.dir_path = ctx.dir_path;
  u.dentry = t.existing;
  u.inlined = t.existing->IsInlined();
  u.entry = &t.old_entry;
  if (t.far_fall) u.far_token = t.far_token;
  u.far_fall_later = ctx.far_fall_later;
  OrvuErr uerr = UnlinkOverwritten(u);
  if (t.far_fall) {
    SettleFarFall(t.old_entry, t.existing->owner(), dir_eid, ctx.name, t.far_token, u.far_unanswered, u.recycle_id,
                  u.dir_path);
  }
  if (uerr != OrvuErr::OK && uerr != OrvuErr::DontExist) {
    STORE_LOG(fn, kLogErr, fmt::runtime(fail_fmt), Esc(ctx.name), Esc(dir_eid), Esc(t.old_entry.entry_id),
              OrvuErrToStr(uerr));
  } else if (uerr == OrvuErr::OK) {
    ctx.inode_freed = u.inode_freed;
    ctx.file = std::move(u.file);
  }
  DropInsertOverIntent(t.existing, t.old_entry, dir_eid, ctx.name);
  // A count that did not fall keeps its intent: start-up lowers it.
  if (uerr == OrvuErr::OK && GuardsRofInsert(t.existing, t.old_entry)) DropRofInsertIntent(t.old_entry, dir_eid, ctx.name);
  ctx.recycle_id = u.recycle_id;
}

void MetaStore::RestoreInsertTarget(RenameFromRemoteContext& ctx, const char* fn, const char* fail_fmt,
                                    const std::string& dir_eid, InsertTarget& t) {
  if (!t.existing) return;
  if (t.name_removed) {
    // A renamed-open dentry is its name file alone; any other keeps its entry-id file.
    const OrvuErr back = t.existing->rof() ? ctx.dir->CreateDentry(*t.existing, ctx.dir_path, true)
                                           : ctx.dir->RelinkSubFile(*t.existing, ctx.dir_path);
    if (back == OrvuErr::OK) {
      STORE_LOG(fn, kLogInfo, "Restored name={} dir={} eid={}", Esc(ctx.name), Esc(dir_eid),
                Esc(t.old_entry.entry_id));
      DropInsertOverIntent(t.existing, t.old_entry, dir_eid, ctx.name);
      if (GuardsRofInsert(t.existing, t.old_entry)) DropRofInsertIntent(t.old_entry, dir_eid, ctx.name);
      if (t.far_fall) (void)kv::DropFarFall(*App().meta_kv(), dir_eid, ctx.name);
      ctx.overwritten_entry = nullptr;
      return;
    }
    STORE_LOG(fn, kLogWarn, "Failed to restore name={} dir={} eid={} err={}", Esc(ctx.name), Esc(dir_eid),
              Esc(t.old_entry.entry_id), OrvuErrToStr(back));
  }
  FinishInsertTarget(ctx, fn, fail_fmt, dir_eid, t);
}

OrvuErr MetaStore::RenameFromRemote(RenameFromRemoteContext& ctx) {
  if (!ctx.dir || ctx.src_entry == nullptr || (ctx.buf == nullptr && ctx.buf_len != 0)) {
    storelog::Assert("insert without directory, entry or record");
    return OrvuErr::InvalidArgument;
  }
  const DirId dir = ReadDirId(*ctx.dir);
  if (ctx.dir->ReachDirThreshold(false)) return OrvuErr::NoSpaceLeft;
  InsertTarget target;
  OrvuErr findErr = OrvuErr::OK;
  if (!FindInsertTarget(ctx, dir.eid, target, &findErr)) return findErr;

  // The record is read before the old name is touched: a bad one changes nothing.
  std::unique_ptr<FileInode> inode = NewBlankInode();
  uint32_t used = 0;
  OrvuErr err = inode->DecodeToSelf(ctx.buf, ctx.buf_len, &used);
  if (err != OrvuErr::OK) {
    STORE_LOG("RenameFromRemote", kLogErr, "Failed to decode remote buffer dir={} file={}", Esc(dir.eid),
              Esc(ctx.name));
    ctx.overwritten_entry = nullptr;
    return err;
  }
  ctx.used_len = used;

  auto finishOld = [&] {
    if (GuardsInsert(target.existing) || GuardsRofInsert(target.existing, target.old_entry) || target.far_fall) {
      kv::KillPoint(storekill::kInsertOverNameMade);
    }
    FinishInsertTarget(ctx, "RenameFromRemote", "Failed to unlink overwritten entry f={},peid={},eid={},err={}", dir.eid, target);
  };
  OrvuErr nameErr = UnlinkInsertTargetName(ctx, "RenameFromRemote", dir.eid, target);
  if (nameErr != OrvuErr::OK) return nameErr;

  PrepareInlined(*inode, dir.mirrored);
  Dentry dentry(ctx.src_entry->entry_type, ctx.name, inode->eid(), LocalOwner(dir.mirrored));
  BuildInlinedDentry(dentry, *inode, dir.mirrored);
  {
    // A kill after the name came must not leave it without the attributes: start-up and the
    // source's resolver finish a move whose name landed, and the source's copy goes.
    std::optional<PersistFS::BeforeNameScope> attrs;
    if (ctx.xattr_names != nullptr && ctx.xattr_values != nullptr && !ctx.xattr_names->empty()) {
      attrs.emplace([&ctx](const std::string& record) {
        return SetUserXattrsOn(record, *ctx.xattr_names, *ctx.xattr_values);
      });
    }
    err = ctx.dir->CreateDentry(dentry, ctx.dir_path, false);
  }
  if (err != OrvuErr::OK) {
    RestoreInsertTarget(ctx, "RenameFromRemote", "Failed to unlink overwritten entry f={},peid={},eid={},err={}",
                        dir.eid, target);
    ctx.overwritten_entry = nullptr;
    return err;
  }

  auto [readErr, created] = ctx.dir->GetDentry(ctx.name);
  ctx.created = readErr == OrvuErr::OK;
  if (ctx.created) ctx.new_entry = created->FetchEi(dir.eid);
  finishOld();
  ctx.overwritten_entry = nullptr;

  if (ctx.created) {
    FileRefOut ref = RefFile(&ctx.new_entry, true, false, true, false, false);
    if (!ref.file) return ref.err;
    RecordS3File(*ref.file, ctx.new_entry.entry_id, dir.eid, ctx.bucket_link_add);
  }
  return OrvuErr::OK;
}

OrvuErr MetaStore::RenameOpenFileFromRemote(RenameFromRemoteContext& ctx) {
  if (!ctx.dir || ctx.src_entry == nullptr || (ctx.buf == nullptr && ctx.buf_len != 0)) {
    storelog::Assert("insert without directory, entry or record");
    return OrvuErr::InvalidArgument;
  }
  const DirId dir = ReadDirId(*ctx.dir);
  if (ctx.dir->ReachDirThreshold(false)) return OrvuErr::NoSpaceLeft;
  InsertTarget target;
  OrvuErr findErr = OrvuErr::OK;
  if (!FindInsertTarget(ctx, dir.eid, target, &findErr)) return findErr;

  Dentry decoded;
  OrvuErr err = decoded.DecodeToSelf(ctx.buf, ctx.buf_len, nullptr, nullptr);
  if (err != OrvuErr::OK) {
    ctx.overwritten_entry = nullptr;
    return err;
  }

  auto finishOld = [&] {
    if (GuardsInsert(target.existing) || GuardsRofInsert(target.existing, target.old_entry) || target.far_fall) {
      kv::KillPoint(storekill::kInsertOverNameMade);
    }
    FinishInsertTarget(ctx, "RenameOpenFileFromRemote", "Failed to unlink overwritten entry f={} peid={} eid={} err={}", dir.eid, target);
  };
  OrvuErr nameErr = UnlinkInsertTargetName(ctx, "RenameOpenFileFromRemote", dir.eid, target);
  if (nameErr != OrvuErr::OK) return nameErr;

  // The inode stays with its owner; this dentry points back to it.
  Dentry dentry(ctx.src_entry->entry_type, ctx.name, decoded.eid(), ctx.src_entry->owner_node_id);
  dentry.set_feature_flags(
      static_cast<uint16_t>((decoded.feature_flags() & DiskDentry::kFlagMirrored) | DiskDentry::kFlagInlined |
                            kDentryFlagAlways));
  dentry.mutable_inode() = decoded.inode();
  dentry.mutable_inode().orig_peid = ctx.src_entry->parent_entry_id;
  dentry.mutable_inode().feature_flags |= DiskFileInode::kFlagOrigPeid;
  dentry.set_rof(true);
  err = ctx.dir->CreateDentry(dentry, ctx.dir_path, true);
  if (err != OrvuErr::OK) {
    STORE_LOG("RenameOpenFileFromRemote", kLogErr, "Failed to create dentry name={} eid={}", Esc(ctx.name),
              Esc(decoded.eid()));
    RestoreInsertTarget(ctx, "RenameOpenFileFromRemote",
                        "Failed to unlink overwritten entry f={} peid={} eid={} err={}", dir.eid, target);
    ctx.overwritten_entry = nullptr;
    return err;
  }
  finishOld();
  ctx.overwritten_entry = nullptr;
  return OrvuErr::OK;
}

OrvuErr MetaStore::ReMkFileFromRecycling(ReMkFileFromRecyclingContext& ctx) {
  if (ctx.entry == nullptr || (ctx.buf == nullptr && ctx.buf_len != 0)) {
    storelog::Assert("restore without entry or record");
    return OrvuErr::InvalidArgument;
  }
  DirRefOut ref = RefDir(ctx.entry->parent_entry_id, ctx.entry->IsMirrored(), true, false);
  if (!ref.dir) {
    STORE_LOG("ReMkFileFromRecycling", kLogWarn, "Failed to ref dir for mk dentry and hardlink, eid={}",
              Esc(ctx.entry->parent_entry_id));
    return ref.err;
  }
  std::shared_ptr<DirInode>& dir = ref.dir;
  const DirId d = ReadDirId(*dir);
  if (dir->ReachDirThreshold(false)) return OrvuErr::NoSpaceLeft;
  auto [lookupErr, existing] = dir->GetDentry(ctx.name);
  if (lookupErr != OrvuErr::OK && lookupErr != OrvuErr::DontExist) return lookupErr;
  if (lookupErr == OrvuErr::OK) {
    EntryInfo there = existing->FetchEi(d.eid);
    if (there.entry_id == ctx.entry->entry_id) return OrvuErr::OK;  // back already
    std::string extended = ctx.name + "." + std::to_string(ctx.del_time);
    if (extended.size() > PersistFS::kMaxNameLen) return OrvuErr::NameTooLong;
    // A repeated restore (its answer lost, or its server killed before the bin let go) finds the
    // file back under the extended name.
    auto [extendedErr, extendedThere] = dir->GetDentry(extended);
    if (extendedErr != OrvuErr::OK && extendedErr != OrvuErr::DontExist) return extendedErr;
    ctx.name = std::move(extended);
    if (extendedErr == OrvuErr::OK && extendedThere->FetchEi(d.eid).entry_id == ctx.entry->entry_id) {
      return OrvuErr::OK;
    }
  }

  std::unique_ptr<FileInode> inode = NewBlankInode();
  OrvuErr err = inode->DecodeToSelf(ctx.buf, ctx.buf_len);
  if (err != OrvuErr::OK) {
    STORE_LOG("ReMkFileFromRecycling", kLogErr, "Failed to decode remote buffer dir={} file={}", Esc(d.eid),
              Esc(ctx.name));
    return err;
  }
  PrepareInlined(*inode, d.mirrored);
  inode->SetIsInlined(true);
  {
    std::unique_lock lock(inode->inode_lock());
    DiskFileInode& rec = inode->disk_inode();
    if ((rec.feature_flags & DiskFileInode::kFlagOrigPeid) == 0) {
      rec.orig_peid = d.eid;
      rec.feature_flags |= DiskFileInode::kFlagOrigPeid;
    }
  }
  Dentry dentry(DirEntryType::kRegularFile, ctx.name, inode->eid(), LocalOwner(d.mirrored));
  BuildInlinedDentry(dentry, *inode, d.mirrored);
  {
    // With the name the restore is finished at start-up, and the bin's inode file, which holds
    // the attributes, goes: the name must never be there without them.
    std::optional<PersistFS::BeforeNameScope> attrs;
    if (ctx.xattr_names != nullptr && ctx.xattr_values != nullptr && !ctx.xattr_names->empty()) {
      attrs.emplace([&ctx](const std::string& record) {
        return SetUserXattrsOn(record, *ctx.xattr_names, *ctx.xattr_values);
      });
    }
    err = dir->CreateDentry(dentry, ctx.dir_path, false);
  }
  if (err != OrvuErr::OK) return err;
  ctx.made = true;

  auto [readErr, created] = dir->GetDentry(ctx.name);
  if (readErr != OrvuErr::OK) return readErr;
  EntryInfo desc = created->FetchEi(d.eid);
  FileRefOut file = RefFile(&desc, true, false, true, false, false);
  if (!file.file) {
    STORE_LOG("ReMkFileFromRecycling", kLogWarn, "Failed to ref file={}", desc.str());
    return file.err;
  }
  uint32_t tieringId;
  {
    std::shared_lock lock(file.file->inode_lock());
    tieringId = file.file->disk_inode().tiering_id;
  }
  if (tieringId != 0) RecordS3File(*file.file, desc.entry_id, d.eid, false);
  return OrvuErr::OK;
}
