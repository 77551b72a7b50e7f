// CleanS3LinkMsgEx (1196): raises the link's run-now flag in the S3 store and wakes the
// bucket-link engine, which queues the link's flush on its next loop; touches no file. Answers
// 1197 with 0 when the engine was woken, 1 for an unknown link, a missing store or engine, or a
// sender that is neither a known management node nor an administrator.
#pragma once

#include "common/net/message/s3link/CleanS3LinkMsg.h"

class CleanS3LinkMsgEx : public CleanS3LinkMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
