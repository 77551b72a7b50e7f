/*
 * Moves a directory entry between memory and its stored record. Loads read a record into a stack
 * buffer through PersistFS and decode it straight into the dentry's fields; writes encode those
 * fields first and touch the disk only when that succeeded. The mirrored flag held in the record
 * is handed to PersistFS with each write and unlink, so it must be right before one is called.
 * Unlinking a file that is still open takes two steps, and a failure of the second one tries to
 * undo the first.
 */
#include "mds/storage/Dentry.h"

#include <mutex>

#include "common/net/message/StripePattern.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"

// The feature flags keep their defaults here, so a creator sets them before CreateSelf, which
// reads the mirrored flag and encodes the record.
Dentry::Dentry(DirEntryType type, std::string name, std::string eid, uint32_t owner) : name_(std::move(name)) {
  disk_.eid = std::move(eid);
  disk_.entry_type = type;
  disk_.owner_node_id = owner;
}

// The parent id is a parameter because the dentry does not keep it.
EntryInfo Dentry::FetchEi(const std::string& parent_id) const {
  uint32_t flags = 0;
  if (IsInlined()) flags |= EntryInfo::kFlagInlined;
  if (IsMirrored()) flags |= EntryInfo::kFlagMirrored;
  return EntryInfo(disk_.owner_node_id, parent_id, disk_.eid, name_, disk_.entry_type, flags);
}

// The length is taken as kRecordBufLen without asking, so buf must hold at least that many bytes.
std::pair<OrvuErr, uint32_t> Dentry::Encode(char* buf, CountMap* access_counts, CountMap* share_counts) {
  // Encoding reads the fields only; the parameters matter to decoding alone.
  DiskDentryAndFileInode view(disk_, inode_, access_counts, share_counts, 0, 0, 0);
  return view.EncodeDentry(buf, kRecordBufLen);
}

std::pair<OrvuErr, uint32_t> Dentry::EncodeDentry(char* buf, unsigned len) {
  DiskDentryAndFileInode view(disk_, inode_, nullptr, nullptr, 0, 0, 0);
  return view.EncodeDentry(buf, len);
}

// The view works on disk_ and inode_ directly, so a refused record may leave them partly
// overwritten; after an error the old contents cannot be relied on.
OrvuErr Dentry::Decode(const char* buf, uint32_t len, CountMap* access_counts, CountMap* share_counts,
                       const char** failed) {
  StoreDecodeParams p = LocalDecodeParams();
  DiskDentryAndFileInode view(disk_, inode_, access_counts, share_counts, p.group_id, p.node_id, p.pattern_format);
  const DentryDecodeResult res = view.DecodeDentry(buf, len);
  if (failed != nullptr) *failed = res.failed;
  return res.err;
}

// Leaves name_ as it was, since only the record's fields are decoded; the caller sets the name
// separately.
OrvuErr Dentry::DecodeToSelf(const char* buf, uint32_t len, CountMap* access_counts, CountMap* share_counts) {
  return Decode(buf, len, access_counts, share_counts);
}

// Shared by both loads: key is a name or an entry id depending on by_name. A read error returns at
// once without a log line, while a record that was read but refused is logged with its path.
OrvuErr Dentry::Load(PersistFS::Context& ctx, const std::string& key, bool by_name, CountMap* access_counts,
                     CountMap* share_counts) {
  char buf[kRecordBufLen];
  ctx.buf = buf;
  // buf_len goes in as the capacity and is used after the read as the record's length.
  ctx.buf_len = kRecordBufLen;
  OrvuErr err = by_name ? PersistFS::LoadFromDentryName(ctx, key) : PersistFS::LoadFromDentryEid(ctx, key);
  if (err != OrvuErr::OK) return err;
  const char* failed = nullptr;
  err = Decode(buf, ctx.buf_len, access_counts, share_counts, &failed);
  if (err != OrvuErr::OK) {
    // The record's own id where the decoder got that far.
    const std::string eid = !by_name ? key : !disk_.eid.empty() ? disk_.eid : std::string("?");
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed={} size={}",
             storelog::Esc(by_name ? ctx.name_path : ctx.eid_path), storelog::Esc(eid), failed ? failed : "field",
             ctx.buf_len);
    // Damaged is not missing: the name is there.
    if (err == OrvuErr::DontExist) err = OrvuErr::InternalError;
  }
  // Set only after a successful decode, so a failed load keeps the earlier name. A load by entry
  // id learns no name and leaves name_ alone.
  if (err == OrvuErr::OK && by_name) name_ = key;
  return err;
}

OrvuErr Dentry::LoadFromDentryName(const std::string& dentries_path, const std::string& name, CountMap* access_counts,
                                   CountMap* share_counts) {
  PersistFS::Context ctx;
  ctx.dentries_path = dentries_path;
  return Load(ctx, name, true, access_counts, share_counts);
}

OrvuErr Dentry::LoadFromDentryEid(const std::string& dentries_path, const std::string& eid, CountMap* access_counts,
                                  CountMap* share_counts) {
  PersistFS::Context ctx;
  ctx.dentries_path = dentries_path;
  return Load(ctx, eid, false, access_counts, share_counts);
}

// The load overwrites this dentry, so call it on a fresh one. The counters pass through local maps
// from the record into the new inode.
std::pair<OrvuErr, FileInode*> Dentry::NewFileInode(const std::string& dentries_path, EntryInfo* entry) {
  CountMap access_counts;
  CountMap share_counts;
  OrvuErr err = LoadFromDentryEid(dentries_path, entry->entry_id, &access_counts, &share_counts);
  if (err != OrvuErr::OK) return {err, nullptr};
  // OK with a null pointer is a valid answer, so callers must test the pointer as well as the
  // error.
  if (!IsInlined()) return {OrvuErr::OK, nullptr};
  return {OrvuErr::OK, InlinedFileInode(*entry, access_counts, share_counts)};
}

FileInode* Dentry::InlinedFileInode(const EntryInfo& entry, const CountMap& access_counts,
                                    const CountMap& share_counts) const {
  // The constructor copies the record; the dentry stays as it was read.
  auto* inode = new FileInode(disk_.eid, &inode_, disk_.entry_type, disk_.feature_flags);
  DiskFileInode& record = inode->disk_inode();
  // Without the flag the record has no original parent of its own, and the parent the entry was
  // reached through is used; with it the stored value stays.
  if ((record.feature_flags & DiskFileInode::kFlagOrigPeid) == 0) record.orig_peid = entry.parent_entry_id;
  for (const auto& [key, value] : access_counts) inode->granted_flags_map()[key] = value;
  for (const auto& [key, value] : share_counts) inode->shared_flags_map()[key] = value;
  return inode;
}

// Encoding comes before any disk access, so a record that does not fit fails with nothing created.
OrvuErr Dentry::CreateSelf(const std::string& dentries_path, bool rof) {
  std::unique_lock lock(lock_);
  char buf[kRecordBufLen];
  auto [err, len] = Encode(buf, nullptr, nullptr);
  if (err != OrvuErr::OK) return err;
  PersistFS::Context ctx;
  ctx.dentries_path = dentries_path;
  ctx.mirrored = IsMirrored();
  ctx.is_dir = disk_.entry_type == DirEntryType::kDirectory;
  ctx.rof = rof;
  ctx.log_name = true;
  ctx.buf = buf;
  ctx.buf_len = len;
  return PersistFS::CreateDentryEidName(ctx, disk_.eid, name_);
}

// Takes no lock and passes no share-access counters to the encoder; SaveAsInlined is the variant
// that does.
OrvuErr Dentry::Save(const std::string& dentries_path, bool log_name) {
  char buf[kRecordBufLen];
  auto [err, len] = Encode(buf, nullptr, nullptr);
  if (err != OrvuErr::OK) return err;
  PersistFS::Context ctx;
  ctx.dentries_path = dentries_path;
  ctx.mirrored = IsMirrored();
  ctx.log_name = log_name;
  ctx.buf = buf;
  ctx.buf_len = len;
  return PersistFS::SaveToDentryName(ctx, name_);
}

// The inlined check comes first, so a dentry whose inode is stored separately is neither encoded
// nor written.
OrvuErr Dentry::SaveAsInlined(const std::string& dentries_path, CountMap* access_counts, CountMap* share_counts) {
  if (!IsInlined()) return OrvuErr::InodeNotInlined;
  char buf[kRecordBufLen];
  auto [err, len] = Encode(buf, access_counts, share_counts);
  if (err != OrvuErr::OK) return err;
  PersistFS::Context ctx;
  ctx.dentries_path = dentries_path;
  ctx.mirrored = IsMirrored();
  ctx.buf = buf;
  ctx.buf_len = len;
  return PersistFS::SaveToDentryEid(ctx, disk_.eid);
}

OrvuErr Dentry::UnlinkSelf(const std::string& dentries_path, uint32_t unlink_flags, bool name_only) {
  std::unique_lock lock(lock_);
  if (name_only) return PersistFS::UnlinkDentryName(dentries_path, name_, IsMirrored());
  return PersistFS::UnlinkDentryNameEid(dentries_path, name_, disk_.eid, unlink_flags, IsMirrored());
}

// Works on the eid and name passed in, not on the dentry's own; only the mirrored flag comes from
// the object. With both flags the order is id check, name removal, then the move of the entry-id
// file.
OrvuErr Dentry::RemoveBusyFile(const std::string& dentries_path, const std::string& eid, const std::string& name,
                               uint32_t unlink_flags) {
  std::unique_lock lock(lock_);
  bool mirrored = IsMirrored();
  // A bad id must not cost the name first.
  if (unlink_flags & kUnlinkEidFile) {
    OrvuErr err = PersistFS::CheckId(eid);
    if (err != OrvuErr::OK) return err;
  }
  if (unlink_flags & kUnlinkName) {
    OrvuErr err = PersistFS::UnlinkDentryName(dentries_path, name, mirrored);
    if (err != OrvuErr::OK) return err;
    // Marks the point where the name is gone but the entry-id file has not moved yet; a call asked
    // for the name alone has no such halfway state.
    if (unlink_flags & kUnlinkEidFile) kv::KillPoint(storekill::kUnlinkNameRemoved);
  }
  if ((unlink_flags & kUnlinkEidFile) == 0) return OrvuErr::OK;
  const OrvuErr moved = PersistFS::RenameBusyDentryEid(dentries_path, eid, mirrored);
  // Only a call that removed the name itself may link it back; without kUnlinkName, none was taken
  // away here.
  if (moved != OrvuErr::OK && (unlink_flags & kUnlinkName)) {
    // The inode stayed beside the names (a damaged tree, a disk error): the name comes back from
    // its entry-id twin, so that the failed unlink changes nothing. Gone, it left an open file no
    // name, count or record reached, whose data was never collected.
    PersistFS::Context ctx;
    ctx.dentries_path = dentries_path;
    ctx.mirrored = mirrored;
    ctx.log_name = true;
    ctx.eid = eid;
    ctx.name = name;
    // Both paths are computed from ctx, so the directory, mirrored mark, eid and name are filled
    // in before this.
    ctx.eid_path = PersistFS::CalcDentryEidPath(ctx);
    ctx.name_path = PersistFS::CalcDentryNamePath(ctx);
    const OrvuErr back = PersistFS::RelinkDentryName(ctx);
    if (back != OrvuErr::OK) {
      STORE_LOG("RemoveBusyFile", kLogErr, "Failed to link back name={} eid={} err={}", storelog::Esc(name),
                storelog::Esc(eid), OrvuErrToStr(back));
    }
  }
  // The move's own error is returned even when the name was linked back, so the caller learns that
  // the unlink failed; a failed link back shows only in the log.
  return moved;
}
