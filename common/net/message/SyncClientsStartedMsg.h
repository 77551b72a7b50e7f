// The request with which the master of a metadata mirror group hands its client list to its
// secondary (3037), and the reply that answers each packet of the list and the whole request
// (3038). Both carry one i32 (the request's is sent as 0 and not read). The request's only
// feature bit, kFlagKeptIds, says that every packet ends with the kept-id section; the packets
// themselves (client-list packets) follow the request on its connection, written and read by
// common/nodes/ClientListPacket.h.
#pragma once

#include <cstdint>

#include "common/net/message/SimpleMsg.h"

class SyncClientsStartedMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3037;
  static constexpr uint16_t kRespMsgType = 3038;
  static constexpr uint16_t kFlagKeptIds = 1;

  SyncClientsStartedMsg() : SimpleIntMsg(kMsgType, 0) {}
  uint16_t GetFeatureMask() const override { return kFlagKeptIds; }
};

class SyncClientsStartedRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3038;
  explicit SyncClientsStartedRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
