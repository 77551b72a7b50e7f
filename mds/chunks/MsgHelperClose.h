// Closing a handle's chunk files on the storage targets of a file: one CloseChunkMsg per target
// used through the handle, in the calling thread (a Raid0 file whose handle used target 0 at
// most) or in parallel on the comm-slave workers; the reported attributes go into the inode.
// OpenFile re-opens a file for a client whose session file is gone. Static operations; any
// worker thread may call them; no inode lock may be held by the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/FileS3Info.h"
#include "common/toolkit/OrvuErr.h"

class DirInode;
class EntryInfo;
class FileInode;

class MsgHelperClose {
 public:
  struct OpenResult {
    OrvuErr err = OrvuErr::OK;
    std::shared_ptr<FileInode> file;
    std::shared_ptr<DirInode> dir;
  };

  // maxIdx: the highest target index the client used through this handle (negative: none, no
  // request). outAttribs (may be null) receives one slot per target. entry is not used here.
  // IoError and ReadonlyFilesystem come back as RemoteFilesystemError.
  static OrvuErr closeChunkFile(unsigned client, const FileS3Info& s3, const std::string& fileHandleId, int maxIdx,
                                std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned msgUserId,
                                std::vector<DynamicFileAttribs>* outAttribs);
  static OrvuErr closeChunkFileSequential(unsigned client, const FileS3Info& s3, const std::string& fileHandleId,
                                          int maxIdx, std::shared_ptr<FileInode>& inode, EntryInfo* entry,
                                          unsigned msgUserId, std::vector<DynamicFileAttribs>* outAttribs);
  static OrvuErr closeChunkFileParallel(unsigned client, const FileS3Info& s3, const std::string& fileHandleId,
                                        int maxIdx, std::shared_ptr<FileInode>& inode, EntryInfo* entry,
                                        unsigned msgUserId, std::vector<DynamicFileAttribs>* outAttribs);

  static OpenResult OpenFile(unsigned client, unsigned sfid, EntryInfo* entry, unsigned accessFlags,
                             unsigned sharedAccess);
};
