// Handler of KvOpMsg: compacts the whole local database (op 1) or moves unreferenced pending
// disposal records to the disposal family (op 2), synchronously on the worker, then answers
// KvOpRespMsg with 0; any other op is answered NotSupported (29) and does nothing. Only
// administrative senders (SenderCheck) are served; others get PermissionDenied (24).
#pragma once

#include "common/net/message/AdminKVMsgs.h"

class KvOpMsgEx : public KvOpMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
