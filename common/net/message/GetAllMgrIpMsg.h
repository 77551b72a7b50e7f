// The datagram that asks a management node for the addresses of all management nodes; the
// answer (GetAllMgrIpRespMsg 1174) arrives at the datagram server. No payload.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

class GetAllMgrIpMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 1173;
  static constexpr uint16_t kFlag = 0x01;

  GetAllMgrIpMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlag; }
};

// The addresses of all management nodes, as one cluster_addr text (type 1174, a datagram):
// [compat word], u32 word (not used here), the list (u32 length, bytes, NUL, no padding).
class GetAllMgrIpRespMsg : public NetMessageEncDec<GetAllMgrIpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1174;
  GetAllMgrIpRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit GetAllMgrIpRespMsg(std::string list) : NetMessageEncDec(kMsgType), addresses(std::move(list)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->word % encdec::Str(obj->addresses, 1);
  }

  uint32_t word = 0;
  std::string addresses;
};
