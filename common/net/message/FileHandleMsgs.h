// Requests about one open file that neither open nor close it: the release of a handle's
// share-mode reservation (CleanupMsg, 3039; reply 3040) and the file's version counter
// (BumpFileVersionMsg, 3033, reply BumpFileVersionRespMsg 3034; GetFileVersionMsg, 3035,
// reply 3036). [bit] is a feature_flags bit; entry and handle strings are padded to 4.
//
// CleanupMsg (mirrored, no feature bit): u32 client, string fh, EntryInfo ei.
// CleanupRespMsg: [compat word], u32 result, [0x1] u8 renamed, u32 new_owner_id, string fh,
//   string new_extra, string new_peid.
// BumpFileVersionMsg (mirrored): EntryInfo ei, [0x2] FileEvent fe. 0x1 raises the version.
// GetFileVersionMsg: [compat word], EntryInfo ei, [0x1] FileEvent fe (read, not used).
// GetFileVersionRespMsg: [compat word], i32 result, u64 version.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

class CleanupMsg : public MirroredMessageBase<CleanupMsg> {
 public:
  static constexpr uint16_t kMsgType = 3039;
  static constexpr uint16_t kRespMsgType = 3040;

  CleanupMsg() : MirroredMessageBase(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client % encdec::Str(obj->fh, 4) % obj->ei;
  }

  uint32_t client = 0;
  std::string fh;
  EntryInfo ei;
};

class CleanupRespMsg : public NetMessageEncDec<CleanupRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 3040;
  static constexpr uint16_t kFlagRenamed = 0x1;

  CleanupRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit CleanupRespMsg(OrvuErr err) : NetMessageEncDec(kMsgType), result(err) {}

  uint16_t GetFeatureMask() const override { return kFlagRenamed; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagRenamed)) {
      ctx % obj->renamed % obj->new_owner_id % encdec::Str(obj->fh, 4) % encdec::Str(obj->new_extra, 4) %
          encdec::Str(obj->new_peid, 4);
    }
  }

  OrvuErr result = OrvuErr::OK;
  bool renamed = false;
  uint32_t new_owner_id = 0;
  std::string fh;  // the handle at the new owner
  std::string new_extra;
  std::string new_peid;
};

class BumpFileVersionMsg : public MirroredMessageBase<BumpFileVersionMsg> {
 public:
  static constexpr uint16_t kMsgType = 3033;
  static constexpr uint16_t kRespMsgType = 3034;

  static constexpr uint16_t kBumpFileVersionFlagBump = 0x1;
  static constexpr uint16_t kBumpFileVersionFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  BumpFileVersionMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(ei={} fe={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei;
    if (obj->IsFeatureFlagSet(kBumpFileVersionFlagFileEvent)) ctx % obj->fe;
  }

  EntryInfo ei;
  FileEvent fe;
};

class GetFileVersionMsg : public NetMessageEncDec<GetFileVersionMsg> {
 public:
  static constexpr uint16_t kMsgType = 3035;
  static constexpr uint16_t kRespMsgType = 3036;

  static constexpr uint16_t kGetFileVersionFlagFileEvent = 0x1;

  GetFileVersionMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kGetFileVersionFlagFileEvent; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei;
    if (obj->IsFeatureFlagSet(kGetFileVersionFlagFileEvent)) ctx % obj->fe;
  }

  EntryInfo ei;
  FileEvent fe;  // read, not used
};

class GetFileVersionRespMsg : public NetMessageEncDec<GetFileVersionRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 3036;

  GetFileVersionRespMsg() : NetMessageEncDec(kMsgType) {}
  GetFileVersionRespMsg(OrvuErr err, uint64_t v) : NetMessageEncDec(kMsgType), result(err), version(v) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->version;
  }

  OrvuErr result = OrvuErr::OK;
  uint64_t version = 0;
};
