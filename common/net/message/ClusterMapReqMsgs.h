// Requests of the cluster-map download that carry a payload of their own. Each payload is
// preceded by the u32 compat word when compat_flags has kCompatFlagLeadingWord. A short payload
// leaves the missing fields zero and fails to decode.
//
// GetNodesMsg (1017): u32 node_type; with 0x10 (paging): u32 offset (id of the last node already
//   received, 0 for the first page), u32 count.
// DownOsdMsg (1135): with 0x01: u16 osd_id; otherwise u32 node_type, u32 node_id.
// recycle::RecycleMsg (1198): u32 op; op 0 and 3: a Recycle record (its id is the recycle
//   id); op 1, 2, 4 and 5: u32 recycle id; any other op: nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/RecycleRespMsgs.h"

class GetNodesMsg : public NetMessageEncDec<GetNodesMsg> {
 public:
  static constexpr uint16_t kMsgType = 1017;
  static constexpr uint16_t kFlagPaging = 0x10;

  explicit GetNodesMsg(uint32_t type = 0) : NetMessageEncDec(kMsgType), node_type(type) {}
  uint16_t GetFeatureMask() const override { return 0x3FF; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type;
    if (obj->IsFeatureFlagSet(kFlagPaging)) ctx % obj->offset % obj->count;
  }

  uint32_t node_type;
  uint32_t offset = 0;
  uint32_t count = 0;
};

class DownOsdMsg : public NetMessageEncDec<DownOsdMsg> {
 public:
  static constexpr uint16_t kMsgType = 1135;
  static constexpr uint16_t kFlagOsd = 0x01;

  DownOsdMsg(uint32_t type = 0, uint32_t id = 0) : NetMessageEncDec(kMsgType), node_type(type), node_id(id) {}
  uint16_t GetFeatureMask() const override { return kFlagOsd; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    if (obj->IsFeatureFlagSet(kFlagOsd)) {
      ctx % obj->osd_id;
    } else {
      ctx % obj->node_type % obj->node_id;
    }
  }

  uint16_t osd_id = 0;
  uint32_t node_type;
  uint32_t node_id;
};

namespace recycle {

class RecycleMsg : public NetMessageEncDec<RecycleMsg> {
 public:
  static constexpr uint16_t kMsgType = 1198;

  explicit RecycleMsg(uint32_t op_code = 0, uint32_t id = 0) : NetMessageEncDec(kMsgType), op(op_code) {
    recycle.id = id;
  }
  // "(op={}, msg='{}')" with the record's text
  std::string ToStr() const override;

  bool CarriesRecord() const { return op == 0 || op == 3; }
  bool CarriesId() const { return op == 1 || op == 2 || op == 4 || op == 5; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op;
    if (obj->CarriesRecord()) {
      Recycle::Encode(&obj->recycle, ctx);
    } else if (obj->CarriesId()) {
      ctx % obj->recycle.id;
    }
  }

  uint32_t op;
  Recycle recycle;
};

}  // namespace recycle
