// A client's early deletion of one file from a recycle bin (1204; the reply,
// recycle::RecycleDeleteFileRespMsg 1205, is in RecycleRespMsgs.h). A mirrored metadata change,
// in the mirrored payload frame (MirroredPayloadFrame.h):
//   u32 recycle_id, string eid (unpadded)
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"

namespace recycle {

class RecycleDeleteFileMsg : public MirroredMessageBase<RecycleDeleteFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 1204;
  static constexpr uint16_t kRespMsgType = 1205;

  RecycleDeleteFileMsg() : MirroredMessageBase(kMsgType) {}
  RecycleDeleteFileMsg(uint32_t recycleId, std::string entryId)
      : MirroredMessageBase(kMsgType), recycle_id(recycleId), eid(std::move(entryId)) {}

  // "(recycle_id={}, eid={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->recycle_id % encdec::Str(obj->eid, 1);
  }

  uint32_t recycle_id = 0;  // the bin the client means
  std::string eid;          // the recycled file
};

}  // namespace recycle
