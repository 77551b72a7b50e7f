// Mode, owner and times of one chunk file on a storage target (2033, reply SetLocalAttrRespMsg
// 2034), sent when a client changes a file's attributes. Payload (little-endian; strings are u32
// length, bytes, NUL, zero padding to 4 counted from the length word; [n] = feature bit n):
//   [compat word]  i64 mtime_s, [0x08] i64 mtime_ns, i64 atime_s, [0x08] i64 atime_ns,
//   u32 valid_attribs, u32 mode, u32 uid, u32 gid, string entry_id, u32 orig_parent_uid,
//   string orig_parent_eid, u16 target_id, u8 first_target, [0x40] i64 chunk_size
// Bits 0x01 (the client's pass-through bit), 0x02 (mirror group), 0x10 (standby group), 0x20
// (tiered file) and 0x80 (EC group) change nothing in the payload. The sender may point path_ref
// at a PathInfo it owns (it must outlive the encode); a decoded message holds its own in path.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"

class SetLocalAttrMsg : public NetMessageEncDec<SetLocalAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2033;
  static constexpr uint16_t kRespMsgType = 2034;

  static constexpr uint16_t kFlagPassThrough = 0x01;
  static constexpr uint16_t kFlagMirror = 0x02;
  static constexpr uint16_t kFlagNsec = 0x08;
  static constexpr uint16_t kFlagStandby = 0x10;
  static constexpr uint16_t kFlagTiered = 0x20;
  static constexpr uint16_t kFlagChunkSize = 0x40;
  static constexpr uint16_t kFlagEC = 0x80;
  static constexpr uint16_t kFeatureMask = 255;

  SetLocalAttrMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "eid={} peid={} osd={} valid_attrs={} chunk_size={}"; peid is the decoded one.
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    const bool ns = obj->IsFeatureFlagSet(kFlagNsec);
    ctx % obj->mtime_s;
    if (ns) ctx % obj->mtime_ns;
    ctx % obj->atime_s;
    if (ns) ctx % obj->atime_ns;
    ctx % obj->valid_attribs % obj->mode % obj->uid % obj->gid % encdec::Str(obj->entry_id, 4);
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      ctx % (obj->path_ref ? *obj->path_ref : obj->path);
    } else {
      ctx % obj->path;
    }
    ctx % obj->target_id % obj->first_target;
    if (obj->IsFeatureFlagSet(kFlagChunkSize)) ctx % obj->chunk_size;
  }

  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  int64_t atime_s = 0;
  int64_t atime_ns = 0;
  uint32_t valid_attribs = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string entry_id;
  const PathInfo* path_ref = nullptr;  // sending side; not owned
  PathInfo path;                       // decoded (or sent when path_ref is null)
  uint16_t target_id = 0;
  bool first_target = false;
  int64_t chunk_size = 0;
};
