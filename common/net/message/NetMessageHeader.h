// The header in front of every message, in memory and on the wire.
//
// Wire form, 40 bytes, little-endian:
//   0 u32 msg_len (whole message)   4 u16 feature_flags   6 u8 compat_flags   7 u8 msg_flags
//   8 8 bytes magic "orvu404\0" (written always, never checked)
//  16 u16 msg_type  18 u16 target_id  20 u32 user_id  24 u64 seqno  32 u64 seqdone
#pragma once

#include <cstddef>
#include <cstdint>

class Encoder;

constexpr uint32_t kMsgHeaderLen = 40;
constexpr char kMsgMagic[8] = {'o', 'r', 'v', 'u', '4', '0', '4', '\0'};

// compat_flags
constexpr uint8_t kCompatFlagDefault = 1;       // set in every message this server creates
constexpr uint8_t kCompatFlagLeadingWord = 2;   // payload starts with the u32 compat word

// msg_flags: only classes that support mirroring may carry them.
constexpr uint8_t kMsgFlagForwarded = 1;   // executed as the mirror secondary
constexpr uint8_t kMsgFlagSelective = 2;   // drop only the saved outcome numbered seqdone
constexpr uint8_t kMsgFlagSeqNo = 4;       // carries seqno and seqdone
constexpr uint8_t kMsgFlagsMirrorMask = kMsgFlagForwarded | kMsgFlagSelective | kMsgFlagSeqNo;

constexpr uint32_t kUserIdNone = 0xFFFFFFFF;

struct NetMessageHeader {
  uint32_t msg_len = 0;
  uint16_t feature_flags = 0;
  uint8_t compat_flags = kCompatFlagDefault;
  uint8_t msg_flags = 0;
  uint16_t msg_type = 0;
  uint16_t target_id = 0;
  uint32_t user_id = kUserIdNone;
  uint64_t seqno = 0;
  uint64_t seqdone = 0;

  // Writes the 40-byte wire form (msg_len as it stands) by the encoder's append rule.
  void Encode(Encoder& enc) const;

  // Parses a received buffer field by field: a field is taken only when the buffer holds it
  // whole, otherwise it is 0; the magic is not looked at.
  static NetMessageHeader Parse(const char* buf, size_t len);
};
