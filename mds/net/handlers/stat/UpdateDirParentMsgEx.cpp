#include "mds/net/handlers/stat/UpdateDirParentMsgEx.h"

#include "common/net/message/StatData.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool UpdateDirParentMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a upd dir parent msg. from={}", ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("UpdateDirParentMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(UpdateDirParentRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // Both ids are stored and the directory's id names its files.
  if (!removal_tk::IsPlainId(ei.entry_id) || !removal_tk::IsPlainId(ei.parent_entry_id)) {
    ctx.SendResponse(UpdateDirParentRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  MirroredMessage::Process(ctx);
  return true;
}

DirIDLock UpdateDirParentMsgEx::Lock(EntryLockStore& store) {
  if (in_process_) return DirIDLock();
  return DirIDLock(&store, ei.entry_id, true);
}

std::unique_ptr<MirroredMsgOutcome> UpdateDirParentMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)ctx;
  (void)is_secondary;
  const OrvuErr result = Update();
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to update err={} parent_node={} ei={}", OrvuErrToStr(result),
             parent_node, EscapeAuditText(ei.str()));
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr UpdateDirParentMsgEx::Update() {
  if (ei.entry_type != DirEntryType::kDirectory) return OrvuErr::InternalError;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut dir = meta->RefDir(ei.entry_id, IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  const OrvuErr result = dir.dir->SetParentMdsAndUpdateTime(&ei, parent_node);
  if (result != OrvuErr::OK) return result;
  // The primary copies the times it now has; the secondary takes them.
  SyncTimestamp(*dir.dir, timestamps);
  return OrvuErr::OK;
}

bool UpdateDirParentMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kUpdateDirParentTimestampsNs);
  return SendToSlave(ctx, *this, UpdateDirParentMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr UpdateDirParentMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<UpdateDirParentRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
