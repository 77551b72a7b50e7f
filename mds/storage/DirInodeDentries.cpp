// The entry operations of a directory inode: creating, linking, renaming and removing names with
// the entry counters kept in step, and the large-directory statistics.
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/toolkit/Time.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/StoreSyncPoint.h"

namespace {

using storelog::Esc;

constexpr const char* kOpCreate = LastLargeDirLogArgs::kOpCreate;
constexpr const char* kOpDelete = LastLargeDirLogArgs::kOpDelete;
constexpr int64_t kLargeDirLogIntervalSecs = 10;

// Whether a failed create may have left `path`: anything but a plain "not there" counts as yes.
bool CreateLeftOnDisk(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

StatTime Now() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_REALTIME, &ts);
  return StatTime{ts.tv_sec, ts.tv_nsec};
}

uint32_t DirThreshold() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->dir_threshold() : StoreApp::None().dir_threshold();
}

// Runs of "/" collapse and a trailing "/" goes; the directory part of what is left, or empty
// when it holds at most one "/".
std::string LargeDirPath(const std::string& path) {
  std::string norm;
  norm.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm += c;
  }
  if (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  size_t slashes = 0;
  for (char c : norm) slashes += c == '/';
  if (slashes <= 1) return {};
  return norm.substr(0, norm.rfind('/'));
}

bool ValidEntryType(DirEntryType type) {
  const auto t = static_cast<uint32_t>(type);
  return t >= 1 && t <= 7;
}

}  // namespace

std::pair<OrvuErr, std::shared_ptr<Dentry>> DirInode::GetDentry(const std::string& name) {
  std::shared_lock lock(lock_);
  return dentry_cache_.Get(name);
}

OrvuErr DirInode::ReadNameRecord(const std::string& name, NameRecord& out) {
  out.departures = file_inode_cache_.departures();
  std::shared_lock lock(lock_);
  auto [err, dentry] = dentry_cache_.Get(name, &out.access_counts, &out.share_counts);
  out.dentry = std::move(dentry);
  return err;
}

std::pair<OrvuErr, EntryInfo> DirInode::GetEntryInfo(const std::string& name) {
  auto [err, dentry] = GetDentry(name);
  if (err != OrvuErr::OK || !dentry) return {err != OrvuErr::OK ? err : OrvuErr::DontExist, EntryInfo()};
  std::string own_id;
  {
    std::shared_lock lock(lock_);
    own_id = disk_inode_.eid;
  }
  return {OrvuErr::OK, dentry->FetchEi(own_id)};
}

std::tuple<OrvuErr, EntryInfo, DiskFileInode> DirInode::GetEiAndDfi(std::string name, bool& rof) {
  // Taken before the read: a file held in memory while its name was read may have gone from the
  // cache by the check below, leaving the read behind what its last holder stored.
  const uint64_t departures = file_inode_cache_.departures();
  auto [err, dentry] = GetDentry(name);
  if (err != OrvuErr::OK || !dentry) return {err != OrvuErr::OK ? err : OrvuErr::DontExist, EntryInfo(), {}};
  STORE_SYNC_POINT("DirInode::GetEiAndDfi:Read");
  OrvuErr result = OrvuErr::OK;
  if (dentry->type() == DirEntryType::kRegularFile || dentry->type() == DirEntryType::kSymlink) {
    if (file_inode_cache_.Contains(dentry->eid())) {
      result = OrvuErr::AttrOutdated;
    } else if (file_inode_cache_.departures() != departures) {
      // Only then can the first read be behind; otherwise it counts as the read again would.
      auto again = GetDentry(name);
      if (again.first != OrvuErr::OK || !again.second) {
        return {again.first != OrvuErr::OK ? again.first : OrvuErr::DontExist, EntryInfo(), {}};
      }
      dentry = std::move(again.second);
    }
  }
  rof = dentry->rof();
  std::string dir_id;
  {
    std::shared_lock lock(lock_);
    dir_id = disk_inode_.eid;
  }
  return {result, dentry->FetchEi(dir_id), dentry->inode()};
}

void DirInode::DecreaseEntryCount(DirEntryType type) {
  uint32_t& count = type == DirEntryType::kDirectory ? disk_inode_.nr_subdirs : disk_inode_.nr_subfiles;
  if (count > 0) --count;
}

OrvuErr DirInode::CreateDentry(Dentry& dentry, const std::string& path, bool rof, const MirroredTimestamps* times) {
  // The caller referenced the directory before this point; an invalidation may mark it unloaded
  // in between.
  STORE_SYNC_POINT("DirInode::CreateDentry:BeforeLock");
  std::unique_lock lock(lock_);
  if (!ValidEntryType(dentry.type())) return OrvuErr::InternalError;
  // The count is raised on the record the disk holds now: a copy marked unloaded is stale, and
  // its save would be refused and the new entry left uncounted.
  if (OrvuErr loaded = LoadFromDiskUnlocked(); loaded != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reload dir={} before create err={}", Esc(disk_inode_.eid),
             OrvuErrToStr(loaded));
    return loaded;
  }
  if (ReachDirThreshold(true)) return OrvuErr::NoSpaceLeft;
  // A file's name: (1) the intent; (2) the entry-id file; (3) the name linked to it; (4) the
  // count saved; (5) the intent goes, in the next synced batch or with the entry's next intent,
  // whichever comes first. Start-up keeps a name that came, removes an entry-id file without one
  // and recounts (MetaStore::RecoverIntents); on a finished create that is all it does, as no
  // later change of the entry left its own intent beside this one (kv::DeferDeleteStoreIntent).
  // A directory's name comes the same way, its entry-id file then removed, and a rof inode's
  // name from its temporary record file: start-up removes that file whether the name came or not
  // (a kill before the link left it with no name, one after it as a stray link of the name) and
  // recounts the directory after a kill before the count was saved.
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  // A name or id no path can take is refused before anything is written: its intent stayed
  // behind until the next start, one more for each such request a client sent.
  if (OrvuErr bad = PersistFS::CheckName(dentry.name()); bad != OrvuErr::OK) return bad;
  if (OrvuErr bad = PersistFS::CheckId(dentry.eid()); bad != OrvuErr::OK) return bad;
  const bool guarded = kv != nullptr;
  kv::StoreIntent intent;
  if (guarded) {
    intent.op = kv::StoreIntent::Op::kCreate;
    if (rof) {
      intent.flags = kv::StoreIntent::kRofName;
    } else if (dentry.type() == DirEntryType::kDirectory) {
      intent.flags = kv::StoreIntent::kDirName;
    }
    intent.peid = disk_inode_.eid;
    intent.name = dentry.name();
    intent.eid = dentry.eid();
    intent.mirrored = IsMirrored();
    const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
    if (put != OrvuErr::OK) return put;
  }
  OrvuErr err = dentry.CreateSelf(dentry_cache_.dentries_path(), rof);
  OrvuErr saved = OrvuErr::InternalError;  // the directory's inode not saved (yet)
  if (err == OrvuErr::OK) {
    if (guarded && dentry.type() != DirEntryType::kDirectory) kv::KillPoint(storekill::kCreateNameMade);
    uint32_t& count = dentry.type() == DirEntryType::kDirectory ? disk_inode_.nr_subdirs : disk_inode_.nr_subfiles;
    ++count;
    saved = times != nullptr ? SetTimestampsUnlocked(*times) : UpdateTimeToNow();
    if (saved != OrvuErr::OK) {
      // An entry the stored count does not know would be lost to it: the create fails whole.
      --count;
      const OrvuErr undone = dentry.UnlinkSelf(dentry_cache_.dentries_path(),
                                               rof ? Dentry::kUnlinkName : Dentry::kUnlinkName | Dentry::kUnlinkEidFile,
                                               rof || dentry.type() == DirEntryType::kDirectory);
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to save dir={} after create name={} err={} undo={}",
               Esc(disk_inode_.eid), Esc(dentry.name()), OrvuErrToStr(saved), OrvuErrToStr(undone));
      err = saved;
    } else {
      UpdateLastLargeDirLevel(path, kOpCreate);
    }
  }
  // A failed creation removed what it made (or start-up does, with the intent left).
  if (guarded && (err == OrvuErr::OK || err == OrvuErr::AlreadyExist)) {
    // A file's intent costs no write of its own; a directory's and a rof name's go at once.
    if (intent.flags == 0) {
      kv::DeferDeleteStoreIntent(*kv, intent);
    } else {
      (void)kv::DeleteStoreIntent(*kv, intent);
    }
  } else if (guarded && !rof && !CreateLeftOnDisk(dentry_cache_.dentries_path() + "/" + dentry.name()) &&
             !CreateLeftOnDisk(PersistFS::CalcDentryEidPath(dentry_cache_.dentries_path(), dentry.eid()))) {
    // Refused with nothing left behind (a full disk, say): the intent goes now rather than wait
    // for the next start. Where anything stayed, start-up still takes it away.
    (void)kv::DeleteStoreIntent(*kv, intent);
  }
  LogInodeFileUnlessSaved(saved);
  return err;
}

OrvuErr DirInode::RelinkSubFile(Dentry& dentry, const std::string& path) {
  std::unique_lock lock(lock_);
  if (!ValidEntryType(dentry.type()) || dentry.type() == DirEntryType::kDirectory) return OrvuErr::InternalError;
  PersistFS::Context ctx;
  ctx.dentries_path = dentry_cache_.dentries_path();
  ctx.mirrored = IsMirrored();
  ctx.log_name = true;
  ctx.eid = dentry.eid();
  ctx.name = dentry.name();
  ctx.eid_path = PersistFS::CalcDentryEidPath(ctx);
  ctx.name_path = PersistFS::CalcDentryNamePath(ctx);
  OrvuErr err = PersistFS::RelinkDentryName(ctx);
  if (err != OrvuErr::OK) return err;
  ++disk_inode_.nr_subfiles;
  const OrvuErr saved = UpdateTimeToNow();
  UpdateLastLargeDirLevel(path, kOpCreate);
  LogInodeFileUnlessSaved(saved);
  return OrvuErr::OK;
}

OrvuErr DirInode::LinkFiles(const std::string& fromName, const std::string& toName, const std::string& path) {
  std::unique_lock lock(lock_);
  if (ReachDirThreshold(true)) return OrvuErr::NoSpaceLeft;
  PersistFS::Context ctx;
  ctx.dentries_path = dentry_cache_.dentries_path();
  ctx.mirrored = IsMirrored();
  ctx.log_name = true;
  OrvuErr err = PersistFS::LinkDentryNames(ctx, fromName, toName);
  if (err != OrvuErr::OK) return err;
  ++disk_inode_.nr_subfiles;
  const OrvuErr saved = UpdateTimeToNow();
  UpdateLastLargeDirLevel(path, kOpCreate);
  LogInodeFileUnlessSaved(saved);
  return OrvuErr::OK;
}

OrvuErr DirInode::RenameDentry(const std::string& fromName, const std::string& toName, bool replaced,
                               bool replacedIsDir, const std::string& path) {
  std::unique_lock lock(lock_);
  if (ReachDirThreshold(true)) return OrvuErr::NoSpaceLeft;
  const std::string dentries = dentry_cache_.dentries_path();
  PersistFS::Context ctx;
  ctx.dentries_path = dentries;
  ctx.mirrored = IsMirrored();
  ctx.log_name = true;
  OrvuErr err = PersistFS::RenameDentryName(ctx, fromName, toName);
  if (err != OrvuErr::OK) return err;
  if (IsMirrored()) {
    // The secondary replays a rename as its pieces: the moved entry's id file, the new name, the
    // old name gone, and the directory.
    auto [gerr, moved] = dentry_cache_.Get(toName);
    if (gerr == OrvuErr::OK && moved->FetchEi(disk_inode_.eid).IsInlined() &&
        PersistFS::CheckId(moved->eid()) == OrvuErr::OK) {
      ReportFileChange(PersistFS::CalcDentryEidPath(dentries, moved->eid()), kv::FileType::kEntryIdOrInode, false);
    }
    ReportFileChange(dentries + "/" + toName, kv::FileType::kDentryName, false);
    ReportFileChange(dentries + "/" + fromName, kv::FileType::kDentryName, true);
    LogInodeFile(disk_inode_.eid);
  }
  if (replaced) {
    uint32_t& count = replacedIsDir ? disk_inode_.nr_subdirs : disk_inode_.nr_subfiles;
    if (count > 0) {
      --count;
    } else {
      storelog::Assert(disk_inode_.eid);
    }
    UpdateLastLargeDirLevel(path, kOpDelete);
  }
  (void)UpdateTimeToNow();
  return OrvuErr::OK;
}

std::pair<OrvuErr, EntryInfo> DirInode::UnlinkSubDir(const std::string& name, const std::string& path) {
  std::shared_ptr<Dentry> dentry;
  std::string dentries;
  std::string eid;
  {
    std::shared_lock lock(lock_);
    auto [err, found] = dentry_cache_.Get(name);
    if (err != OrvuErr::OK) return {err, EntryInfo()};
    dentry = std::move(found);
    dentries = dentry_cache_.dentries_path();
    eid = disk_inode_.eid;
  }
  if (dentry->type() != DirEntryType::kDirectory) return {OrvuErr::DontExist, EntryInfo()};
  EntryInfo sub = dentry->FetchEi(eid);
  OrvuErr err = dentry->UnlinkSelf(dentries, 0, true);
  if (err == OrvuErr::OK) kv::KillPoint(storekill::kRmdirNameRemoved);
  // The save reported the inode file; without one it is reported here, after the lock.
  bool report;
  {
    std::unique_lock lock(lock_);
    OrvuErr saved = OrvuErr::InternalError;
    if (err == OrvuErr::OK) {
      DecreaseEntryCount(DirEntryType::kDirectory);
      saved = UpdateTimeToNow();
      UpdateLastLargeDirLevel(path, kOpDelete);
    }
    report = IsMirrored() && saved != OrvuErr::OK;
    eid = disk_inode_.eid;
  }
  if (report) LogInodeFile(eid);
  return {err, std::move(sub)};
}

OrvuErr DirInode::DeleteDentry(Dentry& dentry) {
  std::unique_lock lock(lock_);
  if (!ValidEntryType(dentry.type())) return OrvuErr::InternalError;
  OrvuErr err = dentry.UnlinkSelf(dentry_cache_.dentries_path(), Dentry::kUnlinkName, false);
  OrvuErr saved = OrvuErr::InternalError;
  if (err == OrvuErr::OK) {
    DecreaseEntryCount(dentry.type());
    saved = UpdateTimeToNow();
  }
  // Recorded as a changed inode file like every other change here: a removal record would make
  // the secondary delete the directory's inode file.
  LogInodeFileUnlessSaved(saved);
  return err;
}

OrvuErr DirInode::MoveInodeToRof(std::shared_ptr<FileInode> inode) {
  std::string dentries;
  {
    std::shared_lock lock(lock_);
    dentries = dentry_cache_.dentries_path();
  }
  return inode->RenameRofFile(dentries);
}

OrvuErr DirInode::UnlinkSubFile(std::shared_ptr<Dentry>& dentry, uint32_t unlinkFlags, const std::string& path) {
  std::string dentries;
  {
    std::shared_lock lock(lock_);
    dentries = dentry_cache_.dentries_path();
  }
  OrvuErr err = dentry->UnlinkSelf(dentries, unlinkFlags, false);
  if (err != OrvuErr::OK) return err;
  if (unlinkFlags & Dentry::kUnlinkName) kv::KillPoint(storekill::kUnlinkEntryRemoved);
  bool mirrored;
  std::string eid;
  {
    std::unique_lock lock(lock_);
    if (unlinkFlags & Dentry::kUnlinkName) {
      DecreaseEntryCount(dentry->type());
      if (UpdateTimeToNow() != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Unlink ok but failed to persist dir={}", Esc(disk_inode_.eid));
      }
      UpdateLastLargeDirLevel(path, kOpDelete);
    }
    mirrored = IsMirrored();
    eid = disk_inode_.eid;
  }
  if (mirrored) LogInodeFile(eid);
  return OrvuErr::OK;
}

OrvuErr DirInode::UnlinkBusyFile(std::shared_ptr<Dentry>& dentry, uint32_t unlinkFlags, const std::string& path) {
  std::string dentries;
  std::string eid;
  {
    std::shared_lock lock(lock_);
    dentries = dentry_cache_.dentries_path();
    eid = disk_inode_.eid;
  }
  OrvuErr err = dentry->RemoveBusyFile(dentries, dentry->eid(), dentry->name(), unlinkFlags);
  bool mirrored;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kStates, kLogErr, "Failed to unlink file={} dent={} dir={} err={}", Esc(dentry->name()),
             Esc(dentry->eid()), Esc(eid), OrvuErrToStr(err));
    std::shared_lock lock(lock_);
    mirrored = IsMirrored();
  } else {
    if (unlinkFlags & Dentry::kUnlinkName) kv::KillPoint(storekill::kUnlinkEntryRemoved);
    std::unique_lock lock(lock_);
    if (unlinkFlags & Dentry::kUnlinkName) {
      DecreaseEntryCount(DirEntryType::kRegularFile);
      if (UpdateTimeToNow() != OrvuErr::OK) err = OrvuErr::InternalError;
      UpdateLastLargeDirLevel(path, kOpDelete);
    }
    mirrored = IsMirrored();
  }
  if (mirrored) LogInodeFile(eid);
  return err;
}

void DirInode::UpdateLastLargeDirLevel(const std::string& path, const std::string& op) {
  const uint32_t limit = DirThreshold();
  const uint64_t unit = limit / 100;
  // Below 100 (and for "no limit") a per cent is 0 entries: there is no level to report.
  if (unit == 0) return;
  const uint64_t entries = uint64_t{disk_inode_.nr_subdirs} + disk_inode_.nr_subfiles;
  const uint64_t level = entries / unit;
  if (level < 80 || entries % unit != 0) return;
  const StatTime now = Now();
  if (static_cast<int64_t>(level) == last_large_dir_level_ &&
      now.sec - last_large_dir_level_time_.sec < kLargeDirLogIntervalSecs) {
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "large_dir_stats path={} op={} filecount={} limit={}",
           Esc(LargeDirPath(path)), op, entries, limit);
  last_large_dir_level_ = static_cast<int32_t>(level);
  last_large_dir_level_time_ = now;
}
