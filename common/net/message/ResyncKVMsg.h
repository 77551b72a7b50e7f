// The request that opens a column-family resync stream from the group master to its secondary
// (2143, reply ResyncKVRespMsg 2144). One codec serves both ends. Payload, after the compat word
// when kCompatFlagLeadingWord:
//   i32 cf      the column family (kv::MdsCf)
//   u16 extra   only with feature bit kFlagExtra; read and not used
// The batch packets that follow on the connection are written by the column-family streamers.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class ResyncKVMsg : public NetMessageEncDec<ResyncKVMsg> {
 public:
  static constexpr uint16_t kMsgType = 2143;
  static constexpr uint16_t kRespMsgType = 2144;
  static constexpr uint16_t kFlagExtra = 1;

  explicit ResyncKVMsg(int32_t columnFamily = 0) : NetMessageEncDec(kMsgType), cf(columnFamily) {}

  uint16_t GetFeatureMask() const override { return 1; }
  // "(cf={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->cf;
    if (obj->IsFeatureFlagSet(kFlagExtra)) ctx % obj->extra;
  }

  int32_t cf = 0;
  uint16_t extra = 0;
};
