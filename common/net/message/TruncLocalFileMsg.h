// Truncation of one chunk file on a storage target (2021, reply TruncLocalFileRespMsg 2022).
// Payload (little-endian; strings are u32 length, bytes, NUL, zero padding to 4 counted from the
// length word; [n] = feature bit n):
//   [compat word]  i64 local_pos, [0x002] u32 uid, u32 gid, [0x040] u64 project_id,
//   string entry_id, u32 orig_parent_uid, string orig_parent_eid,
//   [0x200] u32 default bucket, u32 backup bucket, u32 ons3, u32 link, u32 strip, string key
//   [0x080 without 0x200] u32 default bucket, u32 backup bucket, u8 state, u8 consistency
//   u16 target_id, [0x100] u8 s3_seek, [0x800] i64 ec_block_size, i64 ec_reserved, u32 ec_start
// The fields after the u8 pair are not aligned. The ETag and S3 size of the file are held but
// never sent. The sender may point path_ref at a PathInfo it owns (it must outlive the encode);
// a decoded message holds its own in path.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/net/message/FileS3Info.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"

class TruncLocalFileMsg : public NetMessageEncDec<TruncLocalFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 2021;
  static constexpr uint16_t kRespMsgType = 2022;

  static constexpr uint16_t kFlagOwner = 0x002;
  static constexpr uint16_t kFlagProject = 0x040;
  static constexpr uint16_t kFlagS3Short = 0x080;
  static constexpr uint16_t kFlagS3Seek = 0x100;
  static constexpr uint16_t kFlagS3 = 0x200;
  static constexpr uint16_t kFlagEC = 0x800;
  // What this server always sets; owner and project id are added when the caller asks.
  static constexpr uint16_t kBaseFlags = kFlagS3Short | kFlagS3Seek | kFlagS3 | kFlagEC;
  static constexpr uint16_t kFeatureMask = 4095;

  TruncLocalFileMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "eid={} peid={} osd={} fsize={} user={} group={} proj={}"; peid is the decoded one.
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->local_pos;
    if (obj->IsFeatureFlagSet(kFlagOwner)) ctx % obj->uid % obj->gid;
    if (obj->IsFeatureFlagSet(kFlagProject)) ctx % obj->project_id;
    ctx % encdec::Str(obj->entry_id, 4);
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      ctx % (obj->path_ref ? *obj->path_ref : obj->path);
    } else {
      ctx % obj->path;
    }
    if (obj->IsFeatureFlagSet(kFlagS3)) {
      ctx % obj->s3.buckets.default_bucket_id % obj->s3.buckets.backup_bucket_id % obj->s3.ons3 % obj->s3.link_id %
          obj->s3.strip % encdec::Str(obj->s3.key, 4);
    } else if (obj->IsFeatureFlagSet(kFlagS3Short)) {
      ctx % obj->s3.buckets;
    }
    ctx % obj->target_id;
    if (obj->IsFeatureFlagSet(kFlagS3Seek)) ctx % obj->s3_seek;
    if (obj->IsFeatureFlagSet(kFlagEC)) ctx % obj->ec_block_size % obj->ec_reserved % obj->ec_start_index;
  }

  int64_t local_pos = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t project_id = 0;
  std::string entry_id;
  const PathInfo* path_ref = nullptr;  // sending side; not owned
  PathInfo path;                       // decoded (or sent when path_ref is null)
  FileS3Info s3;
  uint16_t target_id = 0;
  bool s3_seek = false;
  int64_t ec_block_size = 0;
  int64_t ec_reserved = 0;  // always 0 from this server
  uint32_t ec_start_index = 0;
};
