// The client's read of one user extended attribute (GetXAttrMsg, 2103; reply GetXAttrRespMsg,
// 2104). A read behind the read gate: no entry lock, no forwarding. No value longer than
// MdsXattr::kMaxGetValueLen is delivered. A disk error met by the read marks the node out of
// service. A request object belongs to the worker that runs it.
#pragma once

#include "common/net/message/XAttrMsgs.h"
#include "mds/net/QueryMessage.h"

class GetXAttrMsgEx : public QueryMessage<GetXAttrMsg> {
 public:
  // A requested size above this is lowered to it: one byte more than may be delivered, so that a
  // longer attribute is told apart from one that just fits.
  static constexpr int32_t kMaxRequestedSize = 61441;

  GetXAttrMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;
};
