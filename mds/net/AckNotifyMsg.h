// The acknowledge notification (3031, answered by AckNotifyRespMsg 3032): what the master of a
// mirror group sends its secondary for a sequence-numbered request that the secondary does not
// execute, so that the secondary's session drops the outcomes the requester acknowledged. Sent
// for every replayed outcome, and for a request that ran on the master alone only when its
// seqdone released an outcome the secondary holds too (MirroredMessage.h).
//
// Payload inside the mirrored frame (MirroredPayloadFrame.h), little-endian:
//   [u32 compat_word, when compat_flags has kCompatFlagLeadingWord]
//   u32 client_id                  the client another metadata server acted for, else 0
//   [u8 origin_node_type, u32 origin_node_id, when msg_flags has kMsgFlagForwarded]
// 4, 8, 9 or 13 bytes; the origin id follows its one-byte type without padding. A notification
// is always sent forwarded, so 9 bytes (13 with a compat word).
#pragma once

#include <cstdint>

#include "common/net/message/MirroredPayloadFrame.h"

class AckNotifyMsg : public MirroredMessageBase<AckNotifyMsg> {
 public:
  static constexpr uint16_t kMsgType = 3031;
  static constexpr uint16_t kRespMsgType = 3032;

  AckNotifyMsg() : MirroredMessageBase(kMsgType) {}

  bool IsSupportsOriginalClientID() const override { return true; }

  uint32_t client_id() const { return client_id_; }
  void set_client_id(uint32_t id) { client_id_ = id; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client_id_;
  }

 private:
  uint32_t client_id_ = 0;
};
