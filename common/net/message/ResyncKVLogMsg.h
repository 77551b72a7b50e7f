// The request that opens an operation-log resync stream from the group master to its secondary
// (2149, reply ResyncKVLogRespMsg 2150). One codec serves both ends: the master's log syncer fills
// and sends it, the secondary's handler decodes it. Payload, after the compat word when
// kCompatFlagLeadingWord:
//   u8 has_xattrs   an xattr stream follows every packet of a present file or directory
// Feature bits: kFlagOpLog (always set by the master) and kFlagCasefold (directory packets carry
// the casefold byte). Any non-zero byte reads as true. The packets that follow on the connection
// are written by LogSyncer.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class ResyncKVLogMsg : public NetMessageEncDec<ResyncKVLogMsg> {
 public:
  static constexpr uint16_t kMsgType = 2149;
  static constexpr uint16_t kRespMsgType = 2150;

  static constexpr uint16_t kFlagOpLog = 1;
  static constexpr uint16_t kFlagCasefold = 2;
  // How long the secondary waits for the next record of a stream before it drops the
  // connection; the master ends a stream it has nothing to send for well before that.
  static constexpr int kRecordWaitMs = 120000;

  ResyncKVLogMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagOpLog | kFlagCasefold; }
  // "(has_xattrs={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    Flag(ctx, obj->has_xattrs);
  }

  bool has_xattrs = false;

 private:
  static void Flag(Encoder& enc, bool value) { enc.Put<uint8_t>(value ? 1 : 0); }
  static void Flag(Decoder& dec, bool& value) {
    uint8_t b = 0;
    dec.Get(b);
    value = b != 0;
  }
};
