// Removing the local chunk files of a file from every storage target of its pattern: one
// UnlinkLocalFileMsg per target, in the calling thread (a Raid0 file with at most one target)
// or in parallel on the comm-slave workers. A target the cluster map no longer knows does not
// make the unlink fail. Static operations; no inode lock may be held by the caller.
#pragma once

#include <memory>

#include "common/toolkit/OrvuErr.h"

class FileInode;

class MsgHelperUnlink {
 public:
  // size: sent only when not negative. The first other failure in target order is returned.
  static OrvuErr unlinkChunkFilesInternal(std::shared_ptr<FileInode>& inode, unsigned msgUserId, bool s3Seek,
                                          bool callerFlag, long size);
  static OrvuErr unlinkChunkFileSequential(std::shared_ptr<FileInode>& inode, unsigned msgUserId, bool s3Seek,
                                           bool callerFlag, long size);
  static OrvuErr unlinkChunkFileParallel(std::shared_ptr<FileInode>& inode, unsigned msgUserId, bool s3Seek,
                                         bool callerFlag, long size);
};
