// The system calls of the on-disk metadata tree, in one place. Production builds call the kernel
// directly. Test builds (ORVU_SYSCALL_SEAM) let a test fail a chosen call before it runs, so the
// errors a healthy disk never gives (EIO, EMFILE) can be shown; a failed call sets errno and
// answers -1 exactly as the kernel would. Paths are used as given: no symbolic link is followed.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace storesys {

enum class Call {
  kOpen,
  kFsetxattr,
  kGetxattr,
  kSetxattr,
  kListxattr,
  kRemovexattr,
  kLink,
  kRename,
  kUnlink,
  kMkdir,
  kRmdir,
  kOpendir,
};

#ifdef ORVU_SYSCALL_SEAM
// Asked before each call with the call and its (first) path; 0 lets the call run, any other
// value fails it with that errno. Set and cleared by the test's main thread while no store
// operation runs.
using FaultHook = std::function<int(Call call, const std::string& path)>;
void SetFaultHook(FaultHook hook);
#endif

// open(2) with O_NOFOLLOW and O_CLOEXEC added.
int Open(const std::string& path, int flags, mode_t mode);
// The l-forms: the attribute of the link itself, never of its target.
ssize_t Getxattr(const std::string& path, const char* name, void* value, size_t size);
int Setxattr(const std::string& path, const char* name, const void* value, size_t size, int flags);
ssize_t Listxattr(const std::string& path, char* list, size_t size);
int Removexattr(const std::string& path, const char* name);
int Fsetxattr(int fd, const std::string& path, const char* name, const void* value, size_t size, int flags);
int Link(const std::string& from, const std::string& to);
int Rename(const std::string& from, const std::string& to);
// rename(2) that never replaces: EEXIST when `to` exists; EINVAL where the file system cannot
// say so atomically. Failed by the hook as kRename.
int RenameNoReplace(const std::string& from, const std::string& to);
int Unlink(const std::string& path);
int Mkdir(const std::string& path, mode_t mode);
int Rmdir(const std::string& path);
// opendir(3); null with errno set on failure.
DIR* Opendir(const std::string& path);

}  // namespace storesys
