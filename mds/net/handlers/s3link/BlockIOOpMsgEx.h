// BlockIOOpMsgEx (2185): the management node blocks (op 0) or unblocks (op 1) I/O on one bucket
// link id in one of the two block sets. Applied only where this server is master of its data;
// elsewhere the request is answered 0 and changes nothing. List requests (op 2) and others are
// answered InvalidArgument and the connection is closed, a kind
// other than 0 or 1 InvalidArgument; a sender that is not a known management
// node is answered PermissionDenied. The reply never carries ids.
#pragma once

#include "common/net/message/s3link/BlockIOOpMsg.h"

class BlockIOOpMsgEx : public BlockIOOpMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
