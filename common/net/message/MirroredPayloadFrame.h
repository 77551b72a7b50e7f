// The payload frame of every mirrored namespace request, around the field list of its class M:
//   [u32 compat_word, when compat_flags has kCompatFlagLeadingWord]
//   M's fields (those marked forwarded only when msg_flags has kMsgFlagForwarded)
//   [origin trailer, when msg_flags has kMsgFlagForwarded: u8 origin_node_type, u32 origin_node_id]
//   [M's forwarded tail (M::EncodeForwardedTail), when M has one and the copy is forwarded]
// The origin is the node from which the mirror primary received the request; the secondary
// uses it to find the same session as the primary. Bytes after the last field are ignored, so a
// forwarded tail is optional and a secondary that does not know it reads the copy as before.
// The frame is the mirrored base itself, so no mirrored class can leave the trailer out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/NodeType.h"

// Base of every mirrored metadata change: may carry the forwarded, selective and seqno flags.
template <class M>
class MirroredMessageBase : public NetMessage {
 public:
  bool IsSupportMirroring() const override { return true; }

  uint32_t origin_node_id() const { return origin_node_id_; }
  NodeType origin_node_type() const { return origin_node_type_; }
  void SetOrigin(NodeType type, uint32_t id) {
    origin_node_type_ = type;
    origin_node_id_ = id;
  }
  bool IsForwarded() const { return this->IsMsgFlagSet(kMsgFlagForwarded); }

  void EncodePayload(Encoder& enc) const final {
    if (this->compat_flags() & kCompatFlagLeadingWord) enc % this->compat_word();
    M::Encode(static_cast<const M*>(this), enc);
    if (IsForwarded()) {
      enc % static_cast<uint8_t>(origin_node_type_) % origin_node_id_;
      if constexpr (requires(const M* m) { M::EncodeForwardedTail(m, enc); }) {
        M::EncodeForwardedTail(static_cast<const M*>(this), enc);
      }
    }
  }

  bool DecodePayload(const char* buf, size_t len) final {
    Decoder dec(buf, len);
    if (this->compat_flags() & kCompatFlagLeadingWord) {
      uint32_t word = 0;
      dec % word;
      this->set_compat_word(word);
    }
    M::Encode(static_cast<M*>(this), dec);
    if (IsForwarded()) {
      uint8_t type = 0;
      uint32_t id = 0;
      // A member that does not fit is left 0.
      dec % type;
      origin_node_type_ = static_cast<NodeType>(type);
      if (!dec.Good()) {
        origin_node_id_ = 0;
        return false;
      }
      dec % id;
      origin_node_id_ = id;
      if (!dec.Good()) return false;
      if constexpr (requires(M * m) { M::EncodeForwardedTail(m, dec); }) {
        M::EncodeForwardedTail(static_cast<M*>(this), dec);
      }
    }
    return dec.Good();
  }

 protected:
  explicit MirroredMessageBase(uint16_t type) : NetMessage(type) {}

 private:
  uint32_t origin_node_id_ = 0;
  NodeType origin_node_type_ = NodeType::kInvalid;
};
