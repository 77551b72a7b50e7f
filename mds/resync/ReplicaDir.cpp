/*
 * Works on paths relative to one directory descriptor, so that resolution cannot leave that
 * directory or pass through a symbolic link. Unlink, RemoveTree and Link open the parent of the
 * last component with OpenParent, which goes through OpenBeneath, and then act on the bare last
 * name. These three return 0 or a positive errno, whereas OpenBeneath and OpenParent return a
 * descriptor or a negative errno. After each attempted change they call TwinChecks::ForgetAll,
 * also when the change failed.
 */
#include "mds/resync/ReplicaDir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/toolkit/StorageTk.h"
#include "mds/storage/TwinChecks.h"

namespace {

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty path gives one empty part, so the
// result is never empty.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A failed open does not throw; the errno is kept and returned by each later operation.
ReplicaDir::ReplicaDir(const std::string& dir) {
  // The top itself must not be a link either (O_NOFOLLOW then fails O_DIRECTORY).
  fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) open_errno_ = errno;
}

ReplicaDir::~ReplicaDir() {
  if (fd_ >= 0) close(fd_);
}

bool ReplicaDir::IsComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Accepts a path by its first component and its depth. "inodes/a/b" has three parts and is a kDir,
// "inodes/a/b/c" has four and is a kFile. Empty parts fail IsComponent, so leading, trailing and
// doubled slashes are refused.
bool ReplicaDir::IsValidPath(const std::string& path, Shape shape) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const std::vector<std::string> parts = Split(path);
  for (const std::string& p : parts) {
    if (!IsComponent(p)) return false;
  }
  const size_t n = parts.size();
  const bool ids = parts[0] == "inodes" || parts[0] == "rof";
  const bool dentries = parts[0] == "dentries";
  if (!ids && !dentries) return false;
  switch (shape) {
    case Shape::kDir:
      // Hash directories, a directory's dentries and its entry-id directory.
      if (ids) return n <= 3;
      // Under dentries a fifth part is a directory only when it is kEidDirName; any other name
      // there is a kDentry, and the files inside kEidDirName have six parts.
      return n <= 4 || (n == 5 && parts[4] == kEidDirName);
    case Shape::kFile:
      if (ids) return n == 4;
      return n == 6 && parts[4] == kEidDirName;
    case Shape::kDentry:
      return dentries && n == 5 && parts[4] != kEidDirName;
  }
  return false;
}

// Returns a descriptor the caller must close, or the negated errno. An absolute path or a ".."
// that climbs above base fails instead of being followed.
int ReplicaDir::OpenBeneath(int base, const std::string& path, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  // RESOLVE_NO_SYMLINKS refuses a link also as the last component (ELOOP).
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL unless a file may be created.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, base, path.c_str(), &how, sizeof(how));
  if (fd < 0) return -errno;
  return static_cast<int>(fd);
}

int ReplicaDir::Unlink(const std::string& path) {
  if (fd_ < 0) return open_errno_ ? open_errno_ : EBADF;
  bool owned = false;
  const int parent = replica_fs::OpenParent(fd_, path, &owned);
  if (parent < 0) return -parent;
  std::string dir, last;
  replica_fs::SplitLast(path, &dir, &last);
  const int rc = unlinkat(parent, last.c_str(), 0);
  // errno is saved before close and ForgetAll, either of which may overwrite it.
  const int err = rc == 0 ? 0 : errno;
  if (owned) close(parent);
  // Beneath the store: no name stays known linked (after the change, so no check sees it first).
  TwinChecks::ForgetAll();
  return err;
}

int ReplicaDir::RemoveTree(const std::string& path) {
  if (fd_ < 0) return open_errno_ ? open_errno_ : EBADF;
  bool owned = false;
  const int parent = replica_fs::OpenParent(fd_, path, &owned);
  if (parent < 0) return -parent;
  std::string dir, last;
  replica_fs::SplitLast(path, &dir, &last);
  const int err = StorageTk::RmTreeAt(parent, last);
  if (owned) close(parent);
  TwinChecks::ForgetAll();
  return err;
}

int ReplicaDir::Link(const std::string& from, const std::string& to) {
  if (fd_ < 0) return open_errno_ ? open_errno_ : EBADF;
  bool from_owned = false, to_owned = false;
  const int from_parent = replica_fs::OpenParent(fd_, from, &from_owned);
  if (from_parent < 0) return -from_parent;
  const int to_parent = replica_fs::OpenParent(fd_, to, &to_owned);
  if (to_parent < 0) {
    // The first parent is already open here and has to be released on this early return.
    if (from_owned) close(from_parent);
    return -to_parent;
  }
  std::string dir, from_last, to_last;
  replica_fs::SplitLast(from, &dir, &from_last);
  // Only the last names matter here, so the second call may overwrite dir.
  replica_fs::SplitLast(to, &dir, &to_last);
  // Flags 0: a link named from is linked itself, never its target.
  const int rc = linkat(from_parent, from_last.c_str(), to_parent, to_last.c_str(), 0);
  const int err = rc == 0 ? 0 : errno;
  if (from_owned) close(from_parent);
  if (to_owned) close(to_parent);
  TwinChecks::ForgetAll();
  return err;
}

namespace replica_fs {

void SplitLast(const std::string& path, std::string* dir, std::string* last) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *last = path;
  } else {
    *dir = path.substr(0, slash);
    *last = path.substr(slash + 1);
  }
}

// For a single-component path the parent is base itself, returned with *owned false so that the
// caller does not close it. Otherwise the caller closes the result once it has checked that it is
// not negative.
int OpenParent(int base, const std::string& path, bool* owned) {
  std::string dir, last;
  SplitLast(path, &dir, &last);
  if (dir.empty()) {
    *owned = false;
    return base;
  }
  *owned = true;
  return ReplicaDir::OpenBeneath(base, dir, O_PATH | O_DIRECTORY);
}

// Creates the missing directories one level at a time: "a/b/c" with exclude_last makes a and a/b.
// Returns 0 or a positive errno; levels made before a failure stay.
int CreatePathBeneath(int base, const std::string& path, bool exclude_last) {
  std::vector<std::string> parts = Split(path);
  if (exclude_last) parts.pop_back();
  int cur = base;
  bool owned = false;
  int err = 0;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // EEXIST may also mean a file or a link; the OpenBeneath that follows refuses both, so the
    // walk goes on only through real directories.
    if (mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
      err = errno;
      break;
    }
    const int next = ReplicaDir::OpenBeneath(cur, part, O_PATH | O_DIRECTORY);
    // The parent is needed until the child is open. base is never closed, as owned is still false
    // on the first round.
    if (owned) close(cur);
    if (next < 0) {
      // cur is already closed at this point, so clearing owned prevents a second close after the
      // loop.
      owned = false;
      err = -next;
      break;
    }
    cur = next;
    owned = true;
  }
  if (owned) close(cur);
  return err;
}

}  // namespace replica_fs
