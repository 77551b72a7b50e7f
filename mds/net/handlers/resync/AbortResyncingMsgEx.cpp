/*
 * Checks the sender before the resyncer is looked up, so a refused request touches no job, and
 * otherwise passes the abort on and answers at once.
 */
#include "mds/net/handlers/resync/AbortResyncingMsgEx.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/ResyncApp.h"

bool AbortResyncingMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received AbortResyncingMsg from={}", ctx.peer_name());
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("AbortResyncingMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(AbortResyncingRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  ResyncApp* app = ResyncApp::OfCurrentThread();
  // A thread without an application, or an application without a resyncer, has nothing to abort
  // and still gets OK.
  if (MirrorResyncer* holder = app != nullptr ? app->mirror_resyncer() : nullptr) holder->Abort();
  ctx.SendResponse(AbortResyncingRespMsg(static_cast<uint32_t>(OrvuErr::OK)));
  return true;
}
