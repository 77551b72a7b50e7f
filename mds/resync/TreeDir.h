// One directory of the mirrored tree to handle: its path relative to the replica root (no
// leading or trailing slash) and what it holds.
#pragma once

#include <cstdint>
#include <string>

enum class TreeDirType : uint8_t {
  kInodesHash = 0,    // level-2 hash directory of "inodes" or "rof"
  kDentriesHash = 1,  // level-2 hash directory of "dentries"
  kContent = 2,       // the dentries directory of one directory
};

// "InodesHash", "DentriesHash", "Content" or "unknown".
const char* TreeDirTypeToStr(TreeDirType type);

struct TreeDir {
  std::string path;
  TreeDirType type = TreeDirType::kInodesHash;
};
