#include "mds/net/handlers/stats/ListLogAuditInfoMsgEx.h"

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"

bool ListLogAuditInfoMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kEventLogger, kLogInfo)) {
    ORVU_LOG(LogTopic::kEventLogger, kLogInfo, "Received a list log audit msg. from={}", ctx.peer_name());
  }
  // Only the two texts are copied: the copy's output stays standard output and closes nothing.
  LogAuditInfo info;
  if (Logger::logger_ != nullptr) Logger::logger_->GetLogAuditInfo(info);
  ListLogAuditInfoRespMsg reply(info.events(), info.path());
  ctx.SendResponse(reply);
  return true;
}
