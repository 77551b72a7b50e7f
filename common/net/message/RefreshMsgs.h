// Pushed refresh requests of the management node that carry no data of their own, and the
// IO-block request of a master switch. None has a compat word.
//
// RefreshNicsStatesMsg (1052, acknowledgeable family, no ack id on the wire, no reply): u32 node
//   type whose NICs changed. At least 4 bytes; further bytes are ignored. A shorter payload
//   leaves the node type 0 and fails.
// RefreshPoolMsg (1070), RefreshS3InfoMsg (1147), RefreshRecycleInfoMsg (1202): the ack id
//   alone (u32 length n, n bytes, one 0 byte, no padding); fewer than n + 5 bytes or a byte
//   other than 0 after the id fails; bytes after it are ignored. Answered by AckMsg only.
// SetOsdBlockMsg (2157, reply SetOsdBlockRespMsg 2158): no payload; feature flags 1 and 2 are
//   allowed and change nothing.
#pragma once

#include <cstdint>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

class RefreshNicsStatesMsg : public AcknowledgeableMsgEncDec<RefreshNicsStatesMsg> {
 public:
  static constexpr uint16_t kMsgType = 1052;
  RefreshNicsStatesMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  explicit RefreshNicsStatesMsg(uint32_t type) : AcknowledgeableMsgEncDec(kMsgType), node_type(type) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type;
  }
  bool DecodePayload(const char* buf, size_t len) override {
    if (AcknowledgeableMsgEncDec::DecodePayload(buf, len)) return true;
    node_type = 0;
    return false;
  }

  uint32_t node_type = 0;  // NodeType
};

class RefreshPoolMsg : public AcknowledgeableMsgEncDec<RefreshPoolMsg> {
 public:
  static constexpr uint16_t kMsgType = 1070;
  RefreshPoolMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

class RefreshS3InfoMsg : public AcknowledgeableMsgEncDec<RefreshS3InfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 1147;
  RefreshS3InfoMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

class RefreshRecycleInfoMsg : public AcknowledgeableMsgEncDec<RefreshRecycleInfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 1202;
  RefreshRecycleInfoMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

class SetOsdBlockMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 2157;
  static constexpr uint16_t kRespMsgType = 2158;
  SetOsdBlockMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 3; }
};
