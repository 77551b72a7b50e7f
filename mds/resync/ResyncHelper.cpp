#include "mds/resync/ResyncHelper.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/nodes/IoctlTk.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/storage/PersistFS.h"

namespace {

// ELOOP and EXDEV are the guard's refusals: a link on the way, or a way out of the base.
OrvuErr ResolveErr(int err) {
  if (err == ELOOP || err == EXDEV) return OrvuErr::InvalidArgument;
  return ErrnoToOrvuErr(err);
}

void AdjustCasefold(int base, const std::string& path, bool casefold) {
  const int fd = ReplicaDir::OpenBeneath(base, path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to get casefold path={} err={} msg={}", path, -fd,
             "Failed to open " + path + ": " + strerror(-fd));
    return;
  }
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to get casefold path={} err={} msg={}", path, err,
             std::string("Failed to get inode flags: ") + strerror(err));
  } else {
    const bool old = (flags & IoctlTk::kCasefoldFlag) != 0;
    if (old != casefold) {
      flags = casefold ? (flags | IoctlTk::kCasefoldFlag) : (flags & ~IoctlTk::kCasefoldFlag);
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        const int err = errno;
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to set casefold path={} old={} new={} err={} msg={}", path,
                 old, casefold, err, std::string("Failed to set inode flags: ") + strerror(err));
      }
    }
  }
  close(fd);
}

}  // namespace

OrvuErr ResyncHelper::GetRaw(const Path& path, std::vector<char>& raw) {
  char buf[kMaxRawLen];
  ssize_t len = getxattr(path.c_str(), kRawXattrName, buf, sizeof(buf));
  if (len > 0) {
    raw.assign(buf, buf + len);
    return OrvuErr::OK;
  }
  int err = len < 0 ? errno : 0;
  if (err == ENODATA) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Found empty xattr path={}", path.str());
    return OrvuErr::NoDataAvailable;
  }
  if (err == ENOENT) return PersistFS::CheckIfDiskEio() ? OrvuErr::IoError : OrvuErr::DontExist;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to read path={} err={}", path.str(), err);
  return OrvuErr::InternalError;
}

ResyncHelper::Begun ResyncHelper::BeginResyncFor(const Path& path, bool isdir, bool casefold, bool casefold_existing,
                                                 int base) {
  Begun out;
  const std::string& p = path.str();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    int err = 0;
    if (isdir) {
      bool owned = false;
      const int parent = replica_fs::OpenParent(base, p, &owned);
      int mkerr = 0;
      if (parent < 0) {
        mkerr = -parent;
      } else {
        std::string dir, last;
        replica_fs::SplitLast(p, &dir, &last);
        mkerr = mkdirat(parent, last.c_str(), 0755) == 0 ? 0 : errno;
        if (owned) close(parent);
      }
      if (mkerr == EIO) return {OrvuErr::IoError, {}};
      if (mkerr == EROFS) return {OrvuErr::ReadonlyFilesystem, {}};
      if (mkerr == 0 || (mkerr == EEXIST && casefold_existing)) AdjustCasefold(base, p, casefold);
      if (mkerr == 0 || mkerr == EEXIST) {
        fd = ReplicaDir::OpenBeneath(base, p, O_RDONLY | O_DIRECTORY);
        if (fd < 0) err = -fd;
      } else {
        err = mkerr;
      }
    } else {
      fd = ReplicaDir::OpenBeneath(base, p, O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) err = -fd;
    }

    if (fd < 0) {
      if (attempt == 0 && err == ENOENT) {
        const int cerr = replica_fs::CreatePathBeneath(base, p, true);
        if (cerr != 0) {
          ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create path={} isdir={}", p, isdir);
          if (cerr == EIO) return {OrvuErr::IoError, {}};
          if (cerr == EROFS) return {OrvuErr::ReadonlyFilesystem, {}};
          if (cerr == ELOOP || cerr == EXDEV) return {OrvuErr::InvalidArgument, {}};
          return {OrvuErr::InternalError, {}};
        }
        continue;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create path={} isdir={} err={}", p, isdir, err);
      return {ResolveErr(err), {}};
    }
    if (fsync(fd) != 0) {
      const int serr = errno;
      close(fd);
      return {ErrnoToOrvuErr(serr), {}};
    }
    out.inode = ResyncingInode(fd);
    return out;
  }
  return {OrvuErr::InternalError, {}};  // not reached: the second attempt always returns
}
