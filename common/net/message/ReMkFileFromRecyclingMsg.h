// Restore of a file from the recycle bin (2197, reply 2198), inside the mirrored frame
// (MirroredPayloadFrame.h); [bit] is a feature_flags bit:
//   u32 inode length, u32 target_node_id, u8 inode_attached, EntryInfo ei,
//   string file (padded to 4), the encoded inode (raw bytes of the inode length),
//   u64 deletion_time, [0x2] string dir_path (padded to 4)
// Bit 0x1 has no field: the file's extended attributes follow the request on the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/PayloadFields.h"

class ReMkFileFromRecyclingMsg : public MirroredMessageBase<ReMkFileFromRecyclingMsg> {
 public:
  static constexpr uint16_t kMsgType = 2197;
  static constexpr uint16_t kRespMsgType = 2198;

  static constexpr uint16_t kFlagXattrsFollow = 0x1;
  static constexpr uint16_t kFlagDirPath = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  ReMkFileFromRecyclingMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    uint32_t inodeLen = static_cast<uint32_t>(obj->inode.size());
    ctx % inodeLen % obj->target_node_id % obj->inode_attached % obj->ei % encdec::Str(obj->file, 4);
    // A statement of its own: the length must have been read before the bytes are.
    ctx % encdec::RawBytes(obj->inode, inodeLen) % obj->deletion_time;
    if (obj->IsFeatureFlagSet(kFlagDirPath)) ctx % encdec::Str(obj->dir_path, 4);
  }

  uint32_t target_node_id = 0;
  bool inode_attached = false;
  EntryInfo ei;  // its eid keys the recycle record
  std::string file;
  std::vector<char> inode;  // the file inode record; empty unless inode_attached
  uint64_t deletion_time = 0;
  std::string dir_path;
};
