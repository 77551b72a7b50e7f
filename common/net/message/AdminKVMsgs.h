// The administrative requests on the receiving server's own metadata database: key deletion
// (1210, reply DelKVRespMsg 1211) and flush (1159, reply FlushKVRespMsg 1160). Neither is
// mirrored. Payloads (little-endian, after the optional compat word; strings are u32 length, the
// bytes and a NUL, unpadded):
//   DelKVMsg:   u16 osd, u32 cf, u32 type, string start_key, string end_key, string prefix,
//               string suffix. Feature mask 0.
//   FlushKVMsg: u32 cf, [feature bit 0x1] u16 osd. Feature mask 0x1.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class DelKVMsg : public NetMessageEncDec<DelKVMsg> {
 public:
  static constexpr uint16_t kMsgType = 1210;
  // Selection modes of `type`; any other value deletes nothing.
  static constexpr uint32_t kModeKeyOrRange = 0;
  static constexpr uint32_t kModeSuffix = 1;
  static constexpr uint32_t kModePrefix = 2;
  static constexpr uint32_t kModeAll = 3;

  DelKVMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->osd % obj->cf % obj->type % encdec::Str(obj->start_key, 1) % encdec::Str(obj->end_key, 1) %
        encdec::Str(obj->prefix, 1) % encdec::Str(obj->suffix, 1);
  }

  uint16_t osd = 0;  // only logged
  uint32_t cf = 0;
  uint32_t type = 0;
  std::string start_key;
  std::string end_key;  // excluded
  std::string prefix;
  std::string suffix;
};

class FlushKVMsg : public NetMessageEncDec<FlushKVMsg> {
 public:
  static constexpr uint16_t kMsgType = 1159;
  static constexpr uint16_t kFlagHasOsd = 0x1;

  FlushKVMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagHasOsd; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->cf;
    if (obj->IsFeatureFlagSet(kFlagHasOsd)) ctx % obj->osd;
  }

  uint32_t cf = 0;   // above the last family: every family
  uint16_t osd = 0;  // not used by the server
};
