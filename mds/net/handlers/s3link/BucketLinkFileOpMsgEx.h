// BucketLinkFileOpMsgEx (2189): at the metadata server that owns a linked file's directory,
// checks that the file exists and is not open (op 2), or drops the file's local chunk files once
// its data lies in the bucket (op 1); answers 2190 with the result. A plain request of the
// server's own file-system client: no mirroring, no session; taken only from registered metadata
// servers (PermissionDenied otherwise). Other ops are answered with 0 and change nothing.
//
// The drop first HEADs the file's object and keeps the chunks unless the object is there with
// the ETag the file recorded: a missing object answers DontExist, another ETag RemoteChanged,
// so no file loses its only copy.
#pragma once

#include "common/net/message/s3link/BucketLinkFileOpMsg.h"

class EntryLockStore;
class MetaStore;

namespace s3link {

class BucketLinkFileOpMsgEx : public BucketLinkFileOpMsg {
 public:
  bool Process(RespCtx& ctx) override;

  OrvuErr CheckFileUnused(BucketLinkFileOpRespMsg& reply);
  OrvuErr DropFileData();

 private:
  // The file's entry by name in the parent directory.
  OrvuErr FindByName(MetaStore& meta, EntryInfo* found);
  // Whether the entry's file exists (8 otherwise) and is open (9), under its file-id lock.
  OrvuErr CheckEntry(MetaStore& meta, EntryLockStore* locks, EntryInfo& entry);
};

}  // namespace s3link
