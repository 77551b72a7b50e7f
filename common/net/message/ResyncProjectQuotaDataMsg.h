// The request that carries project-quota records to a mirror secondary (2159, reply
// ResyncProjectQuotaDataRespMsg 2160); this server only receives it. Payload, after the compat
// word when kCompatFlagLeadingWord:
//   u64 size   length of the record stream that follows the request on the connection
// The record stream is one key/value collection in the column-family batch layout
// (mds/resync/KvBatchPacket.h): u32 total, u32 count, then count keys and values, each u32
// length, the bytes and one NUL. No feature bit is used.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class ResyncProjectQuotaDataMsg : public NetMessageEncDec<ResyncProjectQuotaDataMsg> {
 public:
  static constexpr uint16_t kMsgType = 2159;
  static constexpr uint16_t kRespMsgType = 2160;

  explicit ResyncProjectQuotaDataMsg(uint64_t streamSize = 0) : NetMessageEncDec(kMsgType), size(streamSize) {}

  // "(size={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->size;
  }

  uint64_t size = 0;
};
