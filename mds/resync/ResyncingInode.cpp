/*
 * Writes attributes through one owned descriptor and remembers each name written, so that the
 * final clearing knows what to keep. SetContent and SetXattr must therefore come before
 * ClearUnsetXAttrs, which would otherwise remove the record too. Writes and removals also drop
 * what DirInode and TwinChecks remember.
 */
#include "mds/resync/ResyncingInode.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/TwinChecks.h"

namespace {

// A write beneath the store's directories: what they remember of their attributes and of their
// names' links goes.
void ForgetBeneath() {
  DirInode::ForgetXattrReads();
  TwinChecks::ForgetAll();
}

}  // namespace

ResyncingInode::~ResyncingInode() { Close(); }

ResyncingInode::ResyncingInode(ResyncingInode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), written_(std::move(other.written_)) {
  // A moved-from set has an unspecified content, so it is emptied explicitly; the exchange to -1
  // leaves one owner to close the descriptor.
  other.written_.clear();
}

ResyncingInode& ResyncingInode::operator=(ResyncingInode&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    written_ = std::move(other.written_);
    other.written_.clear();
  }
  return *this;
}

void ResyncingInode::Close() {
  if (fd_ < 0) return;
  if (close(fd_) != 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to close fd={} err={}", fd_, strerror(err));
  }
  // Given up even when close failed: Linux has released the number by then, and a second close
  // could hit a descriptor opened by another thread.
  fd_ = -1;
}

OrvuErr ResyncingInode::SetContent(const void* data, size_t len) {
  return SetXattr(ResyncHelper::kRawXattrName, data, len);
}

OrvuErr ResyncingInode::SetXattr(const char* name, const void* value, size_t len) {
  static const char kEmpty = 0;
  // Flags 0 means create or replace. An empty value may come with a null pointer, so a valid
  // address is passed instead.
  const int rc = fsetxattr(fd_, name, len == 0 ? &kEmpty : value, len, 0);
  // Saved before ForgetBeneath, whose calls may change errno.
  const int err = errno;
  ForgetBeneath();
  if (rc != 0) return ErrnoToOrvuErr(err);
  written_.insert(name);
  return OrvuErr::OK;
}

OrvuErr ResyncingInode::ClearUnsetXAttrs() {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kListBufLen]);
  if (!buf) return OrvuErr::InternalError;
  const ssize_t len = flistxattr(fd_, buf.get(), kListBufLen);
  if (len < 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to list xattrs f={} err={}", FileName(), strerror(err));
    return OrvuErr::InternalError;
  }
  std::set<std::string> listed;
  // The list is a run of NUL-terminated names. For "user.orvu" and "user.a" len is 17: the first
  // has n = 9 and moves pos to 10, the second has n = 6 and moves it to 17, the end.
  for (ssize_t pos = 0; pos < len;) {
    const size_t n = strnlen(buf.get() + pos, static_cast<size_t>(len - pos));
    if (n > 0) listed.emplace(buf.get() + pos, n);
    pos += static_cast<ssize_t>(n) + 1;
  }
  for (const std::string& name : listed) {
    // Names outside "user.", such as "security." ones, belong to the system and stay.
    if (written_.count(name) != 0 || name.compare(0, 5, "user.") != 0) continue;
    const int rc = fremovexattr(fd_, name.c_str());
    ForgetBeneath();
    if (rc != 0) {
      const int err = errno;
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to remove xattr f={} xattrs={} err={}", FileName(), name,
               strerror(err));
      return OrvuErr::InternalError;
    }
  }
  return OrvuErr::OK;
}

std::string ResyncingInode::FileName() const {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%i", fd_);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof(target));
  if (n < 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to resolve file for fd. fd={}, sys_err={}", fd_, strerror(err));
    return "<resolve error>";
  }
  // readlink adds no terminating NUL, so the length must come from its result.
  return std::string(target, static_cast<size_t>(n));
}
