// Receiving side of SetChannelDirectMsg: switches how the listener queues the requests of the
// connection the message came on (direct or indirect work). No reply.
#pragma once

#include "common/net/message/ChannelSetupMsgs.h"

class SetChannelDirectMsgEx : public SetChannelDirectMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
