/*
 * Answers every ping alike; the state of the mirror groups only chooses the log line.
 */
#include "mds/net/handlers/channel/MirrorPingMsgEx.h"

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"

bool MirrorPingMsgEx::Process(RespCtx& ctx) {
  AbstractApp* app = Thread::CurrentApp();
  // A probe is logged as a plain pong even before the groups exist.
  if (!IsProbe() && (app == nullptr || app->mds_map_general() == nullptr)) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Mirror group not constructed yet");
  } else {
    ORVU_LOG(LogTopic::kMirroring, kLogCtx, "Send pong. peer={}", ctx.peer_name());
  }
  ctx.SendResponse(MirrorPongMsg(1));
  return true;
}
