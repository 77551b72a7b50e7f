// Sets the consistency state (OsdConsistencyState: 0 clean, 1 dirty, 2 warning, 3 dirty after a
// full-resync verdict) of the listed targets or nodes (type 1055, answered by
// SetOsdConsistencyStatesRespMsg 1056, a SimpleIntMsg with the result).
//
// Payload (little-endian, no leading compat word; [bit] is a feature_flags bit):
//   u32 node type of the listed ids
//   u32 8 + 2n, u32 n, n * u16 ids
//   u32 8 + m, u32 m, m * u8 states (the k-th state for the k-th id)
//   ack id: u32 length, bytes, NUL, zeros to a multiple of 4 counted from the length word
//   u8 first flag, u8 second flag, [0x2] u16
// A length word that differs from its list's count fails the read.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/NodeType.h"

class SetOsdConsistencyStatesMsg : public AcknowledgeableMsgEncDec<SetOsdConsistencyStatesMsg> {
 public:
  static constexpr uint16_t kMsgType = 1055;
  static constexpr uint16_t kRespMsgType = 1056;
  static constexpr uint16_t kFlagTrailingWord = 0x2;

  SetOsdConsistencyStatesMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  SetOsdConsistencyStatesMsg(NodeType type, std::vector<uint16_t> ids, std::vector<uint8_t> states)
      : AcknowledgeableMsgEncDec(kMsgType), node_type(type), osd_ids(std::move(ids)), states(std::move(states)) {}

  uint16_t GetFeatureMask() const override { return 0x7; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type % encdec::Collection<true>(obj->osd_ids) % encdec::Collection<true>(obj->states) %
        encdec::Str(obj->ack_id_, 4) % obj->flag_a % obj->flag_b;
    if (obj->IsFeatureFlagSet(kFlagTrailingWord)) ctx % obj->trailing;
  }

  NodeType node_type = NodeType::kInvalid;
  std::vector<uint16_t> osd_ids;
  std::vector<uint8_t> states;
  bool flag_a = false;
  bool flag_b = false;
  uint16_t trailing = 0;
};
