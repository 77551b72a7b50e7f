#include "mds/storage/PersistFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/nodes/IoctlTk.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KillPoint.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/StoreSys.h"

namespace {

using storelog::Esc;

// Prefix of the temporary names of new rof dentries inside "#fSiDs#"; no id may start with the
// directory's name, so no entry-id file can ever be one of them.
constexpr const char* kRofTempPrefix = "#fSiDs#.rof.";
// Prefix of the temporary names of new inode files beside their place in the hash directory.
constexpr const char* kInodeTempPrefix = "#fSiDs#.new.";

bool EqualsEidDirName(const std::string& s) { return strcasecmp(s.c_str(), PersistFS::kEidDirName) == 0; }

bool StartsWithEidDirName(const std::string& s) {
  size_t n = strlen(PersistFS::kEidDirName);
  return s.size() >= n && strncasecmp(s.c_str(), PersistFS::kEidDirName, n) == 0;
}

// The checks every name and id pass.
OrvuErr CheckComponent(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return OrvuErr::InvalidArgument;
  if (s.find('/') != std::string::npos || s.find('\0') != std::string::npos) return OrvuErr::InvalidArgument;
  if (s.size() > PersistFS::kMaxNameLen) return OrvuErr::NameTooLong;
  return OrvuErr::OK;
}

// A load of a name or id that can never exist answers DontExist, every other refusal stays.
OrvuErr ForLoad(OrvuErr err) { return err == OrvuErr::InvalidArgument ? OrvuErr::DontExist : err; }

OrvuErr FirstError(OrvuErr a, OrvuErr b) { return a != OrvuErr::OK ? a : b; }

// The conversion that creation and linking use: EIO, ENOSPC and EROFS keep their meaning, anything
// else is an internal error.
OrvuErr CreateErr(int err) {
  if (err == EEXIST) return OrvuErr::AlreadyExist;
  if (err == EIO || err == ENOSPC || err == EROFS) return ErrnoToOrvuErr(err);
  return OrvuErr::InternalError;
}

// EIO and EROFS as IoError and ReadonlyFilesystem; OK for every other number.
OrvuErr DiskErr(int err) {
  if (err == EIO) return OrvuErr::IoError;
  if (err == EROFS) return OrvuErr::ReadonlyFilesystem;
  return OrvuErr::OK;
}

void Report(const std::string& path, kv::FileType type, bool removed) { ReportFileChange(path, type, removed); }

// A file of a dentries directory is the secondary's to replay when the directory is mirrored,
// whatever its entry is: a directory or file kept at another server, named under a mirrored
// parent, reaches the secondary only through the log when the forward missed it; a mirrored
// entry named in a plain directory is none of its business.
bool InMirroredDentries(const std::string& path) {
  const size_t n = std::char_traits<char>::length(PersistFS::kMirroredDentriesArea);
  return path.size() > n && path.compare(0, n, PersistFS::kMirroredDentriesArea) == 0 && path[n] == '/';
}

void ReportDentryFile(const std::string& path, kv::FileType type, bool removed) {
  if (InMirroredDentries(path)) Report(path, type, removed);
}

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string EidDirOf(const std::string& dentries_path) { return dentries_path + "/" + PersistFS::kEidDirName + "/"; }

std::string ErrText(int err) { return strerror(err); }

// Whether the file system holding path has too few free blocks for one more attribute block.
bool NoBlockLeft(const std::string& path) {
  constexpr uint64_t kFewBlocks = 16;
  struct statvfs st;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return statvfs(dir.c_str(), &st) == 0 && st.f_bavail < kFewBlocks;
}

// Creates `path` exclusively and writes the record through the new descriptor; the file is
// removed again when the record cannot be written.
OrvuErr CreateRecordFile(const char* fn, PersistFS::Context& ctx, const std::string& path) {
  int fd = storesys::Open(path, O_WRONLY | O_CREAT | O_EXCL, PersistFS::kRecordFileMode);
  if (fd < 0) {
    int err = errno;
    STORE_LOG(fn, kLogWarn, "Failed to create f={} err=<{}>", Esc(path), ErrText(err));
    return CreateErr(err);
  }
  kv::KillPoint(storekill::kRecordFileCreated);
  if (storesys::Fsetxattr(fd, path, PersistFS::kRecordXattr, ctx.buf, ctx.buf_len, 0) != 0) {
    const int xerr = errno;
    int err = xerr;
    STORE_LOG(fn, kLogWarn, "Failed to fsetxattr f={} err=<{}>", Esc(path), ErrText(err));
    close(fd);
    if (storesys::Unlink(path) != 0 && errno != ENOENT) {
      err = errno;
      STORE_LOG(fn, kLogWarn, "Failed to unlink f={} err=<{}>", Esc(path), ErrText(err));
    } else {
      STORE_LOG(fn, kLogDbg, "Unlinked f={} err={}", Esc(path), err);
    }
    OrvuErr disk = DiskErr(err);
    if (disk != OrvuErr::OK) return disk;
    // ENOSPC also names a record larger than the file system's attribute limit, a fault of the
    // record, not of the disk: only a full disk answers NoSpaceLeft (a quota its own error).
    if (xerr == ENOSPC && NoBlockLeft(path)) return OrvuErr::NoSpaceLeft;
    if (xerr == EDQUOT) return ErrnoToOrvuErr(xerr);
    disk = DiskErr(xerr);
    return disk != OrvuErr::OK ? disk : OrvuErr::InternalError;
  }
  close(fd);
  STORE_LOG(fn, kLogDbg, "Created f={}", Esc(path));
  return OrvuErr::OK;
}

// Puts the record file `from` under the name `to`, never over an existing name. With drop_from
// the file is moved, so that no kill leaves it under both names (a second link of a whole record
// that only start-up's intent would take away, or an error answered for a name already made when
// the unlink failed); a link and an unlink of `from` stay only where the file system cannot move
// without replacing. Without drop_from `from` stays as a second link. A failure removes `from`.
OrvuErr LinkRecordFile(const char* fn, const std::string& from, const std::string& to, bool drop_from) {
  int err = 0;
  if (drop_from) {
    if (storesys::RenameNoReplace(from, to) == 0) {
      STORE_LOG(fn, kLogDbg, "Moved {} to {}", Esc(from), Esc(to));
      return OrvuErr::OK;
    }
    err = errno;
  }
  const bool link_road = !drop_from || err == EINVAL;
  if (link_road && storesys::Link(from, to) == 0) {
    OrvuErr result = OrvuErr::OK;
    if (drop_from && storesys::Unlink(from) != 0) {
      int uerr = errno;
      STORE_LOG(fn, kLogWarn, "Failed to unlink {} err=<{}>", Esc(from), ErrText(uerr));
      result = DiskErr(uerr);
    }
    STORE_LOG(fn, kLogDbg, "Linked {} to {}", Esc(from), Esc(to));
    return result;
  }
  if (link_road) err = errno;
  STORE_LOG(fn, kLogWarn, "Failed to link eid={} to name={} err=<{}>", Esc(from), Esc(to), ErrText(err));
  OrvuErr result = CreateErr(err);
  if (storesys::Unlink(from) != 0) {
    int uerr = errno;
    STORE_LOG(fn, kLogErr, "Failed to unlink {} err=<{}>", Esc(from), ErrText(uerr));
    OrvuErr disk = DiskErr(uerr);
    if (disk != OrvuErr::OK) result = disk;
  }
  return result;
}

// rename(from, to), then unlink(from): rename leaves both names in place when they already were
// links of one file. Only for paths in different directories, which never name one entry.
bool MoveFile(const std::string& from, const std::string& to, int* err) {
  if (storesys::Rename(from, to) != 0) {
    *err = errno;
    return false;
  }
  (void)storesys::Unlink(from);
  return true;
}

// An unreadable flag counts as case-folding: the caller then keeps a name rather than risk one.
bool IsCasefolded(const std::string& dir) {
  IoctlTk tk(dir);
  bool on = false;
  if (tk.fd() < 0 || !tk.GetDirCasefold(on)) return errno != ENOTTY && errno != EOPNOTSUPP;
  return on;
}

OrvuErr UnlinkErr(int err) {
  switch (err) {
    case ENOENT: return OrvuErr::DontExist;
    case EIO: return OrvuErr::IoError;
    case EROFS: return OrvuErr::ReadonlyFilesystem;
    default: return OrvuErr::InternalError;
  }
}

}  // namespace

// ---- paths ----

std::string PersistFS::CalcDirDentriesPath(const std::string& id, bool mirrored) {
  return std::string(mirrored ? kMirroredDentriesArea : kDentriesArea) + "/" +
         StorageTk::GetBaseHashPath(id, kHashDirs, kHashDirs);
}

std::string PersistFS::CalcDirDentriesPath(Context& ctx) {
  if (ctx.dentries_path.empty()) {
    storelog::Assert("empty dentries_path");
    return {};
  }
  return ctx.dentries_path;
}

std::string PersistFS::CalcDentryNamePath(Context& ctx) { return Join(CalcDirDentriesPath(ctx), ctx.name); }

std::string PersistFS::CalcDentryEidPath(Context& ctx) {
  return CalcDirDentriesPath(ctx) + "/" + kEidDirName + "/" + ctx.eid;
}

std::string PersistFS::CalcDentryEidPath(const std::string& dentries_path, const std::string& eid) {
  Context ctx;
  ctx.dentries_path = dentries_path;
  ctx.eid = eid;
  return CalcDentryEidPath(ctx);
}

std::string PersistFS::CalcInodePath(Context& ctx) {
  return std::string(ctx.mirrored ? kMirroredInodesArea : kInodesArea) + "/" +
         StorageTk::GetBaseHashPath(ctx.eid, kHashDirs, kHashDirs);
}

std::string PersistFS::CalcInodePath(const std::string& eid, bool mirrored) {
  Context ctx;
  ctx.eid = eid;
  ctx.mirrored = mirrored;
  return CalcInodePath(ctx);
}

std::string PersistFS::CalcRofTempPath(const std::string& dentries_path, const std::string& eid) {
  return EidDirOf(dentries_path) + kRofTempPrefix + eid;
}

std::string PersistFS::CalcRofInodePath(const std::string& eid) {
  return std::string(kRofArea) + "/" + StorageTk::GetBaseHashPath(eid, kHashDirs, kHashDirs);
}

// ---- checks ----

OrvuErr PersistFS::CheckName(const std::string& name) {
  OrvuErr err = CheckComponent(name);
  if (err != OrvuErr::OK) return err;
  return EqualsEidDirName(name) ? OrvuErr::InvalidArgument : OrvuErr::OK;
}

OrvuErr PersistFS::CheckId(const std::string& id) {
  OrvuErr err = CheckComponent(id);
  if (err != OrvuErr::OK) return err;
  return StartsWithEidDirName(id) ? OrvuErr::InvalidArgument : OrvuErr::OK;
}

OrvuErr PersistFS::CheckDentriesPath(const std::string& dentries_path) {
  size_t slash = dentries_path.rfind('/');
  if (slash == std::string::npos) return OrvuErr::InvalidArgument;
  std::string id = dentries_path.substr(slash + 1);
  OrvuErr err = CheckId(id);
  if (err != OrvuErr::OK) return err;
  // Either area followed by "/" and the id's hash path; the hash path is computed once.
  const std::string base = StorageTk::GetBaseHashPath(id, kHashDirs, kHashDirs);
  if (dentries_path.size() <= base.size() ||
      dentries_path.compare(dentries_path.size() - base.size(), base.size(), base) != 0 ||
      dentries_path[dentries_path.size() - base.size() - 1] != '/') {
    return OrvuErr::InvalidArgument;
  }
  const std::string_view area(dentries_path.data(), dentries_path.size() - base.size() - 1);
  return area == kDentriesArea || area == kMirroredDentriesArea ? OrvuErr::OK : OrvuErr::InvalidArgument;
}

// ---- records ----

std::string PersistFS::FindTwin(const std::string& dentries_path, const std::string& name_path) {
  struct stat st {};
  if (::lstat(name_path.c_str(), &st) != 0 || st.st_nlink < 2) return {};
  // Only for a damaged record: the walk is as long as the directory.
  const std::string eidDir = EidDirOf(dentries_path);
  DIR* d = ::opendir(eidDir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_ino != st.st_ino) continue;
    const std::string candidate = eidDir + e->d_name;
    struct stat cs {};
    if (::lstat(candidate.c_str(), &cs) == 0 && cs.st_ino == st.st_ino && cs.st_dev == st.st_dev) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  return found;
}

OrvuErr PersistFS::LoadFromXattr(Context& ctx, const std::string& path) {
  ssize_t n = storesys::Getxattr(path, kRecordXattr, ctx.buf, ctx.buf_len);
  if (n >= 1) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Loaded {} bytes={}", Esc(path), n);
    ctx.buf_len = static_cast<uint32_t>(n);
    return OrvuErr::OK;
  }
  int err = n == 0 ? ENODATA : errno;
  if (err == ENOENT) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Path {} dont exist", Esc(path));
    return CheckIfDiskEio() ? OrvuErr::IoError : OrvuErr::DontExist;
  }
  if (err == ENODATA) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed=size size=0", Esc(path),
             Esc(ctx.eid.empty() ? std::string("?") : ctx.eid));
    // A name is a link of a whole record file, so a name file without record is damaged, not
    // debris: it stays for the removal that sets it aside (taken for missing, a lookup would
    // drop it unseen). An entry-id or inode file without one is a creation cut short.
    const bool name = !ctx.name.empty() && !EqualsEidDirName(ctx.name) && !ctx.dentries_path.empty() &&
                      path == Join(ctx.dentries_path, ctx.name);
    return name ? OrvuErr::InternalError : OrvuErr::DontExist;
  }
  if (err == ERANGE) {
    // A record longer than the buffer is there but unreadable: not the same as a missing entry.
    const ssize_t size = storesys::Getxattr(path, kRecordXattr, nullptr, 0);
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed=size size={}", Esc(path),
             Esc(ctx.eid.empty() ? std::string("?") : ctx.eid), size);
    return OrvuErr::NumericalValueOutOfRange;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to getxattr f={} err=<{}>", Esc(path), ErrText(err));
  if (err == EIO) return OrvuErr::IoError;
  return OrvuErr::DontExist;
}

OrvuErr PersistFS::SaveToXattr(Context& ctx, const std::string& path) {
  if (storesys::Setxattr(path, kRecordXattr, ctx.buf, ctx.buf_len, 0) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Saved {}", Esc(path));
    return OrvuErr::OK;
  }
  int err = errno;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to setxattr f={} err=<{}>", Esc(path), ErrText(err));
  if (err == ENOENT) return CheckIfDiskEio() ? OrvuErr::IoError : OrvuErr::DontExist;
  return ErrnoToOrvuErr(err);
}

OrvuErr PersistFS::LoadFromDentryName(Context& ctx, const std::string& name) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), CheckName(name));
  if (err != OrvuErr::OK) return ForLoad(err);
  ctx.name = name;
  ctx.name_path = CalcDentryNamePath(ctx);
  return LoadFromXattr(ctx, ctx.name_path);
}

OrvuErr PersistFS::LoadFromDentryEid(Context& ctx, const std::string& eid) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), CheckId(eid));
  if (err != OrvuErr::OK) return ForLoad(err);
  ctx.eid = eid;
  ctx.eid_path = CalcDentryEidPath(ctx);
  return LoadFromXattr(ctx, ctx.eid_path);
}

OrvuErr PersistFS::LoadFromInodeEid(Context& ctx, const std::string& eid) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return ForLoad(err);
  ctx.eid = eid;
  ctx.inode_path = CalcInodePath(ctx);
  return LoadFromXattr(ctx, ctx.inode_path);
}

OrvuErr PersistFS::LoadFromRofInode(Context& ctx, const std::string& eid) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return ForLoad(err);
  ctx.eid = eid;
  ctx.inode_path = CalcRofInodePath(eid);
  return LoadFromXattr(ctx, ctx.inode_path);
}

OrvuErr PersistFS::SaveToDentryEid(Context& ctx, const std::string& eid) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), CheckId(eid));
  if (err != OrvuErr::OK) return err;
  ctx.eid = eid;
  ctx.eid_path = CalcDentryEidPath(ctx);
  err = SaveToXattr(ctx, ctx.eid_path);
  if (err == OrvuErr::OK) ReportDentryFile(ctx.eid_path, kv::FileType::kEntryIdOrInode, false);
  return err;
}

OrvuErr PersistFS::SaveToDentryName(Context& ctx, const std::string& name) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), CheckName(name));
  if (err != OrvuErr::OK) return err;
  ctx.name = name;
  ctx.name_path = CalcDentryNamePath(ctx);
  err = SaveToXattr(ctx, ctx.name_path);
  if (err == OrvuErr::OK && ctx.log_name) ReportDentryFile(ctx.name_path, kv::FileType::kDentryName, false);
  return err;
}

OrvuErr PersistFS::SaveToInodeEid(Context& ctx, const std::string& eid) {
  if (ctx.eid.empty()) ctx.eid = eid;
  OrvuErr err = FirstError(CheckId(eid), CheckId(ctx.eid));
  if (err != OrvuErr::OK) return err;
  if (ctx.inode_path.empty()) ctx.inode_path = ctx.rof ? CalcRofInodePath(eid) : CalcInodePath(ctx);
  err = SaveToXattr(ctx, ctx.inode_path);
  if (err == OrvuErr::OK && ctx.mirrored) Report(ctx.inode_path, kv::FileType::kEntryIdOrInode, false);
  return err;
}

namespace {
thread_local const std::function<OrvuErr(const std::string&)>* t_before_name = nullptr;
}  // namespace

PersistFS::BeforeNameScope::BeforeNameScope(std::function<OrvuErr(const std::string&)> fn)
    : fn_(std::move(fn)), outer_(t_before_name) {
  t_before_name = &fn_;
}

PersistFS::BeforeNameScope::~BeforeNameScope() { t_before_name = outer_; }

OrvuErr PersistFS::CreateDentryEidName(Context& ctx, const std::string& eid, const std::string& name) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), FirstError(CheckId(eid), CheckName(name)));
  if (err != OrvuErr::OK) return err;
  ctx.eid = eid;
  ctx.name = name;
  ctx.eid_path = CalcDentryEidPath(ctx);
  ctx.name_path = CalcDentryNamePath(ctx);
  if (ctx.rof) {
    err = CreateRofDentry(ctx);
    // A name file with its own record, as a directory's: replayed as a dentry, never as an
    // entry-id file (which lives only in the entry-id folder).
    if (err == OrvuErr::OK) ReportDentryFile(ctx.name_path, kv::FileType::kDentryName, false);
  } else {
    err = CreateDentryEid(ctx);
    if (err != OrvuErr::OK) return err;
    kv::KillPoint(ctx.is_dir ? storekill::kDirRecordMade : storekill::kCreateTwinMade);
    if (!ctx.is_dir && t_before_name != nullptr && *t_before_name) {
      err = (*t_before_name)(ctx.eid_path);
      if (err != OrvuErr::OK) {
        if (storesys::Unlink(ctx.eid_path) != 0 && errno != ENOENT) {
          STORE_LOG("CreateDentryEidName", kLogWarn, "Failed to unlink f={} err=<{}>", Esc(ctx.eid_path),
                    ErrText(errno));
        }
        return err;
      }
    }
    err = CreateDentryName(ctx);
    if (err == OrvuErr::OK) {
      if (!ctx.is_dir) ReportDentryFile(ctx.eid_path, kv::FileType::kEntryIdOrInode, false);
      ReportDentryFile(ctx.name_path, kv::FileType::kDentryName, false);
    }
  }
  if (err == OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Created f={} rof={}", Esc(ctx.name_path), ctx.rof);
  }
  return err;
}

OrvuErr PersistFS::CreateRofDentry(Context& ctx) {
  // Written under a temporary name and linked to the name, as a directory dentry is, so that the
  // name never exists without its record.
  const std::string temp = CalcRofTempPath(ctx.dentries_path, ctx.eid);
  // The temporary name is the entry's own, so that start-up finds what a kill left of it
  // (the creation intent, DirInode::CreateDentry).
  OrvuErr err = CreateRecordFile("CreateRofDentry", ctx, temp);
  if (err != OrvuErr::OK) return err;
  kv::KillPoint(storekill::kRofRecordMade);
  return LinkRecordFile("CreateRofDentry", temp, ctx.name_path, true);
}

OrvuErr PersistFS::CreateDentryEid(Context& ctx) { return CreateRecordFile("CreateDentryEid", ctx, ctx.eid_path); }

OrvuErr PersistFS::CreateDentryName(Context& ctx) {
  return LinkRecordFile("CreateDentryName", ctx.eid_path, ctx.name_path, ctx.is_dir || ctx.rof);
}

OrvuErr PersistFS::RelinkDentryName(Context& ctx) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), FirstError(CheckId(ctx.eid), CheckName(ctx.name)));
  if (err != OrvuErr::OK) return err;
  if (storesys::Link(ctx.eid_path, ctx.name_path) != 0) {
    int lerr = errno;
    STORE_LOG("RelinkDentryName", kLogWarn, "Failed to link eid={} to name={} err=<{}>", Esc(ctx.eid_path),
              Esc(ctx.name_path), ErrText(lerr));
    return CreateErr(lerr);
  }
  ReportDentryFile(ctx.name_path, kv::FileType::kDentryName, false);
  STORE_LOG("RelinkDentryName", kLogDbg, "Linked {} to {}", Esc(ctx.eid_path), Esc(ctx.name_path));
  return OrvuErr::OK;
}

OrvuErr PersistFS::CreateInodeEid(Context& ctx, const std::string& eid) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return err;
  ctx.eid = eid;
  ctx.inode_path = ctx.rof ? CalcRofInodePath(eid) : CalcInodePath(ctx);
  // Written with its record under a temporary name and moved into place, so that no inode file
  // exists without its record: a kill before the move leaves only the temporary file (cleared by
  // the next creation or removal of the id), one after it the whole file alone. A link and an
  // unlink of the temporary name instead would leave a second link of the whole file there to a
  // kill between the two, which no removal of the inode takes: only where the file system cannot
  // move without replacing.
  const std::string temp = CalcInodeTempPath(ctx.inode_path);
  if (storesys::Unlink(temp) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Removed an unfinished inode f={}", Esc(temp));
  }
  int fd = storesys::Open(temp, O_WRONLY | O_CREAT | O_EXCL, kRecordFileMode);
  if (fd < 0) {
    int oerr = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to create f={} err=<{}>", Esc(temp), ErrText(oerr));
    return oerr == EEXIST ? OrvuErr::InternalError : ErrnoToOrvuErr(oerr);
  }
  if (storesys::Fsetxattr(fd, temp, kRecordXattr, ctx.buf, ctx.buf_len, 0) != 0) {
    int serr = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to setxattr f={} err=<{}>", Esc(temp), ErrText(serr));
    close(fd);
    (void)storesys::Unlink(temp);
    return ErrnoToOrvuErr(serr);
  }
  close(fd);
  kv::KillPoint(storekill::kInodeRecordMade);
  bool moved = storesys::RenameNoReplace(temp, ctx.inode_path) == 0;
  int lerr = moved ? 0 : errno;
  bool linked = false;
  if (!moved && lerr == EINVAL) {
    linked = storesys::Link(temp, ctx.inode_path) == 0;
    lerr = linked ? 0 : errno;
  }
  if (!moved && !linked) {
    // An inode file without record was never made (a creation of older servers cut short): the
    // new one takes its place.
    const bool replace = lerr == EEXIST && IsUnmadeRecordFile(ctx.inode_path);
    if (!replace || storesys::Rename(temp, ctx.inode_path) != 0) {
      if (replace) lerr = errno;
      if (lerr != EEXIST) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to create f={} err=<{}>", Esc(ctx.inode_path), ErrText(lerr));
      }
      (void)storesys::Unlink(temp);
      return lerr == EEXIST ? OrvuErr::AlreadyExist : ErrnoToOrvuErr(lerr);
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Replaced a never made inode f={}", Esc(ctx.inode_path));
  } else {
    kv::KillPoint(storekill::kInodeRecordPlaced);
    if (linked && storesys::Unlink(temp) != 0) {
      int uerr = errno;
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink f={} err=<{}>", Esc(temp), ErrText(uerr));
    }
  }
  if (ctx.mirrored) Report(ctx.inode_path, kv::FileType::kEntryIdOrInode, false);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Saved {}", Esc(ctx.inode_path));
  return OrvuErr::OK;
}

std::string PersistFS::CalcInodeTempPath(const std::string& inode_path) {
  const size_t slash = inode_path.rfind('/');
  if (slash == std::string::npos) return kInodeTempPrefix + inode_path;
  return inode_path.substr(0, slash + 1) + kInodeTempPrefix + inode_path.substr(slash + 1);
}

bool PersistFS::IsUnmadeRecordFile(const std::string& path) {
  const ssize_t n = storesys::Getxattr(path, kRecordXattr, nullptr, 0);
  return n == 0 || (n < 0 && errno == ENODATA);
}

OrvuErr PersistFS::RemoveUnmadeInode(const std::string& eid, bool mirrored) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return err;
  const std::string path = CalcInodePath(eid, mirrored);
  const std::string temp = CalcInodeTempPath(path);
  if (storesys::Unlink(temp) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Removed an unfinished inode f={}", Esc(temp));
  }
  if (!IsUnmadeRecordFile(path)) return OrvuErr::DontExist;
  err = UnlinkFile(path);
  if (err != OrvuErr::OK) return err;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Removed a never made inode f={}", Esc(path));
  if (mirrored) Report(path, kv::FileType::kEntryIdOrInode, true);
  return OrvuErr::OK;
}

OrvuErr PersistFS::LinkDentryNames(Context ctx, const std::string& from, const std::string& to) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), FirstError(CheckName(from), CheckName(to)));
  if (err != OrvuErr::OK) return err;
  std::string from_path = Join(ctx.dentries_path, from);
  std::string to_path = Join(ctx.dentries_path, to);
  if (storesys::Link(from_path, to_path) != 0) {
    int lerr = errno;
    ORVU_LOG(LogTopic::kGeneral, lerr == EEXIST ? kLogDbg : kLogWarn, "Failed to link from={} to={} err=<{}>",
             Esc(from_path), Esc(to_path), ErrText(lerr));
    return ErrnoToOrvuErr(lerr);
  }
  ReportDentryFile(to_path, kv::FileType::kDentryName, false);
  return OrvuErr::OK;
}

OrvuErr PersistFS::RenameDentryName(Context ctx, const std::string& from, const std::string& to) {
  OrvuErr err = FirstError(CheckDentriesPath(ctx.dentries_path), FirstError(CheckName(from), CheckName(to)));
  if (err != OrvuErr::OK) return err;
  std::string from_path = Join(ctx.dentries_path, from);
  std::string to_path = Join(ctx.dentries_path, to);
  // rename leaves both names when they are links of one file; the old one is removed then. But
  // in a case-folding directory two spellings can name one entry, and removing the "old" one
  // would remove the file itself: there the rename stays as the file system left it.
  bool same_file = false;
  if (from != to) {
    struct stat fst, tst;
    same_file = lstat(from_path.c_str(), &fst) == 0 && lstat(to_path.c_str(), &tst) == 0 &&
                fst.st_dev == tst.st_dev && fst.st_ino == tst.st_ino;
  }
  if (storesys::Rename(from_path, to_path) != 0) {
    int rerr = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rename from={} to={} err=<{}>", Esc(from_path), Esc(to_path),
             ErrText(rerr));
    return ErrnoToOrvuErr(rerr);
  }
  if (same_file && !IsCasefolded(ctx.dentries_path)) (void)storesys::Unlink(from_path);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Renamed {} to {}", Esc(from_path), Esc(to_path));
  return OrvuErr::OK;
}

OrvuErr PersistFS::UnlinkFile(const std::string& path) {
  if (storesys::Unlink(path) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Unlinked f={}", Esc(path));
    return OrvuErr::OK;
  }
  int err = errno;
  ORVU_LOG(LogTopic::kGeneral, err == ENOENT ? kLogDbg : kLogWarn, "Failed to unlink f={} err=<{}>", Esc(path),
           ErrText(err));
  return UnlinkErr(err);
}

OrvuErr PersistFS::UnlinkInodeEid(const std::string& eid, bool mirrored) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return err;
  std::string path = CalcInodePath(eid, mirrored);
  err = UnlinkFile(path);
  // Reported also when the file was already gone, so the secondary loses its copy too.
  if (mirrored) Report(path, kv::FileType::kEntryIdOrInode, true);
  return err;
}

OrvuErr PersistFS::UnlinkDentryEid(const std::string& dentries_path, const std::string& eid, bool /*mirrored: the area decides*/) {
  OrvuErr err = FirstError(CheckDentriesPath(dentries_path), CheckId(eid));
  if (err != OrvuErr::OK) return err;
  std::string path = CalcDentryEidPath(dentries_path, eid);
  err = UnlinkFile(path);
  if (err == OrvuErr::OK) ReportDentryFile(path, kv::FileType::kEntryIdOrInode, true);
  return err;
}

OrvuErr PersistFS::UnlinkDentryName(const std::string& dentries_path, const std::string& name, bool /*mirrored: the area decides*/) {
  OrvuErr err = FirstError(CheckDentriesPath(dentries_path), CheckName(name));
  if (err != OrvuErr::OK) return err;
  std::string path = Join(dentries_path, name);
  err = UnlinkFile(path);
  if (err == OrvuErr::OK) ReportDentryFile(path, kv::FileType::kDentryName, true);
  return err;
}

OrvuErr PersistFS::UnlinkDentryNameEid(const std::string& dentries_path, const std::string& name,
                                       const std::string& eid, uint32_t unlink_flags, bool mirrored) {
  // Both arguments are checked before the first removal, so a bad id never leaves half a dentry.
  OrvuErr err = CheckDentriesPath(dentries_path);
  if (unlink_flags & kUnlinkName) err = FirstError(err, CheckName(name));
  if (unlink_flags & kUnlinkEidFile) err = FirstError(err, CheckId(eid));
  if (err != OrvuErr::OK) return err;
  if (unlink_flags & kUnlinkName) {
    err = UnlinkDentryName(dentries_path, name, mirrored);
    if (err != OrvuErr::OK) return err;
    if (unlink_flags & kUnlinkEidFile) kv::KillPoint(storekill::kUnlinkNameRemoved);
  }
  if (unlink_flags & kUnlinkEidFile) return UnlinkDentryEid(dentries_path, eid, mirrored);
  return OrvuErr::OK;
}

OrvuErr PersistFS::RenameBusyDentryEid(const std::string& dentries_path, const std::string& eid, bool mirrored) {
  OrvuErr err = FirstError(CheckDentriesPath(dentries_path), CheckId(eid));
  if (err != OrvuErr::OK) return err;
  std::string from = CalcDentryEidPath(dentries_path, eid);
  std::string to = CalcInodePath(eid, mirrored);
  int rerr = 0;
  if (!MoveFile(from, to, &rerr)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rename {} to {} err=<{}>", Esc(from), Esc(to), ErrText(rerr));
    return UnlinkErr(rerr);
  }
  ReportDentryFile(from, kv::FileType::kEntryIdOrInode, true);
  if (mirrored) Report(to, kv::FileType::kEntryIdOrInode, false);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Renamed {} to {}", Esc(from), Esc(to));
  return OrvuErr::OK;
}

OrvuErr PersistFS::RenameRofInode(const std::string& dentries_path, const std::string& rof_path,
                                  const std::string& eid, bool mirrored) {
  OrvuErr err = FirstError(CheckDentriesPath(dentries_path), CheckId(eid));
  if (err != OrvuErr::OK) return err;
  std::string from = CalcDentryEidPath(dentries_path, eid);
  // The names of an inlined file are links of the moved file: each becomes a name of the rof
  // inode, which a secondary replaying the log must link again (it made a file of its own there).
  struct stat moved {};
  const bool named = InMirroredDentries(from) && ::lstat(from.c_str(), &moved) == 0 && moved.st_nlink > 1;
  int rerr = 0;
  if (!MoveFile(from, rof_path, &rerr)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rename from={} to={} err=<{}> eid={}", Esc(from),
             Esc(rof_path), ErrText(rerr), Esc(eid));
    return ErrnoToOrvuErr(rerr);
  }
  ReportDentryFile(from, kv::FileType::kEntryIdOrInode, true);
  if (mirrored) Report(rof_path, kv::FileType::kEntryIdOrInode, false);
  if (named) {
    // One pass over the directory's names: a far link of a mirrored file is rare.
    if (DIR* d = ::opendir(dentries_path.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        if (e->d_ino != moved.st_ino || e->d_type == DT_DIR) continue;
        const std::string name_path = Join(dentries_path, e->d_name);
        struct stat ns {};
        if (::lstat(name_path.c_str(), &ns) == 0 && ns.st_ino == moved.st_ino && ns.st_dev == moved.st_dev) {
          ReportDentryFile(name_path, kv::FileType::kDentryName, false);
        }
      }
      ::closedir(d);
    }
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Renamed {} to {}", Esc(from), Esc(rof_path));
  return OrvuErr::OK;
}

OrvuErr PersistFS::UnlinkBusyRofInode(const std::string& eid, bool mirrored) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return err;
  std::string from = CalcRofInodePath(eid);
  std::string to = CalcInodePath(eid, mirrored);
  int rerr = 0;
  if (!MoveFile(from, to, &rerr)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rename from={} to={} err=<{}> eid={}", Esc(from), Esc(to),
             ErrText(rerr), Esc(eid));
    return ErrnoToOrvuErr(rerr);
  }
  if (mirrored) {
    Report(from, kv::FileType::kEntryIdOrInode, true);
    Report(to, kv::FileType::kEntryIdOrInode, false);
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Renamed {} to {}", Esc(from), Esc(to));
  return OrvuErr::OK;
}

OrvuErr PersistFS::ReturnInodeToRof(const std::string& eid, bool mirrored) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return err;
  std::string from = CalcInodePath(eid, mirrored);
  std::string to = CalcRofInodePath(eid);
  int rerr = 0;
  if (!MoveFile(from, to, &rerr)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rename from={} to={} err=<{}> eid={}", Esc(from), Esc(to),
             ErrText(rerr), Esc(eid));
    return ErrnoToOrvuErr(rerr);
  }
  if (mirrored) {
    Report(from, kv::FileType::kEntryIdOrInode, true);
    Report(to, kv::FileType::kEntryIdOrInode, false);
  }
  return OrvuErr::OK;
}

OrvuErr PersistFS::UnlinkInodeToRof(const std::string& eid) {
  OrvuErr err = CheckId(eid);
  if (err != OrvuErr::OK) return err;
  std::string path = CalcRofInodePath(eid);
  err = UnlinkFile(path);
  // One area for mirrored and plain entries: every removal is reported.
  if (err == OrvuErr::OK) Report(path, kv::FileType::kEntryIdOrInode, true);
  return err;
}

bool PersistFS::CheckIfDiskEio() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::string dir = app ? app->meta_dir() : std::string();
  std::string path = dir.empty() ? std::string(StorageTk::kDiskCheckFileName) : Join(dir, StorageTk::kDiskCheckFileName);
  int fd = storesys::Open(path, O_RDWR | O_CREAT | O_TRUNC, kRecordFileMode);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  int err = errno;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to open checkfile={} err=<{}>", Esc(path), ErrText(err));
  return err == EIO || err == EROFS;
}
