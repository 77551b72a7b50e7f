// The management node's list of users or groups over a quota in one storage pool (2077 -> 2078):
// applied to the exceeded-quota store of every storage target of the pool, replacing that kind
// of list. Only a known management node may send it (others get PermissionDenied and change
// nothing); with quota enforcement off the answer is InternalError, for an unknown pool
// UnknownPool, and for a target without a store UnknownOsd, the targets before it (ascending)
// already holding the new list. Runs on a control worker.
#pragma once

#include "common/net/message/QuotaMsgs.h"

class SetExceededQuotaMsgEx : public SetExceededQuotaMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
