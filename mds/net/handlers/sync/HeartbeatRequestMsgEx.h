// A heartbeat request: answered with a heartbeat describing this metadata server, in the form
// the request's feature flags ask for, as one datagram back to the requester.
#pragma once

#include "common/net/message/HeartbeatRequestMsg.h"

class HeartbeatRequestMsgEx : public HeartbeatRequestMsg {
 public:
  // Bit 0x20 of a request from a server asks for each NIC's link-layer word.
  static constexpr uint16_t kFlagNicLinkLayer = 0x20;

  // Always true.
  bool Process(RespCtx& ctx) override;
};
