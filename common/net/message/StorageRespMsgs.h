// Replies of the storage servers to the chunk-file requests of the metadata server, and six
// further storage-server replies that the response table knows. Each payload is preceded by the
// u32 compat word when compat_flags has kCompatFlagLeadingWord; [n] marks a field present only
// with feature bit n. result is an OrvuErr as i32.
//
// GetChunkFileAttribsRespMsg (2018): i64 size, u64 blocks, i64 mtime_s, [1] i64 mtime_ns,
//   i64 atime_s, [1] i64 atime_ns, u64 ver, result. 44 bytes, 60 with bit 1.
// TruncLocalFileRespMsg (2022): DynamicFileAttribs (format bit 1 from [1], bit 2 from [2]), result.
// SetLocalAttrRespMsg (2034): DynamicFileAttribs (format 1 with [2], else 0), result.
// CloseChunkRespMsg (3008): DynamicFileAttribs (format bit 1 from [1], bit 2 from [4]), result,
//   i64 hot_size when [2] is set and [4] is not (older peers report it after the result).
// TieringCheckCleanRespMsg (2138): result, u8 is_clean.
// ListChunkDirIncrementalRespMsg (2090): result, i64 cursor, string collection names,
//   collection with total length of i32 values.
// RmChunkPathsRespMsg (2092): string collection paths.
// GetOssResyncStatsRespMsg (2094): u32 head_word, 14 x u64, u8 tail_flag (117 bytes).
// GetOssECResyncStatsRespMsg (2202): u32 head_word, 11 x u64, u8 tail_flag (93 bytes).
// GetECRedoStatusRespMsg (2204): result, u8 detail_flag; with [1] and detail_flag:
//   prep_status (u32 count, then string key unpadded and three u64 per pair), 3 x u32, 4 x u64.
// ECRedoPrepareDataRespMsg (2206): result.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/toolkit/OrvuErr.h"

class GetChunkFileAttribsRespMsg : public NetMessageEncDec<GetChunkFileAttribsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2018;
  static constexpr uint16_t kFlagNsec = 0x1;

  GetChunkFileAttribsRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagNsec; }

  // The attributes for the answering target: hot size and the local flags 0.
  DynamicFileAttribs ToDynAttrs() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    bool ns = obj->IsFeatureFlagSet(kFlagNsec);
    ctx % obj->size % obj->blocks % obj->mtime_s;
    if (ns) ctx % obj->mtime_ns;
    ctx % obj->atime_s;
    if (ns) ctx % obj->atime_ns;
    ctx % obj->ver % obj->result;
  }

  int64_t size = 0;
  uint64_t blocks = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  int64_t atime_s = 0;
  int64_t atime_ns = 0;
  uint64_t ver = 0;
  OrvuErr result = OrvuErr::OK;
};

class TruncLocalFileRespMsg : public NetMessageEncDec<TruncLocalFileRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2022;
  static constexpr uint16_t kFlagNsec = 0x1;
  static constexpr uint16_t kFlagHotSize = 0x2;

  TruncLocalFileRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagNsec | kFlagHotSize; }

  int AttrsFormat() const {
    return (IsFeatureFlagSet(kFlagNsec) ? kDynAttrFmtNsec : 0) | (IsFeatureFlagSet(kFlagHotSize) ? kDynAttrFmtHotSize : 0);
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::DynAttrs(obj->attrs, obj->AttrsFormat()) % obj->result;
  }

  DynamicFileAttribs attrs;
  OrvuErr result = OrvuErr::OK;
};

class SetLocalAttrRespMsg : public NetMessageEncDec<SetLocalAttrRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2034;
  static constexpr uint16_t kFlagNsec = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  SetLocalAttrRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFeatureMask; }

  int AttrsFormat() const { return IsFeatureFlagSet(kFlagNsec) ? kDynAttrFmtNsec : 0; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::DynAttrs(obj->attrs, obj->AttrsFormat()) % obj->result;
  }

  DynamicFileAttribs attrs;
  OrvuErr result = OrvuErr::OK;
};

class CloseChunkRespMsg : public NetMessageEncDec<CloseChunkRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 3008;
  static constexpr uint16_t kFlagNsec = 0x1;
  static constexpr uint16_t kFlagTrailingHotSize = 0x2;
  static constexpr uint16_t kFlagHotSizeInRecord = 0x4;

  CloseChunkRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagNsec | kFlagTrailingHotSize | kFlagHotSizeInRecord; }

  int AttrsFormat() const {
    return (IsFeatureFlagSet(kFlagNsec) ? kDynAttrFmtNsec : 0) |
           (IsFeatureFlagSet(kFlagHotSizeInRecord) ? kDynAttrFmtHotSize : 0);
  }
  bool HasTrailingHotSize() const {
    return IsFeatureFlagSet(kFlagTrailingHotSize) && !IsFeatureFlagSet(kFlagHotSizeInRecord);
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::DynAttrs(obj->attrs, obj->AttrsFormat()) % obj->result;
    if (obj->HasTrailingHotSize()) ctx % obj->hot_size;
  }

  DynamicFileAttribs attrs;
  OrvuErr result = OrvuErr::OK;
  int64_t hot_size = -1;  // negative: not reported
};

class TieringCheckCleanRespMsg : public NetMessageEncDec<TieringCheckCleanRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2138;

  TieringCheckCleanRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->is_clean;
  }

  OrvuErr result = OrvuErr::OK;
  bool is_clean = false;
};

class ListChunkDirIncrementalRespMsg : public NetMessageEncDec<ListChunkDirIncrementalRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2090;

  ListChunkDirIncrementalRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->cursor % obj->names.Sel() % encdec::Collection<true>(obj->values.Sel());
  }

  OrvuErr result = OrvuErr::OK;
  int64_t cursor = 0;
  SendRef<std::list<std::string>> names;
  SendRef<std::list<int32_t>> values;
};

class RmChunkPathsRespMsg : public NetMessageEncDec<RmChunkPathsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2092;

  RmChunkPathsRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0x1; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->paths.Sel();
  }

  SendRef<std::list<std::string>> paths;
};

// Resync counters of a storage target; N counters between a leading word and a trailing flag.
template <size_t N>
struct OssResyncCounters {
  static constexpr uint32_t kWireLen = 4 + 8 * N + 1;
  uint32_t head_word = 0;
  std::array<uint64_t, N> counters{};  // counter_1 .. counter_N
  bool tail_flag = false;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->head_word;
    for (auto& c : obj->counters) ctx % c;
    ctx % obj->tail_flag;
  }
};
using OssResyncStats = OssResyncCounters<14>;
using OssECResyncStats = OssResyncCounters<11>;

class GetOssResyncStatsRespMsg : public NetMessageEncDec<GetOssResyncStatsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2094;

  GetOssResyncStatsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->stats.Sel();
  }

  SendRef<OssResyncStats> stats;
};

class GetOssECResyncStatsRespMsg : public NetMessageEncDec<GetOssECResyncStatsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2202;

  GetOssECResyncStatsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->stats.Sel();
  }

  SendRef<OssECResyncStats> stats;
};

struct ECPrepStatusRecord {
  uint64_t value_1 = 0;
  uint64_t value_2 = 0;
  uint64_t value_3 = 0;

  bool operator==(const ECPrepStatusRecord&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_1 % obj->value_2 % obj->value_3;
  }
};

class GetECRedoStatusRespMsg : public NetMessageEncDec<GetECRedoStatusRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2204;
  static constexpr uint16_t kFlagDetail = 0x1;
  // Smallest pair: an empty key (5 bytes) and the three values.
  static constexpr uint32_t kMinPrepPairLen = 5 + 24;

  GetECRedoStatusRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagDetail; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->detail_flag;
    if (!obj->IsFeatureFlagSet(kFlagDetail) || !obj->detail_flag) return;
    ctx % PrepStatus(obj->prep_status) % obj->tail_u32_1 % obj->tail_u32_2 % obj->tail_u32_3 % obj->tail_u64_1 %
        obj->tail_u64_2 % obj->tail_u64_3 % obj->tail_u64_4;
  }

  OrvuErr result = OrvuErr::OK;
  bool detail_flag = false;
  std::map<std::string, ECPrepStatusRecord> prep_status;
  uint32_t tail_u32_1 = 0;
  uint32_t tail_u32_2 = 0;
  uint32_t tail_u32_3 = 0;
  uint64_t tail_u64_1 = 0;
  uint64_t tail_u64_2 = 0;
  uint64_t tail_u64_3 = 0;
  uint64_t tail_u64_4 = 0;

 private:
  using PrepMap = std::map<std::string, ECPrepStatusRecord>;
  struct PrepRef {
    const PrepMap* out;
    PrepMap* in;
  };
  static PrepRef PrepStatus(const PrepMap& m) { return {&m, nullptr}; }
  static PrepRef PrepStatus(PrepMap& m) { return {nullptr, &m}; }
  friend Encoder& operator%(Encoder& enc, PrepRef r) {
    enc % static_cast<uint32_t>(r.out->size());
    for (const auto& [key, rec] : *r.out) enc % encdec::Str(key, 1) % rec;
    return enc;
  }
  friend Decoder& operator%(Decoder& dec, PrepRef r);
};

class ECRedoPrepareDataRespMsg : public NetMessageEncDec<ECRedoPrepareDataRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2206;

  ECRedoPrepareDataRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
  }

  OrvuErr result = OrvuErr::OK;
};
