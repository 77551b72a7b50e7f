// Receiving side of the peer information a connecting node sends on a new connection: its node
// kind and numeric id. Not answered; the connection is kept. The recorded kind and id are the
// peer's own claim: handlers that change state check the sender against what the server knows,
// not against these fields alone.
#pragma once

#include "common/net/message/ChannelSetupMsgs.h"

class PeerInfoMsgEx : public PeerInfoMsg {
 public:
  // Records the kind and id on the connection first, so later lines of the connection name the
  // peer. A client this server's registry does not know yet makes a metadata or storage server
  // fetch the client list from the mgr at once; at most one such fetch runs at a time, and a
  // request arriving meanwhile starts none.
  bool Process(RespCtx& ctx) override;
};
