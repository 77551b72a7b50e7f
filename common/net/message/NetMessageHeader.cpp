/*
 * Converts the message header between the struct and its little-endian wire form. Encode appends
 * the fields in order while Parse reads them at fixed offsets, so a layout change must be made in
 * both.
 */
#include "common/net/message/NetMessageHeader.h"

#include <cstring>
#include <type_traits>

#include "common/net/message/Encoder.h"

void NetMessageHeader::Encode(Encoder& enc) const {
  enc.Put(msg_len);
  enc.Put(feature_flags);
  enc.Put(compat_flags);
  enc.Put(msg_flags);
  enc.PutBlock(kMsgMagic, sizeof(kMsgMagic));
  enc.Put(msg_type);
  enc.Put(target_id);
  enc.Put(user_id);
  enc.Put(seqno);
  enc.Put(seqdone);
}

namespace {

template <class T>
T FieldAt(const char* buf, size_t len, size_t offset) {
  // With 22 bytes, user_id (offset 20, needs 24) comes back as 0, not as the struct's default
  // kUserIdNone.
  if (buf == nullptr || len < offset + sizeof(T)) return 0;
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Going through unsigned char prevents sign extension: 0x80 must not become 0xFF80 and spoil
    // the higher bytes.
    v = static_cast<U>(v | (static_cast<U>(static_cast<unsigned char>(buf[offset + i])) << (8 * i)));
  }
  return static_cast<T>(v);
}

}  // namespace

NetMessageHeader NetMessageHeader::Parse(const char* buf, size_t len) {
  NetMessageHeader h;
  h.msg_len = FieldAt<uint32_t>(buf, len, 0);
  h.feature_flags = FieldAt<uint16_t>(buf, len, 4);
  h.compat_flags = FieldAt<uint8_t>(buf, len, 6);
  h.msg_flags = FieldAt<uint8_t>(buf, len, 7);
  h.msg_type = FieldAt<uint16_t>(buf, len, 16);
  h.target_id = FieldAt<uint16_t>(buf, len, 18);
  h.user_id = FieldAt<uint32_t>(buf, len, 20);
  h.seqno = FieldAt<uint64_t>(buf, len, 24);
  h.seqdone = FieldAt<uint64_t>(buf, len, 32);
  return h;
}
