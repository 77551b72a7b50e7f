// The one-way messages a connecting node sends on a new stream connection before its first
// request: the authentication value, the queueing mode and who it is. None is answered.
//
// Payloads (after the u32 compat word when kCompatFlagLeadingWord is set), little-endian:
//   SetChannelDirectMsg    4001: u32 value (0 indirect, anything else direct)
//   AuthenticateChannelMsg 4007: u64 authentication hash
//   PeerInfoMsg            4011: u32 node type, u32 numeric node id
// A payload shorter than its fields fails decoding; a longer one is accepted.
#pragma once

#include <cstdint>

#include "common/net/message/SimpleMsg.h"
#include "common/toolkit/NodeType.h"

class SetChannelDirectMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 4001;
  explicit SetChannelDirectMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};

class AuthenticateChannelMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kMsgType = 4007;
  explicit AuthenticateChannelMsg(uint64_t value = 0) : SimpleInt64Msg(kMsgType, value) {}
};

class PeerInfoMsg : public NetMessageEncDec<PeerInfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 4011;

  PeerInfoMsg() : NetMessageEncDec(kMsgType) {}
  PeerInfoMsg(NodeType type, uint32_t id) : NetMessageEncDec(kMsgType), node_type_(static_cast<uint32_t>(type)), node_id_(id) {}

  NodeType node_type() const { return static_cast<NodeType>(node_type_); }
  uint32_t node_id() const { return node_id_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type_ % obj->node_id_;
  }

 private:
  uint32_t node_type_ = 0;
  uint32_t node_id_ = 0;
};
