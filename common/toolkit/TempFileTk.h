// Atomic replacement of a small file: the bytes go to "<target>.tmp-XXXXXX" beside the target,
// are flushed, renamed over the target and the directory is flushed, so a reader or a restart
// after a crash sees the old contents or the new ones, never a mixture. Stateless.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class TempFileTk {
 public:
  // The target ends with mode 0600. On failure the temporary file is removed and the target keeps
  // its old contents (or stays absent); the result is the system error through ErrnoToOrvuErr.
  static OrvuErr WriteTmpAndMove(const std::string& path, const char* data, size_t length);
  static OrvuErr WriteTmpAndMove(const std::string& path, const std::vector<char>& data);
  // Writes the characters without a terminating NUL.
  static OrvuErr WriteTmpAndMove(const std::string& path, const std::string& data);
};
