/*
 * Turns away senders that are not administrators, then has the application fill the reply with its
 * busy works.
 */
#include "mds/net/handlers/channel/QueryWorkTimeMsgEx.h"

#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/OrvuErr.h"

bool QueryWorkTimeMsgEx::Process(RespCtx& ctx) {
  // The listing shows every running request's text (names, ids): for administrators only.
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("QueryWorkTimeMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(SpecialRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied), "Permission denied"));
    return true;
  }
  QueryWorkTimeRespMsg resp;
  // Without an application the reply goes out with nothing filled in, so the tool still gets its
  // answer.
  if (AbstractApp* app = Thread::CurrentApp()) app->GetWorkInfo(min_used_ms(), resp.columns, resp.rows);
  ctx.SendResponse(resp);
  return true;
}
