// Truncating a file's chunk files on its storage targets: whether they must be touched at all,
// the local length of each target's chunk file, one TruncLocalFileMsg per target in parallel on
// the comm-slave workers, and the merge of the reported attributes into the inode. Only
// erasure-coded files are truncated on the storage servers; the works of any other pattern
// answer NotSupported without sending. Static operations; no inode lock may be held by the
// caller.
#pragma once

#include <memory>
#include <vector>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/FileS3Info.h"
#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class FileInode;
class StripePattern;

class MsgHelperTrunc {
 public:
  // Whether the chunk files must be cut to length: always while the stored stat data may be
  // stale (writers, an incomplete merge), else when the size differs.
  static bool IsTruncChunkRequired(std::shared_ptr<FileInode>& inode, EntryInfo* entry, long length);
  // The local length of the chunk file at targetIdx for a file cut to length (>= 0).
  static long getNodeLocalTruncPos(long length, StripePattern& pattern, unsigned long targetIdx);
  // The offset inside its target's chunk file of byte pos, which lies on target targetIdx of
  // numTargets with chunk size chunkSize (a power of two).
  static long getNodeLocalOffset(long pos, long chunkSize, unsigned long numTargets, unsigned long targetIdx);

  // One work per target; attribs gets one slot per target. A negative length is refused with
  // InvalidArgument and sends nothing.
  static OrvuErr truncChunkFileParallel(std::shared_ptr<FileInode>& inode, EntryInfo* entry, long length,
                                        bool sendOwner, bool sendProjectId, unsigned long projectId,
                                        unsigned int userId, const FileS3Info& s3,
                                        std::vector<DynamicFileAttribs>& attribs);
  // The parallel form; IoError and ReadonlyFilesystem come back as RemoteFilesystemError.
  static OrvuErr truncChunkFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, long length, bool sendOwner,
                                bool sendProjectId, unsigned long projectId, unsigned int userId,
                                const FileS3Info& s3, std::vector<DynamicFileAttribs>& attribs);
  // References the inode through the metadata store, truncates and, after full success, saves it.
  static OrvuErr truncFile(EntryInfo* entry, long length, bool sendOwner, bool sendProjectId,
                           unsigned long projectId, unsigned int userId, const FileS3Info& s3,
                           std::vector<DynamicFileAttribs>& attribs);
};
