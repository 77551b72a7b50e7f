// A stored record as the tests read and damage it: the record attribute of a tree file, read
// and written directly (the server's own reader refuses what is damaged).
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "mds/storage/PersistFS.h"

namespace testsupport {

// The record at path, empty when there is none (or it cannot be read).
inline std::string GetRecord(const std::string& path) {
  std::vector<char> buf(65536);
  const ssize_t n = ::getxattr(path.c_str(), PersistFS::kRecordXattr, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

inline bool SetRecord(const std::string& path, const std::string& value) {
  return ::setxattr(path.c_str(), PersistFS::kRecordXattr, value.data(), value.size(), 0) == 0;
}

}  // namespace testsupport
