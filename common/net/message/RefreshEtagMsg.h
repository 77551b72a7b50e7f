// ETag refresh of a file of a bucket link (3048, reply 3049).
//
// RefreshEtagMsg, inside the mirrored frame (MirroredPayloadFrame.h); [fwd] only when msg_flags
// has kMsgFlagForwarded, [0x1] only with the feature flag kFlagFullPath:
//   EntryInfo ei, etag (padded to 4), [fwd] i64 filesize, [0x1] full_path (padded to 4)
// A sender's request carries the ETag it holds; the primary forwards the ETag and size the
// secondary must store, which is why the size travels only in the forwarded copy.
//
// RefreshEtagRespMsg: [compat word], u32 result, i64 filesize, new_etag (padded to 4).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

class RefreshEtagMsg : public MirroredMessageBase<RefreshEtagMsg> {
 public:
  static constexpr uint16_t kMsgType = 3048;
  static constexpr uint16_t kRespMsgType = 3049;

  static constexpr uint16_t kFlagFullPath = 0x1;

  RefreshEtagMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagFullPath; }
  // "(ei={} etag={} filesize={} full_path={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->etag, 4);
    if (obj->IsForwarded()) ctx % obj->filesize;
    if (obj->IsFeatureFlagSet(kFlagFullPath)) ctx % encdec::Str(obj->full_path, 4);
  }

  EntryInfo ei;
  std::string etag;
  int64_t filesize = 0;
  std::string full_path;  // for log lines only
};

class RefreshEtagRespMsg : public NetMessageEncDec<RefreshEtagRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 3049;

  RefreshEtagRespMsg() : NetMessageEncDec(kMsgType) {}
  RefreshEtagRespMsg(OrvuErr result, int64_t filesize, std::string newEtag)
      : NetMessageEncDec(kMsgType), result(result), filesize(filesize), new_etag(std::move(newEtag)) {}

  // "result={} filesize={} new_etag={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->filesize % encdec::Str(obj->new_etag, 4);
  }

  OrvuErr result = OrvuErr::OK;
  int64_t filesize = 0;
  std::string new_etag;
};
