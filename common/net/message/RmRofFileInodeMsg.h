// Removal of one link of a renamed-open-file inode on the server that keeps it (2063, reply
// 2064 RmRofFileInodeRespMsg, a u32 result). Sent by a server that removed a name whose inode
// is kept elsewhere; a mirrored inode is addressed to its group, so the master receives it.
// Inside the mirrored frame (MirroredPayloadFrame.h); [bit] is a feature_flags bit:
//   EntryInfo ei, string path (padded to 4), u32 recycle_id, u32 client,
//   [0x1] u64 op_timestamps
// [0x2] (no field): a repeat of an unanswered request; the keeper lowers the count only for a
// far name it still counts.
// The wire order of path and recycle_id differs from their declaration order. The requesting
// servers send compat flags 1 and user id 0xFFFFFFFF; the removal of an unmirrored far name sends
// its time with bit 0x1 (the same in every repeat), others none, and the keeper's primary then
// assigns op_timestamps and forwards it with the flag set.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/PayloadFields.h"

class RmRofFileInodeMsg : public MirroredMessageBase<RmRofFileInodeMsg> {
 public:
  static constexpr uint16_t kMsgType = 2063;
  static constexpr uint16_t kRespMsgType = 2064;

  static constexpr uint16_t kFlagOpTimestamps = 0x1;
  static constexpr uint16_t kFlagOnce = 0x2;
  // Set by a mirrored keeper's primary on its forward: op_timestamps is the removal's fall token,
  // which the secondary traces as the primary did.
  static constexpr uint16_t kFlagFallToken = 0x4;
  static constexpr uint16_t kFeatureMask = 0x7;

  RmRofFileInodeMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool IsSupportsOriginalClientID() const override { return true; }
  // "client={} ei={}"
  std::string ToStr() const override;
  uint32_t GetClientId() const { return client; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->path, 4) % obj->recycle_id % obj->client;
    if (obj->IsFeatureFlagSet(kFlagOpTimestamps)) ctx % obj->op_timestamps;
  }

  EntryInfo ei;                // the file whose inode loses a link; owner: the keeper (or its group)
  uint32_t recycle_id = 0;     // the bin the requesting server chose; 0: none
  std::string path;            // full path of the removed name, for the recycle bin
  uint32_t client = 0;         // the client on whose behalf the requesting server acts
  uint64_t op_timestamps = 0;  // milliseconds; 0: not assigned yet
};
