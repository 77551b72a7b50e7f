// The dentries directories of a directory: preparation, case-folding and removal.
#include <dirent.h>
#include <ftw.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/nodes/IoctlTk.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/StoreSys.h"

namespace {

using storelog::Esc;

// Descriptors the removal walk may hold open.
constexpr int kWalkMaxFds = 10;

void ReportDir(const std::string& path, bool removed) { ReportFileChange(path, kv::FileType::kDirectory, removed); }

std::string EidDirOf(const std::string& path) { return path + "/" + PersistFS::kEidDirName + "/"; }

// The result of a failed mkdir: EIO, ENOSPC and EROFS keep their meaning, a missing hash
// directory is a broken tree (IoError), anything else an internal error.
OrvuErr MkdirErr(int err) {
  if (err == EIO || err == ENOSPC || err == EROFS) return ErrnoToOrvuErr(err);
  if (err == ENOENT) return OrvuErr::IoError;
  return OrvuErr::InternalError;
}

}  // namespace

OrvuErr PersistFS::PrepareDentryDirs(const std::string& dir_id, bool mirrored, bool casefold) {
  OrvuErr err = CheckId(dir_id);
  if (err != OrvuErr::OK) return err;
  std::string path = CalcDirDentriesPath(dir_id, mirrored);
  if (storesys::Mkdir(path, kDirMode) != 0) {
    int merr = errno;
    if (merr == EEXIST) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dir={} already exist mirrored={} casefold={}", Esc(path), mirrored,
               casefold);
      // A kill between the two mkdirs left the dentries directory without its "#fSiDs#", in which
      // no file could be made: it is completed here.
      const std::string eid_dir = EidDirOf(path);
      if (storesys::Mkdir(eid_dir, kDirMode) == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Made the missing dir={}", Esc(eid_dir));
        if (mirrored) ReportDir(eid_dir, false);
      }
      return OrvuErr::AlreadyExist;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to mkdir dir={} err=<{}>", Esc(path), strerror(merr));
    return MkdirErr(merr);
  }
  if (casefold) {
    // Set before "#fSiDs#" exists, so that the subdirectory is created under the flag.
    IoctlTk tk(path);
    if (tk.fd() < 0 || !tk.SetDirCasefold(true)) {
      int cerr = errno;
      ORVU_LOG(LogTopic::kGeneral, cerr == EOPNOTSUPP ? kLogDbg : kLogWarn, "Failed to set casefold path={} err={}",
               Esc(path), Esc(tk.error_msg()));
    }
  }
  std::string eid_dir = EidDirOf(path);
  if (storesys::Mkdir(eid_dir, kDirMode) != 0) {
    int merr = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to mkdir dir={} err=<{}>", Esc(eid_dir), strerror(merr));
    OrvuErr result = MkdirErr(merr);
    if (storesys::Rmdir(path) != 0) {
      int rerr = errno;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to remove dir={} err=<{}>", Esc(path), strerror(rerr));
      if (rerr == EIO || rerr == EROFS) result = ErrnoToOrvuErr(rerr);
    }
    return result;
  }
  if (mirrored) {
    ReportDir(path, false);
    ReportDir(eid_dir, false);
  }
  return OrvuErr::OK;
}

OrvuErr PersistFS::CaseFoldDentryDirs(const std::string& dir_id, bool mirrored, bool casefold) {
  OrvuErr err = CheckId(dir_id);
  if (err != OrvuErr::OK) return err;
  std::string path = CalcDirDentriesPath(dir_id, mirrored);
  std::string eid_dir = EidDirOf(path);
  // The flag is inherited at creation only: "#fSiDs#" goes and is made again under the new flag.
  if (storesys::Rmdir(eid_dir) != 0) {
    int rerr = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rmdir dir={} err=<{}>", Esc(eid_dir), strerror(rerr));
    if (rerr != ENOENT) return ErrnoToOrvuErr(rerr);
  }
  OrvuErr result = OrvuErr::OK;
  {
    IoctlTk tk(path);
    if (tk.fd() >= 0 && tk.SetDirCasefold(casefold)) {
      if (mirrored) ReportDir(path, false);
    } else {
      int cerr = errno;
      ORVU_LOG(LogTopic::kGeneral, cerr == EOPNOTSUPP && !casefold ? kLogDbg : kLogWarn,
               "Failed to set casefold dir={} casefold={} err=<{}>", Esc(path), casefold, Esc(tk.error_msg()));
      result = cerr == EOPNOTSUPP ? OrvuErr::NotSupported : ErrnoToOrvuErr(cerr);
    }
  }
  // Without "#fSiDs#" no file can be created in the directory, so its loss is never silent.
  if (storesys::Mkdir(eid_dir, kDirMode) != 0 && errno != EEXIST) {
    int merr = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to mkdir dir={} err=<{}>", Esc(eid_dir), strerror(merr));
    return ErrnoToOrvuErr(merr);
  }
  return result;
}

int PersistFS::TreeWalk::Visit(const char* path, const struct stat* st, int type_flag, struct FTW* ftw) {
  (void)ftw;
  if (type_flag == FTW_DP || type_flag == FTW_DNR) return storesys::Rmdir(path) == 0 ? 0 : errno;
  if (type_flag == FTW_F && S_ISREG(st->st_mode) && st->st_nlink == 1) {
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Unlink file path={}", Esc(path));
    return storesys::Unlink(path) == 0 ? 0 : errno;
  }
  // A file with another link is alive (its name file still exists); anything that is neither a
  // regular file nor a directory is not ours to remove.
  unsigned long nlink = type_flag == FTW_NS ? 0 : static_cast<unsigned long>(st->st_nlink);
  ORVU_LOG(LogTopic::kStates, kLogWarn, "Find an unremovable file path={} nlink={}", Esc(path), nlink);
  return ENOTEMPTY;
}

OrvuErr PersistFS::CheckDentriesEmpty(const std::string& dir_id, bool mirrored) {
  OrvuErr err = CheckId(dir_id);
  if (err != OrvuErr::OK) return err;
  const std::string path = CalcDirDentriesPath(dir_id, mirrored);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno == ENOENT ? OrvuErr::OK : ErrnoToOrvuErr(errno);
  err = OrvuErr::OK;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || strcasecmp(name.c_str(), kEidDirName) == 0) continue;
    err = OrvuErr::NotEmpty;
    break;
  }
  ::closedir(d);
  return err;
}

OrvuErr PersistFS::RemoveDentryDirs(const std::string& dir_id, bool mirrored) {
  OrvuErr err = CheckId(dir_id);
  if (err != OrvuErr::OK) return err;
  std::string path = CalcDirDentriesPath(dir_id, mirrored);
  std::string eid_dir = EidDirOf(path);
  if (storesys::Rmdir(eid_dir) != 0) {
    int rerr = errno;
    if (rerr == ENOTEMPTY) {
      int rc = nftw(eid_dir.c_str(), &TreeWalk::Visit, kWalkMaxFds, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
      if (rc != 0) {
        int werr = rc > 0 ? rc : errno;
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rmdir {} err=<{}>", Esc(eid_dir), strerror(werr));
        return ErrnoToOrvuErr(werr);
      }
    } else if (rerr != ENOENT) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to rmdir {} err=<{}>", Esc(eid_dir), strerror(rerr));
      return ErrnoToOrvuErr(rerr);
    }
  }
  if (mirrored) ReportDir(eid_dir, true);
  if (storesys::Rmdir(path) != 0) {
    int rerr = errno;
    if (rerr != ENOENT) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rmdir {} err=<{}>", Esc(path), strerror(rerr));
      return ErrnoToOrvuErr(rerr);
    }
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to rmdir {} err=<{}>", Esc(path), strerror(rerr));
  }
  if (mirrored) ReportDir(path, true);
  return OrvuErr::OK;
}
