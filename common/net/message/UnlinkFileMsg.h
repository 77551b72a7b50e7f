// Removal requests, inside the mirrored frame (MirroredPayloadFrame.h); [bit] is a feature_flags
// bit, fwd a field present only in the copy forwarded to the mirror secondary; strings padded to 4.
//
// UnlinkFileMsg (2007, reply 2008):
//   [0x4] u64 extra_value, EntryInfo pei, string name, [0x1] FileEvent fe,
//   fwd: parent timestamps, EntryInfo ei, file timestamps (each 64 bytes with 0x2, else 32),
//   [0x40] u32 recycle_id, [0x80] u64 op_timestamps
//   The last two are written whenever their bits are set but read only from a forwarded copy;
//   elsewhere they are trailing bytes.
// RmDirMsg (2003, reply 2004):
//   [0x4] u64 extra_value, [0x8] u64 project_value, [0x10] u32 tiering, EntryInfo pei,
//   string name, [0x1] FileEvent fe, fwd: parent timestamps (64 bytes with 0x2, else 32)
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/PayloadFields.h"

class UnlinkFileMsg : public MirroredMessageBase<UnlinkFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 2007;
  static constexpr uint16_t kRespMsgType = 2008;

  static constexpr uint16_t kFlagFileEvent = 0x1;
  static constexpr uint16_t kFlagTimestampsNs = 0x2;
  static constexpr uint16_t kFlagExtraValue = 0x4;
  static constexpr uint16_t kFlagSkipBlockedLinkCheck = 0x8;
  static constexpr uint16_t kFlagLinkAware = 0x10;
  static constexpr uint16_t kFlagRecycleId = 0x40;
  static constexpr uint16_t kFlagOpTimestamps = 0x80;
  static constexpr uint16_t kFeatureMask = 0xDF;
  // What the primary sets before forwarding.
  static constexpr uint16_t kForwardFlags = kFlagTimestampsNs | kFlagRecycleId | kFlagOpTimestamps;

  UnlinkFileMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    bool fwd = obj->IsForwarded();
    if (bit(kFlagExtraValue)) ctx % obj->extra_value;
    ctx % obj->pei % encdec::Str(obj->name, 4);
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (fwd) {
      ctx % encdec::Timestamps(obj->parent_timestamps, bit(kFlagTimestampsNs)) % obj->ei %
          encdec::Timestamps(obj->file_timestamps, bit(kFlagTimestampsNs));
    }
    bool take = encdec::kWriting<Ctx> || fwd;
    if (take && bit(kFlagRecycleId)) ctx % obj->recycle_id;
    if (take && bit(kFlagOpTimestamps)) ctx % obj->op_timestamps;
  }

  uint64_t extra_value = 0;  // carried, not interpreted
  EntryInfo pei;
  std::string name;
  FileEvent fe;
  MirroredTimestamps parent_timestamps;
  EntryInfo ei;  // the unlinked file as the primary found it
  MirroredTimestamps file_timestamps;
  uint32_t recycle_id = 0;     // 0: none
  uint64_t op_timestamps = 0;  // deletion time in milliseconds
};

class RmDirMsg : public MirroredMessageBase<RmDirMsg> {
 public:
  static constexpr uint16_t kMsgType = 2003;
  static constexpr uint16_t kRespMsgType = 2004;

  static constexpr uint16_t kFlagFileEvent = 0x1;
  static constexpr uint16_t kFlagTimestampsNs = 0x2;
  static constexpr uint16_t kFlagExtraValue = 0x4;
  // On success the removed directory's project quota records go (instead of one directory less).
  static constexpr uint16_t kFlagProjectValue = 0x8;
  // On success the S3 statistics of `tiering` go.
  static constexpr uint16_t kFlagTiering = 0x10;
  static constexpr uint16_t kFlagSkipBlockedLinkCheck = 0x20;
  static constexpr uint16_t kFeatureMask = 0x3F;

  RmDirMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    if (bit(kFlagExtraValue)) ctx % obj->extra_value;
    if (bit(kFlagProjectValue)) ctx % obj->project_value;
    if (bit(kFlagTiering)) ctx % obj->tiering;
    ctx % obj->pei % encdec::Str(obj->name, 4);
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->parent_timestamps, bit(kFlagTimestampsNs));
  }

  uint64_t extra_value = 0;   // carried, not interpreted
  uint64_t project_value = 0;  // passed on to the removal of a remote directory inode
  uint32_t tiering = 0;        // the removed directory's tiering id
  EntryInfo pei;
  std::string name;
  FileEvent fe;
  MirroredTimestamps parent_timestamps;
};
