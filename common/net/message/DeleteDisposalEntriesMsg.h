// Deletion of a disposal record (2163, reply 2164), sent by the garbage collector of the mirror
// primary. A plain payload (optional compat word, the fields, no origin trailer):
//   u8 mirrored, u32 uid, u32 gid, u32 bucket_word, u32 tiering, u32 layer, u32 pattern,
//   length-checked list of u16 targets, string eid (padded to 4), u32 extra_word,
//   string extra_string (padded to 4),
//   [bit 0x1 and bucket_word 0xFFFFFFFF] u16 value_count, S3BucketInfo buckets, unpadded peid,
//       [value_count >= 1] u64 project_id, [value_count >= 2] u64 s3_size,
//   37-byte carried block, u8 extra_flag, u8 del, u8 move_to_err
// Without the extended form bucket_word is the default bucket id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/CarriedBlock.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/S3BucketInfo.h"

class DeleteDisposalEntriesMsg : public NetMessageEncDec<DeleteDisposalEntriesMsg> {
 public:
  static constexpr uint16_t kMsgType = 2163;
  static constexpr uint16_t kRespMsgType = 2164;

  static constexpr uint16_t kFlagExtended = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;
  static constexpr uint32_t kExtendedBucketWord = 0xFFFFFFFF;

  DeleteDisposalEntriesMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  bool IsExtended() const { return IsFeatureFlagSet(kFlagExtended) && bucket_word == kExtendedBucketWord; }
  uint32_t DefaultBucketId() const { return IsExtended() ? buckets.default_bucket_id : bucket_word; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->mirrored % obj->uid % obj->gid % obj->bucket_word % obj->tiering % obj->layer % obj->pattern %
        encdec::Collection<true>(obj->targets) % encdec::Str(obj->eid, 4) % obj->extra_word %
        encdec::Str(obj->extra_string, 4);
    // Decided from bucket_word as just read.
    if (obj->IsExtended()) {
      ctx % obj->value_count % obj->buckets % encdec::Str(obj->peid, 1);
      if (obj->value_count >= 1) ctx % obj->project_id;
      if (obj->value_count >= 2) ctx % obj->s3_size;
    }
    ctx % obj->carried % obj->extra_flag % obj->del % obj->move_to_err;
  }

  bool mirrored = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t bucket_word = 0;
  uint32_t tiering = 0;
  uint32_t layer = 0;
  uint32_t pattern = 0;
  std::vector<uint16_t> targets;
  std::string eid;  // the key of the disposal record
  uint32_t extra_word = 0;
  std::string extra_string;
  uint16_t value_count = 0;
  S3BucketInfo buckets;
  std::string peid;
  uint64_t project_id = 0;
  uint64_t s3_size = 0;  // bytes to take off the project's S3 usage
  CarriedBlock carried;
  bool extra_flag = false;
  bool del = false;
  bool move_to_err = false;
};
