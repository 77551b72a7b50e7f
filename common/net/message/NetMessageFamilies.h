// Class templates from which messages are built. The message class M supplies its field list
//   template <class This, class Ctx> static void Encode(This obj, Ctx& ctx);
// (see EncDec.h), used with (const M*, Encoder) to write and (M*, Decoder) to read.
//
// NetMessageEncDec<M>: when compat_flags has kCompatFlagLeadingWord, the payload starts with the
// u32 compat word; then M's fields. The mirrored family, MirroredMessageBase<M>, adds the origin
// trailer and lives in MirroredPayloadFrame.h.
// AcknowledgeableMsgEncDec<M>: M's fields only (the ack id is one of them, where M puts it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/EncDec.h"
#include "common/net/message/NetMessage.h"

namespace netmsg_detail {

template <class M>
void EncodeWithLeadingWord(const NetMessage& msg, const M* obj, Encoder& enc) {
  if (msg.compat_flags() & kCompatFlagLeadingWord) enc % msg.compat_word();
  M::Encode(obj, enc);
}

template <class M>
bool DecodeWithLeadingWord(NetMessage& msg, M* obj, const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (msg.compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    msg.set_compat_word(word);
  }
  M::Encode(obj, dec);
  return dec.Good();
}

}  // namespace netmsg_detail

template <class M>
class NetMessageEncDec : public NetMessage {
 public:
  void EncodePayload(Encoder& enc) const override {
    netmsg_detail::EncodeWithLeadingWord(*this, static_cast<const M*>(this), enc);
  }
  bool DecodePayload(const char* buf, size_t len) override {
    return netmsg_detail::DecodeWithLeadingWord(*this, static_cast<M*>(this), buf, len);
  }

 protected:
  explicit NetMessageEncDec(uint16_t type) : NetMessage(type) {}
};

// A datagram answered by an acknowledgement. An empty ack id asks for the normal reply instead.
class AcknowledgeableMsg : public NetMessage {
 public:
  const std::string& ack_id() const { return ack_id_; }
  void SetAckId(std::string id) { ack_id_ = std::move(id); }

 protected:
  explicit AcknowledgeableMsg(uint16_t type) : NetMessage(type) {}
  // The field of M's list that carries the id; each message's layout gives its alignment.
  std::string ack_id_;
};

template <class M>
class AcknowledgeableMsgEncDec : public AcknowledgeableMsg {
 public:
  void EncodePayload(Encoder& enc) const override { M::Encode(static_cast<const M*>(this), enc); }
  bool DecodePayload(const char* buf, size_t len) override {
    Decoder dec(buf, len);
    M::Encode(static_cast<M*>(this), dec);
    return dec.Good();
  }

 protected:
  explicit AcknowledgeableMsgEncDec(uint16_t type) : AcknowledgeableMsg(type) {}
};
