/*
 * Answers a request to delete one record from this server's key-value store. The sender is checked
 * first, then the store is looked up through the calling thread's application, and each path sends
 * exactly one response.
 */
#include "mds/net/handlers/s3link/DeleteBucketlinkKvMsgEx.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/storage/StoreApp.h"

bool DeleteBucketlinkKvMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received DeleteBucketlinkKvEx msg. from={}, key={}", ctx.peer_name(), key);
  // Anyone else could make this node forget files it still has to preload.
  if (!mirror_tk::IsFromOwnMaster(ctx)) {
    SenderCheck::LogRefused("DeleteBucketlinkKvMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(DeleteBucketlinkKvRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  // With no application or no store the answer is InternalError and no deletion is tried;
  // otherwise the store's own result goes back unchanged.
  const OrvuErr result = kv != nullptr ? kv->BucketlinkDelete(key) : OrvuErr::InternalError;
  ctx.SendResponse(DeleteBucketlinkKvRespMsg(static_cast<uint32_t>(result)));
  return true;
}
