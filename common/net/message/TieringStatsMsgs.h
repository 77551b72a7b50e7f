// The tiering statistics queries. Payloads follow the u32 compat word when compat_flags has
// kCompatFlagLeadingWord; little-endian, packed; [n] marks a part present only with feature
// bit n.
//   GetS3TieringStatsMsg (2169): u16 id (not used by this server), tiering_ids as a collection
//     with total length (u32 8 + 4 x n, u32 n, n x u32). Feature mask 0x1, payload alike.
//   GetS3TieringStatsRespMsg (2170): u32 result (0 read, 1 the read failed), u32 n, n entries
//     of 20 bytes: u32 tiering_id, i64 orig, i64 compressed.
//   ListTieringFileStatisticMsg (1165): u32 tiering_id (0: every tiering id).
//   ListTieringFileStatisticRespMsg (1166): u32 result (0, or 3 without statistics),
//     [1] local_stats, [2] s3_stats, each a collection with total length (u32 8 + 28 x n, u32 n,
//     n TieringFileStatisticCfg of 28 bytes). Feature mask 0x3.
#pragma once

#include <cstdint>
#include <list>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/net/message/S3Cfg.h"

// The S3 space of one tiering id: uncompressed and compressed bytes, never negative in a reply.
struct S3TieringStats {
  static constexpr uint32_t kWireLen = 20;
  uint32_t tiering_id = 0;
  int64_t orig = 0;
  int64_t compressed = 0;

  bool operator==(const S3TieringStats&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tiering_id % obj->orig % obj->compressed;
  }
};

namespace encdec {
template <>
struct MinWireSize<S3TieringStats> {
  static constexpr uint32_t value = S3TieringStats::kWireLen;
};
}  // namespace encdec

class GetS3TieringStatsMsg : public NetMessageEncDec<GetS3TieringStatsMsg> {
 public:
  static constexpr uint16_t kMsgType = 2169;
  static constexpr uint16_t kFlagAccepted = 0x1;

  GetS3TieringStatsMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagAccepted; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->id % encdec::Collection<true>(obj->tiering_ids);
  }

  std::string ToStr() const override { return "id=" + std::to_string(id); }

  uint16_t id = 0;
  std::list<uint32_t> tiering_ids;
};

class GetS3TieringStatsRespMsg : public NetMessageEncDec<GetS3TieringStatsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2170;

  GetS3TieringStatsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % encdec::Collection<false>(obj->stats.Sel());
  }

  uint32_t result = 0;
  SendRef<std::list<S3TieringStats>> stats;
};

class ListTieringFileStatisticMsg : public NetMessageEncDec<ListTieringFileStatisticMsg> {
 public:
  static constexpr uint16_t kMsgType = 1165;

  ListTieringFileStatisticMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tiering_id;
  }

  uint32_t tiering_id = 0;
};

class ListTieringFileStatisticRespMsg : public NetMessageEncDec<ListTieringFileStatisticRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1166;
  static constexpr uint16_t kFlagLocalStats = 0x1;
  static constexpr uint16_t kFlagS3Stats = 0x2;
  static constexpr uint32_t kNoStats = 3;

  ListTieringFileStatisticRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagLocalStats | kFlagS3Stats; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagLocalStats)) ctx % encdec::Collection<true>(obj->local_stats.Sel());
    if (obj->IsFeatureFlagSet(kFlagS3Stats)) ctx % encdec::Collection<true>(obj->s3_stats.Sel());
  }

  uint32_t result = 0;
  SendRef<std::list<TieringFileStatisticCfg>> local_stats;
  SendRef<std::list<TieringFileStatisticCfg>> s3_stats;
};
