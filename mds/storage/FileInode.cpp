#include "mds/storage/FileInode.h"

#include <execinfo.h>
#include <pthread.h>

#include <bit>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/net/message/StripePattern.h"
#include "common/toolkit/Logger.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

namespace {

void LogBacktrace() {
  void* frames[32];
  int count = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, count);
  if (Logger::logger_) Logger::logger_->LogBacktrace(count, symbols);
  free(symbols);
}

}  // namespace

std::string FileInode::State::ToStr() const {
  return fmt::format("(reads={} writes={} resync={:d} tiering={:d} unlinking={:d} pending_unlink={:d})", nr_reads,
                     nr_writes, resync, tiering, unlinking, pending_unlink);
}

FileInode::FileInode() = default;

FileInode::FileInode(std::string entryId, DiskFileInode* record, DirEntryType type, unsigned entryFlags)
    : disk_inode_(*record) {
  disk_inode_.eid = std::move(entryId);
  InitChunkInfosUnlocked();
  entry_type_ = type;
  entry_flags_ = entryFlags;
}

FileInode::State FileInode::state() const {
  std::shared_lock lock(state_lock_);
  return state_;
}

std::pair<OrvuErr, FileInode*> FileInode::LoadFromRecord(EntryInfo* entry, bool rof) {
  char buf[kInodeBufLen];
  PersistFS::Context ctx;
  ctx.mirrored = entry->IsMirrored();
  ctx.rof = false;
  ctx.buf = buf;
  ctx.buf_len = kInodeBufLen;
  OrvuErr err = rof ? PersistFS::LoadFromRofInode(ctx, entry->entry_id)
                    : PersistFS::LoadFromInodeEid(ctx, entry->entry_id);
  if (err != OrvuErr::OK) return {err, nullptr};
  auto* inode = new FileInode();
  if (inode->DecodeToSelf(buf, ctx.buf_len) != OrvuErr::OK) {
    delete inode;
    return {OrvuErr::InternalError, nullptr};
  }
  inode->InitChunkInfos();
  inode->SetIsInlined(false);
  return {OrvuErr::OK, inode};
}

std::pair<OrvuErr, FileInode*> FileInode::LoadFromDentry(EntryInfo* entry) {
  // The id reaches a path only after PersistFS checked it.
  OrvuErr err = PersistFS::CheckId(entry->parent_entry_id);
  if (err != OrvuErr::OK) return {err, nullptr};
  std::string path = PersistFS::CalcDirDentriesPath(entry->parent_entry_id, entry->IsMirrored());
  Dentry dentry(entry->entry_type, entry->file_name, entry->entry_id, entry->owner_node_id);
  auto [derr, inode] = dentry.NewFileInode(path, entry);
  if (inode != nullptr) {
    std::unique_lock lock(inode->inode_lock_);
    inode->entry_flags_ |= kEntryFlagInlined;
    inode->is_inlined_ = true;
  }
  return {derr, inode};
}

std::pair<OrvuErr, FileInode*> FileInode::CreateFromEi(EntryInfo* entry, bool noFallback, bool fromRof) {
  if (fromRof) return LoadFromRecord(entry, true);
  if (entry->IsInlined()) {
    auto res = LoadFromDentry(entry);
    if (res.second != nullptr || noFallback) return res;
    return LoadFromRecord(entry, false);
  }
  auto res = LoadFromRecord(entry, false);
  if (res.second != nullptr) return res;
  return LoadFromDentry(entry);
}

OrvuErr FileInode::DecodeToSelf(const char* buf, unsigned len) {
  StoreDecodeParams p = LocalDecodeParams();
  DiskDentry dentry;
  DiskDentryAndFileInode view(dentry, disk_inode_, &granted_flags_map_, &shared_flags_map_, p.group_id, p.node_id,
                              p.pattern_format);
  OrvuErr err = view.DecodeFileInode(buf, len).first;
  if (err == OrvuErr::OK) {
    is_rof_ = dentry.is_rof;
    entry_type_ = dentry.entry_type;
    entry_flags_ = dentry.feature_flags;
  }
  return err;
}

void FileInode::InitChunkInfos() { InitChunkInfosUnlocked(); }

void FileInode::InitChunkInfosUnlocked() {
  if (!disk_inode_.pattern) return;
  const StatData& stat = disk_inode_.stat;
  const std::vector<uint16_t>& targets = disk_inode_.pattern->ImmutableStripeOsds();
  const uint64_t n = targets.size();
  const uint64_t c = disk_inode_.pattern->chunk_size();
  // No targets or no chunk size: nothing to report, and nothing to divide by.
  if (n == 0 || c == 0) return;
  const uint32_t log2 = 31 - static_cast<uint32_t>(std::countl_zero(static_cast<uint32_t>(c)));
  const int64_t size = stat.size < 0 ? 0 : stat.size;
  int64_t d = static_cast<int64_t>(static_cast<uint64_t>(size) % (n * c));
  const int64_t e = (size - d) / static_cast<int64_t>(n);
  chunk_infos_.reserve(chunk_infos_.size() + n);
  for (uint64_t i = 0; i < n; ++i) {
    ChunkFileInfo info;
    info.size = d < 1 ? e : e + std::min<int64_t>(d, static_cast<int64_t>(c));
    d -= static_cast<int64_t>(c);
    if (stat.flags & StatData::kFlagSparse) {
      if (i < stat.target_blocks.size()) {
        info.blocks = stat.target_blocks[i];
      } else {
        STORE_LOG("num_blocks", kLogErr, "Bug: osd number larger than stripes");
        LogBacktrace();
        info.blocks = 0;
      }
    } else {
      info.blocks = static_cast<uint64_t>(info.size) >> 9;
    }
    info.mtime = stat.mtime;
    info.atime = stat.atime;
    info.version = 0;
    info.chunk_size = static_cast<uint32_t>(c);
    info.chunk_size_log2 = log2;
    info.whole_chunks = static_cast<uint64_t>(info.size) >> log2;
    chunk_infos_.push_back(info);
  }
}

void FileInode::SetIsInlined(bool inlined) {
  std::unique_lock lock(inode_lock_);
  SetIsInlinedUnlocked(inlined);
}

void FileInode::SetIsInlinedUnlocked(bool inlined) {
  is_inlined_ = inlined;
  if (inlined) {
    entry_flags_ |= kEntryFlagInlined;
  } else {
    disk_inode_.feature_flags |= DiskFileInode::kFlagOrigPeid;
    entry_flags_ &= ~kEntryFlagInlined;
  }
}

DiskDentry FileInode::DentryPart(uint32_t owner, bool rof) {
  DiskDentry dentry;
  {
    std::shared_lock lock(s3_lock_);
    dentry.s3link_id = disk_inode_.s3link_id;
  }
  dentry.eid = disk_inode_.eid;
  dentry.entry_type = entry_type_;
  dentry.owner_node_id = owner;
  uint16_t flags = static_cast<uint16_t>(entry_flags_ & 0xffff);
  {
    std::shared_lock lock(state_lock_);
    if (state_.pending_unlink && !state_.unlinking) {
      flags |= DiskDentry::kFlagPendingUnlink;
    } else {
      flags &= static_cast<uint16_t>(~DiskDentry::kFlagPendingUnlink);
    }
  }
  dentry.feature_flags = flags;
  dentry.is_rof = rof;
  return dentry;
}

std::pair<OrvuErr, uint32_t> FileInode::EncodeSelf(char* buf, unsigned size, bool lockHeld, bool asDentry) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  disk_inode_.stat.UpdateAttrs(chunk_infos_, disk_inode_.pattern, disk_inode_.tiering_layer, nullptr,
                               disk_inode_.IsSupportS3Seek());
  DiskDentry dentry = DentryPart(0, is_rof_);
  DiskDentryAndFileInode view(dentry, disk_inode_, &granted_flags_map_, &shared_flags_map_, 0, 0, 0);
  return asDentry ? view.EncodeDentry(buf, size) : view.EncodeFileInode(buf, size);
}

OrvuErr FileInode::SaveToDisk(EntryInfo* entry, bool lockHeld) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  if (!is_inlined_ || is_rof_) {
    char buf[kInodeBufLen];
    auto [err, len] = EncodeSelf(buf, kInodeBufLen, true, false);
    if (err != OrvuErr::OK) return err;
    PersistFS::Context ctx;
    ctx.mirrored = (disk_inode_.feature_flags & DiskFileInode::kFlagMirrored) != 0;
    ctx.rof = is_rof_;
    ctx.buf = buf;
    ctx.buf_len = len;
    return PersistFS::SaveToInodeEid(ctx, disk_inode_.eid);
  }
  disk_inode_.stat.UpdateAttrs(chunk_infos_, disk_inode_.pattern, disk_inode_.tiering_layer, entry,
                               disk_inode_.IsSupportS3Seek());
  DiskDentry dentry = DentryPart(entry->owner_node_id, false);
  char buf[kDentryBufLen];
  DiskDentryAndFileInode view(dentry, disk_inode_, &granted_flags_map_, &shared_flags_map_, 0, 0, 0);
  auto [err, len] = view.EncodeDentry(buf, kDentryBufLen);
  if (err != OrvuErr::OK) return err;
  OrvuErr id_err = PersistFS::CheckId(entry->parent_entry_id);
  if (id_err != OrvuErr::OK) return id_err;
  PersistFS::Context ctx;
  ctx.mirrored = entry->IsMirrored();
  ctx.rof = false;
  ctx.buf = buf;
  ctx.buf_len = len;
  ctx.dentries_path = PersistFS::CalcDirDentriesPath(entry->parent_entry_id, ctx.mirrored);
  return PersistFS::SaveToDentryEid(ctx, disk_inode_.eid);
}

// ---- open state, exclusive owner and unlink ----

uint64_t FileInode::CurrentTid() { return static_cast<uint64_t>(pthread_self()); }

bool FileInode::MarkOpen(unsigned accessFlags) {
  std::unique_lock lock(inode_lock_);
  std::unique_lock state_lock(state_lock_);
  if (IsUnlinkedLocked()) {
    STORE_LOG("SetOpen", kLogWarn, "File is unlinked already eid={} state={}", storelog::Esc(disk_inode_.eid),
              state_.ToStr());
    return false;
  }
  if (accessFlags == 1) {
    ++state_.nr_reads;
  } else {
    ++state_.nr_writes;
  }
  STORE_LOG("SetOpen", kLogDbg, "eid={} state={}", storelog::Esc(disk_inode_.eid), state_.ToStr());
  return true;
}

OrvuErr FileInode::MarkClose(EntryInfo* entry, unsigned accessFlags) {
  std::unique_lock lock(inode_lock_);
  {
    std::unique_lock state_lock(state_lock_);
    uint32_t& count = accessFlags == 1 ? state_.nr_reads : state_.nr_writes;
    if (count > 0) {
      --count;
      STORE_LOG("SetClose", kLogDbg, "eid={} state={}", storelog::Esc(disk_inode_.eid), state_.ToStr());
    } else if (accessFlags == 1) {
      STORE_LOG("SetClose", kLogWarn, "nr_reads is already zero eid={} state={}", storelog::Esc(disk_inode_.eid),
                state_.ToStr());
    } else {
      STORE_LOG("SetClose", kLogWarn, "nr_writes is already zero eid={} state={}", storelog::Esc(disk_inode_.eid),
                state_.ToStr());
    }
  }
  return SaveToDisk(entry, true);
}

bool FileInode::MarkTiering(bool tiering) {
  std::unique_lock lock(inode_lock_);
  std::unique_lock state_lock(state_lock_);
  if (IsUnlinkedLocked()) {
    STORE_LOG("SetTiering", kLogWarn, "Cant set tiering eid={} state={}", storelog::Esc(disk_inode_.eid),
              state_.ToStr());
    return false;
  }
  state_.tiering = tiering;
  STORE_LOG("SetTiering", kLogDbg, "eid={} state={}", storelog::Esc(disk_inode_.eid), state_.ToStr());
  return true;
}

OrvuErr FileInode::IsUnlinkable(bool lockHeld) {
  std::shared_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::shared_lock(inode_lock_);
  return IsUnlinkableLocked();
}

OrvuErr FileInode::IsUnlinkableLocked() {
  uint64_t curr = CurrentTid();
  if (exclusive_tid_ != 0 && exclusive_tid_ != curr) {
    STORE_LOG("IsUnlinkable", kLogInfo, "File is exclusive eid={} tid={} curr={}", storelog::Esc(disk_inode_.eid),
              exclusive_tid_, curr);
    return OrvuErr::DontExist;
  }
  std::unique_lock state_lock(state_lock_);
  if (state_.nr_reads != 0 || state_.nr_writes != 0) {
    STORE_LOG("SetUnlink", kLogDbg, "Cant set unlink eid={} state={}", storelog::Esc(disk_inode_.eid),
              state_.ToStr());
    return OrvuErr::InUse;
  }
  state_.unlinking = true;
  STORE_LOG("SetUnlink", kLogDbg, "eid={} state={}", storelog::Esc(disk_inode_.eid), state_.ToStr());
  return OrvuErr::OK;
}

bool FileInode::IsUnlinked() {
  std::shared_lock lock(inode_lock_);
  std::shared_lock state_lock(state_lock_);
  return IsUnlinkedLocked();
}

void FileInode::SetPendingUnlink(bool lockHeld) {
  std::shared_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::shared_lock(inode_lock_);
  std::unique_lock state_lock(state_lock_);
  state_.pending_unlink = true;
}

bool FileInode::SetExclusiveTid(unsigned long tid) {
  std::unique_lock lock(inode_lock_);
  uint64_t curr = CurrentTid();
  if (exclusive_tid_ != 0 && exclusive_tid_ != curr) {
    STORE_LOG("SetExclusiveTid", kLogInfo, "File is exclusive eid={} tid={} curr={}",
              storelog::Esc(disk_inode_.eid), exclusive_tid_, curr);
    return false;
  }
  exclusive_tid_ = tid;
  STORE_LOG("SetExclusiveTid", kLogDbg, "File set exclusive eid={} tid={}", storelog::Esc(disk_inode_.eid), tid);
  return true;
}

OrvuErr FileInode::UnlinkInodeFile(std::string entryId, bool mirrored) {
  std::unique_lock lock(inode_lock_);
  OrvuErr err = IsUnlinkableLocked();
  if (err != OrvuErr::OK) return err;
  return PersistFS::UnlinkInodeEid(entryId, mirrored);
}

OrvuErr FileInode::UnlinkRofInode(EntryInfo* entry, bool mirrored) {
  std::unique_lock lock(inode_lock_);
  OrvuErr err = IsUnlinkableLocked();
  if (err == OrvuErr::InUse) return UnlinkBusyRofInode(entry, mirrored, true);
  if (err != OrvuErr::OK) return err;
  return PersistFS::UnlinkInodeToRof(entry->entry_id);
}

OrvuErr FileInode::UnlinkBusyRofInode(EntryInfo* entry, bool mirrored, bool lockHeld) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  OrvuErr err = PersistFS::UnlinkBusyRofInode(entry->entry_id, mirrored);
  if (err != OrvuErr::OK) return err;
  // The record now lives in the inode tree whatever its dentry said, so the save must go there.
  is_rof_ = false;
  SetIsInlinedUnlocked(false);
  return SaveToDisk(entry, true);
}

OrvuErr FileInode::RenameRofFile(std::string dirDentriesPath) {
  std::unique_lock lock(inode_lock_);
  is_rof_ = true;
  return PersistFS::RenameRofInode(dirDentriesPath, PersistFS::CalcRofInodePath(disk_inode_.eid), disk_inode_.eid,
                                   (disk_inode_.feature_flags & DiskFileInode::kFlagMirrored) != 0);
}
