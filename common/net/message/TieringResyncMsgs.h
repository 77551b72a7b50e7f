// The query of the tiering resync records. Payloads follow the u32 compat word when
// compat_flags has kCompatFlagLeadingWord; little-endian, packed.
//   GetS3TieringResyncDataMsg (2179): u16 (carried, not read), then the tiering ids as a
//     collection with total length: u32 8 + 4 x n, u32 n, n x u32.
//   GetS3TieringResyncDataRespMsg (2180): u32 result (always 0), then the records as a
//     collection with total length: u32 8 + 53 x n, u32 n, n records of 53 bytes
//     (S3TieringResyncInfo, S3Cfg.h).
// A total length that differs from the bytes the collection takes fails the decode.
#pragma once

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/S3Cfg.h"

class GetS3TieringResyncDataMsg : public NetMessageEncDec<GetS3TieringResyncDataMsg> {
 public:
  static constexpr uint16_t kMsgType = 2179;
  static constexpr uint16_t kRespMsgType = 2180;

  GetS3TieringResyncDataMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->unused % encdec::Collection<true>(obj->tiering_ids);
  }

  uint16_t unused = 0;
  std::vector<uint32_t> tiering_ids;
};

class GetS3TieringResyncDataRespMsg : public NetMessageEncDec<GetS3TieringResyncDataRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2180;

  GetS3TieringResyncDataRespMsg() : NetMessageEncDec(kMsgType) {}
  GetS3TieringResyncDataRespMsg(uint32_t result, std::list<S3TieringResyncInfo> infos)
      : NetMessageEncDec(kMsgType), result(result), infos(std::move(infos)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % encdec::Collection<true>(obj->infos);
  }

  uint32_t result = 0;
  std::list<S3TieringResyncInfo> infos;
};
