/*
 * Keeps a file inode in memory, loads it from its own record or from the dentry it is inlined in,
 * and saves it to wherever it lives after a change. DecodeToSelf fills the record, InitChunkInfos
 * splits its stat into one estimate per chunk file, SetDynAttribs replaces the estimates with
 * storage reports, and UpdateAttrs brings the stat up to date before it is returned or encoded.
 * inode_lock_ guards the record; state_lock_ guards the open counts and marks and is taken after
 * inode_lock_ where both are held. Share modes and file locks work on the same object under
 * inode_lock_.
 */
#include "mds/storage/FileInode.h"

#include <execinfo.h>
#include <pthread.h>

#include <time.h>

#include <bit>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/DumpStack.h"
#include "common/toolkit/Time.h"
#include "mds/kv/CallContext.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/session/ClientLockWaiters.h"
#include "mds/session/SessionFile.h"
#include "common/toolkit/Logger.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"

// Reads the fields without locking, so callers that log state_ hold state_lock_. The two migration
// marks are not part of the text.
std::string FileInode::State::ToStr() const {
  return fmt::format("(reads={} writes={} resync={:d} tiering={:d} unlinking={:d} pending_unlink={:d})", nr_reads,
                     nr_writes, resync, tiering, unlinking, pending_unlink);
}

FileInode::FileInode() = default;

// Waiters that go with the inode wait no more.
FileInode::~FileInode() { lockengine::ClientLockWaiters::Forget(lockengine::TallyWaiters(*this)); }

// record must not be null. It is copied, so the new inode shares the stripe pattern with its
// source. is_inlined_ is not set here; LoadFromDentry and FromNameRecord do that through
// MarkInlined.
FileInode::FileInode(std::string entryId, const DiskFileInode* record, DirEntryType type, unsigned entryFlags)
    : disk_inode_(*record) {
  disk_inode_.eid = std::move(entryId);
  // Needs disk_inode_ filled, as sizes and times come from its stat and pattern.
  InitChunkInfosUnlocked();
  entry_type_ = type;
  entry_flags_ = entryFlags;
}

// Returns a copy taken under the lock, so the counts agree with each other but may be out of date
// once the caller looks at them.
FileInode::State FileInode::state() const {
  std::shared_lock lock(state_lock_);
  return state_;
}

// Reads the record into a stack buffer and decodes it into a new inode, which the caller owns. A
// record that fails to decode is logged with the field that refused it and comes back as
// InternalError with no inode.
std::pair<OrvuErr, FileInode*> FileInode::LoadFromRecord(EntryInfo* entry, bool rof) {
  char buf[kInodeBufLen];
  PersistFS::Context ctx;
  ctx.mirrored = entry->IsMirrored();
  ctx.rof = false;
  ctx.buf = buf;
  // Goes in as the capacity of buf; after the load it is used as the length of the record.
  ctx.buf_len = kInodeBufLen;
  OrvuErr err = rof ? PersistFS::LoadFromRofInode(ctx, entry->entry_id)
                    : PersistFS::LoadFromInodeEid(ctx, entry->entry_id);
  if (err != OrvuErr::OK) return {err, nullptr};
  auto* inode = new FileInode();
  const char* failed = nullptr;
  if (inode->DecodeToSelf(buf, ctx.buf_len, nullptr, &failed) != OrvuErr::OK) {
    // A failed decode may have changed some fields already, so the half-filled inode is dropped
    // and never handed out.
    delete inode;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed={} size={}",
             storelog::Esc(rof ? PersistFS::CalcRofInodePath(entry->entry_id) : ctx.inode_path),
             storelog::Esc(entry->entry_id), failed ? failed : "field", ctx.buf_len);
    return {OrvuErr::InternalError, nullptr};
  }
  // Only now are the stat and the pattern that the estimates derive from known.
  inode->InitChunkInfos();
  // Clears an inlined bit the record may still carry and sets kFlagOrigPeid, so that the next save
  // stores the parent id with the inode.
  inode->SetIsInlined(false);
  // Where the record was found is where it lives: a kill between a move out of the rof area and
  // the save after it leaves a record in the inode tree that still says rof.
  inode->is_rof_ = rof;
  return {OrvuErr::OK, inode};
}

std::pair<OrvuErr, FileInode*> FileInode::LoadFromDentry(EntryInfo* entry) {
  // The id reaches a path only after PersistFS checked it.
  OrvuErr err = PersistFS::CheckId(entry->parent_entry_id);
  if (err != OrvuErr::OK) return {err, nullptr};
  std::string path = PersistFS::CalcDirDentriesPath(entry->parent_entry_id, entry->IsMirrored());
  Dentry dentry(entry->entry_type, entry->file_name, entry->entry_id, entry->owner_node_id);
  auto [derr, inode] = dentry.NewFileInode(path, entry);
  if (inode != nullptr) inode->MarkInlined();
  return {derr, inode};
}

// Needs a record whose dentry is set and yields an inlined inode, since the result is used without
// a null test. The share-access counts of the record travel along with it.
FileInode* FileInode::FromNameRecord(const NameRecord& record, const EntryInfo& entry) {
  FileInode* inode = record.dentry->InlinedFileInode(entry, record.access_counts, record.share_counts);
  inode->MarkInlined();
  return inode;
}

// Sets the entry flag and is_inlined_ together: the flag goes into the stored dentry, while
// is_inlined_ picks the target in SaveToDisk. The two have to agree.
void FileInode::MarkInlined() {
  std::unique_lock lock(inode_lock_);
  entry_flags_ |= kEntryFlagInlined;
  is_inlined_ = true;
}

// The inlined flag of the entry is only a hint about where to look first. If that place gives no
// inode, the other one is tried, which covers an inode that moved after the entry was filled in.
// When both fail, the caller gets the error of the second attempt. noFallback matters only for an
// entry marked inlined, and fromRof looks nowhere but in the rof area.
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

// Decodes the inode part straight into disk_inode_ and the share-access maps, but the dentry part
// into a local, which is copied over only on success. After a failure the object is therefore a
// mix of old and new and should be discarded. is_inlined_ is left to the caller, which knows where
// the bytes came from.
OrvuErr FileInode::DecodeToSelf(const char* buf, unsigned len, uint32_t* used, const char** failed) {
  StoreDecodeParams p = LocalDecodeParams();
  DiskDentry dentry;
  DiskDentryAndFileInode view(dentry, disk_inode_, &granted_flags_map_, &shared_flags_map_, p.group_id, p.node_id,
                              p.pattern_format);
  const DentryDecodeResult res = view.DecodeDentry(buf, len);
  const OrvuErr err = res.err;
  const uint32_t length = res.length;
  if (failed != nullptr) *failed = res.failed;
  // A failed decode reports 0 bytes used, so a caller cannot step past a record it did not read.
  if (used != nullptr) *used = err == OrvuErr::OK ? length : 0;
  if (err == OrvuErr::OK) {
    is_rof_ = dentry.is_rof;
    entry_type_ = dentry.entry_type;
    entry_flags_ = dentry.feature_flags;
  }
  return err;
}

void FileInode::InitChunkInfos() { InitChunkInfosUnlocked(); }

// Spreads the file size over the stripe targets as round-robin chunks would fill them. Example
// with 3 targets, chunk size 4096 and size 18000: a full stripe is 12288, the rest d is 5712 and
// each target gets e = 4096 from full stripes. Target 0 adds 4096 of the rest, target 1 the
// remaining 1616 and target 2 nothing, giving 8192, 5712 and 4096, which sum to 18000.
void FileInode::InitChunkInfosUnlocked() {
  if (!disk_inode_.pattern) return;
  const StatData& stat = disk_inode_.stat;
  const std::vector<uint16_t>& targets = disk_inode_.pattern->ImmutableStripeOsds();
  const uint64_t n = targets.size();
  const uint64_t c = disk_inode_.pattern->chunk_size();
  // No targets or no chunk size: nothing to report, and nothing to divide by.
  if (n == 0 || c == 0) return;
  // Position of the highest set bit: 4096 has 19 leading zeros in 32 bits, so this is 12. A zero
  // chunk size must not get here, because countl_zero would give 32.
  const uint32_t log2 = 31 - static_cast<uint32_t>(std::countl_zero(static_cast<uint32_t>(c)));
  // A negative size counts as an empty file.
  const int64_t size = stat.size < 0 ? 0 : stat.size;
  int64_t d = static_cast<int64_t>(static_cast<uint64_t>(size) % (n * c));
  const int64_t e = (size - d) / static_cast<int64_t>(n);
  // Entries are appended, not replaced. Whoever calls this on a filled list must clear it first,
  // as UpdateEtagAndSize does, or SetDynAttribs will refuse reports because the counts differ.
  chunk_infos_.reserve(chunk_infos_.size() + n);
  for (uint64_t i = 0; i < n; ++i) {
    ChunkFileInfo info;
    info.size = d < 1 ? e : e + std::min<int64_t>(d, static_cast<int64_t>(c));
    // Goes to 0 or below once the rest is used up; from then on the targets get e alone.
    d -= static_cast<int64_t>(c);
    // A sparse file occupies fewer blocks than its size suggests, so its stored per-target counts
    // are used.
    if (stat.flags & StatData::kFlagSparse) {
      if (i < stat.target_blocks.size()) {
        info.blocks = stat.target_blocks[i];
      } else {
        STORE_LOG("num_blocks", kLogErr, "Bug: osd number larger than stripes");
        storelog::LogBacktrace();
        info.blocks = 0;
      }
    } else {
      // Counts whole 512-byte blocks: 5712 bytes give 11.
      info.blocks = static_cast<uint64_t>(info.size) >> 9;
    }
    info.mtime = stat.mtime;
    info.atime = stat.atime;
    // Version 0 lets a first report with version 1 or higher replace the estimate.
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

// The caller holds inode_lock_ exclusively. An inode that leaves its dentry loses the parent it
// was found through, so kFlagOrigPeid makes the record store orig_peid; going back to inlined does
// not clear that flag.
void FileInode::SetIsInlinedUnlocked(bool inlined) {
  is_inlined_ = inlined;
  if (inlined) {
    entry_flags_ |= kEntryFlagInlined;
  } else {
    disk_inode_.feature_flags |= DiskFileInode::kFlagOrigPeid;
    entry_flags_ &= ~kEntryFlagInlined;
  }
}

// Builds the dentry fields that go into a record from the live inode. It takes s3_lock_ and
// state_lock_ itself, one after the other, so a caller must hold neither, but must hold
// inode_lock_ for the rest.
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
    // The stored bit follows the state and not entry_flags_. An unlink that is already under way
    // is no longer pending, so the bit is then cleared.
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

// lockHeld means that inode_lock_ is held exclusively; a shared hold is not enough, because the
// stat is refreshed in place before encoding. asDentry forces the dentry form, otherwise
// EncodeFileInode chooses by the inlined flag.
std::pair<OrvuErr, uint32_t> FileInode::EncodeSelf(char* buf, unsigned size, bool lockHeld, bool asDentry) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  disk_inode_.stat.UpdateAttrs(chunk_infos_, disk_inode_.pattern, disk_inode_.tiering_layer, nullptr,
                               disk_inode_.IsSupportS3Seek());
  DiskDentry dentry = DentryPart(0, is_rof_);
  // The group and node ids only serve to fill an owner when reading, so zeros do for writing.
  DiskDentryAndFileInode view(dentry, disk_inode_, &granted_flags_map_, &shared_flags_map_, 0, 0, 0);
  return asDentry ? view.EncodeDentry(buf, size) : view.EncodeFileInode(buf, size);
}

// Writes the inode to its own record or, when inlined, to its dentry. entry is used only in the
// inlined case, where it names the parent directory and the owner.
OrvuErr FileInode::SaveToDisk(EntryInfo* entry, bool lockHeld) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  // The rof area wins over the inlined mark: a record there is a file of its own, even if
  // is_inlined_ is still set.
  if (!is_inlined_ || is_rof_) {
    char buf[kInodeBufLen];
    // Passes lockHeld as true because this method already holds inode_lock_, and taking it twice
    // on one thread would deadlock.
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
  // The dentry carries the owner from the entry, unlike the separate record above, which
  // EncodeSelf writes with owner 0.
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

// Tests for an unlinked file and raises the count under one hold of state_lock_, so an unlink
// cannot slip in between and miss the new opener.
bool FileInode::MarkOpen(unsigned accessFlags) {
  std::unique_lock lock(inode_lock_);
  std::unique_lock state_lock(state_lock_);
  if (IsUnlinkedLocked()) {
    STORE_LOG("SetOpen", kLogWarn, "File is unlinked already eid={} state={}", storelog::Esc(disk_inode_.eid),
              state_.ToStr());
    return false;
  }
  // Only the exact value 1 counts as a reader; anything else, such as 4 for read and write, counts
  // as one writer. MarkClose uses the same test, so it must be given the same flags as the open.
  if (accessFlags == 1) {
    ++state_.nr_reads;
  } else {
    ++state_.nr_writes;
  }
  STORE_LOG("SetOpen", kLogDbg, "eid={} state={}", storelog::Esc(disk_inode_.eid), state_.ToStr());
  return true;
}

// Drops one open count and saves the inode. A count already at 0 stays there with a warning, and
// the save still takes place.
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

// Does more than its name says: on OK it also sets the unlinking mark, which stays until
// EndUnlinking clears it. Another thread's exclusive hold gives DontExist, as if the file were
// gone already, and open readers or writers give InUse. The caller holds inode_lock_, shared or
// exclusive.
OrvuErr FileInode::IsUnlinkableLocked() {
  uint64_t curr = CurrentTid();
  if (exclusive_tid_ != 0 && exclusive_tid_ != curr) {
    STORE_LOG("IsUnlinkable", kLogInfo, "File is exclusive eid={} tid={} curr={}", storelog::Esc(disk_inode_.eid),
              exclusive_tid_, curr);
    return OrvuErr::DontExist;
  }
  // Exclusive, because the test of the counts and the mark must be one step against MarkOpen.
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

// A shared hold of inode_lock_ is enough, since state_lock_ guards the mark. Only memory changes
// here; the mark reaches the record with the next save, through DentryPart.
void FileInode::SetPendingUnlink(bool lockHeld) {
  std::shared_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::shared_lock(inode_lock_);
  std::unique_lock state_lock(state_lock_);
  state_.pending_unlink = true;
}

// Gives the inode to the thread tid, or frees it when tid is 0. The owner is compared with the
// calling thread, so while a hold lasts only the owning thread can free it or pass it on.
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

// Tests and removes under one exclusive hold, so nobody opens the file in between. The unlinking
// mark remains after a failed removal until EndUnlinking.
OrvuErr FileInode::UnlinkInodeFile(std::string entryId, bool mirrored) {
  std::unique_lock lock(inode_lock_);
  OrvuErr err = IsUnlinkableLocked();
  if (err != OrvuErr::OK) return err;
  return PersistFS::UnlinkInodeEid(entryId, mirrored);
}

// Removes the record from the rof area when nobody has the file open. When someone has, the record
// is moved into the inode tree for as long as it is needed. setAside reports that the file was
// busy, whether or not the move then worked.
OrvuErr FileInode::UnlinkRofInode(EntryInfo* entry, bool mirrored, bool* setAside) {
  std::unique_lock lock(inode_lock_);
  OrvuErr err = IsUnlinkableLocked();
  if (setAside != nullptr) *setAside = err == OrvuErr::InUse;
  if (err == OrvuErr::InUse) return UnlinkBusyRofInode(entry, mirrored, true);
  if (err != OrvuErr::OK) return err;
  return PersistFS::UnlinkInodeToRof(entry->entry_id);
}

// Takes back the mark of a successful IsUnlinkable when the unlink does not go through.
void FileInode::EndUnlinking() {
  std::shared_lock lock(inode_lock_);
  std::unique_lock state_lock(state_lock_);
  state_.unlinking = false;
}

// Moves the record out of the rof area and saves it in the inode tree. The order matters: the file
// is moved first, then the in-memory marks change, then the save follows them. If the move fails,
// the marks stay as they were.
OrvuErr FileInode::UnlinkBusyRofInode(EntryInfo* entry, bool mirrored, bool lockHeld) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  OrvuErr err = PersistFS::UnlinkBusyRofInode(entry->entry_id, mirrored);
  if (err != OrvuErr::OK) return err;
  kv::KillPoint(storekill::kRofInodeLeftArea);
  // The record now lives in the inode tree whatever its dentry said, so the save must go there.
  is_rof_ = false;
  // The unlocked form, since inode_lock_ is held here. Without it an inode once inlined would be
  // saved to its dentry.
  SetIsInlinedUnlocked(false);
  return SaveToDisk(entry, true);
}

// Moves the record into the rof area. After success SaveToDisk writes there even while is_inlined_
// is still set.
OrvuErr FileInode::RenameRofFile(std::string dirDentriesPath) {
  std::unique_lock lock(inode_lock_);
  OrvuErr err = PersistFS::RenameRofInode(dirDentriesPath, PersistFS::CalcRofInodePath(disk_inode_.eid),
                                          disk_inode_.eid,
                                          (disk_inode_.feature_flags & DiskFileInode::kFlagMirrored) != 0);
  // A failed move leaves the record where it was, and the saves must keep going there.
  if (err == OrvuErr::OK) is_rof_ = true;
  return err;
}

// ---- attributes, chunk reports and extended attributes ----

namespace {

StatTime Now() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_REALTIME, &ts);
  return StatTime{ts.tv_sec, ts.tv_nsec};
}

// localtime_r returns null when the year does not fit its field. The result only picks the log
// line in SetDynAttribs; such times are not refused for it.
bool HasLocalTime(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  return localtime_r(&t, &tm) != nullptr;
}

std::string ReportText(const DynamicFileAttribs& r) {
  return fmt::format("(ver={} size={} blocks={} mtime.s={} mtime.ns={} atime.s={} atime.ns={})", r.ver, r.size,
                     r.blocks, r.mtime_s, r.mtime_ns, r.atime_s, r.atime_ns);
}

// Null on a thread that belongs to no StoreApp; the callers then skip quota and tiering
// bookkeeping.
MetaKV* Kv() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app ? app->meta_kv() : nullptr;
}

}  // namespace

// Owner 0 means no exclusive hold. The caller holds inode_lock_.
bool FileInode::CheckOwner(const char* fn) {
  uint64_t curr = CurrentTid();
  if (exclusive_tid_ != 0 && exclusive_tid_ != curr) {
    STORE_LOG(fn, kLogInfo, "File is exclusive eid={} tid={} curr={}", storelog::Esc(disk_inode_.eid), exclusive_tid_,
              curr);
    return false;
  }
  return true;
}

// Changes the stat in place, so it needs inode_lock_ exclusively, which is why even GetStat takes
// that lock exclusively.
void FileInode::RefreshStat(EntryInfo* entry) {
  disk_inode_.stat.UpdateAttrs(chunk_infos_, disk_inode_.pattern, disk_inode_.tiering_layer, entry,
                               disk_inode_.IsSupportS3Seek());
}

// AttrOutdated still comes with a filled stat. It means that a writer is open, so sizes on storage
// may be ahead of it, or that the last round of reports was incomplete. Only OK vouches for the
// values.
std::pair<OrvuErr, StatData> FileInode::GetStat(bool lockHeld) {
  std::unique_lock<std::shared_mutex> lock;
  if (!lockHeld) lock = std::unique_lock(inode_lock_);
  RefreshStat(nullptr);
  uint32_t writes;
  {
    std::shared_lock state_lock(state_lock_);
    writes = state_.nr_writes;
  }
  if (writes == 0 && !last_update_failed_) return {OrvuErr::OK, disk_inode_.stat};
  if (writes == 0) {
    STORE_LOG("GetStat", kLogInfo, "File may be outdated eid={} last_update_failed={} nr_writes={}",
              storelog::Esc(disk_inode_.eid), last_update_failed_, writes);
  }
  return {OrvuErr::AttrOutdated, disk_inode_.stat};
}

// Read this before asking storage for attributes and pass it to SetDynAttribs, which can then tell
// whether a SetAttr changed the times in the meantime.
uint64_t FileInode::TimesSetCount() {
  std::shared_lock lock(inode_lock_);
  return times_set_;
}

// Merges one report per chunk file into chunk_infos_, matched by index. Reports with a higher
// version than the stored one are taken. The result is false if a report failed or its chunk file
// was in use, and it is kept for GetStat in last_update_failed_.
bool FileInode::SetDynAttribs(std::vector<DynamicFileAttribs>& reports, bool touchS3Atime, uint64_t times_asked) {
  std::unique_lock lock(inode_lock_);
  // A report read before a client set the times explicitly (a close or a stat refresh whose
  // storage round trip straddled the SetAttr) would put the chunk file's old times back.
  const bool timesOutdated = times_asked != kAnyTimes && times_asked != times_set_;
  const std::string eid = storelog::Esc(disk_inode_.eid);
  // Index matching makes no sense with differing counts, so the whole set is refused and no chunk
  // changes.
  if (reports.size() != chunk_infos_.size()) {
    STORE_LOG("SetDynAttribs", kLogErr, "Chunk cnt mismatched eid={} old={} new={}", eid, chunk_infos_.size(),
              reports.size());
    DumpStack();
    last_update_failed_ = true;
    return false;
  }
  const std::string peid = storelog::Esc(disk_inode_.orig_peid);
  bool result = true;
  for (size_t i = 0; i < reports.size(); ++i) {
    DynamicFileAttribs& r = reports[i];
    ChunkFileInfo& c = chunk_infos_[i];
    const bool in_use = r.local_flag;
    // With stored version 5, version 4 is skipped here; 5 and 0 pass but change nothing further
    // down, and 6 is taken. A stale report alone does not count as a failure.
    if ((r.ver != 0 && r.ver < c.version) || (r.failed && !in_use)) {
      STORE_LOG("SetDynAttribs", kLogDbg, "Ignored chunk={}.{} peid={} oldver={} newver={} failed={}", eid, i, peid,
                c.version, r.ver, r.failed);
      if (r.failed) result = false;
      continue;
    }
    // Values of a chunk file in use are still merged, but the outcome is marked incomplete because
    // they may change again.
    if (r.failed || in_use) result = false;
    if (HasLocalTime(r.atime_s) && HasLocalTime(r.mtime_s)) {
      STORE_LOG("SetDynAttribs", kLogDbg, "Handle chunk={}.{} attr={}", eid, i, ReportText(r));
    } else {
      STORE_LOG("SetDynAttribs", kLogInfo, "Handle chunk={}.{} peid={} invalid file time attr={}", eid, i, peid,
                ReportText(r));
    }
    // Worked out before the times are zeroed below, since zeroing mtime would hide this all-ones
    // pattern.
    const bool noData = r.mtime_s == -1 && r.mtime_ns == -1 && r.size == -1 && r.blocks == ~uint64_t{0};
    if (timesOutdated) {
      // A zero time means "keep the stored one" in the merge below, so size and blocks are still
      // taken while the old times are dropped.
      r.atime_s = r.atime_ns = 0;
      if (!noData) r.mtime_s = r.mtime_ns = 0;
    }
    const bool atime_zero = r.atime_s == 0 && r.atime_ns == 0;
    const bool mtime_zero = r.mtime_s == 0 && r.mtime_ns == 0;
    if (atime_zero || mtime_zero) {
      STORE_LOG("SetDynAttribs", kLogDbg, "Received zero time chunk={}.{} attr={}", eid, i, ReportText(r));
    }
    // Counts the access as happening now for tiered or S3-linked files. Zero times stay out, so
    // times outdated by a SetAttr are not replaced by the current time either.
    if (touchS3Atime && !atime_zero && !mtime_zero && (disk_inode_.tiering_id != 0 || disk_inode_.s3link_id != 0)) {
      StatTime now = Now();
      r.atime_s = now.sec;
      r.atime_ns = now.nsec;
    }
    // Also rejects the -1 pair, so a report without an access time leaves the stored one alone.
    const bool take_atime = r.atime_s > 0 || r.atime_ns > 0;
    // Only the access time and version can be taken from such a report; merging its -1 size would
    // wreck the stored size.
    if (noData) {
      if (r.ver > c.version) {
        if (take_atime) c.atime = {r.atime_s, r.atime_ns};
        c.version = r.ver;
      }
      continue;
    }
    // Strictly higher, so the same report delivered twice has no second effect.
    if (r.ver > c.version) {
      if (take_atime) c.atime = {r.atime_s, r.atime_ns};
      if (r.mtime_s > 0 || r.mtime_ns > 0) c.mtime = {r.mtime_s, r.mtime_ns};
      c.size = r.size;
      c.blocks = r.blocks;
      c.version = r.ver;
      // Kept in step with size: 10000 bytes at chunk size 4096 shift by 12 to 2 whole chunks.
      c.whole_chunks = static_cast<uint64_t>(r.size) >> c.chunk_size_log2;
    }
  }
  last_update_failed_ = !result;
  return result;
}

// Applies the attributes chosen by mask, saves, and only then updates the chunk times. A failed
// save puts mode, owner, group, mtime and atime back.
OrvuErr FileInode::SetAttr(EntryInfo* entry, int mask, SettableFileAttribs* attrs) {
  STORE_LOG("SetAttr", kLogDbg, "Will run ei={} flag={}", entry->str(), mask);
  std::unique_lock lock(inode_lock_);
  if (!CheckOwner("SetAttr")) return OrvuErr::DontExist;
  StatData& st = disk_inode_.stat;
  const StatData old = st;
  st.ctime = Now();
  kv::S3FileId id(disk_inode_.eid, disk_inode_.tiering_id, disk_inode_.s3link_id);
  MetaKV* kv = Kv();
  // The results are dropped on purpose of the cast: a key-value failure does not stop the
  // attribute change. The same holds for the mtime and atime calls below.
  if (kv) (void)kv->TieringAppendCtimeSwitch(id, static_cast<long>(st.ctime.sec));
  if (mask & SettableFileAttribs::kMode) st.mode = attrs->mode;
  if (mask & SettableFileAttribs::kMtime) {
    st.mtime = attrs->mtime;
    if (kv) (void)kv->TieringAppendMtimeSwitch(id, static_cast<long>(st.mtime.sec));
  }
  if (mask & SettableFileAttribs::kAtime) {
    st.atime = attrs->atime;
    if (kv) (void)kv->TieringAppendAtimeSwitch(id, static_cast<long>(st.atime.sec));
  }
  if (mask & SettableFileAttribs::kUid) {
    st.uid = attrs->uid;
    // Once the owner differs from orig_parent_uid, the latter can no longer be read off the stat,
    // so the flag has it stored separately.
    if (st.uid != disk_inode_.orig_parent_uid) disk_inode_.feature_flags |= DiskFileInode::kFlagOrigUid;
  }
  if (mask & SettableFileAttribs::kGid) st.gid = attrs->gid;
  OrvuErr err = SaveToDisk(entry, true);
  if (err != OrvuErr::OK) {
    st.mode = old.mode;
    st.uid = old.uid;
    st.gid = old.gid;
    st.mtime = old.mtime;
    st.atime = old.atime;
    return err;
  }
  // UpdateAttrs works from the chunk infos, so they need the new times as well as the stat.
  for (ChunkFileInfo& c : chunk_infos_) {
    if (mask & SettableFileAttribs::kMtime) c.mtime = attrs->mtime;
    if (mask & SettableFileAttribs::kAtime) c.atime = attrs->atime;
  }
  // Raised only after a successful save; reports requested before this point then lose their times
  // in SetDynAttribs.
  if (mask & (SettableFileAttribs::kMtime | SettableFileAttribs::kAtime)) ++times_set_;
  return OrvuErr::OK;
}

OrvuErr FileInode::SetCtime(EntryInfo* entry) {
  std::unique_lock lock(inode_lock_);
  disk_inode_.stat.ctime = Now();
  return SaveToDisk(entry, true);
}

OrvuErr FileInode::AddNrHardlinks(EntryInfo* entry, int delta) { return AddNrHardlinks(entry, delta, nullptr); }

// A null ctime means the current time. ctime_before receives the earlier change time even if the
// save fails, so that a caller can put it back.
OrvuErr FileInode::AddNrHardlinks(EntryInfo* entry, int delta, const StatTime* ctime, StatTime* ctime_before) {
  std::unique_lock lock(inode_lock_);
  const uint32_t old = disk_inode_.stat.nlink;
  if (ctime_before != nullptr) *ctime_before = disk_inode_.stat.ctime;
  // The sum is formed in 64 bits so that a negative delta works on the unsigned count: 2 with
  // delta -1 gives 1.
  disk_inode_.stat.nlink = static_cast<uint32_t>(static_cast<int64_t>(old) + delta);
  disk_inode_.stat.ctime = ctime != nullptr ? *ctime : Now();
  OrvuErr err = SaveToDisk(entry, true);
  if (err != OrvuErr::OK) disk_inode_.stat.nlink = old;
  return err;
}

// Changes the project and moves the file count between the quotas. With current project 7,
// deletingId 7 and newId 0 clear it, while deletingId 8 gives NotEmpty. Setting 9 with deletingId
// 0 needs force, because 7 would be overwritten.
OrvuErr FileInode::SetProjectId(EntryInfo* entry, unsigned long newId, unsigned long deletingId, bool force) {
  std::unique_lock lock(inode_lock_);
  if (!CheckOwner("SetProjectId")) return OrvuErr::DontExist;
  const uint64_t old = disk_inode_.project_id;
  // Nothing is saved or counted, so repeating a request does not count the file twice.
  if (newId == old) return OrvuErr::OK;
  if (deletingId != 0 && deletingId != old) {
    STORE_LOG("SetProjectId", kLogDbg,
              "Different project id exists, not ignore. new projid={}, current projid={}, deleting projid = {}", newId,
              old, deletingId);
    return OrvuErr::NotEmpty;
  }
  if (deletingId == 0 && old != 0 && !force) {
    STORE_LOG("SetProjectId", kLogWarn, "Different project id exists, not ignore. projid={}", newId);
    return OrvuErr::NotEmpty;
  }
  disk_inode_.feature_flags |= DiskFileInode::kFlagProjectId;
  disk_inode_.project_id = newId;
  // The save precedes the quota calls, so a failed save leaves the quotas as they were.
  OrvuErr err = SaveToDisk(entry, true);
  if (err != OrvuErr::OK) {
    STORE_LOG("SetProjectId", kLogWarn, "Failed to save ei={} err={}", entry->str(), OrvuErrToStr(err));
    disk_inode_.project_id = old;
    return err;
  }
  if (MetaKV* kv = Kv()) {
    if (old != 0) (void)kv->SubProjectQuotaUsed(old, 'f', CallContext{fmt::format("SetProjectId.{}", __LINE__), disk_inode_.eid});
    // 0 is no project: nothing counts under it (creation, unlink and eviction skip it too).
    if (newId != 0) {
      (void)kv->AddProjectQuotaUsed(newId, 'f', CallContext{fmt::format("SetProjectId.{}", __LINE__), disk_inode_.eid});
    }
  }
  return OrvuErr::OK;
}

uint64_t FileInode::ProjectId() {
  std::shared_lock lock(inode_lock_);
  return disk_inode_.project_id;
}

OrvuErr FileInode::SetTieringLayer(EntryInfo* entry, unsigned layer) {
  std::unique_lock lock(inode_lock_);
  disk_inode_.tiering_layer = layer;
  // On layer 2 a file with a tiering id has no hot size left to report.
  if (layer == 2 && disk_inode_.tiering_id != 0) disk_inode_.hot_size = 0;
  return SaveToDisk(entry, true);
}

// Waits for the shared hold; release it with UnlockTiering(false).
void FileInode::LockTieringShared() { tiering_lock_.lock_shared(); }

// Does not wait: false means somebody else holds the lock. True says only that the lock is held,
// even when the file was unlinked and the tiering mark was not set, so the caller must still call
// UnlockTiering(true).
bool FileInode::LockForDoTiering() {
  if (!tiering_lock_.try_lock()) return false;
  std::unique_lock state_lock(state_lock_);
  if (IsUnlinkedLocked()) {
    STORE_LOG("SetTiering", kLogWarn, "Cant set tiering eid={} state={}", storelog::Esc(disk_inode_.eid),
              state_.ToStr());
  } else {
    state_.tiering = true;
  }
  return true;
}

// clearTiering also says which kind of hold is released: true for the exclusive one of
// LockForDoTiering, false for the shared one. It must match the hold taken.
void FileInode::UnlockTiering(bool clearTiering) {
  if (!clearTiering) {
    tiering_lock_.unlock_shared();
    return;
  }
  {
    // The mark is cleared while the tiering lock is still held; otherwise the next
    // LockForDoTiering could set it and lose it to this thread.
    std::unique_lock state_lock(state_lock_);
    if (IsUnlinkedLocked()) {
      STORE_LOG("SetTiering", kLogWarn, "Cant set tiering eid={} state={}", storelog::Esc(disk_inode_.eid),
                state_.ToStr());
    } else {
      state_.tiering = false;
    }
  }
  tiering_lock_.unlock();
}

OrvuErr FileInode::UpdatePattern(EntryInfo* entry, StripePattern* pattern, bool onlyIfSole) {
  std::unique_lock lock(inode_lock_);
  if (pattern == nullptr) return OrvuErr::OK;
  // The caller's own reference counts as one, so more than one means another user.
  if (onlyIfSole && nr_counted_refs_.load() > 1) return OrvuErr::InUse;
  // A list of another length would leave the pattern unchanged while the caller goes on as if
  // it had moved: refused, nothing saved.
  if (!disk_inode_.pattern || !disk_inode_.pattern->UpdateStripeOsds(pattern)) {
    STORE_LOG("UpdatePattern", kLogWarn, "Failed to update pattern eid={}", storelog::Esc(disk_inode_.eid));
    return OrvuErr::InvalidArgument;
  }
  // The version rises only when the targets were really replaced, and it is stored with them.
  ++disk_inode_.version;
  return SaveToDisk(entry, true);
}

// Writes both marks in one step, so starting a migration with interrupt false also drops an
// earlier request. InterruptMigration asks for the stop, and the migration learns of it through
// IsMigrationInterrupted.
void FileInode::SetMigrationMarks(bool migrating, bool interrupt) {
  std::unique_lock lock(state_lock_);
  state_.migrating = migrating;
  state_.migrate_interrupt = interrupt;
}

bool FileInode::IsMigrationInterrupted() const {
  std::shared_lock lock(state_lock_);
  return state_.migrate_interrupt;
}

// False means no migration is running and there is nothing to wait for.
bool FileInode::InterruptMigration() {
  std::unique_lock lock(state_lock_);
  if (!state_.migrating) return false;
  state_.migrate_interrupt = true;
  return true;
}

OrvuErr FileInode::UpdateEtagAndSize(long size, const std::string& etag, EntryInfo* entry) {
  std::unique_lock lock(inode_lock_);
  disk_inode_.stat.atime = Now();
  {
    std::unique_lock s3(s3_lock_);
    disk_inode_.etag = etag;
  }
  disk_inode_.stat.size = size;
  disk_inode_.s3_size = static_cast<uint64_t>(size);
  // Cleared first because InitChunkInfosUnlocked appends. The rebuilt entries match the new size
  // and start at version 0, so later reports are accepted again.
  chunk_infos_.clear();
  InitChunkInfosUnlocked();
  RefreshStat(nullptr);
  return SaveToDisk(entry, true);
}

// Puts all four times in place from a mirrored copy. It refuses with AttrOutdated while a writer
// is open or the last reports were incomplete. A null entry changes memory only.
OrvuErr FileInode::SetMirroredTimestamps(const MirroredTimestamps& times, EntryInfo* entry) {
  std::unique_lock lock(inode_lock_);
  // lockHeld is true because the lock is held already. GetStat returns a copy, which is edited and
  // then stored as a whole.
  auto [err, stat] = GetStat(true);
  if (err != OrvuErr::OK) return err;
  stat.btime = {times.btime.sec, times.btime.nsec};
  stat.ctime = {times.ctime.sec, times.ctime.nsec};
  stat.mtime = {times.mtime.sec, times.mtime.nsec};
  stat.atime = {times.atime.sec, times.atime.nsec};
  disk_inode_.stat = stat;
  if (entry == nullptr) return OrvuErr::OK;
  return SaveToDisk(entry, true);
}

// Extended attributes hang on the inode's own file, so an inlined inode has no place for them and
// fails the assertion. The rof test comes first, since a record there has a file even when marked
// inlined.
std::string FileInode::XattrPath() {
  if (is_rof_) return PersistFS::CalcRofInodePath(disk_inode_.eid);
  if (is_inlined_) storelog::Assert(fmt::format("xattr of an inlined inode eid={}", storelog::Esc(disk_inode_.eid)));
  return PersistFS::CalcInodePath(disk_inode_.eid, (disk_inode_.feature_flags & DiskFileInode::kFlagMirrored) != 0);
}

xattr::ListResult FileInode::ListXattr() {
  // Checks the id before XattrPath builds a path from it; the other attribute methods do the same.
  if (OrvuErr err = PersistFS::CheckId(disk_inode_.eid); err != OrvuErr::OK) return {err, {}};
  return xattr::ListUserXattrs(XattrPath());
}

xattr::ValueResult FileInode::GetXattr(std::string name, unsigned long size) {
  if (OrvuErr err = PersistFS::CheckId(disk_inode_.eid); err != OrvuErr::OK) {
    xattr::ValueResult res;
    res.err = err;
    return res;
  }
  return xattr::GetXattr(XattrPath(), xattr::kUserXattrPrefix + name, size);
}

// Shared ending of SetXattr and RemoveXattr, called with inode_lock_ held exclusively. ctime moves
// only if the change worked, and a failed save then replaces the OK. For a mirrored inode the file
// is reported in either case.
OrvuErr FileInode::AfterXattrChange(EntryInfo* entry, OrvuErr err, const std::string& path) {
  if (err == OrvuErr::OK) {
    disk_inode_.stat.ctime = Now();
    err = SaveToDisk(entry, true);
  }
  if (disk_inode_.feature_flags & DiskFileInode::kFlagMirrored) ReportFileChange(path, kv::FileType::kEntryIdOrInode, false);
  return err;
}

OrvuErr FileInode::SetXattr(EntryInfo* entry, std::string name, const std::vector<char>& value, int flags) {
  std::unique_lock lock(inode_lock_);
  if (OrvuErr err = PersistFS::CheckId(disk_inode_.eid); err != OrvuErr::OK) return err;
  std::string path = XattrPath();
  return AfterXattrChange(entry, xattr::SetUserXattr(path, name, value.data(), value.size(), flags), path);
}

OrvuErr FileInode::RemoveXattr(EntryInfo* entry, std::string name) {
  std::unique_lock lock(inode_lock_);
  if (OrvuErr err = PersistFS::CheckId(disk_inode_.eid); err != OrvuErr::OK) return err;
  std::string path = XattrPath();
  return AfterXattrChange(entry, xattr::RemoveUserXattr(path, name), path);
}

// ---- share modes and range locks ----

namespace {

constexpr unsigned kShareNoCheck = 0x1;
constexpr unsigned kAccessDelete = 0x80;

// The mask an opener needs from every other opener's share mode; 0 for unexpected flags.
unsigned NeededMask(unsigned accessFlags) {
  unsigned mask = 0;
  switch (accessFlags & 0x7) {
    case 1:
      mask = 2;
      break;
    case 2:
      mask = 4;
      break;
    case 4:
      mask = 6;
      break;
    default:
      break;
  }
  // Bits 2, 4 and 8 stand for read, write and delete. Flags 0x81 give 2 | 8 = 10, and 0x80 alone
  // gives 8, a valid mask without read or write.
  if (accessFlags & kAccessDelete) mask |= 8;
  return mask;
}

std::string ShareText(unsigned key) {
  if (key == 0) return "NONE";
  // The no-check bit hides the others, because such an opener takes no part in the checks.
  if (key & kShareNoCheck) return "NC";
  std::string s;
  if (key & 2) s += "R";
  if (key & 4) s += "W";
  if (key & 8) s += "D";
  return s;
}

std::string AccessText(unsigned accessFlags) {
  std::string s = (accessFlags & kAccessDelete) ? "D" : "";
  switch (accessFlags & 0x7) {
    case 1:
      return s + "R";
    case 2:
      return s + "W";
    case 4:
      return s + "RW";
    default:
      return s;
  }
}

std::string MapText(const std::map<uint32_t, uint32_t>& map) {
  std::string s;
  for (const auto& [key, count] : map) s += fmt::format("@[{}={}]", ShareText(key), count);
  return s;
}

}  // namespace

// Tests a new opener against the present ones in both directions and records nothing. The caller
// needs one exclusive hold of inode_lock_ over this and the UpdateAccess that follows, or two
// conflicting openers could both pass.
bool FileInode::CheckAccess(unsigned accessFlags, unsigned sharedAccess) {
  const std::string eid = storelog::Esc(disk_inode_.eid);
  STORE_LOG("CheckAccess", kLogDbg, "access_flags={} shared_access={} eid={}", accessFlags, sharedAccess, eid);
  if (sharedAccess & kShareNoCheck) return true;
  unsigned needed = NeededMask(accessFlags);
  if (needed == 0) {
    STORE_LOG("CheckAccess", kLogErr, "Unexpected access_flags={} eid={}", accessFlags, eid);
    DumpStack();
    return false;
  }
  for (const auto& [mode, count] : shared_flags_map_) {
    STORE_LOG("CheckAccess", kLogDbg, "SharedAccess shared flag={} count={} eid={}", ShareText(mode), count, eid);
    // Each present opener must share what the new one needs. A reader needs 2; a holder that
    // shares only write has mode 4, and 2 & ~4 leaves 2, a conflict. Entries with count 0 are
    // leftovers of closed files.
    if (count != 0 && (needed & ~mode) != 0) {
      STORE_LOG("CheckAccess", kLogDbg,
                "SharedAccess shared flag conflict access_flags={} flags={} shared={} count={} eid={}", accessFlags,
                AccessText(accessFlags), ShareText(mode), count, eid);
      return false;
    }
  }
  for (const auto& [mask, count] : granted_flags_map_) {
    STORE_LOG("CheckAccess", kLogDbg, "SharedAccess granted flag={} count={} eid={}", ShareText(mask), count, eid);
    // The other direction: what present openers use must be shared by the new one. A present
    // writer has mask 4; a newcomer sharing only read has 2, and 4 & ~2 leaves 4, a conflict.
    if (count != 0 && (mask & ~sharedAccess) != 0) {
      STORE_LOG("CheckAccess", kLogDbg, "SharedAccess granted flag conflict sharedaccess={} granted={} count={} eid={}",
                ShareText(sharedAccess), ShareText(mask), count, eid);
      return false;
    }
  }
  return true;
}

// Counts an opener in or out, once by what it needs and once by what it shares. A removal must
// pass the same flags as the addition, or it lowers other counters. The caller holds inode_lock_
// exclusively.
void FileInode::UpdateAccess(unsigned accessFlags, unsigned sharedAccess, bool add) {
  // Such an opener was never counted in, so it is not counted out either.
  if (sharedAccess & kShareNoCheck) return;
  const std::string eid = storelog::Esc(disk_inode_.eid);
  unsigned needed = NeededMask(accessFlags);
  if (needed == 0) {
    STORE_LOG("UpdateAccess", kLogErr, "Unexpected access_flags={} eid={}", accessFlags, eid);
    DumpStack();
    return;
  }
  // operator[] creates a missing entry with count 0. Entries are not erased at 0, so CheckAccess
  // has to look at the count.
  uint32_t& granted = granted_flags_map_[needed];
  uint32_t& shared = shared_flags_map_[sharedAccess];
  if (add) {
    ++granted;
    ++shared;
  } else {
    // A removal never counted in: the counts stay at 0 rather than wrap.
    if (granted == 0 || shared == 0) {
      STORE_LOG("UpdateAccess", kLogWarn, "Share access count already zero eid={} flags={} shared_access={}", eid,
                AccessText(accessFlags), ShareText(sharedAccess));
    }
    if (granted > 0) --granted;
    if (shared > 0) --shared;
  }
  STORE_LOG("UpdateAccess", kLogDbg,
            "Updated shared_access eid={} add={} flags={} gmapcount={} shared_access={} smapcount={}", eid, add,
            AccessText(accessFlags), granted, ShareText(sharedAccess), shared);
  STORE_LOG("UpdateAccess", kLogDbg, "SharedAccess dump granted_flags_map={}", MapText(granted_flags_map_));
  STORE_LOG("UpdateAccess", kLogDbg, "SharedAccess dump shared_flags_map={}", MapText(shared_flags_map_));
}

bool FileInode::FlockRangeCheckConflictsEx(RangeLockDetails& lock, int maxWaiters, RangeLockDetails* conflictor) {
  return lockengine::FlockRangeCheckConflictsEx(*this, lock, maxWaiters, conflictor);
}

bool FileInode::winFlockRangeCheckConflictsEx(RangeLockDetails& lock, int maxWaiters, RangeLockDetails* conflictor) {
  return lockengine::winFlockRangeCheckConflictsEx(*this, lock, maxWaiters, conflictor);
}

bool FileInode::FlockRangeCheckConflicts(RangeLockDetails& lock, RangeLockDetails* conflictor) {
  return FlockRangeCheckConflictsEx(lock, -1, conflictor);
}

bool FileInode::winFlockRangeCheckConflicts(RangeLockDetails& lock, RangeLockDetails* conflictor) {
  return winFlockRangeCheckConflictsEx(lock, -1, conflictor);
}

// Only asks who is in the way, so a shared hold is enough and no waiter tally is kept.
bool FileInode::flockRangeGetConflictor(RangeLockDetails& lock, RangeLockDetails* conflictor) {
  std::shared_lock shared(inode_lock_);
  return FlockRangeCheckConflicts(lock, conflictor);
}

bool FileInode::winFlockRangeGetConflictor(RangeLockDetails& lock, RangeLockDetails* conflictor) {
  std::shared_lock shared(inode_lock_);
  return winFlockRangeCheckConflicts(lock, conflictor);
}

// Runs one whole-file lock request against the queues of this inode. The exclusive hold keeps the
// queues steady for the whole request.
EntryLockResult FileInode::flockEntry(EntryLockDetails& request) {
  std::unique_lock exclusive(inode_lock_);
  // Made after the lock and so destroyed before it is released: the tally closes while the queues
  // are still steady. The other methods that change lock queues keep the same order.
  lockengine::WaiterTallyScope tally(*this);
  EntryLockQueuesContainer queues = EntryFlockView(*this);
  return lockengine::flockEntryUnlocked(request, &queues);
}

EntryLockResult FileInode::flockAppend(EntryLockDetails& request) {
  // A plain shared request is answered with an empty result, without locking or queueing. An
  // unlock or cancel goes on even if the shared bit is set.
  if ((request.flags & (kFlockUnlock | kFlockCancel)) == 0 && (request.flags & kFlockShared) != 0) {
    return EntryLockResult{};
  }
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  // view must outlive the call, since the engine works through the pointer it hands out.
  AppendLockView view(*this);
  return lockengine::flockEntryUnlocked(request, view.queues());
}

// Works on the whole-file queues alone; append locks and both kinds of range lock have their own
// calls, so a full cleanup for a client needs all four.
std::vector<EntryLockDetails> FileInode::FlockEntryCancelByClientID(uint32_t clientId) {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  EntryLockQueuesContainer queues = EntryFlockView(*this);
  return lockengine::FlockEntryCancelByClientID(clientId, &queues);
}

std::vector<EntryLockDetails> FileInode::FlockAppendCancelByClientID(uint32_t clientId) {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  AppendLockView view(*this);
  return lockengine::FlockEntryCancelByClientID(clientId, view.queues());
}

void FileInode::flockEntryCancelAllWaiters() {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  EntryLockQueuesContainer queues = EntryFlockView(*this);
  lockengine::FlockEntryCancelAllWaiters(&queues);
}

void FileInode::flockAppendCancelAllWaiters() {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  AppendLockView view(*this);
  lockengine::FlockEntryCancelAllWaiters(view.queues());
}

// Reads the queues without changing them, hence the shared lock and no tally.
std::string FileInode::flockEntryGetAllAsStr() {
  std::shared_lock shared(inode_lock_);
  EntryLockQueuesContainer queues = EntryFlockView(*this);
  return lockengine::FlockEntryGetAllAsStr(&queues);
}

std::string FileInode::flockAppendGetAllAsStr() {
  std::shared_lock shared(inode_lock_);
  AppendLockView view(*this);
  return lockengine::FlockEntryGetAllAsStr(view.queues());
}

RangeLockResult FileInode::flockRange(RangeLockDetails& request) {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  return lockengine::flockRangeUnlocked(*this, request);
}

// Same locking as flockRange, but through the separate win calls of the engine, so a lock taken
// here must be dropped and listed through the win methods as well.
RangeLockResult FileInode::winFlockRange(RangeLockDetails& request) {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  return lockengine::winFlockRangeUnlocked(*this, request);
}

std::vector<RangeLockDetails> FileInode::FlockRangeCancelByClientID(uint32_t clientId) {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  return lockengine::FlockRangeCancelByClientID(*this, clientId);
}

std::vector<RangeLockDetails> FileInode::winFlockRangeCancelByClientID(uint32_t clientId) {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  return lockengine::winFlockRangeCancelByClientID(*this, clientId);
}

void FileInode::flockRangeCancelAllWaiters() {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  lockengine::FlockRangeCancelAllWaiters(*this);
}

void FileInode::winFlockRangeCancelAllWaiters() {
  std::unique_lock exclusive(inode_lock_);
  lockengine::WaiterTallyScope tally(*this);
  lockengine::winFlockRangeCancelAllWaiters(*this);
}

std::string FileInode::flockRangeGetAllAsStr() {
  std::shared_lock shared(inode_lock_);
  return lockengine::FlockRangeGetAllAsStr(*this);
}

std::string FileInode::winFlockRangeGetAllAsStr() {
  std::shared_lock shared(inode_lock_);
  return lockengine::winFlockRangeGetAllAsStr(*this);
}

// Takes the share-access counts of an open file back at most once, however many paths try to. True
// means that this call did it; false means there is no inode or it was done before.
bool WithdrawShareAccessOnce(SessionFile& file) {
  FileInode* inode = file.fptr.get();
  if (!inode) return false;
  // UpdateAccess does not lock for itself. The test and the setting of sac also fall under this
  // hold, so two threads closing the same file cannot both subtract.
  std::unique_lock lock(inode->inode_lock());
  if (file.sac) return false;
  inode->UpdateAccess(file.af, file.sa, false);
  file.sac = true;
  return true;
}
