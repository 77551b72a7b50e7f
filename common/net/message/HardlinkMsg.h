// Hard link request (2071, reply 2072), inside the mirrored frame (MirroredPayloadFrame.h);
// [bit] is a feature_flags bit, fwd a field present only in the forwarded copy:
//   EntryInfo from, EntryInfo to_dir, string to_name (padded to 4), EntryInfo from_dir,
//   string from_name (padded to 4), [0x2] FileEvent fe,
//   fwd: directory timestamps, file timestamps (each 64 bytes with 0x4, else 32),
//   [0x10] u64 op_timestamps (milliseconds)
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"

class HardlinkMsg : public MirroredMessageBase<HardlinkMsg> {
 public:
  static constexpr uint16_t kMsgType = 2071;
  static constexpr uint16_t kRespMsgType = 2072;

  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFlagTimestampsNs = 0x4;  // set by the primary before forwarding
  static constexpr uint16_t kFlagHasRof = 0x8;
  static constexpr uint16_t kFlagOpTimestamps = 0x10;  // set by the primary before forwarding
  static constexpr uint16_t kFeatureMask = 0x1E;

  HardlinkMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->from % obj->to_dir % encdec::Str(obj->to_name, 4) % obj->from_dir % encdec::Str(obj->from_name, 4);
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) {
      ctx % encdec::Timestamps(obj->dir_timestamps, bit(kFlagTimestampsNs)) %
          encdec::Timestamps(obj->file_timestamps, bit(kFlagTimestampsNs));
    }
    if (bit(kFlagOpTimestamps)) ctx % obj->op_timestamps;
  }

  EntryInfo from;
  EntryInfo to_dir;
  std::string to_name;
  EntryInfo from_dir;
  std::string from_name;
  FileEvent fe;
  MirroredTimestamps dir_timestamps;
  MirroredTimestamps file_timestamps;
  uint64_t op_timestamps = 0;  // seconds * 1000 + nanoseconds / 1000000
};
