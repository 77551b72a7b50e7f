// The master's read of a metadata file's raw record for a resync: the value of its xattr
// "user.orvu", sent to the secondary byte for byte. No state; callable from any thread. Paths
// are relative to the metadata directory (the working directory) or absolute.
#pragma once

#include <cstddef>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class Path;

class ResyncHelper {
 public:
  static constexpr const char* kRawXattrName = "user.orvu";
  static constexpr size_t kMaxRawLen = 8192;

  // OK with raw replaced by the record; NoDataAvailable when the file holds no record; DontExist
  // when it is gone (IoError when the metadata disk reports I/O errors); InternalError otherwise
  // (a record longer than kMaxRawLen or of length 0 included). raw is untouched on errors.
  static OrvuErr GetRaw(const Path& path, std::vector<char>& raw);
};
