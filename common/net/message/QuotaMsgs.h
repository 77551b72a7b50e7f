// Quota requests this server answers. Payloads little-endian, after the u32 compat word when
// compat_flags has kCompatFlagLeadingWord; a "list" is a collection with total length (u32 total
// counted from itself, u32 count, the elements) and a reader fails when the total differs from
// what it consumed.
//
// SetExceededQuotaMsg (2077, reply SetExceededQuotaRespMsg 2078, i32 result): u16 pool_id,
//   u32 data_type, u32 limit_type, list of u32 ids (8 + 4 n bytes). No feature flags.
// GetProjectQuotaDataMsg (2125, reply 2126; feature mask 0x1f): u16 reserved_id, list of u64
//   project ids (8 + 8 n bytes), u32 tail_word only under feature flag 0x10.
// GetProjectQuotaDataRespMsg (2126; feature mask 0x0f): i32 result, list of
//   ProjectQuotaDataUsed. Each record is project_id and inode_used, then for each feature flag
//   set: 0x2 dir_inode_used, file_inode_used; 0x4 reserved1, s3_size_used, reserved2; 0x8
//   dir_inode_used, file_inode_used, s3_size_used. With none of 0x2, 0x4, 0x8 the record ends
//   with dir_inode_used, file_inode_used. Every field is 8 bytes; a field met twice keeps the
//   later value.
#pragma once

#include <cstdint>
#include <list>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/toolkit/OrvuErr.h"

class SetExceededQuotaMsg : public NetMessageEncDec<SetExceededQuotaMsg> {
 public:
  static constexpr uint16_t kMsgType = 2077;
  static constexpr uint16_t kRespMsgType = 2078;

  SetExceededQuotaMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->pool_id % obj->data_type % obj->limit_type % encdec::Collection<true>(obj->ids);
  }

  uint16_t pool_id = 0;
  QuotaDataType data_type = QuotaDataType::kUser;
  QuotaLimitType limit_type = QuotaLimitType::kSize;
  std::list<uint32_t> ids;  // in the order received
};

struct ProjectQuotaDataUsed {
  static constexpr uint16_t kFmtDirFile = 0x2;
  static constexpr uint16_t kFmtReservedS3 = 0x4;
  static constexpr uint16_t kFmtDirFileS3 = 0x8;

  uint64_t project_id = 0;
  int64_t inode_used = 0;  // directories and files
  int64_t dir_inode_used = 0;
  int64_t file_inode_used = 0;
  uint64_t reserved1 = 0;
  int64_t s3_size_used = 0;  // bytes of the project's file data in S3
  uint64_t reserved2 = 0;

  bool operator==(const ProjectQuotaDataUsed&) const = default;

  // format: the reply header's feature flags.
  template <class This, class Ctx>
  static void EncodeFmt(uint16_t format, This obj, Ctx& ctx) {
    ctx % obj->project_id % obj->inode_used;
    if (format & kFmtDirFile) ctx % obj->dir_inode_used % obj->file_inode_used;
    if (format & kFmtReservedS3) ctx % obj->reserved1 % obj->s3_size_used % obj->reserved2;
    if (format & kFmtDirFileS3) ctx % obj->dir_inode_used % obj->file_inode_used % obj->s3_size_used;
    if ((format & (kFmtDirFile | kFmtReservedS3 | kFmtDirFileS3)) == 0) {
      ctx % obj->dir_inode_used % obj->file_inode_used;
    }
  }
};

class GetProjectQuotaDataMsg : public NetMessageEncDec<GetProjectQuotaDataMsg> {
 public:
  static constexpr uint16_t kMsgType = 2125;
  static constexpr uint16_t kRespMsgType = 2126;
  static constexpr uint16_t kFlagTailWord = 0x10;

  GetProjectQuotaDataMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0x1f; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->reserved_id % encdec::Collection<true>(obj->project_ids);
    if (obj->IsFeatureFlagSet(kFlagTailWord)) ctx % obj->tail_word;
  }

  uint16_t reserved_id = 0;  // carried, not read
  std::list<uint64_t> project_ids;
  uint32_t tail_word = 0;  // carried, not read
};

class GetProjectQuotaDataRespMsg : public NetMessageEncDec<GetProjectQuotaDataRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2126;

  GetProjectQuotaDataRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0x0f; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % encdec::CollectionAs(obj->records, obj->feature_flags());
  }

  int32_t result = 0;  // 0 read, 1 the counters could not be read
  std::list<ProjectQuotaDataUsed> records;
};
