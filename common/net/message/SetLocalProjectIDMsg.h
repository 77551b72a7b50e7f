// The project id of one chunk file on a storage target (2175, reply SetLocalProjectIDRespMsg
// 2176). Payload (little-endian):
//   [compat word]  u32 length, entry_id bytes, NUL (no padding), u16 target_id,
//   u32 orig_parent_uid, string orig_parent_eid (padded to 4 from its length word), u64 project_id
// Bits 0x1 (mirror group), 0x4 (standby group) and 0x8 (EC group) change nothing in the payload.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"

class SetLocalProjectIDMsg : public NetMessageEncDec<SetLocalProjectIDMsg> {
 public:
  static constexpr uint16_t kMsgType = 2175;
  static constexpr uint16_t kRespMsgType = 2176;

  static constexpr uint16_t kFlagMirror = 0x1;
  static constexpr uint16_t kFlagStandby = 0x4;
  static constexpr uint16_t kFlagEC = 0x8;
  static constexpr uint16_t kFeatureMask = 15;

  SetLocalProjectIDMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "eid={} peid={} osd={} proj={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->entry_id, 1) % obj->target_id % obj->path % obj->project_id;
  }

  std::string entry_id;
  uint16_t target_id = 0;
  PathInfo path;
  uint64_t project_id = 0;
};
