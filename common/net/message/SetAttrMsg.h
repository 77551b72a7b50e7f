// Attribute change requests, inside the mirrored frame (MirroredPayloadFrame.h); [bit] is a
// feature_flags bit, fwd a field present only in the copy forwarded to the mirror secondary.
//
// SetAttrMsg (2025, reply 2026), the attributes in wire order:
//   u32 valid_attrs, u32 mode, i64 mtime_sec, [0x8] i64 mtime_nsec, i64 atime_sec,
//   [0x8] i64 atime_nsec, u32 uid, u32 gid (32 bytes, 48 with 0x8), EntryInfo ei,
//   fwd: entry timestamps (64 bytes with 0x8, else 32), [0x4] FileEvent fe
// RefreshEntryInfoMsg (2055, reply 2056):
//   EntryInfo ei, [0x2] FileEvent fe, fwd: entry timestamps (64 bytes with 0x1, else 32)
// The forwarded SetAttrMsg keeps the caller's bits; the primary sets 0x1 in RefreshEntryInfoMsg.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"

class SetAttrMsg : public MirroredMessageBase<SetAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2025;
  static constexpr uint16_t kRespMsgType = 2026;

  static constexpr uint16_t kFlagPassToOsds = 0x1;
  static constexpr uint16_t kFlagFileEvent = 0x4;
  static constexpr uint16_t kFlagNs = 0x8;
  static constexpr uint16_t kFlagLinkAware = 0x10;
  static constexpr uint16_t kFeatureMask = 0x1D;

  // valid_attrs
  static constexpr uint32_t kAttrMode = 0x1;
  static constexpr uint32_t kAttrUid = 0x2;
  static constexpr uint32_t kAttrGid = 0x4;
  static constexpr uint32_t kAttrMtime = 0x8;
  static constexpr uint32_t kAttrAtime = 0x10;

  SetAttrMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    bool ns = obj->IsFeatureFlagSet(kFlagNs);
    ctx % obj->valid_attrs % obj->mode % obj->mtime_sec;
    if (ns) ctx % obj->mtime_nsec;
    ctx % obj->atime_sec;
    if (ns) ctx % obj->atime_nsec;
    ctx % obj->uid % obj->gid % obj->ei;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->entry_timestamps, ns);
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
  }

  uint32_t valid_attrs = 0;
  uint32_t mode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  EntryInfo ei;
  MirroredTimestamps entry_timestamps;
  FileEvent fe;
};

class RefreshEntryInfoMsg : public MirroredMessageBase<RefreshEntryInfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 2055;
  static constexpr uint16_t kRespMsgType = 2056;

  static constexpr uint16_t kFlagTimestampsNs = 0x1;  // set by the primary before forwarding
  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  RefreshEntryInfoMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->entry_timestamps, obj->IsFeatureFlagSet(kFlagTimestampsNs));
  }

  EntryInfo ei;
  FileEvent fe;
  MirroredTimestamps entry_timestamps;
};
