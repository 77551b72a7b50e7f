// A heartbeat request: answered with a heartbeat describing this metadata server, in the form
// the request's feature flags ask for, as one datagram back to the requester.
#pragma once

#include "common/nodes/HeartbeatMsg.h"

class HeartbeatRequestMsgEx : public HeartbeatRequestMsg {
 public:
  // Always true.
  bool Process(RespCtx& ctx) override;
};
