// Deletion of a disposal record on the mirror secondary (2163, reply 2164), sent by the garbage
// collector of the mirror master once it dealt with a mirrored entry. A plain payload (optional
// compat word, the fields, no origin trailer):
//   u8 mirrored, u32 uid, u32 gid, u32 entry_format, u32 tiering, u32 layer, u32 pattern,
//   length-checked list of u16 targets, string eid (padded to 4), PathInfo path_info,
//   [bit 0x1 and entry_format 0xFFFFFFFF] u16 ext_count, S3BucketInfo binfo, unpadded peid,
//       [ext_count >= 1] u64 project, [ext_count >= 2] u64 s3_size,
//   37-byte reserved block, u8 quota_done, u8 deleted, u8 moved, [u8 from_err]
// Without feature bit 0x1 the entry_format slot is binfo's default bucket id. A payload that
// ends after `moved` reads from_err as false.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/net/message/CarriedBlock.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/S3BucketInfo.h"
#include "common/net/message/SimpleMsg.h"

class DeleteDisposalEntriesMsg : public NetMessageEncDec<DeleteDisposalEntriesMsg> {
 public:
  static constexpr uint16_t kMsgType = 2163;
  static constexpr uint16_t kRespMsgType = 2164;

  static constexpr uint16_t kFlagExtended = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;
  static constexpr uint8_t kCompatFlags = 1;
  static constexpr uint32_t kEntryFormat = 0xFFFFFFFF;

  // The starting state of a request built for decoding; the sender keeps it too.
  DeleteDisposalEntriesMsg() : NetMessageEncDec(kMsgType) {
    binfo.state = S3BucketInfo::kUp;
    set_feature_flags(kFlagExtended);
    header().compat_flags = kCompatFlags;
  }

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  bool IsExtended() const { return IsFeatureFlagSet(kFlagExtended) && entry_format == kEntryFormat; }
  uint32_t DefaultBucketId() const { return IsFeatureFlagSet(kFlagExtended) ? binfo.default_bucket_id : entry_format; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->mirrored % obj->uid % obj->gid % obj->entry_format % obj->tiering % obj->layer % obj->pattern %
        encdec::Collection<true>(obj->targets) % encdec::Str(obj->eid, 4) % obj->path_info;
    // Decided from entry_format as just read.
    if (obj->IsExtended()) {
      ctx % obj->ext_count % obj->binfo % encdec::Str(obj->peid, 1);
      if (obj->ext_count >= 1) ctx % obj->project;
      if (obj->ext_count >= 2) ctx % obj->s3_size;
    }
    ctx % obj->reserved % obj->quota_done % obj->deleted % obj->moved;
    if constexpr (std::is_same_v<Ctx, Decoder>) {
      if (!obj->IsFeatureFlagSet(kFlagExtended)) obj->binfo.default_bucket_id = obj->entry_format;
      // Senders that predate the flag end here.
      if (ctx.Remaining() == 0) {
        obj->from_err = false;
        return;
      }
    }
    ctx % obj->from_err;
  }

  bool mirrored = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t entry_format = kEntryFormat;
  uint32_t tiering = 0;
  uint32_t layer = 0;
  uint32_t pattern = 0;
  std::vector<uint16_t> targets;
  std::string eid;  // the key of the disposal record
  PathInfo path_info;
  uint16_t ext_count = 2;
  S3BucketInfo binfo;
  std::string peid;
  uint64_t project = 0;
  uint64_t s3_size = 0;  // bytes to take off the project's S3 usage
  CarriedBlock reserved;  // zero from the sender, not read
  bool quota_done = false;  // the master released the project's S3 usage
  bool deleted = false;     // the master deleted its entry
  bool moved = false;       // the master moved its entry to cf_err_disposal
  bool from_err = false;    // the master's entry lay in cf_err_disposal
};

class DeleteDisposalEntriesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2164;
  explicit DeleteDisposalEntriesRespMsg(uint32_t result = 0) : SimpleIntMsg(kMsgType, result) {
    header().compat_flags = DeleteDisposalEntriesMsg::kCompatFlags;
  }
  uint32_t result() const { return value(); }
};
