// The debug request (1029): one line of text, a command for the server's debug interpreter. It
// is answered with one DebugRespMsg (1030) carrying the result text. The payload is a
// SimpleStringMsg's: u32 length n, n text bytes, a 0 byte (after the u32 compat word when the
// header's compat flags carry kCompatFlagLeadingWord). No feature bits and no message flags are
// accepted.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/SimpleMsg.h"

class DebugMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kMsgType = 1029;
  explicit DebugMsg(std::string commandLine = {}) : SimpleStringMsg(kMsgType, std::move(commandLine)) {}
};
