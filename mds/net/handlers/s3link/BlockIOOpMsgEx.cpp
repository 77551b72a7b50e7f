/*
 * Passes a management node's block or unblock request for a bucket link to the application. The
 * checks run in a fixed order: sender, master role, op, kind; only a request that passes them all
 * reaches OperateBlockID. Each path sends one reply.
 */
#include "mds/net/handlers/s3link/BlockIOOpMsgEx.h"

#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/s3link/BlockIOApp.h"

BlockIOApp* BlockIOApp::OfCurrentThread() { return CurrentAppAs<BlockIOApp>(); }

bool BlockIOOpMsgEx::Process(RespCtx& ctx) {
  // Blocking a link stops every metadata change under it.
  if (!SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("BlockIOOpMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(BlockIOOpRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  BlockIOApp* app = BlockIOApp::OfCurrentThread();
  // The role is tested before op and kind, so a server that is not master answers 0 even to op 2,
  // which a master refuses with InvalidArgument.
  if (app == nullptr || !app->IsMasterServer()) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Ignore block link as local is not master local={} link={} op={}",
             mirror_tk::Env().local_node_id(), link_id, op);
    ctx.SendResponse(BlockIOOpRespMsg(0));
    return true;
  }
  // Unlike the other refusals, this one returns false.
  if (op > kOpUnblock) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a BlockIOOpMsg with unknow op");
    ctx.SendResponse(BlockIOOpRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return false;
  }
  // The application keeps two sets only; a request for another must not pass for applied.
  if (kind > 1) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a BlockIOOpMsg with unknown kind={} link={}", kind, link_id);
    ctx.SendResponse(BlockIOOpRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  // Both op and kind are at most 1 here, so OperateBlockID is not called with a set it would
  // ignore.
  app->OperateBlockID(static_cast<int>(op), static_cast<int>(kind), static_cast<int>(link_id));
  ctx.SendResponse(BlockIOOpRespMsg(0));
  return true;
}
