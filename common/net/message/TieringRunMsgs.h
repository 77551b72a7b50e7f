// The requests that start, abort and report tiering runs, and the run report. Payloads follow
// the u32 compat word when compat_flags has kCompatFlagLeadingWord; little-endian, packed;
// [n] marks a field present only with feature bit n (absent: 0 or false).
//   S3FlushTieringCfgMsg (1157, reply S3FlushTieringCfgRespMsg 1158): u32 tiering_id,
//     [1] u32 history_id. Feature mask 0x1.
//   AbortTieringMsg (1184, reply AbortTieringRespMsg 1185): u32 tiering_id,
//     [1] u8 abort_all (non-zero reads as true). Feature mask 0x1.
//   S3TieringStatMsg (1182): u32 op (1: the current run record of tiering_id), u32 tiering_id.
//   S3TieringStatRespMsg (1183): u32 result, then the records as a collection with total length
//     (u32 8 + 65 x n, u32 n, n records of 65 bytes, TieringRecord.h); bytes after it are not read.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/TieringRecord.h"

class S3FlushTieringCfgMsg : public NetMessageEncDec<S3FlushTieringCfgMsg> {
 public:
  static constexpr uint16_t kMsgType = 1157;
  static constexpr uint16_t kFlagHasHistoryId = 0x1;

  S3FlushTieringCfgMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagHasHistoryId; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tiering_id;
    if (obj->IsFeatureFlagSet(kFlagHasHistoryId)) ctx % obj->history_id;
  }

  std::string ToStr() const override { return "tiering_id=" + std::to_string(tiering_id); }

  uint32_t tiering_id = 0;
  uint32_t history_id = 0;
};

class AbortTieringMsg : public NetMessageEncDec<AbortTieringMsg> {
 public:
  static constexpr uint16_t kMsgType = 1184;
  static constexpr uint16_t kFlagHasAbortAll = 0x1;

  AbortTieringMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagHasAbortAll; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tiering_id;
    if (obj->IsFeatureFlagSet(kFlagHasAbortAll)) ctx % obj->abort_all;
  }

  uint32_t tiering_id = 0;
  bool abort_all = false;
};

class S3TieringStatMsg : public NetMessageEncDec<S3TieringStatMsg> {
 public:
  static constexpr uint16_t kMsgType = 1182;
  static constexpr uint32_t kOpCurrentRecord = 1;

  S3TieringStatMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % obj->tiering_id;
  }

  uint32_t op = 0;
  uint32_t tiering_id = 0;
};

class S3TieringStatRespMsg : public NetMessageEncDec<S3TieringStatRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1183;

  S3TieringStatRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % encdec::Collection<true>(obj->records);
  }

  uint32_t result = 0;
  // Shared with the recorder and the works; read when the reply is encoded.
  std::deque<std::shared_ptr<TieringRecord>> records;
};
