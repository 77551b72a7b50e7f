// Checks shared by the fuzzers.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/message/NetMessage.h"

// An accepted message must re-encode, and measuring must agree with writing.
inline void CheckReencode(const NetMessage& msg) {
  bool measured = true;
  uint32_t size = msg.Serialize(nullptr, 0, &measured);
  std::vector<char> out(size < 4 ? 4 : size);
  bool ok = false;
  uint32_t written = msg.Serialize(out.data(), static_cast<uint32_t>(out.size()), &ok);
  if (!ok || written != size) __builtin_trap();
}
