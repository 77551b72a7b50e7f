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

namespace {

// The local node is the secondary of its group and the connection comes from that group's master.
bool FromOwnMaster(NetMessage::RespCtx& ctx) {
  MirrorCommEnv& env = mirror_tk::Env();
  MirrorMapper* map = env.mds_mirror_map();
  if (map == nullptr) return false;
  bool localIsMaster = true;
  const uint32_t peer = map->peer_osd_id(static_cast<uint16_t>(env.local_node_id()), &localIsMaster);
  if (peer == 0 || localIsMaster) return false;
  return mirror_tk::IsFromMirrorBuddy(ctx);
}

}  // namespace

bool DeleteDisposalEntriesMsgEx::Process(RespCtx& ctx) {
  if (!FromOwnMaster(ctx)) {
    SenderCheck::LogRefused("DeleteDisposalEntriesMsg", ctx.sock());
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
    result = kv->DisposalDeleteReleasingS3(from_err ? kv::kCfErrDisposal : kv::kCfDisposal, eid, release ? project : 0,
                                           static_cast<int64_t>(s3_size), false);
  } else if (moved) {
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
