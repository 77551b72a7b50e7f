// The change log's request to the management node and the file-event analysis request with its
// reply. Every payload starts with the u32 compat word when the header's compat_flags has
// kCompatFlagLeadingWord. Integers little-endian.
//
// ListProjectQuotaInfoMsg (2119), feature mask 15: u32 query_type; query_type 0: the identity
//   triple u32 cnt, u32 time, u32 nid; query_type 2, 3 or 4: mnt_path (u32 length, the bytes,
//   one NUL, no padding); any other query_type: nothing more. Answered by 2120
//   (ListProjectQuotaInfoRespMsg, QuotaRespMsgs.h).
// GetAnalysisInfoMsg (2135), feature mask 0: no payload; anything sent is ignored.
// GetAnalysisInfoRespMsg (2136), feature mask 0: a list of AnalysisData (u32 total length with
//   its 8 head bytes, u32 count, the rows). One row: u32 cnt, u32 time, u32 nid; counts as a list
//   of u64 (u32 total length 8 + 8 * count, u32 count, the values); path: u32 length, the bytes,
//   one NUL, zero bytes up to a multiple of 4 counted from the length field.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

class ListProjectQuotaInfoMsg : public NetMessageEncDec<ListProjectQuotaInfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 2119;
  static constexpr uint16_t kRespMsgType = 2120;
  static constexpr uint16_t kFeatureMask = 15;
  // The listing of all project-quota directories, the one the change log asks for.
  static constexpr uint32_t kQueryAllDirs = 1;

  ListProjectQuotaInfoMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "ei=(cnt={} time={} nid={}) query_type={} mnt_path={}".
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->query_type;
    if (obj->query_type == 0) {
      ctx % obj->cnt % obj->time % obj->nid;
    } else if (obj->query_type >= 2 && obj->query_type <= 4) {
      ctx % encdec::Str(obj->mnt_path, 1);
    }
  }

  uint32_t query_type = kQueryAllDirs;
  uint32_t cnt = 0;
  uint32_t time = 0;
  uint32_t nid = 0;
  std::string mnt_path;
};

// One row of the analysis reply: a directory's identity, its counters by event type and its path.
struct AnalysisData {
  static constexpr size_t kCounters = 12;
  // Three u32, an empty counts list and the shortest padded path.
  static constexpr uint32_t kMinWireSize = 12 + 8 + 8;

  uint32_t cnt = 0;
  uint32_t time = 0;
  uint32_t nid = 0;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kCounters, 0);
  std::string path;

  bool operator==(const AnalysisData&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->cnt % obj->time % obj->nid % encdec::Collection<true>(obj->counts) % encdec::Str(obj->path, 4);
  }
};

namespace encdec {
template <>
struct MinWireSize<AnalysisData> {
  static constexpr uint32_t value = AnalysisData::kMinWireSize;
};
}  // namespace encdec

class GetAnalysisInfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 2135;
  GetAnalysisInfoMsg() : SimpleMsg(kMsgType) {}
};

class GetAnalysisInfoRespMsg : public NetMessageEncDec<GetAnalysisInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2136;

  GetAnalysisInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit GetAnalysisInfoRespMsg(std::list<AnalysisData> rows) : NetMessageEncDec(kMsgType), rows(std::move(rows)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->rows);
  }

  std::list<AnalysisData> rows;
};
