// Disposal of one expired recycle-bin entry on the mirror secondary (1206, reply 1207), sent by
// the group master after it disposed of its own copy. Not a mirrored operation, but in the
// mirrored payload frame (MirroredPayloadFrame.h):
//   u32 recycle_id, string eid (unpadded)
// The reply (1207): u32 result, the secondary's OrvuErr; 44 bytes with its header.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"

namespace recycle {

class DisposalSlaveRecycleMsg : public MirroredMessageBase<DisposalSlaveRecycleMsg> {
 public:
  static constexpr uint16_t kMsgType = 1206;
  static constexpr uint16_t kRespMsgType = 1207;

  DisposalSlaveRecycleMsg() : MirroredMessageBase(kMsgType) {}
  DisposalSlaveRecycleMsg(uint32_t recycleId, std::string entryId)
      : MirroredMessageBase(kMsgType), recycle_id(recycleId), eid(std::move(entryId)) {}

  // "(recycle_id={}, eid={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->recycle_id % encdec::Str(obj->eid, 1);
  }

  uint32_t recycle_id = 0;  // the bin that was scanned
  std::string eid;          // the disposed file
};

class DisposalSlaveRecycleRespMsg : public NetMessageEncDec<DisposalSlaveRecycleRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1207;

  explicit DisposalSlaveRecycleRespMsg(uint32_t value = 0) : NetMessageEncDec(kMsgType), result(value) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
  }

  uint32_t result = 0;
};

}  // namespace recycle
