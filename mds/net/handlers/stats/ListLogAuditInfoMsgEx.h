// Handler of the audit-log settings listing: the event list and audit file path that the process
// logger holds now (not the raw setting). Changes nothing.
#pragma once

#include "common/net/message/MonitoringMsgs.h"

class ListLogAuditInfoMsgEx : public ListLogAuditInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
