// Removal of one chunk file on a storage target (2011, reply UnlinkLocalFileRespMsg 2012), sent
// when a file's local chunk files must go. Payload (little-endian; strings are u32 length, bytes,
// NUL, zero padding to 4 counted from the length word; [n] = feature bit n):
//   [compat word]  string entry_id, u32 orig_parent_uid, string orig_parent_eid, u16 target_id,
//   [0x08] u8 s3_seek, [0x10] u64 project_id, u8 caller_flag, [0x40] i64 size
// The fields after the target id are not aligned. Bits 0x01 (mirror group), 0x04 (standby group)
// and 0x20 (EC group) change nothing in the payload. The sender may point path_ref at a PathInfo
// it owns (it must outlive the encode); a decoded message holds its own in path.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"

class UnlinkLocalFileMsg : public NetMessageEncDec<UnlinkLocalFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 2011;
  static constexpr uint16_t kRespMsgType = 2012;

  static constexpr uint16_t kFlagMirror = 0x01;
  static constexpr uint16_t kFlagStandby = 0x04;
  static constexpr uint16_t kFlagS3Seek = 0x08;
  static constexpr uint16_t kFlagProject = 0x10;
  static constexpr uint16_t kFlagEC = 0x20;
  static constexpr uint16_t kFlagSize = 0x40;
  static constexpr uint16_t kBaseFlags = kFlagS3Seek | kFlagProject;
  static constexpr uint16_t kFeatureMask = 0x7F;

  UnlinkLocalFileMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "eid={} peid={} osd={}"; peid is the decoded one (empty on the sending side).
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->entry_id, 4);
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      ctx % (obj->path_ref ? *obj->path_ref : obj->path);
    } else {
      ctx % obj->path;
    }
    ctx % obj->target_id;
    if (obj->IsFeatureFlagSet(kFlagS3Seek)) ctx % obj->s3_seek;
    if (obj->IsFeatureFlagSet(kFlagProject)) ctx % obj->project_id % obj->caller_flag;
    if (obj->IsFeatureFlagSet(kFlagSize)) ctx % obj->size;
  }

  std::string entry_id;
  const PathInfo* path_ref = nullptr;  // sending side; not owned
  PathInfo path;                       // decoded (or sent when path_ref is null)
  uint16_t target_id = 0;
  bool s3_seek = false;
  uint64_t project_id = 0;
  bool caller_flag = false;
  int64_t size = -1;
};
