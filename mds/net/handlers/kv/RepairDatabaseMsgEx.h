// Handler of RepairDatabaseMsg: starts a database repair job through the application's
// DbRepairer and answers RepairDatabaseRespMsg at once with its result (0 started, 9 a job or a
// resync job is under way). Only administrative senders (SenderCheck) are served; others get
// PermissionDenied (24) and nothing starts.
#pragma once

#include "common/net/message/AdminKVMsgs.h"

class RepairDatabaseMsgEx : public RepairDatabaseMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
