/*
 * Asks the link engine to run one bucket link now. The handler marks the link in the store and
 * then wakes the engine; the work itself is not done or awaited here. Each failure answers 1, so
 * the cause is found only in the log.
 */
#include "mds/net/handlers/s3link/CleanS3LinkMsgEx.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/s3link/LinkHandlerApp.h"
#include "mds/tiering/S3Store.h"

s3link::LinkHandlerApp* s3link::LinkHandlerApp::OfCurrentThread() {
  return CurrentAppAs<LinkHandlerApp>();
}

bool CleanS3LinkMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Received CleanS3LinkMsg s3link_id={} peer={}", s3link_id, ctx.peer_name());
  // A flush is an administrative request: only the management node or a local administrator.
  if (!SenderCheck::IsMgrSender(ctx.peer(), ctx.sock()) && !SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("CleanS3LinkMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(CleanS3LinkRespMsg(1));
    return true;
  }
  s3link::LinkHandlerApp* app = s3link::LinkHandlerApp::OfCurrentThread();
  S3Store* store = app != nullptr ? app->link_handler_s3_store() : nullptr;
  s3link::LinkWaker* engine = app != nullptr ? app->link_engine_waker() : nullptr;
  // Both objects are required before the link is marked, so no mark is set without an engine to
  // wake.
  if (store == nullptr || engine == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Skip clean s3link_id={},s3_store={},engine={}", s3link_id,
             static_cast<const void*>(store), static_cast<const void*>(engine));
    ctx.SendResponse(CleanS3LinkRespMsg(1));
    return true;
  }
  // False is treated as an unknown link id, and the engine is not woken.
  if (!store->SetExecNowByS3LinkID(s3link_id)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Cant find s3link_id={}", s3link_id);
    ctx.SendResponse(CleanS3LinkRespMsg(1));
    return true;
  }
  // The wake has to follow the mark: an engine woken earlier could look before the link is due.
  engine->Wake();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished to notify clean s3link_id={}", s3link_id);
  // A 0 says that the engine was notified, not that the link has been cleaned.
  ctx.SendResponse(CleanS3LinkRespMsg(0));
  return true;
}
