// The acknowledgement of an acknowledgeable datagram (type 4003): it carries that message's ack
// id and is itself never acknowledged. Payload (after the header), little-endian:
//   u32 compat word   only when compat_flags has kCompatFlagLeadingWord
//   u32 length L, L characters, one NUL byte; no padding (L + 5 bytes without the compat word)
// A received id is a view into the receive buffer.
#pragma once

#include <string>

#include "common/net/message/SimpleMsg.h"

class AckMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kMsgType = 4003;

  explicit AckMsg(std::string ackId = {}) : SimpleStringMsg(kMsgType, std::move(ackId)) {}
  std::string_view ack_id() const { return value(); }
};
