// What the open-file store needs of the metadata store: closing one open of a file inode.
// The metadata store implements it (or an adapter over it); tests use a recording double.
#pragma once

#include <memory>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class FileInode;

class SessionFileOps {
 public:
  virtual ~SessionFileOps() = default;

  // Counts one open of accessFlags as closed on the inode and saves the inode.
  virtual OrvuErr CloseFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned accessFlags,
                            unsigned shareAccess, bool flag, bool skipS3Log) = 0;
};
