// Close of one chunk file on a storage target (3007, reply CloseChunkRespMsg 3008), sent by the
// metadata server when a client handle goes. Payload (little-endian; strings are u32 length,
// bytes, NUL, zero padding to 4 counted from the length word; [n] = feature bit n):
//   [compat word]  u32 client_id
//   [0x80] u32 default bucket, u32 backup bucket, u32 ons3, u32 link, u32 strip, string key,
//          u64 chunk_size
//   [0x40 without 0x80] u32 default bucket, u32 backup bucket, u8 state, u8 consistency,
//          u32 ons3, u64 chunk_size
//   string file_handle_id, u32 orig_parent_uid, string orig_parent_eid, u16 target_id
// The u64 and u32 fields after the u8 pair are not aligned. The etag and S3 size of the file are
// held but never sent. The sender may point path_ref at a PathInfo it owns (it must outlive the
// encode); a decoded message holds its own in path.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/net/message/FileS3Info.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"

class CloseChunkMsg : public NetMessageEncDec<CloseChunkMsg> {
 public:
  static constexpr uint16_t kMsgType = 3007;
  static constexpr uint16_t kRespMsgType = 3008;

  static constexpr uint16_t kFlagMirror = 0x04;
  static constexpr uint16_t kFlag10 = 0x10;
  static constexpr uint16_t kFlagStandby = 0x20;
  static constexpr uint16_t kFlagS3Old = 0x40;
  static constexpr uint16_t kFlagS3 = 0x80;
  static constexpr uint16_t kFlag100 = 0x100;
  static constexpr uint16_t kFlagEC = 0x200;
  // What this server always sets; the pattern's group bit is added in the parallel form.
  static constexpr uint16_t kBaseFlags = kFlag10 | kFlagS3Old | kFlagS3 | kFlag100;
  static constexpr uint16_t kFeatureMask = 0x3FD;

  CloseChunkMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(fh={} peid={} osd={} sfid={} s3={} size={} flags={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client_id;
    if (obj->IsFeatureFlagSet(kFlagS3)) {
      ctx % obj->s3.buckets.default_bucket_id % obj->s3.buckets.backup_bucket_id % obj->s3.ons3 % obj->s3.link_id %
          obj->s3.strip % encdec::Str(obj->s3.key, 4) % obj->chunk_size;
    } else if (obj->IsFeatureFlagSet(kFlagS3Old)) {
      ctx % obj->s3.buckets % obj->s3.ons3 % obj->chunk_size;
    }
    ctx % encdec::Str(obj->file_handle_id, 4);
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      ctx % (obj->path_ref ? *obj->path_ref : obj->path);
    } else {
      ctx % obj->path;
    }
    ctx % obj->target_id;
  }

  uint32_t client_id = 0;
  FileS3Info s3;
  uint64_t chunk_size = 0;
  std::string file_handle_id;
  const PathInfo* path_ref = nullptr;  // sending side; not owned
  PathInfo path;                       // decoded (or sent when path_ref is null)
  uint16_t target_id = 0;
};
