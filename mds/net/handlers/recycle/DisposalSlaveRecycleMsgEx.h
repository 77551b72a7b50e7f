// Handler of recycle::DisposalSlaveRecycleMsg (1206) on the mirror secondary: the master disposed
// of an expired recycle-bin entry and the secondary disposes of its own copy the same way
// (MetaKV::DisposalRecycleFile), answering DisposalSlaveRecycleRespMsg (1207) with the result.
// Not a mirrored request: no session, no sequence number, no entry lock. Only a secondary serves
// it, and only from its group's master; others get PermissionDenied (24) and a WARN line.
#pragma once

#include "common/net/message/DisposalSlaveRecycleMsg.h"

namespace recycle {

class DisposalSlaveRecycleMsgEx : public DisposalSlaveRecycleMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

}  // namespace recycle
