// Handler of FlushKVMsg: flushes one column family of the local database (every family for an
// index above the last) and waits for it, then answers FlushKVRespMsg with the result. Only
// administrative senders (SenderCheck) are served; others get PermissionDenied (24).
#pragma once

#include "common/net/message/AdminKVMsgs.h"

class FlushMetaKVMsgEx : public FlushKVMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
