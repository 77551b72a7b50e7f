// The master's notice to its mirror secondary that a resync starts (2087, reply
// OssResyncStartedRespMsg 2088, an integer result). Payload, after the compat word when
// kCompatFlagLeadingWord:
//   u16 osd    node id of the secondary the resync is meant for
//   u8  mode   non-zero: a full resync, else an incremental one
// At least 3 bytes (7 with the compat word); feature mask 1, no bit changes the payload.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class OssResyncStartedMsg : public NetMessageEncDec<OssResyncStartedMsg> {
 public:
  static constexpr uint16_t kMsgType = 2087;
  static constexpr uint16_t kRespMsgType = 2088;

  OssResyncStartedMsg() : NetMessageEncDec(kMsgType) {}
  OssResyncStartedMsg(uint16_t osd_id, bool full) : NetMessageEncDec(kMsgType), osd(osd_id), mode(full) {}

  uint16_t GetFeatureMask() const override { return 1; }
  // "(osd={} mode={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->osd;
    Flag(ctx, obj->mode);
  }

  uint16_t osd = 0;
  bool mode = false;

 private:
  static void Flag(Encoder& enc, bool value) { enc.Put<uint8_t>(value ? 1 : 0); }
  static void Flag(Decoder& dec, bool& value) {
    uint8_t b = 0;
    dec.Get(b);
    value = b != 0;
  }
};
