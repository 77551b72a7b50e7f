// Request for the dynamic attributes of one chunk file (2017, reply GetChunkFileAttribsRespMsg
// 2018), sent by a stat or refresh of a file. Payload (little-endian; strings are u32 length,
// bytes, NUL, zero padding to 4 counted from the length word; [n] = feature bit n):
//   [compat word]  string entry_id, u32 orig_parent_uid, string orig_parent_eid, u16 target_id,
//   [0x10] u32 default bucket, u32 backup bucket, u8 state, u8 consistency,
//   [0x20] u64 chunk_size (the size the inode records for this target's chunk file)
// Bits 0x01 (mirror group), 0x04 (always), 0x08 (standby group) and 0x40 (EC group) change
// nothing in the payload. The sender may point path_ref at a PathInfo it owns (it must outlive
// the encode); a decoded message holds its own in path.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/S3BucketInfo.h"

class GetChunkFileAttribsMsg : public NetMessageEncDec<GetChunkFileAttribsMsg> {
 public:
  static constexpr uint16_t kMsgType = 2017;
  static constexpr uint16_t kRespMsgType = 2018;

  static constexpr uint16_t kFlagMirror = 0x01;
  static constexpr uint16_t kFlagAlways = 0x04;
  static constexpr uint16_t kFlagStandby = 0x08;
  static constexpr uint16_t kFlagBuckets = 0x10;
  static constexpr uint16_t kFlagChunkSize = 0x20;
  static constexpr uint16_t kFlagEC = 0x40;
  static constexpr uint16_t kFeatureMask = 127;

  GetChunkFileAttribsMsg() : NetMessageEncDec(kMsgType) {
    buckets.state = S3BucketInfo::kUp;
    buckets.consistency = S3BucketInfo::kClean;
  }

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
    if (obj->IsFeatureFlagSet(kFlagBuckets)) ctx % obj->buckets;
    if (obj->IsFeatureFlagSet(kFlagChunkSize)) ctx % obj->chunk_size;
  }

  std::string entry_id;
  const PathInfo* path_ref = nullptr;  // sending side; not owned
  PathInfo path;                       // decoded (or sent when path_ref is null)
  uint16_t target_id = 0;
  S3BucketInfo buckets;
  uint64_t chunk_size = 0;
};
