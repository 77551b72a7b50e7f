// AbortResyncingMsg (1107): an administrator or management node stops the resync job running on
// this master. The abort does not wait for the job: it marks it interrupted and asks its threads
// to stop; the job then ends on its own, leaving the pair marked as needing a resync. Answers 0
// whether or not there was a job. Only an administrative sender (SenderCheck::IsAdminSender) may
// send it; anyone else gets PermissionDenied and nothing changes.
#pragma once

#include "common/net/message/MdsResyncMsgs.h"

class AbortResyncingMsgEx : public AbortResyncingMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
