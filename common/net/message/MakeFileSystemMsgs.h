// The make-file-system request to the root owner and the new-root notice it sends to the master
// management node. Payloads (after the u32 compat word when kCompatFlagLeadingWord is set),
// little-endian, unpadded:
//   MakeFileSystemMsg 2069: u32 meta_type (kMetaTypeMirrored: mirror the root directory),
//                           u8 casefold (non-zero: the root folds the case of names)
//   SetRootNodeIDMsg 7117:  u16 root_node_id (the new root owner), u8 mirrored (1: buddy-mirrored)
// Their replies, 2070 and 7118, carry one u32 result (SimpleRespMsgs.h). A missing field reads as
// 0 and fails the decode.
#pragma once

#include <cstdint>

#include "common/net/message/NetMessageFamilies.h"

class MakeFileSystemMsg : public NetMessageEncDec<MakeFileSystemMsg> {
 public:
  static constexpr uint16_t kMsgType = 2069;
  static constexpr uint16_t kRespMsgType = 2070;
  static constexpr uint32_t kMetaTypeMirrored = 2;

  MakeFileSystemMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->meta_type % obj->casefold;
  }

  uint32_t meta_type = 0;
  bool casefold = false;
};

class SetRootNodeIDMsg : public NetMessageEncDec<SetRootNodeIDMsg> {
 public:
  static constexpr uint16_t kMsgType = 7117;
  static constexpr uint16_t kRespMsgType = 7118;

  SetRootNodeIDMsg() : NetMessageEncDec(kMsgType) {}
  SetRootNodeIDMsg(uint16_t root, bool is_mirrored)
      : NetMessageEncDec(kMsgType), root_node_id(root), mirrored(is_mirrored) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->root_node_id % obj->mirrored;
  }

  uint16_t root_node_id = 0;
  bool mirrored = false;
};
