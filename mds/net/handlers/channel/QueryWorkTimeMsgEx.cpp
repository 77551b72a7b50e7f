#include "mds/net/handlers/channel/QueryWorkTimeMsgEx.h"

#include "common/threading/AbstractApp.h"

bool QueryWorkTimeMsgEx::Process(RespCtx& ctx) {
  QueryWorkTimeRespMsg resp;
  if (AbstractApp* app = Thread::CurrentApp()) app->GetWorkInfo(min_used_ms(), resp.columns, resp.rows);
  ctx.SendResponse(resp);
  return true;
}
