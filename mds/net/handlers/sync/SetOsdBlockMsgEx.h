// The IO-block request of a master switch (2157 -> 2158), sent again and again by the driving
// management node until it is answered OK. The first one sets the application's switch flag
// (from then on mirrored requests are refused) and marks the local node's block entry pending
// in the master switch job; later ones answer OK once the job reports the entry blocked, else
// TryAgain. Only a known management node may send it: anyone else gets TryAgain and changes
// nothing. The job's tables are touched only under its mutex, which is never held while the
// flag is set, the job woken or the answer sent.
#pragma once

#include "common/net/message/RefreshMsgs.h"
#include "common/toolkit/OrvuErr.h"

class SetOsdBlockMsgEx : public SetOsdBlockMsg {
 public:
  bool Process(RespCtx& ctx) override;

 private:
  // Logs the result with the tag of the answering branch and sends it.
  void Answer(RespCtx& ctx, OrvuErr result, int tag);
};
