#include "common/nodes/IoctlTk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static_assert(IoctlTk::kCasefoldFlag == FS_CASEFOLD_FL);

IoctlTk::IoctlTk(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) SetError(("Failed to open " + path + ": ").c_str());
}

IoctlTk::~IoctlTk() {
  if (fd_ >= 0) close(fd_);
}

void IoctlTk::SetError(const char* prefix) {
  int err = errno;
  error_msg_ = std::string(prefix) + strerror(err);
  errno = err;
}

bool IoctlTk::SetDirCasefold(bool on) {
  // The kernel reads and writes an int for these two requests, whatever their encoded size says.
  int flags = 0;
  if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
    SetError("Failed to get flags: ");
    return false;
  }
  if (on) {
    flags |= kCasefoldFlag;
  } else {
    flags &= ~kCasefoldFlag;
  }
  if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
    SetError("Failed to set flags: ");
    return false;
  }
  return true;
}

bool IoctlTk::GetDirCasefold(bool& on) {
  int flags = 0;
  if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
    SetError("");
    return false;
  }
  on = (flags & kCasefoldFlag) != 0;
  return true;
}
