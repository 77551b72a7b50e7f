/*
 * Wraps the system calls of the metadata tree one by one, so that test builds can make a chosen
 * call fail. Each wrapper first passes STORESYS_FAULT, which may set errno and leave the wrapper,
 * and only then enters the kernel. Callers see one contract either way: the kernel's result, with
 * errno telling the reason of a failure.
 */
#include "mds/storage/StoreSys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace storesys {

#ifdef ORVU_SYSCALL_SEAM
namespace {
// Starts empty, which STORESYS_FAULT takes as no injection; setting an empty hook switches
// injection off again.
FaultHook& Hook() {
  static FaultHook hook;
  return hook;
}
}  // namespace

void SetFaultHook(FaultHook hook) { Hook() = std::move(hook); }

// The return leaves the wrapper that uses the macro, so it has to stand before the system call: a
// hook answering EIO gives errno EIO and `failed`, with the disk untouched.
#define STORESYS_FAULT(call, path, failed)  \
  do {                                      \
    if (Hook()) {                           \
      int injected = Hook()((call), (path)); \
      if (injected != 0) {                  \
        errno = injected;                   \
        return (failed);                    \
      }                                     \
    }                                       \
  } while (0)
#else
#define STORESYS_FAULT(call, path, failed) \
  do {                                     \
  } while (0)
#endif

int Open(const std::string& path, int flags, mode_t mode) {
  STORESYS_FAULT(Call::kOpen, path, -1);
  return open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

ssize_t Getxattr(const std::string& path, const char* name, void* value, size_t size) {
  STORESYS_FAULT(Call::kGetxattr, path, -1);
  return lgetxattr(path.c_str(), name, value, size);
}

int Setxattr(const std::string& path, const char* name, const void* value, size_t size, int flags) {
  STORESYS_FAULT(Call::kSetxattr, path, -1);
  return lsetxattr(path.c_str(), name, value, size, flags);
}

ssize_t Listxattr(const std::string& path, char* list, size_t size) {
  STORESYS_FAULT(Call::kListxattr, path, -1);
  return llistxattr(path.c_str(), list, size);
}

int Removexattr(const std::string& path, const char* name) {
  STORESYS_FAULT(Call::kRemovexattr, path, -1);
  return lremovexattr(path.c_str(), name);
}

// The descriptor alone selects the file; the path only tells the hook which file is meant and goes
// unused in other builds.
int Fsetxattr(int fd, const std::string& path, const char* name, const void* value, size_t size, int flags) {
  STORESYS_FAULT(Call::kFsetxattr, path, -1);
  (void)path;
  return fsetxattr(fd, name, value, size, flags);
}

int Link(const std::string& from, const std::string& to) {
  STORESYS_FAULT(Call::kLink, from, -1);
  return link(from.c_str(), to.c_str());
}

int Rename(const std::string& from, const std::string& to) {
  STORESYS_FAULT(Call::kRename, from, -1);
  return rename(from.c_str(), to.c_str());
}

// Plain rename would silently replace `to`; the flag lets the kernel check and rename in one step,
// so no other thread can create `to` in between. AT_FDCWD resolves relative paths against the
// working directory, as rename does.
int RenameNoReplace(const std::string& from, const std::string& to) {
  STORESYS_FAULT(Call::kRename, from, -1);
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int Unlink(const std::string& path) {
  STORESYS_FAULT(Call::kUnlink, path, -1);
  return unlink(path.c_str());
}

int Mkdir(const std::string& path, mode_t mode) {
  STORESYS_FAULT(Call::kMkdir, path, -1);
  return mkdir(path.c_str(), mode);
}

int Rmdir(const std::string& path) {
  STORESYS_FAULT(Call::kRmdir, path, -1);
  return rmdir(path.c_str());
}

DIR* Opendir(const std::string& path) {
  STORESYS_FAULT(Call::kOpendir, path, nullptr);
  return opendir(path.c_str());
}

}  // namespace storesys
