// Helpers of the reply payload tests: encode a message's payload exactly, decode a payload into
// a fresh message with given header flags.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/Encoder.h"
#include "common/net/message/NetMessage.h"

inline std::string PayloadOf(const NetMessage& msg) {
  Encoder measure;
  msg.EncodePayload(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  msg.EncodePayload(enc);
  if (buf.empty()) return buf;
  if (!enc.Ok() || enc.position() != buf.size()) return "<encode failed>";
  return buf;
}

template <class M>
bool DecodeInto(M& msg, const std::string& payload, uint16_t features, uint8_t compat = 0, uint8_t msgFlags = 0) {
  msg.set_feature_flags(features);
  msg.header().compat_flags = compat;
  msg.set_msg_flags(msgFlags);
  return msg.DecodePayload(payload.data(), payload.size());
}
