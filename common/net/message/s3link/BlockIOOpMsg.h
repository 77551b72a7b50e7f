// Blocking I/O on bucket links (BlockIOOpMsg, 2185; reply BlockIOOpRespMsg, 2186). The
// management node blocks (op 0) or unblocks (op 1) one link id in block set `kind` (0 or 1) of a
// metadata server; a metadata server asks the management node for both sets with op 2, whose
// reply carries them.
//
// BlockIOOpMsg, after the compat word when kCompatFlagLeadingWord is set:
//   u32 op, u32 kind, u32 link_id
// BlockIOOpRespMsg, after the same compat word:
//   u32 result, then each set as u32 length (8 + 4 x count), u32 count, count x u32 id
// A reply whose length word disagrees with its count does not decode. No feature bits, no
// message flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"

class BlockIOOpMsg : public NetMessageEncDec<BlockIOOpMsg> {
 public:
  static constexpr uint16_t kMsgType = 2185;
  static constexpr uint16_t kRespMsgType = 2186;
  static constexpr uint32_t kOpBlock = 0;
  static constexpr uint32_t kOpUnblock = 1;
  static constexpr uint32_t kOpList = 2;

  BlockIOOpMsg() : NetMessageEncDec(kMsgType) {}
  BlockIOOpMsg(uint32_t op_, uint32_t kind_, uint32_t link_id_)
      : NetMessageEncDec(kMsgType), op(op_), kind(kind_), link_id(link_id_) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % obj->kind % obj->link_id;
  }

  uint32_t op = 0;
  uint32_t kind = 0;
  uint32_t link_id = 0;
};

class BlockIOOpRespMsg : public NetMessageEncDec<BlockIOOpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2186;

  BlockIOOpRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit BlockIOOpRespMsg(uint32_t result_, std::vector<uint32_t> ids0 = {}, std::vector<uint32_t> ids1 = {})
      : NetMessageEncDec(kMsgType),
        result(result_),
        kind0_link_ids(std::move(ids0)),
        kind1_link_ids(std::move(ids1)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % encdec::Collection<true>(obj->kind0_link_ids) % encdec::Collection<true>(obj->kind1_link_ids);
  }

  uint32_t result = 0;
  std::vector<uint32_t> kind0_link_ids;
  std::vector<uint32_t> kind1_link_ids;
};
