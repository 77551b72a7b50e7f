// Extended attribute requests, inside the mirrored frame (MirroredPayloadFrame.h); [bit] is a
// feature_flags bit, fwd a field present only in the copy forwarded to the mirror secondary. The
// primary sets 0x1 before forwarding, so the secondary receives 64-byte timestamps.
//
// SetXAttrMsg (2107, reply 2108):
//   EntryInfo ei, unpadded name, counted bytes value, u32 flags, [0x2] FileEvent fe,
//   fwd: entry timestamps (64 bytes with 0x1, else 32)
// RemoveXAttrMsg (2105, reply 2106):
//   EntryInfo ei, unpadded name, [0x2] FileEvent fe, fwd: entry timestamps
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"

class SetXAttrMsg : public MirroredMessageBase<SetXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2107;
  static constexpr uint16_t kRespMsgType = 2108;

  static constexpr uint16_t kFlagTimestampsNs = 0x1;
  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  SetXAttrMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->name, 1) % encdec::Collection<false>(obj->value) % obj->flags;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->entry_timestamps, obj->IsFeatureFlagSet(kFlagTimestampsNs));
  }

  EntryInfo ei;
  std::string name;
  std::vector<char> value;  // may be empty
  uint32_t flags = 0;       // of the set operation, passed to the attribute store
  FileEvent fe;
  MirroredTimestamps entry_timestamps;
};

class RemoveXAttrMsg : public MirroredMessageBase<RemoveXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2105;
  static constexpr uint16_t kRespMsgType = 2106;

  static constexpr uint16_t kFlagTimestampsNs = 0x1;
  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  RemoveXAttrMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->name, 1);
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->entry_timestamps, obj->IsFeatureFlagSet(kFlagTimestampsNs));
  }

  EntryInfo ei;
  std::string name;
  FileEvent fe;
  MirroredTimestamps entry_timestamps;
};
