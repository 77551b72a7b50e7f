// Copy of one stripe position's chunk files from a source target (or group) to a destination
// (9003, reply MigrateChunkFileRespMsg 9004), sent by a file migration to the storage server that
// holds the source. Exactly one feature bit names the kind of the file's pattern. Payload
// (little-endian; [n] = feature bit n):
//   [compat word]  entry_id (u32 length, bytes, NUL; no padding), u16 from_id, u16 to_id,
//   u32 uid, u32 gid, u32 orig_parent_uid, orig_parent_eid (u32 length, bytes, NUL, zero padding
//   to 4 counted from the length word), i64 ec_param3, u32 ec_param4
// The fields after the entry id are not aligned. The sender may point path_ref at a PathInfo it
// owns (it must outlive the encode); a decoded message holds its own in path.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"

class MigrateChunkFileMsg : public NetMessageEncDec<MigrateChunkFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 9003;
  static constexpr uint16_t kRespMsgType = 9004;

  static constexpr uint16_t kFlagRaid0 = 0x1;
  static constexpr uint16_t kFlagMirror = 0x2;
  static constexpr uint16_t kFlagStandby = 0x4;
  static constexpr uint16_t kFlagEC = 0x8;
  static constexpr uint16_t kFeatureMask = 0xF;

  MigrateChunkFileMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(eid={} from={} to={} uid={} gid={} peid={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->entry_id, 1) % obj->from_id % obj->to_id % obj->uid % obj->gid;
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      ctx % (obj->path_ref ? *obj->path_ref : obj->path);
    } else {
      ctx % obj->path;
    }
    ctx % obj->ec_param3 % obj->ec_param4;
  }

  std::string entry_id;
  uint16_t from_id = 0;
  uint16_t to_id = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  const PathInfo* path_ref = nullptr;  // sending side; not owned
  PathInfo path;                       // decoded (or sent when path_ref is null)
  int64_t ec_param3 = 0;
  uint32_t ec_param4 = 0;
};
