// Ioctls on one open file or directory. The object opens its path read-only on construction and
// keeps the descriptor until it is destroyed; it belongs to the one caller that created it. Every
// call answers true on success, else false with error_msg() set and errno as the failing call left
// it, so the caller can tell an unsupported file system (EOPNOTSUPP) from a real failure.
#pragma once

#include <string>

class IoctlTk {
 public:
  // The inode flag of case-insensitive names (FS_CASEFOLD_FL).
  static constexpr int kCasefoldFlag = 0x40000000;

  // A failed open leaves fd() at -1 and error_msg() "Failed to open <path>: <error text>"; every
  // later call then fails with the error of a bad descriptor.
  explicit IoctlTk(const std::string& path);
  ~IoctlTk();
  IoctlTk(const IoctlTk&) = delete;
  IoctlTk& operator=(const IoctlTk&) = delete;

  // Reads the inode flags, sets or clears the case-folding flag and writes them back (also when
  // nothing changes). Failures: "Failed to get flags: " or "Failed to set flags: " + error text.
  bool SetDirCasefold(bool on);
  // Whether the case-folding flag is set; failure: the error text.
  bool GetDirCasefold(bool& on);

  int fd() const { return fd_; }
  const std::string& error_msg() const { return error_msg_; }

 private:
  // error_msg_ = prefix + the text of errno; errno is kept.
  void SetError(const char* prefix);

  int fd_ = -1;
  std::string error_msg_;
};
