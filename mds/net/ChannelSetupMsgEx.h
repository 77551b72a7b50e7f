// Receiving side of the channel set-up messages a connecting node sends before its first request:
// the channel authentication value and who the peer is. Neither is answered; both keep the
// connection. The peer's node type and id are its own claim: handlers that change state check the
// sender against what the server knows, not against these fields alone.
#pragma once

#include "common/net/message/ChannelSetupMsgs.h"

class AuthenticateChannelMsgEx : public AuthenticateChannelMsg {
 public:
  // Marks the connection authenticated when no authentication value is configured or the
  // received one matches it; otherwise logs "Sent wrong authentication. peer={}" at WARN.
  bool Process(RespCtx& ctx) override;
};

class PeerInfoMsgEx : public PeerInfoMsg {
 public:
  // Records the peer's node type and numeric id on the connection.
  bool Process(RespCtx& ctx) override;
};
