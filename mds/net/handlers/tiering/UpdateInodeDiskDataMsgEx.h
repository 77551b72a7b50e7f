// UpdateInodeDiskDataMsgEx (2141): on the secondary of a mirror group, applies the tiering of a
// file that its master just switched to the S3 layer (tiering::TieringFileFSM::
// UpdateInodeAndS3Stat) and answers 2142 with the result; DontExist for a file it does not have.
// A plain request, taken only from the local group's master (PermissionDenied otherwise).
#pragma once

#include "common/net/message/TieringFileMsgs.h"

class UpdateInodeDiskDataMsgEx : public UpdateInodeDiskDataMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
