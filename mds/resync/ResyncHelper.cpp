/*
 * Reads raw metadata records for sending, and prepares the files and directories that receive
 * them. BeginResyncFor opens or creates its target beneath the base descriptor, makes missing
 * parents and tries once more on ENOENT, then passes the descriptor to a ResyncingInode, which
 * closes it. ClearMirroredRofInodes walks the rof area by path name and asks IsPlainRofInode about
 * each regular file; that one fetches the record through GetRaw and decodes it. The functions
 * share no state of their own.
 */
#include "mds/resync/ResyncHelper.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <dirent.h>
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
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"

namespace {

// ELOOP and EXDEV are the guard's refusals: a link on the way, or a way out of the base.
OrvuErr ResolveErr(int err) {
  if (err == ELOOP || err == EXDEV) return OrvuErr::InvalidArgument;
  return ErrnoToOrvuErr(err);
}

// fd: the directory at path, open. True when it changed the flag.
bool AdjustCasefold(int fd, const std::string& path, bool casefold) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to get casefold path={} err={} msg={}", path, err,
             std::string("Failed to get inode flags: ") + strerror(err));
  } else {
    const bool old = (flags & IoctlTk::kCasefoldFlag) != 0;
    if (old != casefold) {
      // The flags are written back as a whole, so the word just read is the starting point: only
      // the case-folding bit changes and the others stay as they were.
      flags = casefold ? (flags | IoctlTk::kCasefoldFlag) : (flags & ~IoctlTk::kCasefoldFlag);
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        const int err = errno;
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to set casefold path={} old={} new={} err={} msg={}", path,
                 old, casefold, err, std::string("Failed to set inode flags: ") + strerror(err));
        return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

OrvuErr ResyncHelper::GetRaw(const Path& path, std::vector<char>& raw) {
  char buf[kMaxRawLen];
  // getxattr fails with ERANGE when the value exceeds the buffer: 8192 bytes still fit, 8193 do
  // not. That failure and a value of length 0 (err stays 0) both fall through to InternalError.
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
  // The second attempt exists for missing parents. With dentries/H1/H2 absent, a first try at
  // dentries/H1/H2/dir gets ENOENT from OpenParent, which travels through mkerr and fd into err;
  // CreatePathBeneath then makes the three upper levels and the loop starts over. A second ENOENT
  // is returned as an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    int err = 0;
    bool changed = false;
    if (isdir) {
      // A full resync begins one for each of the tens of thousands of hash directories, which
      // are mostly there already: opened first, made only when missing. One descriptor serves
      // the flag and the copy.
      int mkerr = EEXIST;
      fd = ReplicaDir::OpenBeneath(base, p, O_RDONLY | O_DIRECTORY);
      if (fd == -ENOENT) {
        bool owned = false;
        const int parent = replica_fs::OpenParent(base, p, &owned);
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
        // EEXIST means that another caller made the name after the failed open, so it is opened
        // and treated as an existing directory. Other errors travel on as a negative fd to the
        // common handling below.
        fd = mkerr == 0 || mkerr == EEXIST ? ReplicaDir::OpenBeneath(base, p, O_RDONLY | O_DIRECTORY) : -mkerr;
      }
      if (fd < 0) {
        err = -fd;
      } else if (mkerr == 0 || casefold_existing) {
        // AdjustCasefold stands first in the condition because the short circuit would otherwise
        // skip it for a new directory. A new directory counts as changed even when its flag
        // already fits, so that it is fsync'ed.
        changed = AdjustCasefold(fd, p, casefold) || mkerr == 0;
      }
      // An unchanged directory that was there already has nothing to make durable.
      if (fd >= 0 && mkerr != 0 && !changed) {
        out.inode = ResyncingInode(fd);
        return out;
      }
    } else {
      // O_TRUNC empties the data of an existing file but leaves its extended attributes; old ones
      // go only when the receiver calls ClearUnsetXAttrs.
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
      // No ResyncingInode owns the descriptor yet, so it is closed by hand, and errno is saved
      // first because close may overwrite it.
      const int serr = errno;
      close(fd);
      return {ErrnoToOrvuErr(serr), {}};
    }
    out.inode = ResyncingInode(fd);
    return out;
  }
  return {OrvuErr::InternalError, {}};  // not reached: the second attempt always returns
}

bool ResyncHelper::IsPlainRofInode(const Path& path) {
  std::vector<char> raw;
  if (GetRaw(path, raw) != OrvuErr::OK) return false;
  DiskDentry dentry;
  DiskFileInode inode;
  const StoreDecodeParams p = LocalDecodeParams();
  DiskDentryAndFileInode view(dentry, inode, nullptr, nullptr, p.group_id, p.node_id, p.pattern_format);
  // Decoding fills the local dentry and inode through the view; their flags mean something only
  // after it succeeded.
  if (view.DecodeFileInode(raw.data(), static_cast<unsigned>(raw.size())).first != OrvuErr::OK) return false;
  return (inode.feature_flags & DiskFileInode::kFlagMirrored) == 0 &&
         (dentry.feature_flags & DiskDentry::kFlagMirrored) == 0;
}

// Each directory is read to its end and closed before anything in it is unlinked, so removals do
// not disturb a running readdir. For rof_root "replica/rof" a visited file is
// "replica/rof/H1/H2/id"; the hash directories themselves stay.
size_t ResyncHelper::ClearMirroredRofInodes(const std::string& rof_root) {
  size_t failed = 0;
  // rof/H1/H2/<entry id>: two levels of hash directories, then the inode files.
  auto list = [](const std::string& dir, std::vector<std::string>* names) {
    // The vectors are reused from one directory to the next; clearing first keeps old names out,
    // also when the directory is missing, which answers 0 and so counts as empty.
    names->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT ? 0 : errno;
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names->push_back(n);
    }
    closedir(d);
    return 0;
  };
  std::vector<std::string> first, second, files;
  if (const int err = list(rof_root, &first); err != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to read dir={} err={}", rof_root, strerror(err));
    return 1;
  }
  for (const std::string& h1 : first) {
    const std::string d1 = rof_root + "/" + h1;
    if (list(d1, &second) != 0) {
      ++failed;
      continue;
    }
    for (const std::string& h2 : second) {
      const std::string d2 = d1 + "/" + h2;
      // An unlistable directory adds one to the count, however many files it holds, and the walk
      // goes on with the next.
      if (list(d2, &files) != 0) {
        ++failed;
        continue;
      }
      for (const std::string& f : files) {
        const std::string path = d2 + "/" + f;
        struct stat st {};
        // Entries that vanished or are not regular files are passed over without counting as
        // failures.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (IsPlainRofInode(Path(path))) continue;
        // ENOENT is as good as a removal: the file is gone either way.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
          ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to remove path={} err={}", path, strerror(errno));
          ++failed;
        }
      }
    }
  }
  return failed;
}
