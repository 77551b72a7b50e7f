// Handler of DelKVMsg: deletes keys of one column family of the local database directly, without
// op-log entries, mirroring or entry locks, in either mirror role, and answers DelKVRespMsg with
// the result. Only administrative senders (SenderCheck) are served; others get PermissionDenied
// (24). A family index above the last is refused with InvalidArgument (20) before the database is
// touched.
#pragma once

#include "common/net/message/AdminKVMsgs.h"

class DelMetaKVMsgEx : public DelKVMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
