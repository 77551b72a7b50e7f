// Answers the mirror partner's liveness ping and the connection pools' interface probe.
#pragma once

#include "common/net/message/MirrorPingMsg.h"

class MirrorPingMsgEx : public MirrorPingMsg {
 public:
  // Always answers MirrorPongMsg with value 1 and keeps the connection. A partner's ping that
  // arrives before the metadata-server mirror groups exist is logged at INFO ("Mirror group not
  // constructed yet"), anything else at CTX ("Send pong. peer={}").
  bool Process(RespCtx& ctx) override;
};
