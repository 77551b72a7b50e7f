// The management node's request to flush one bucket link now (1196), answered by
// CleanS3LinkRespMsg (1197, SimpleRespMsgs.h): 0 when the bucket-link engine was woken for the
// link, 1 otherwise.
//
// Payload, after the compat word when kCompatFlagLeadingWord is set:
//   u32 s3link_id.
#pragma once

#include <cstdint>

#include "common/net/message/NetMessageFamilies.h"

class CleanS3LinkMsg : public NetMessageEncDec<CleanS3LinkMsg> {
 public:
  static constexpr uint16_t kMsgType = 1196;
  static constexpr uint16_t kRespMsgType = 1197;

  CleanS3LinkMsg() : NetMessageEncDec(kMsgType) {}
  explicit CleanS3LinkMsg(uint32_t link_id) : NetMessageEncDec(kMsgType), s3link_id(link_id) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->s3link_id;
  }

  uint32_t s3link_id = 0;
};
