// First byte of every stored metadata record: which record kind follows.
#pragma once

#include <cstdint>

enum class DiskMetaType : uint8_t {
  kMetaFileDentry = 1,  // dentry of a non-directory; carries the file inode when inlined
  kMetaDirDentry = 2,
  kMetaFileInode = 3,   // a file inode stored on its own
  kMetaDirInode = 4,
};
