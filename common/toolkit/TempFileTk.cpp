#include "common/toolkit/TempFileTk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"

namespace {
// Removes the temporary file when the write is given up; disarmed once it has been renamed.
class DeleteOnExit {
 public:
  explicit DeleteOnExit(const std::string& path) : path_(path) {}
  ~DeleteOnExit() {
    if (!armed_) return;
    if (unlink(path_.c_str()) != 0) {
      int err = errno;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to unlink tmp={} err={}", path_, err);
    }
  }
  DeleteOnExit(const DeleteOnExit&) = delete;
  DeleteOnExit& operator=(const DeleteOnExit&) = delete;
  void Disarm() { armed_ = false; }

 private:
  const std::string& path_;
  bool armed_ = true;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};
}  // namespace

OrvuErr TempFileTk::WriteTmpAndMove(const std::string& path, const char* data, size_t length) {
  std::string tmpPath = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmpPath.data());
  if (fd < 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to open tmp={} err={}", tmpPath, err);
    return ErrnoToOrvuErr(err);
  }
  // Declared first so the descriptor is closed after the unlink, as the clean-up expects.
  FdCloser closer(fd);
  DeleteOnExit guard(tmpPath);

  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to write tmp={} err={}", tmpPath, err);
      return ErrnoToOrvuErr(err);
    }
    done += static_cast<size_t>(n);
  }

  if (fsync(fd) != 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to write tmp={} err={}", tmpPath, err);
    return OrvuErr::InternalError;
  }

  if (rename(tmpPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to rename tmp={} to={} err={}", tmpPath, path, err);
    return ErrnoToOrvuErr(err);
  }
  guard.Disarm();

  std::string dir = StorageTk::GetPathDirname(tmpPath);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to write tmp={} err={}", tmpPath, err);
    return ErrnoToOrvuErr(err);
  }
  if (fsync(dirFd) != 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fsync dir tmp={} err={}", tmpPath, err);
  }
  close(dirFd);
  return OrvuErr::OK;
}

OrvuErr TempFileTk::WriteTmpAndMove(const std::string& path, const std::vector<char>& data) {
  return WriteTmpAndMove(path, data.data(), data.size());
}

OrvuErr TempFileTk::WriteTmpAndMove(const std::string& path, const std::string& data) {
  return WriteTmpAndMove(path, data.data(), data.size());
}
