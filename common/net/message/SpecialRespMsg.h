// The control reply: sent instead of the normal reply when a request is refused or must be
// retried. Payload as SimpleIntStringMsg: u32 code, then a string field of alignment 1.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/SimpleMsg.h"

class SpecialRespMsg : public SimpleIntStringMsg {
 public:
  static constexpr uint16_t kMsgType = 4009;

  static constexpr const char* kTextSwitching = "Switching in progress";
  static constexpr const char* kTextLockTimeout = "Get lock timeout";
  static constexpr const char* kTextNewSeqnoBase = "New SeqnoBase";
  static constexpr const char* kTextInconsistent = "Inconsistent local state.";

  explicit SpecialRespMsg(uint32_t code = 0, std::string text = {})
      : SimpleIntStringMsg(kMsgType, code, std::move(text)) {}
};
