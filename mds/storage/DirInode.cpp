/*
 * Keeps one directory's metadata record in memory and on disk. A load decodes the inode file into
 * disk_inode_; setters change that copy under the exclusive lock and write the record back through
 * SaveUpdatedUnlocked, while plain readers take the shared lock. Several setters remember the old
 * values and put them back when the save fails. Changes to a mirrored directory are reported
 * through LogInodeFile or LogXattrChange. Methods ending in Unlocked, and UpdateTimeToNow, expect
 * the caller to hold lock_. Extended attributes are not part of the record: they sit on the
 * dentries directory or on an entry's own file.
 */
#include "mds/storage/DirInode.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/DumpStack.h"
#include "common/toolkit/Time.h"
#include "mds/kv/CallContext.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/PosixACL.h"
#include "mds/storage/StoreSyncPoint.h"
#include "mds/storage/SettableFileAttribs.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

StatTime Now() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_REALTIME, &ts);
  return StatTime{ts.tv_sec, ts.tv_nsec};
}

StatTime ToStatTime(const MirroredTimestamps::Time& t) { return StatTime{t.sec, t.nsec}; }

// A power of two has one bit set, so v & (v - 1) leaves nothing: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass the bit test and is ruled out first.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// What the directory inode asks of the application; an empty object where there is none.
StoreApp& App() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : StoreApp::None();
}

// Callers named in the project-quota log lines: the removal from the old project, the addition to the new.
constexpr const char* kSubProjectCaller = "SetProjectID.1156";
constexpr const char* kAddProjectCaller = "SetProjectID.1158";

}  // namespace

// Describes a directory that is still to be created, so it counts as loaded at once: there is
// nothing to read, and SaveUpdatedUnlocked refuses an object that is not loaded. dentry_cache_
// gets a copy of id, which leaves id intact for the move into the record below.
DirInode::DirInode(std::string id, int mode, uint32_t uid, uint32_t gid, uint32_t ownerMds, uint32_t tieringId,
                   uint32_t s3linkId, const StripePattern& pattern, bool mirrored, bool s3seek, bool casefold,
                   uint64_t projectId)
    : is_loaded_(true), dentry_cache_(id, mirrored) {
  DiskDirInode& d = disk_inode_;
  d.fmt_ver = 0;
  d.feature_flags = DiskDirInode::kWriteFlags;
  if (mirrored) d.feature_flags |= DiskDirInode::kFlagMirror;
  if (s3seek) d.feature_flags |= DiskDirInode::kFlagS3Seek;
  if (casefold) d.feature_flags |= DiskDirInode::kFlagCasefold;
  const StatTime now = Now();
  d.stat.flags = 0;
  d.stat.size = 0;
  d.stat.nlink = 2;
  d.stat.mode = static_cast<uint32_t>(mode);
  d.stat.uid = uid;
  d.stat.gid = gid;
  d.stat.btime = d.stat.ctime = d.stat.mtime = d.stat.atime = now;
  d.eid = std::move(id);
  d.owner_mds = ownerMds;
  // The record owns its pattern, so the caller's object is cloned and may go away afterwards.
  d.pattern.reset(pattern.clone());
  d.project_id = projectId;
  d.tiering_id = tieringId;
  d.s3link_id = s3linkId;
  last_large_dir_level_time_ = now;
}

// Fills in just what a load needs to find the inode file, the id and the mirror flag. The rest of
// the record comes from LoadFromDiskUnlocked.
DirInode::DirInode(std::string id, bool mirrored) : dentry_cache_(id, mirrored) {
  disk_inode_.fmt_ver = 0;
  disk_inode_.feature_flags = mirrored ? DiskDirInode::kFlagMirror : 0;
  disk_inode_.eid = std::move(id);
  last_large_dir_level_time_ = Now();
}

// ---- creation, loading, saving, removal ----

OrvuErr DirInode::CreateOnDisk() {
  // The dentries directories are made first and the inode file last, so an inode file written here
  // has its directories in place. AlreadyExist is accepted from both steps, which lets a creation
  // that was cut short be run again.
  const std::string& eid = disk_inode_.eid;
  const bool mirrored = IsMirrored();
  OrvuErr err = PersistFS::PrepareDentryDirs(eid, mirrored, (disk_inode_.feature_flags & DiskDirInode::kFlagCasefold) != 0);
  if (err != OrvuErr::OK && err != OrvuErr::AlreadyExist) return err;
  // Only directories made here are taken away again: existing ones may hold another
  // directory's entries.
  const bool made_dirs = err == OrvuErr::OK;
  kv::KillPoint(storekill::kMkDirDentriesMade);
  char buf[kInodeBufLen];
  auto [enc_err, len] = disk_inode_.EncodeSelf(buf, kInodeBufLen);
  if (enc_err != OrvuErr::OK) {
    if (made_dirs) (void)PersistFS::RemoveDentryDirs(eid, mirrored);
    return enc_err;
  }
  PersistFS::Context ctx;
  ctx.mirrored = mirrored;
  ctx.rof = false;
  ctx.buf = buf;
  ctx.buf_len = len;
  err = PersistFS::CreateInodeEid(ctx, eid);
  if (err == OrvuErr::OK || err == OrvuErr::AlreadyExist) return OrvuErr::OK;
  if (made_dirs) {
    OrvuErr rm = PersistFS::RemoveDentryDirs(eid, mirrored);
    if (rm != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to remove dentries dirs dir={} err={}", Esc(eid),
               OrvuErrToStr(rm));
    }
  }
  return err;
}

// The ACLs are extended attributes on the dentries directory, so they can be set only after the
// plain CreateOnDisk has made it. An empty vector means no ACL of that kind and writes no
// attribute. SetXattr takes lock_ itself, so the caller must not hold it.
OrvuErr DirInode::CreateOnDisk(const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl) {
  OrvuErr err = CreateOnDisk();
  if (err != OrvuErr::OK) return err;
  if (!defaultAcl.empty()) {
    err = SetXattr(nullptr, PosixACL::defaultACLXAttrName, defaultAcl, 0, true);
    if (err != OrvuErr::OK) return err;
  }
  if (!accessAcl.empty()) err = SetXattr(nullptr, PosixACL::accessACLXAttrName, accessAcl, 0, true);
  return err;
}

OrvuErr DirInode::LoadFromDiskUnlocked() {
  // The caller holds the exclusive lock. Removed is tested before loaded, so an object that was
  // loaded and then removed answers DontExist instead of OK. A call on a loaded object returns
  // without touching the disk.
  if (is_removed_) return OrvuErr::DontExist;
  if (is_loaded_) return OrvuErr::OK;
  char buf[kInodeBufLen];
  PersistFS::Context ctx;
  ctx.mirrored = IsMirrored();
  ctx.rof = false;
  ctx.buf = buf;
  ctx.buf_len = kInodeBufLen;
  OrvuErr err = PersistFS::LoadFromInodeEid(ctx, disk_inode_.eid);
  if (err != OrvuErr::OK) return err;
  // Decoded aside: a damaged record must leave the object as it was, its id and tree included.
  DiskDirInode loaded;
  const char* failed = "field";
  err = loaded.DecodeToSelf(buf, ctx.buf_len, ctx.inode_path, App().support_standby(), &failed);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed={} size={}",
             Esc(ctx.inode_path), Esc(disk_inode_.eid), failed, ctx.buf_len);
    // Damaged is not missing: the inode file is there.
    return err == OrvuErr::DontExist ? OrvuErr::InternalError : err;
  }
  if (loaded.eid != disk_inode_.eid) {
    // Saves go to the file of the record's id: a record naming another directory would overwrite it.
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed=eid size={} (holds eid={})",
             Esc(ctx.inode_path), Esc(disk_inode_.eid), ctx.buf_len, Esc(loaded.eid));
    return OrvuErr::InternalError;
  }
  // Only a record that decoded and carries the expected id gets this far. The failure returns
  // above leave is_loaded_ false, so a later call tries the disk again.
  disk_inode_ = std::move(loaded);
  is_loaded_ = true;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Loaded dir from disk eid={} mirrored={}", Esc(disk_inode_.eid),
           IsMirrored());
  return OrvuErr::OK;
}

OrvuErr DirInode::LoadFromDisk(bool checkMirrored, bool mirrored) {
  {
    // The shared lock answers for an object already loaded or removed without blocking other
    // readers; the exclusive lock is taken only when a load seems due. Another thread may load or
    // remove the directory between the two locks, so both flags are tested again below before the
    // mirror flag is touched.
    std::shared_lock lock(lock_);
    if (is_removed_) return OrvuErr::DontExist;
    if (is_loaded_) return OrvuErr::OK;
  }
  std::unique_lock lock(lock_);
  if (!is_loaded_ && !is_removed_) {
    // The flag picks the tree the inode is read from. With checkMirrored, an object already marked
    // mirrored keeps that mark even if the caller passes false; without it the caller's value is
    // taken as given.
    if (checkMirrored && IsMirrored() && !mirrored) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refuse ref dir={} with unexpected mirrored=false", Esc(disk_inode_.eid));
      DumpStack();
      mirrored = true;
    }
    SetIsMirroredFlagUnlocked(mirrored);
  }
  return LoadFromDiskUnlocked();
}

OrvuErr DirInode::LoadFromDisk() {
  std::unique_lock lock(lock_);
  return LoadFromDiskUnlocked();
}

OrvuErr DirInode::SaveUpdatedUnlocked() {
  // An object that is not loaded holds little more than its id and defaults, and saving it would
  // replace the stored record with those. Nothing is rolled back here when the encoding or the
  // write fails: the caller has to restore the fields it changed.
  if (!is_loaded_) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Dir={} not loaded", Esc(disk_inode_.eid));
    storelog::LogBacktrace();
    return OrvuErr::InternalError;
  }
  char buf[kInodeBufLen];
  auto [err, len] = disk_inode_.EncodeSelf(buf, kInodeBufLen);
  if (err != OrvuErr::OK) return err;
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogCtx)) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "dir inode={}", disk_inode_.ToStr());
  }
  PersistFS::Context ctx;
  ctx.mirrored = IsMirrored();
  ctx.rof = false;
  ctx.buf = buf;
  ctx.buf_len = len;
  return PersistFS::SaveToInodeEid(ctx, disk_inode_.eid);
}

OrvuErr DirInode::UnlinkSelf(const std::string& id, bool mirrored) {
  // The object must already be marked removed, or the assertion is raised. The files to delete are
  // named by the arguments, not by the record. The emptiness check comes before the first
  // deletion, so a directory that still has entries returns the check's error with nothing
  // removed.
  std::unique_lock lock(lock_);
  if (!is_removed_) storelog::Assert(Esc(disk_inode_.eid));
  // The inode first, then the dentries directory: a kill between leaves a directory that every
  // lookup finds gone, whose rmdir redo record removes the rest (name and dentries directory);
  // the other order left a name that listed as an I/O error. Names the counts missed keep it.
  OrvuErr err = PersistFS::CheckDentriesEmpty(id, mirrored);
  if (err != OrvuErr::OK) return err;
  err = PersistFS::UnlinkInodeEid(id, mirrored);
  // Gone already (a removal cut short): the rest still goes.
  if (err != OrvuErr::OK && err != OrvuErr::DontExist) return err;
  kv::KillPoint(storekill::kRmdirInodeRemoved);
  err = PersistFS::RemoveDentryDirs(id, mirrored);
  // Gone already: the inode removal above is what counts.
  return err == OrvuErr::DontExist ? OrvuErr::OK : err;
}

// Turns a used object into an unloaded one for another directory. What was learned about the
// former directory has to go, the remembered absence of a default ACL included: kept, it could
// hide the ACL of the new directory.
void DirInode::ReuseFor(const std::string& id, bool mirrored) {
  std::unique_lock lock(lock_);
  is_loaded_ = false;
  no_default_acl_at_.store(0, std::memory_order_release);
  is_removed_ = false;
  // Lookups have no path from here until SetIsMirroredFlagUnlocked sets one, which
  // LoadFromDisk(checkMirrored, mirrored) does before it reads the record.
  dentry_cache_.Clear();
  file_inode_cache_.Reset();
  disk_inode_ = DiskDirInode();
  disk_inode_.fmt_ver = 0;
  disk_inode_.feature_flags = mirrored ? DiskDirInode::kFlagMirror : 0;
  disk_inode_.eid = id;
  nr_s3_put_works_ = 0;
  last_large_dir_level_ = -1;
  last_large_dir_level_time_ = Now();
}

std::pair<OrvuErr, EntryInfo> DirInode::GetEntryInfoByEid(const std::string& eid) {
  std::string dentriesPath;
  std::string dirId;
  {
    // Both strings are copied under the lock and the disk read runs without it, so a slow read
    // does not hold up writers of this directory.
    std::shared_lock lock(lock_);
    dentriesPath = dentry_cache_.dentries_path();
    dirId = disk_inode_.eid;
  }
  Dentry dentry;
  OrvuErr err = dentry.LoadFromDentryEid(dentriesPath, eid, nullptr, nullptr);
  if (err != OrvuErr::OK) return {err, EntryInfo()};
  return {OrvuErr::OK, dentry.FetchEi(dirId)};
}

void DirInode::LogInodeFile(const std::string& eid) {
  // An id that fails the check is dropped without a report, because the path is built from it. The
  // fixed true below fits the callers in this file, which test the mirror flag before they call.
  if (PersistFS::CheckId(eid) != OrvuErr::OK) return;
  ReportFileChange(PersistFS::CalcInodePath(eid, true), kv::FileType::kEntryIdOrInode, false);
}

// ---- stat, owner and parent ----

void DirInode::Stat(StatData& out, uint32_t* parentMds, std::string* parentEid) {
  std::shared_lock lock(lock_);
  // Size and link count come from the entry counters, not from the stored stat: 3 subdirectories
  // and 5 files give a size of 8 and an nlink of 5. The cast widens the first counter so that the
  // sum is formed in 64 bits. parentEid is filled only when parentMds is given too; GetParentInfo
  // takes either one alone.
  out = disk_inode_.stat;
  out.size = static_cast<int64_t>(disk_inode_.nr_subdirs) + disk_inode_.nr_subfiles;
  out.nlink = disk_inode_.nr_subdirs + 2;
  if (parentMds != nullptr) {
    *parentMds = disk_inode_.parent_mds;
    if (parentEid != nullptr) *parentEid = disk_inode_.peid;
  }
}

uint32_t DirInode::GetOwnerMds() {
  std::shared_lock lock(lock_);
  return disk_inode_.owner_mds;
}

bool DirInode::SetOwnerMds(uint32_t ownerMds) {
  std::unique_lock lock(lock_);
  // Loaded first if need be, since the save refuses an unloaded object. A false result can mean a
  // failed load or a failed save; in both cases the object keeps the owner it had.
  if (LoadFromDiskUnlocked() != OrvuErr::OK) return false;
  const uint32_t old = disk_inode_.owner_mds;
  disk_inode_.owner_mds = ownerMds;
  if (SaveUpdatedUnlocked() != OrvuErr::OK) {
    disk_inode_.owner_mds = old;
    return false;
  }
  return true;
}

void DirInode::GetParentInfo(std::string* peid, uint32_t* parentMds) {
  std::shared_lock lock(lock_);
  if (peid != nullptr) *peid = disk_inode_.peid;
  if (parentMds != nullptr) *parentMds = disk_inode_.parent_mds;
}

void DirInode::SetParentInfo(const std::string& peid, uint32_t parentMds) {
  // Changes memory only and takes no lock. The new parent reaches the disk with the next save, and
  // the caller has to keep other threads off the record meanwhile.
  disk_inode_.peid = peid;
  disk_inode_.parent_mds = parentMds;
}

OrvuErr DirInode::SetParentMdsAndUpdateTime(EntryInfo* info, uint32_t parentMds) {
  std::unique_lock lock(lock_);
  disk_inode_.peid = info->parent_entry_id;
  disk_inode_.parent_mds = parentMds;
  OrvuErr err = OrvuErr::OK;
  // With an empty mask and no attributes this renews just the ctime, and the save it makes carries
  // the new parent to disk as well.
  if (!SetAttrUnlocked(0, nullptr, err)) return err;
  if (IsMirrored()) LogInodeFile(disk_inode_.eid);
  return OrvuErr::OK;
}

OrvuErr DirInode::SetParentMdsAndCtime(EntryInfo* info, uint32_t parentMds, const StatTime& ctime) {
  std::unique_lock lock(lock_);
  disk_inode_.peid = info->parent_entry_id;
  disk_inode_.parent_mds = parentMds;
  // The ctime is the caller's and not the clock's, which is why this goes straight to the save
  // instead of through SetAttrUnlocked.
  disk_inode_.stat.ctime = ctime;
  const OrvuErr err = SaveUpdatedUnlocked();
  if (IsMirrored()) LogInodeFile(disk_inode_.eid);
  return err;
}

// ---- attributes and times ----

bool DirInode::SetAttr(int mask, SettableFileAttribs* attribs, OrvuErr& err) {
  std::unique_lock lock(lock_);
  return SetAttrUnlocked(mask, attribs, err);
}

// Copies only the fields whose bits are in mask: kMode | kUid leaves the gid and both settable
// times alone. The ctime is renewed whatever the mask. The outcome is given twice, as the return
// value and in err.
bool DirInode::SetAttrUnlocked(int mask, SettableFileAttribs* attribs, OrvuErr& err) {
  StatData& st = disk_inode_.stat;
  const uint32_t old_mode = st.mode, old_uid = st.uid, old_gid = st.gid;
  const StatTime old_mtime = st.mtime, old_atime = st.atime;
  st.ctime = Now();
  // Without attributes there is nothing to copy from; clearing the mask keeps the lines below from
  // reading through a null pointer.
  if (attribs == nullptr) mask = 0;
  if (mask & SettableFileAttribs::kMode) st.mode = attribs->mode;
  if (mask & SettableFileAttribs::kMtime) st.mtime = attribs->mtime;
  if (mask & SettableFileAttribs::kAtime) st.atime = attribs->atime;
  if (mask & SettableFileAttribs::kUid) st.uid = attribs->uid;
  if (mask & SettableFileAttribs::kGid) st.gid = attribs->gid;
  err = SaveUpdatedUnlocked();
  // Puts back the fields the mask can reach, so that readers do not see a mode, owner or time that
  // was not stored.
  if (err != OrvuErr::OK) {
    st.mode = old_mode;
    st.uid = old_uid;
    st.gid = old_gid;
    st.mtime = old_mtime;
    st.atime = old_atime;
  }
  if (IsMirrored()) LogInodeFile(disk_inode_.eid);
  return err == OrvuErr::OK;
}

OrvuErr DirInode::SetTimestampsUnlocked(const MirroredTimestamps& times) {
  // Takes all four times as given, creation time included, and does not consult the clock. The
  // caller holds the exclusive lock.
  StatData& st = disk_inode_.stat;
  st.btime = ToStatTime(times.btime);
  st.ctime = ToStatTime(times.ctime);
  st.mtime = ToStatTime(times.mtime);
  st.atime = ToStatTime(times.atime);
  return SaveUpdatedUnlocked();
}

OrvuErr DirInode::SetTimestamps(const MirroredTimestamps& times) {
  OrvuErr err;
  bool mirrored;
  std::string eid;
  {
    std::unique_lock lock(lock_);
    err = SetTimestampsUnlocked(times);
    // Copied while the lock is held because the report is made after it is released, when ReuseFor
    // may already have given the object another id and flag.
    mirrored = IsMirrored();
    eid = disk_inode_.eid;
  }
  if (mirrored) LogInodeFile(eid);
  return err;
}

OrvuErr DirInode::UpdateTimeToNow() {
  // One clock reading serves both fields, so ctime and mtime come out equal. The caller holds the
  // exclusive lock.
  const StatTime now = Now();
  disk_inode_.stat.ctime = now;
  disk_inode_.stat.mtime = now;
  return SaveUpdatedUnlocked();
}

// ---- stripe patterns ----

OrvuErr DirInode::SetStripePattern(const StripePattern& pattern, uint32_t uid) {
  std::unique_lock lock(lock_);
  std::unique_ptr<StripePattern> kept;
  // uid 0 replaces the whole pattern. The directory's owner may change only the default target
  // count and the chunk size, and another user is turned away before anything is modified. The
  // former pattern is kept for a failed save: moved out here, where a clone takes its place, but
  // cloned in the other branch, which edits the pattern in place.
  if (uid == 0) {
    kept = std::move(disk_inode_.pattern);
    disk_inode_.pattern.reset(pattern.clone());
  } else {
    if (uid != disk_inode_.stat.uid) return OrvuErr::PermissionDenied;
    if (!disk_inode_.pattern) {
      storelog::Assert(fmt::format("no pattern dir={}", Esc(disk_inode_.eid)));
      return OrvuErr::InternalError;
    }
    kept.reset(disk_inode_.pattern->clone());
    disk_inode_.pattern->set_default_nr_osds(pattern.default_nr_osds());
    disk_inode_.pattern->set_chunk_size(pattern.chunk_size());
  }
  OrvuErr err = SaveUpdatedUnlocked();
  if (err != OrvuErr::OK) {
    disk_inode_.pattern = std::move(kept);
    return err;
  }
  if (IsMirrored()) LogInodeFile(disk_inode_.eid);
  return OrvuErr::OK;
}

std::unique_ptr<StripePattern> DirInode::GetStripePatternClone() {
  std::shared_lock lock(lock_);
  if (!disk_inode_.pattern) return nullptr;
  // A clone lets the caller go on using the pattern after the lock is released, even if
  // SetStripePattern replaces the original.
  return std::unique_ptr<StripePattern>(disk_inode_.pattern->clone());
}

std::unique_ptr<StripePattern> DirInode::CreateFileStripePattern(const std::list<uint16_t>* preferredTargets,
                                                                 uint32_t numTargets, uint32_t chunkSize,
                                                                 uint16_t poolId, OrvuErr& err) {
  // Held to the end, because dir_pattern points into the record and SetStripePattern could free
  // it. Zero for numTargets or chunkSize, and INVALID_POOL_ID for poolId, stand for the
  // directory's own setting.
  std::shared_lock lock(lock_);
  const StripePattern* dir_pattern = disk_inode_.pattern.get();
  const std::string eid = Esc(disk_inode_.eid);
  if (dir_pattern == nullptr) {
    storelog::Assert(fmt::format("no pattern dir={}", eid));
    return nullptr;
  }
  // An explicit chunk size has to be a power of two and no smaller than kMinChunkSize; anything
  // else ends the call without a pattern.
  if (chunkSize == 0) {
    chunkSize = dir_pattern->chunk_size();
  } else if (chunkSize < kMinChunkSize || !IsPowerOfTwo(chunkSize)) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Invalid chunk size={} dir={}", chunkSize, eid);
    return nullptr;
  }
  if (numTargets == 0) numTargets = dir_pattern->default_nr_osds();
  const uint32_t minimum = dir_pattern->MinNrOsds();
  if (poolId == PoolStore::INVALID_POOL_ID) poolId = dir_pattern->pool_id();

  StoreApp& app = App();
  PoolStore* pools = app.pool_store();
  std::shared_ptr<Pool> pool = pools != nullptr ? pools->GetPool(poolId) : nullptr;
  if (!pool) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Cant find pool id={} dir={}", poolId, eid);
    return nullptr;
  }
  // With a minimum of 2, a request for 1 target becomes 2. The cap is applied last, so a request
  // above kMaxNewFileTargets is cut down to it.
  const uint32_t count = std::min(std::max(numTargets, minimum), kMaxNewFileTargets);

  std::vector<uint16_t> chosen;
  const uint32_t choice_min = dir_pattern->min_num_osds();
  // Group layers may still name groups their map dropped or never held (a later capacity
  // download may list them again); a file striped over one would have no targets. A pool store
  // built without a group map (no groups to check) takes its layers as they are.
  const MirrorMapper* mirror_groups = pools->mirror_groups();
  const StandbyMapper* standby_groups = pools->standby_groups();
  ECMapper* ec_groups = app.ec_mapper();
  // The pattern type decides which layers of the pool are drawn from: groups for the first three
  // cases, single osds for the rest. A pool that lacks the layers leaves chosen empty, and the
  // size check after the switch deals with that.
  switch (dir_pattern->type()) {
    case StripePatternType::kMirror:
      if (pool->mirror_layers) {
        pool->mirror_layers->ChooseOsds(count, preferredTargets, &chosen, choice_min, [mirror_groups](uint16_t id) {
          return mirror_groups == nullptr || mirror_groups->HasGroup(id);
        });
      }
      break;
    case StripePatternType::kStandby:
      if (pool->standby_layers) {
        pool->standby_layers->ChooseOsds(count, preferredTargets, &chosen, choice_min, [standby_groups](uint16_t id) {
          OsdGroup group;
          return standby_groups == nullptr || standby_groups->GetGroup(id, group);
        });
      }
      break;
    case StripePatternType::kEC:
      if (pool->ec_layers) {
        // Unlike the mirror and standby cases, a missing mapper rejects each group here: the start
        // index computed further down needs the group's k and m, which only the mapper can give.
        pool->ec_layers->ChooseOsds(count, preferredTargets, &chosen, choice_min, [ec_groups](uint16_t id) {
          return ec_groups != nullptr && ec_groups->HasECGroup(id);
        });
      }
      break;
    default:
      if (pool->osd_layers) pool->osd_layers->ChooseOsds(count, preferredTargets, &chosen, choice_min);
      break;
  }
  // The test is against the minimum and not against count, so a file may get fewer targets than
  // requested. With count 4 and minimum 2, three chosen targets are accepted, while one gives
  // NoSpaceLeft.
  if (chosen.size() < minimum) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "No enough osds required={} real={} dir={}", minimum, chosen.size(), eid);
    err = OrvuErr::NoSpaceLeft;
    return nullptr;
  }

  // The clone keeps the concrete type of the directory's pattern, which the dynamic_cast below
  // relies on, and leaves the directory's own pattern unchanged.
  std::unique_ptr<StripePattern> out(dir_pattern->clone());
  out->MutableStripeOsds() = std::move(chosen);
  out->set_default_nr_osds(count);
  out->set_chunk_size(chunkSize);
  if (auto* ec = dynamic_cast<ECPattern*>(out.get())) {
    const uint16_t first = ec->ImmutableStripeOsds().front();
    const ECGroup group = ec_groups != nullptr ? ec_groups->GetECGroup(first) : ECGroup{};
    // The start index is taken modulo the group's width, so it stays within the group: k 4 and m 2
    // give n 6 and an index from 0 to 5.
    const uint32_t n = static_cast<uint32_t>(group.mode_k) + group.mode_m;
    if (n == 0) {
      // No group to spread over: an index taken modulo 0 would mean nothing.
      ORVU_LOG(LogTopic::kStates, kLogWarn, "No ec group osd={} dir={}", first, eid);
      err = OrvuErr::InternalError;
      return nullptr;
    }
    ec->start_osd_index = static_cast<uint32_t>(std::rand()) % n;
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Set start osd index={} dir={}", ec->start_osd_index, eid);
  }
  return out;
}

// ---- S3 ids, project id, case folding, mirror flag ----

OrvuErr DirInode::SetS3Info(uint32_t tieringId, uint32_t s3linkId, bool clear) {
  OrvuErr err;
  bool mirrored;
  std::string eid;
  {
    std::unique_lock lock(lock_);
    // At most one id may be nonzero. clear wins over both and zeroes both; otherwise the id given
    // is stored and the other one stays as it was.
    if (tieringId != 0 && s3linkId != 0) storelog::Assert(Esc(disk_inode_.eid));
    const uint32_t old_tiering = disk_inode_.tiering_id, old_link = disk_inode_.s3link_id;
    const uint16_t old_flags = disk_inode_.feature_flags;
    if (clear) {
      disk_inode_.tiering_id = 0;
      disk_inode_.s3link_id = 0;
    } else if (tieringId != 0) {
      disk_inode_.tiering_id = tieringId;
    } else if (s3linkId != 0) {
      disk_inode_.s3link_id = s3linkId;
    }
    // Set on each path, clear included. That is why the old flags are saved along with the ids and
    // restored with them when the save fails.
    disk_inode_.feature_flags |= DiskDirInode::kFlagS3Seek;
    err = SaveUpdatedUnlocked();
    if (err != OrvuErr::OK) {
      disk_inode_.tiering_id = old_tiering;
      disk_inode_.s3link_id = old_link;
      disk_inode_.feature_flags = old_flags;
    }
    mirrored = IsMirrored();
    eid = disk_inode_.eid;
  }
  // Reported only after a successful save and with the lock released, from the copies taken above.
  if (err == OrvuErr::OK && mirrored) LogInodeFile(eid);
  return err;
}

bool DirInode::IsSupportS3Seek() {
  std::shared_lock lock(lock_);
  return (disk_inode_.feature_flags & DiskDirInode::kFlagS3Seek) != 0;
}

OrvuErr DirInode::SetProjectID(uint64_t projectId, uint64_t expectedProjectId, bool force) {
  bool mirrored;
  std::string eid;
  {
    std::unique_lock lock(lock_);
    const uint64_t current = disk_inode_.project_id;
    // Setting the id it already has writes nothing. For a change from 7 to 9, an expected id of 7
    // passes, 5 gives NotEmpty even with force, and 0 gives NotEmpty unless force is set. A
    // directory without a project accepts a new id with an expected id of 0 and no force.
    if (projectId == current) return OrvuErr::OK;
    if (expectedProjectId != 0 && expectedProjectId != current) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Exist different project id new={} curr={} delete={}", projectId, current,
               expectedProjectId);
      return OrvuErr::NotEmpty;
    }
    if (expectedProjectId == 0 && current != 0 && !force) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Exist different project id new={} curr={} delete={}", projectId,
               current, 0);
      return OrvuErr::NotEmpty;
    }
    disk_inode_.project_id = projectId;
    OrvuErr err = SaveUpdatedUnlocked();
    if (err != OrvuErr::OK) {
      disk_inode_.project_id = current;
      return err;
    }
    // The quota counts move only once the new id is on disk, so a failed save leaves them alone.
    // Their results are dropped: by now the directory belongs to the new project, and a counting
    // error does not undo that. Without a metadata store no counts are kept here.
    if (MetaKV* kv = App().meta_kv()) {
      if (current != 0) (void)kv->SubProjectQuotaUsed(current, 'd', CallContext{kSubProjectCaller, disk_inode_.eid});
      // 0 is no project: nothing counts under it (creation and removal skip it too).
      if (projectId != 0) (void)kv->AddProjectQuotaUsed(projectId, 'd', CallContext{kAddProjectCaller, disk_inode_.eid});
    }
    mirrored = IsMirrored();
    eid = disk_inode_.eid;
  }
  if (mirrored) LogInodeFile(eid);
  return OrvuErr::OK;
}

bool DirInode::SetCaseFold(bool casefold, OrvuErr& err) {
  std::unique_lock lock(lock_);
  // Both counters must be zero, so the naming rule cannot change under entries that are already
  // counted.
  if (disk_inode_.nr_subdirs != 0 || disk_inode_.nr_subfiles != 0) {
    err = OrvuErr::NotEmpty;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set casefold dir={} subdirs={} subfiles={}",
             Esc(disk_inode_.eid), disk_inode_.nr_subdirs, disk_inode_.nr_subfiles);
    return false;
  }
  // The directories on disk are switched before the record, so the flag is not saved when they
  // refuse the change.
  err = PersistFS::CaseFoldDentryDirs(disk_inode_.eid, IsMirrored(), casefold);
  if (err != OrvuErr::OK) return false;
  const uint16_t old_flags = disk_inode_.feature_flags;
  if (casefold) {
    disk_inode_.feature_flags |= DiskDirInode::kFlagCasefold;
  } else {
    // The ~ operator works on a promoted int; the cast brings the mask back to the 16 bits of the
    // flags field.
    disk_inode_.feature_flags &= static_cast<uint16_t>(~DiskDirInode::kFlagCasefold);
  }
  disk_inode_.stat.ctime = Now();
  err = SaveUpdatedUnlocked();
  if (err != OrvuErr::OK) {
    disk_inode_.feature_flags = old_flags;
    return false;
  }
  if (IsMirrored()) LogInodeFile(disk_inode_.eid);
  return true;
}

void DirInode::SetIsMirroredFlag(bool mirrored) {
  std::unique_lock lock(lock_);
  SetIsMirroredFlagUnlocked(mirrored);
}

void DirInode::SetIsMirroredFlagUnlocked(bool mirrored) {
  if (mirrored) {
    disk_inode_.feature_flags |= DiskDirInode::kFlagMirror;
  } else {
    disk_inode_.feature_flags &= static_cast<uint16_t>(~DiskDirInode::kFlagMirror);
  }
  // The flag and the lookup path have to change together, or names would still be looked up in the
  // other tree. Only memory is changed here; nothing is saved.
  dentry_cache_.SetParentInfo(disk_inode_.eid, mirrored);
}

// ---- entry-count threshold ----

bool DirInode::ReachDirThreshold(bool lockHeld) {
  StoreApp& app = App();
  // A full metadata server counts as reached for any directory, whatever its size and even when
  // the threshold is off.
  if (app.mds_full()) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "MDS is full space_ratio={} inode_ratio={}", app.space_full_ratio(),
             app.inode_full_ratio());
    return true;
  }
  const uint32_t threshold = app.dir_threshold();
  // Zero switches the limit off. Otherwise it is inclusive: with a threshold of 1000, 999 entries
  // give false and 1000 give true.
  if (threshold == 0) return false;
  uint64_t entries;
  // Callers that already hold lock_ must pass true, since locking it again on the same thread
  // could deadlock. With false the counters are read under a shared lock of their own.
  if (lockHeld) {
    entries = static_cast<uint64_t>(disk_inode_.nr_subdirs) + disk_inode_.nr_subfiles;
  } else {
    std::shared_lock lock(lock_);
    entries = static_cast<uint64_t>(disk_inode_.nr_subdirs) + disk_inode_.nr_subfiles;
  }
  if (entries < threshold) return false;
  ORVU_LOG(LogTopic::kStates, kLogWarn, "Reached dir threshold entries={} threshold={}", entries, threshold);
  return true;
}

// ---- extended attributes ----

OrvuErr DirInode::XattrPath(const EntryInfo* entry, std::string* path, bool* mirrored) {
  // A null entry means the directory itself, whose attributes sit on its dentries directory;
  // otherwise they sit on the file named by the entry's id below it. Path and mirror flag are read
  // under one lock so that they belong together. Ids are checked before a path is handed out.
  std::string dentries;
  {
    std::shared_lock lock(lock_);
    if (OrvuErr err = PersistFS::CheckId(disk_inode_.eid); err != OrvuErr::OK) return err;
    dentries = dentry_cache_.dentries_path();
    *mirrored = IsMirrored();
  }
  if (entry == nullptr) {
    *path = std::move(dentries);
    return OrvuErr::OK;
  }
  if (OrvuErr err = PersistFS::CheckId(entry->entry_id); err != OrvuErr::OK) return err;
  *path = PersistFS::CalcDentryEidPath(dentries, entry->entry_id);
  return OrvuErr::OK;
}

void DirInode::LogXattrChange(const EntryInfo* entry, const std::string& path, bool mirrored) {
  if (!mirrored) return;
  // The type follows the same split as XattrPath: with a null entry, path is the dentries
  // directory.
  ReportFileChange(path, entry != nullptr ? kv::FileType::kEntryIdOrInode : kv::FileType::kDirectory, false);
}

OrvuErr DirInode::AfterXattrChange(EntryInfo* entry, OrvuErr result, bool updateTime) {
  // The attribute's own result is passed on unchanged, since a failed time update is only logged.
  // The lock is taken below for the directory's own times, so callers must not hold it.
  if (result != OrvuErr::OK || !updateTime) return result;
  if (entry != nullptr) {
    // The child's ctime is saved through its own inode and lock; its failure is not the
    // attribute's.
    OrvuErr err = App().RenewFileCtime(entry);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to update ctime eid={} err={}", Esc(entry->entry_id),
               OrvuErrToStr(err));
    }
  } else {
    std::unique_lock lock(lock_);
    OrvuErr err = UpdateTimeToNow();
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to update time dir={} err={}", Esc(disk_inode_.eid),
               OrvuErrToStr(err));
    }
  }
  return result;
}

xattr::ListResult DirInode::ListXattr(const EntryInfo* entry) {
  std::string path;
  bool mirrored = false;
  if (OrvuErr err = XattrPath(entry, &path, &mirrored); err != OrvuErr::OK) return {err, {}};
  return xattr::ListUserXattrs(path);
}

xattr::ValueResult DirInode::GetXattr(const EntryInfo* entry, const std::string& name, size_t size) {
  std::string path;
  bool mirrored = false;
  if (OrvuErr err = XattrPath(entry, &path, &mirrored); err != OrvuErr::OK) {
    xattr::ValueResult res;
    res.err = err;
    return res;
  }
  // Callers pass the name without the user prefix, which is added here.
  return xattr::GetXattr(path, xattr::kUserXattrPrefix + name, size);
}

// Shared by all directory objects, so one increment outdates the remembered absence of a default
// ACL in each of them. The price is an extra read per directory after a change.
std::atomic<uint64_t> DirInode::xattr_epoch_{0};

void DirInode::ForgetXattrReads() { xattr_epoch_.fetch_add(1, std::memory_order_acq_rel); }

xattr::ValueResult DirInode::GetDefaultAcl(size_t size) {
  // Taken before the read: a change that lands during it raises the epoch past what is kept.
  const uint64_t epoch = xattr_epoch_.load(std::memory_order_acquire);
  // Storing epoch + 1 leaves 0, which ReuseFor sets, to mean that nothing is known. A miss at
  // epoch 4 stores 5; after ForgetXattrReads the epoch is 5, the test looks for 6, and the
  // attribute is read again.
  if (no_default_acl_at_.load(std::memory_order_acquire) == epoch + 1) {
    xattr::ValueResult none;
    none.err = OrvuErr::NoDataAvailable;
    return none;
  }
  xattr::ValueResult value = GetXattr(nullptr, PosixACL::defaultACLXAttrName, size);
  STORE_SYNC_POINT("DirInode::GetDefaultAcl:Read");
  // Only absence is remembered. A value that was found, or another error, is read afresh on the
  // next call.
  if (value.err == OrvuErr::NoDataAvailable) no_default_acl_at_.store(epoch + 1, std::memory_order_release);
  return value;
}

OrvuErr DirInode::SetXattr(EntryInfo* entry, const std::string& name, const std::vector<char>& value, int flags,
                           bool updateTime) {
  std::string path;
  bool mirrored = false;
  if (OrvuErr err = XattrPath(entry, &path, &mirrored); err != OrvuErr::OK) return err;
  OrvuErr result = xattr::SetUserXattr(path, name, value.data(), value.size(), flags);
  // Has to follow the write. Raised before it, the epoch could be picked up by a reader that still
  // finds no ACL, and that absence would then pass as current after the write. It is raised after
  // a failed write too, which costs only a new read.
  if (entry == nullptr) ForgetXattrReads();
  result = AfterXattrChange(entry, result, updateTime);
  LogXattrChange(entry, path, mirrored);
  return result;
}

OrvuErr DirInode::RemoveXattr(EntryInfo* entry, const std::string& name) {
  std::string path;
  bool mirrored = false;
  if (OrvuErr err = XattrPath(entry, &path, &mirrored); err != OrvuErr::OK) return err;
  // Follows the order of SetXattr, with no choice about times: a successful removal renews the
  // entry's ctime, or the directory's own ctime and mtime when entry is null.
  OrvuErr result = xattr::RemoveUserXattr(path, name);
  if (entry == nullptr) ForgetXattrReads();
  result = AfterXattrChange(entry, result, true);
  LogXattrChange(entry, path, mirrored);
  return result;
}
