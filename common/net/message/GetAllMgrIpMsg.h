// The datagram that asks a management node for the addresses of all management nodes; the
// answer (GetAllMgrIpRespMsg 1174) arrives at the datagram server. No payload.
#pragma once

#include <cstdint>

#include "common/net/message/SimpleMsg.h"

class GetAllMgrIpMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 1173;
  static constexpr uint16_t kFlag = 0x01;

  GetAllMgrIpMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlag; }
};
