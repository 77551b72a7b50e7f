// A moved directory's new parent, told to the owner of its inode (UpdateDirParentMsg, 2081;
// reply UpdateDirParentRespMsg, 2082, a u32 result). Sent by the rename that moved the
// directory's dentry, after the source dentry went. Inside the mirrored frame
// (MirroredPayloadFrame.h); fwd a field present only in the copy forwarded to the secondary:
//   EntryInfo ei (parent entry id: the new parent's), u32 parent_node,
//   fwd: the directory's timestamps (64 bytes with feature bit 0x1, else 32)
// Feature bit 0x2, set by a primary on the copy it forwards: the change puts back the parent the
// last one replaced, so the secondary ends the note of it as the primary did.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"

class UpdateDirParentMsg : public MirroredMessageBase<UpdateDirParentMsg> {
 public:
  static constexpr uint16_t kMsgType = 2081;
  static constexpr uint16_t kRespMsgType = 2082;

  static constexpr uint16_t kUpdateDirParentTimestampsNs = 0x1;
  static constexpr uint16_t kUpdateDirParentPutBack = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  UpdateDirParentMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % obj->parent_node;
    if (obj->IsForwarded()) {
      ctx % encdec::Timestamps(obj->timestamps, obj->IsFeatureFlagSet(kUpdateDirParentTimestampsNs));
    }
  }

  EntryInfo ei;              // the moved directory
  uint32_t parent_node = 0;  // owner of the new parent (its group id when mirrored)
  MirroredTimestamps timestamps;
};
