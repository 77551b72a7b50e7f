// The administrative requests on the receiving server's own metadata database: key deletion
// (1210, reply DelKVRespMsg 1211) and flush (1159, reply FlushKVRespMsg 1160). Neither is
// mirrored. Payloads (little-endian, after the optional compat word; strings are u32 length, the
// bytes and a NUL, unpadded):
//   DelKVMsg:   u16 osd, u32 cf, u32 type, string start_key, string end_key, string prefix,
//               string suffix. Feature mask 0.
//   FlushKVMsg: u32 cf, [feature bit 0x1] u16 osd. Feature mask 0x1.
// Maintenance (1192, reply KvOpRespMsg 1193) and repair (2155, reply RepairDatabaseRespMsg 2156):
//   KvOpMsg:            u32 op, [feature bit 0x1] u32 m_osd_id. Feature mask 0x1.
//   RepairDatabaseMsg:  u8 need_repair (written 0 or 1; any non-zero byte reads as true).
//                       Feature mask 0.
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

class KvOpMsg : public NetMessageEncDec<KvOpMsg> {
 public:
  static constexpr uint16_t kMsgType = 1192;
  static constexpr uint16_t kFlagHasOsdId = 0x1;
  static constexpr uint32_t kKvOpCompactAll = 1;
  static constexpr uint32_t kKvOpMvUnrefPendingToDisposal = 2;

  KvOpMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagHasOsdId; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op;
    if (obj->IsFeatureFlagSet(kFlagHasOsdId)) ctx % obj->m_osd_id;
  }

  uint32_t op = 0;
  uint32_t m_osd_id = 0;  // for storage servers; only printed here
};

class RepairDatabaseMsg : public NetMessageEncDec<RepairDatabaseMsg> {
 public:
  static constexpr uint16_t kMsgType = 2155;

  RepairDatabaseMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->need_repair;
  }

  bool need_repair = false;
};
