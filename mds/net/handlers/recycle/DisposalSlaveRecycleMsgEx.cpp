/*
 * Repeats the master's recycle-bin disposal on this node's own database. Every path through
 * Process sends one reply and returns true, so a refusal or a failed disposal reaches the master
 * as an error code.
 */
#include "mds/net/handlers/recycle/DisposalSlaveRecycleMsgEx.h"

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/RecycleKv.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/storage/StoreApp.h"

namespace recycle {

bool DisposalSlaveRecycleMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kRecycle, kLogDbg, "Recive a DisposalSlaveRecycle msg eid={}", EscapeAuditText(eid));
  // Anyone else could make this node drop a file its master still keeps.
  if (!mirror_tk::IsFromOwnMaster(ctx)) {
    SenderCheck::LogRefused("DisposalSlaveRecycleMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(DisposalSlaveRecycleRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* db = app ? app->meta_kv() : nullptr;
  // Stays InternalError unless the database call replaces it, so a worker without a StoreApp or a
  // database reports a failure, not a disposal that never ran.
  OrvuErr result = OrvuErr::InternalError;
  if (db != nullptr) {
    RecycleKv kv;
    kv.eid = eid;
    result = db->DisposalRecycleFile(kv, recycle_id, true);
  }
  ctx.SendResponse(DisposalSlaveRecycleRespMsg(static_cast<uint32_t>(result)));
  return true;
}

}  // namespace recycle
