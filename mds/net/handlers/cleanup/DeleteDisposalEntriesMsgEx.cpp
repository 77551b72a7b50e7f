/*
 * Applies the master's verdict on one disposal entry to the local database and answers with the
 * result. A deletion takes precedence over a move when both flags are set, and a request with
 * neither changes nothing and is answered OK.
 */
#include "mds/net/handlers/cleanup/DeleteDisposalEntriesMsgEx.h"

#include "common/cluster/MirrorMapper.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "mds/cleanup/DisposalPeerMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/storage/StoreApp.h"

bool DeleteDisposalEntriesMsgEx::Process(RespCtx& ctx) {
  if (!mirror_tk::IsFromOwnMaster(ctx)) {
    SenderCheck::LogRefused("DeleteDisposalEntriesMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(DeleteDisposalEntriesRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) {
    ctx.SendResponse(DeleteDisposalEntriesRespMsg(static_cast<uint32_t>(OrvuErr::InternalError)));
    return true;
  }
  OrvuErr result = OrvuErr::OK;
  if (deleted) {
    // The usage follows the master's: released only where the master released it, in the
    // batch that deletes the entry.
    const bool release = quota_done && project != 0;
    // Project 0 stands for no release: project 7 without quota_done is passed as 0, with
    // quota_done as 7 together with s3_size.
    result = kv->DisposalDeleteReleasingS3(from_err ? kv::kCfErrDisposal : kv::kCfDisposal, eid, release ? project : 0,
                                           static_cast<int64_t>(s3_size), false);
  } else if (moved) {
    // A move goes one way, from the normal to the error column family, and the entry it stores is
    // built from this message's own fields.
    result = kv->DisposalMove(kv::kCfDisposal, kv::kCfErrDisposal, eid, cleanup::EntryOfDisposalMsg(*this));
    if (result != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to move diposal to err key={} err={}", eid, OrvuErrToStr(result));
    }
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Delete key={} from disposal", eid);
  }
  ctx.SendResponse(DeleteDisposalEntriesRespMsg(static_cast<uint32_t>(result)));
  return true;
}
