// The resync control requests of a metadata-server mirror master and the statistics record of
// its resync job.
//
// AbortResyncingMsg (1107), feature mask 0: no payload; answered by AbortResyncingRespMsg (1108,
//   SimpleRespMsgs.h), u32 result.
// GetMdsResyncStatsMsg (2117), feature mask 0: no payload.
// GetMdsResyncStatsRespMsg (2118), feature mask 0: [u32 compat word when kCompatFlagLeadingWord]
//   then one MdsResyncJobStats: its 45 fields in declaration order, little-endian, each at its
//   own width, no padding, kWireSize bytes. A payload cut short leaves the missing fields 0 and
//   fails to decode.
#pragma once

#include <cstdint>

#include "common/net/message/EncDec.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

// The figures of one resync job; all zero when no job is behind it.
struct MdsResyncJobStats {
  // One u32, two i64, three u8 and 39 u64.
  static constexpr uint32_t kWireSize = 4 + 2 * 8 + 3 * 1 + 39 * 8;

  uint32_t state = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  uint8_t full_resync = 0;
  uint64_t walker_dirs = 0;
  uint64_t walker_errors = 0;
  uint64_t dirs_synced = 0;
  uint64_t entries_synced = 0;
  uint64_t dir_errors = 0;
  uint64_t entry_errors = 0;
  uint64_t tiering_synced = 0;
  uint64_t tiering_errors = 0;
  uint64_t disposal_synced = 0;
  uint64_t disposal_errors = 0;
  uint64_t projquota_read = 0;
  uint64_t projquota_synced = 0;
  uint64_t projquota_failed = 0;
  uint64_t s3_space_read = 0;
  uint64_t s3_space_synced = 0;
  uint64_t s3_space_failed = 0;
  uint64_t s3_quota_read = 0;
  uint64_t s3_quota_synced = 0;
  uint64_t s3_quota_failed = 0;
  uint64_t pending_disposal_read = 0;
  uint64_t pending_disposal_synced = 0;
  uint64_t pending_disposal_failed = 0;
  uint64_t err_disposal_read = 0;
  uint64_t err_disposal_synced = 0;
  uint64_t err_disposal_failed = 0;
  uint64_t s3_mirror_read = 0;
  uint64_t s3_mirror_synced = 0;
  uint64_t s3_mirror_failed = 0;
  uint64_t recycle_read = 0;
  uint64_t recycle_synced = 0;
  uint64_t recycle_failed = 0;
  uint64_t session_client_total = 0;
  uint64_t session_client_synced = 0;
  uint8_t session_client_failed = 0;
  uint64_t session_meta_total = 0;
  uint64_t session_meta_synced = 0;
  uint8_t session_meta_failed = 0;
  uint64_t log_synced = 0;
  uint64_t log_gaps = 0;
  uint64_t log_errors = 0;
  uint64_t log_pending = 0;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->state % obj->start_time % obj->end_time % obj->full_resync % obj->walker_dirs % obj->walker_errors %
        obj->dirs_synced % obj->entries_synced % obj->dir_errors % obj->entry_errors % obj->tiering_synced %
        obj->tiering_errors % obj->disposal_synced % obj->disposal_errors % obj->projquota_read %
        obj->projquota_synced % obj->projquota_failed % obj->s3_space_read % obj->s3_space_synced %
        obj->s3_space_failed % obj->s3_quota_read % obj->s3_quota_synced % obj->s3_quota_failed %
        obj->pending_disposal_read % obj->pending_disposal_synced % obj->pending_disposal_failed %
        obj->err_disposal_read % obj->err_disposal_synced % obj->err_disposal_failed % obj->s3_mirror_read %
        obj->s3_mirror_synced % obj->s3_mirror_failed % obj->recycle_read % obj->recycle_synced %
        obj->recycle_failed % obj->session_client_total % obj->session_client_synced %
        obj->session_client_failed % obj->session_meta_total % obj->session_meta_synced %
        obj->session_meta_failed % obj->log_synced % obj->log_gaps % obj->log_errors % obj->log_pending;
  }
};

class AbortResyncingMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 1107;
  static constexpr uint16_t kRespMsgType = 1108;
  AbortResyncingMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0; }
};

class GetMdsResyncStatsMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 2117;
  static constexpr uint16_t kRespMsgType = 2118;
  GetMdsResyncStatsMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0; }
};

class GetMdsResyncStatsRespMsg : public NetMessageEncDec<GetMdsResyncStatsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2118;
  GetMdsResyncStatsRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit GetMdsResyncStatsRespMsg(const MdsResyncJobStats& s) : NetMessageEncDec(kMsgType), stats(s) {}
  uint16_t GetFeatureMask() const override { return 0; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    MdsResyncJobStats::Encode(&obj->stats, ctx);
  }

  MdsResyncJobStats stats;
};
