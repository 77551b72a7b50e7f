// Receiving side of the channel authentication a connecting node's pool sends right after
// connecting. Not answered; the connection is kept either way.
#pragma once

#include "common/net/message/ChannelSetupMsgs.h"

class AuthenticateChannelMsgEx : public AuthenticateChannelMsg {
 public:
  // Marks the connection authenticated when no authentication value is configured or the
  // received one matches it (compared in constant time); otherwise logs "Sent wrong
  // authentication. peer={}" at WARN, never the value, and leaves the flag as it is, so a
  // wrong value after a right one does not undo it.
  bool Process(RespCtx& ctx) override;
};
