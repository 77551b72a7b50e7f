// One group of a group map, pushed by the management node. Acknowledgeable: the ack id closes
// the payload (u32 length, bytes, NUL, no padding). A group id of 0 asks for a new id. No compat
// word; the feature mask is 0. Little-endian.
//
// SetMirrorGroupMsg (1045, reply SetMirrorGroupRespMsg 1046):
//   u32 node_type (1 metadata servers, 2 storage targets), u16 master, u16 secondary,
//   u16 group_id, u8 allow_update, ack id
// SetStandbyGroupMsg (1077, reply SetStandbyGroupRespMsg 1078):
//   u16 master, u16 standby, u16 group_id, u8 allow_update, ack id
// SetECGroupMsg (1212, reply SetECGroupRespMsg 1213):
//   u16 group_id, u16 word_m, u16 word_master, u16 word_k, u32 8 + 2n, u32 n, n * u16 members,
//   u8 allow_update, ack id
//   Receivers read the first group word as m, the second as the master target and the third as
//   k; whoever pushes a group writes them so.
// Replies ([compat word] under kCompatFlagLeadingWord): u32 result, u16 group_id set (0 when
//   refused), u16 0.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"

class SetMirrorGroupMsg : public AcknowledgeableMsgEncDec<SetMirrorGroupMsg> {
 public:
  static constexpr uint16_t kMsgType = 1045;
  static constexpr uint16_t kRespMsgType = 1046;
  SetMirrorGroupMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type % obj->master % obj->secondary % obj->group_id % obj->allow_update %
        encdec::Str(obj->ack_id_, 1);
  }

  uint32_t node_type = 0;  // NodeType
  uint16_t master = 0;
  uint16_t secondary = 0;
  uint16_t group_id = 0;
  bool allow_update = false;
};

class SetStandbyGroupMsg : public AcknowledgeableMsgEncDec<SetStandbyGroupMsg> {
 public:
  static constexpr uint16_t kMsgType = 1077;
  static constexpr uint16_t kRespMsgType = 1078;
  SetStandbyGroupMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->master % obj->standby % obj->group_id % obj->allow_update % encdec::Str(obj->ack_id_, 1);
  }

  uint16_t master = 0;
  uint16_t standby = 0;
  uint16_t group_id = 0;
  bool allow_update = false;
};

class SetECGroupMsg : public AcknowledgeableMsgEncDec<SetECGroupMsg> {
 public:
  static constexpr uint16_t kMsgType = 1212;
  static constexpr uint16_t kRespMsgType = 1213;
  SetECGroupMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->group_id % obj->word_m % obj->word_master % obj->word_k % encdec::Collection<true>(obj->members) %
        obj->allow_update % encdec::Str(obj->ack_id_, 1);
  }

  uint16_t group_id = 0;
  uint16_t word_m = 0;
  uint16_t word_master = 0;
  uint16_t word_k = 0;
  std::vector<uint16_t> members;
  bool allow_update = false;
};

// The reply layout the three share.
template <class R>
class GroupRespMsg : public NetMessageEncDec<R> {
 public:
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->group_id % obj->reserved;
  }

  uint32_t result = 0;  // OrvuErr
  uint16_t group_id = 0;
  uint16_t reserved = 0;

 protected:
  GroupRespMsg(uint16_t type, uint32_t res, uint16_t id) : NetMessageEncDec<R>(type), result(res), group_id(id) {}
};

class SetMirrorGroupRespMsg : public GroupRespMsg<SetMirrorGroupRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1046;
  explicit SetMirrorGroupRespMsg(uint32_t res = 0, uint16_t id = 0) : GroupRespMsg(kMsgType, res, id) {}
};

class SetStandbyGroupRespMsg : public GroupRespMsg<SetStandbyGroupRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1078;
  explicit SetStandbyGroupRespMsg(uint32_t res = 0, uint16_t id = 0) : GroupRespMsg(kMsgType, res, id) {}
};

class SetECGroupRespMsg : public GroupRespMsg<SetECGroupRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1213;
  explicit SetECGroupRespMsg(uint32_t res = 0, uint16_t id = 0) : GroupRespMsg(kMsgType, res, id) {}
};
