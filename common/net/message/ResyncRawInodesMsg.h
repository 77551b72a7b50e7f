// The request that opens a raw-inode resync stream from the group master to its secondary (2115,
// reply ResyncRawInodesRespMsg 2116). One codec serves both ends: the master fills and sends it,
// the secondary's handler decodes it. Payload, after the compat word when kCompatFlagLeadingWord:
//   string base_path (u32 length, bytes, NUL, no padding)   directory relative to "replica"
//   u8 has_xattrs                                           an xattr stream follows every inode packet
//   u8 whole_dir                                            the secondary recreates the directory
//   u8 is_casefold                                          only with feature bit kFlagCasefold
// Feature bits: kFlagInodesHash, kFlagDentriesHash or kFlagDentriesDir by the directory kind
// (the last makes the secondary move its own copy aside), and kFlagCasefold. Any non-zero byte
// reads as true. The packets that follow on the connection are written by SyncSlaveBase.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class ResyncRawInodesMsg : public NetMessageEncDec<ResyncRawInodesMsg> {
 public:
  static constexpr uint16_t kMsgType = 2115;
  static constexpr uint16_t kRespMsgType = 2116;

  static constexpr uint16_t kFlagInodesHash = 1;
  static constexpr uint16_t kFlagDentriesHash = 2;
  static constexpr uint16_t kFlagDentriesDir = 4;
  static constexpr uint16_t kFlagCasefold = 8;

  ResyncRawInodesMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return 15; }
  // "(base_path={} has_xattrs={} whole_dir={} is_casefold={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->base_path, 1);
    Flag(ctx, obj->has_xattrs);
    Flag(ctx, obj->whole_dir);
    if (obj->IsFeatureFlagSet(kFlagCasefold)) Flag(ctx, obj->is_casefold);
  }

  // Normalised on receipt (no "//", no trailing "/"), so the receiver may join it as it is.
  bool DecodePayload(const char* buf, size_t len) override;

  std::string base_path;
  bool has_xattrs = false;
  bool whole_dir = false;
  bool is_casefold = false;

 private:
  static void Flag(Encoder& enc, bool value) { enc.Put<uint8_t>(value ? 1 : 0); }
  static void Flag(Decoder& dec, bool& value) {
    uint8_t b = 0;
    dec.Get(b);
    value = b != 0;
  }
};
