// A small value kept in a file of its own: a presence byte (1 once a value was written, 0 in a
// file never written) followed by the value's bytes, at offset 0. The file is created with mode
// 0600 and preallocated, so a later write never needs new space. Not thread-safe: the owner
// serialises access. Move-only; closes its descriptor when destroyed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/toolkit/Log.h"

template <class T, size_t N = 1>
class PreallocatedFile {
 public:
  static constexpr size_t kFileSize = 1 + sizeof(T) * N;

  PreallocatedFile() = default;
  // Opens or creates path and preallocates it; throws std::system_error with the path as text.
  explicit PreallocatedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(kFileSize));
    if (err != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::system_error(err, std::generic_category(), path);
    }
  }
  ~PreallocatedFile() {
    if (fd_ > 0) ::close(fd_);
  }
  PreallocatedFile(const PreallocatedFile&) = delete;
  PreallocatedFile& operator=(const PreallocatedFile&) = delete;
  PreallocatedFile(PreallocatedFile&& o) noexcept : fd_(o.fd_), value_(o.value_) { o.fd_ = -1; }
  PreallocatedFile& operator=(PreallocatedFile&& o) noexcept {
    if (this != &o) {
      if (fd_ > 0) ::close(fd_);
      fd_ = o.fd_;
      value_ = o.value_;
      o.fd_ = -1;
    }
    return *this;
  }

  int fd() const { return fd_; }
  const T& value() const { return value_; }
  void set_value(const T& v) { value_ = v; }

  // Writes presence byte and value in one positional write, then syncs; the cached value changes
  // only when the write succeeded. A failure is logged.
  bool write(const T& v) {
    char buf[kFileSize];
    buf[0] = 1;
    std::memcpy(buf + 1, &v, sizeof(T));
    ssize_t n = ::pwrite(fd_, buf, sizeof(buf), 0);
    if (n != static_cast<ssize_t>(sizeof(buf))) {
      int err = n < 0 ? errno : EIO;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to write preallocated file fd={} err={}", fd_, std::strerror(err));
      return false;
    }
    value_ = v;
    ::fdatasync(fd_);
    return true;
  }

  // Reads the stored bytes: false when nothing could be read (logged); otherwise *present tells
  // whether a value was ever written and *out holds it.
  bool read(bool* present, T* out) const {
    char buf[kFileSize] = {};
    ssize_t n = ::pread(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to read preallocated file fd={} err={}", fd_, std::strerror(err));
      return false;
    }
    *present = buf[0] != 0 && n == static_cast<ssize_t>(sizeof(buf));
    if (*present) std::memcpy(out, buf + 1, sizeof(T));
    return true;
  }

 private:
  int fd_ = -1;
  T value_{};
};
