// DeleteBucketlinkKvMsgEx (1188): on the secondary of a mirror group, deletes the preload record
// its master has just deleted (MetaKV::BucketlinkDelete, a plain single-key deletion outside the
// op log) and answers 1189 with the database's result. A plain request: no lock, no session; it
// is taken only from the local group's master (PermissionDenied and nothing deleted otherwise).
#pragma once

#include "common/net/message/s3link/DeleteBucketlinkKvMsg.h"

class DeleteBucketlinkKvMsgEx : public DeleteBucketlinkKvMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
