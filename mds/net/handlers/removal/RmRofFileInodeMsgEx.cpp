#include "mds/net/handlers/removal/RmRofFileInodeMsgEx.h"

#include <shared_mutex>

#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool RmRofFileInodeMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received RmRofFileInodeMsg ei={} from={} path={} m_recycle_id={}", ei.str(),
           ctx.peer_name(), EscapeAuditText(path), recycle_id);
  // Only the server that removed the name may drop the inode's link.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("RmRofFileInodeMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(RmRofFileInodeRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The ids become part of the paths the store opens.
  if (!removal_tk::IsPlainId(ei.entry_id) || !removal_tk::IsPlainId(ei.parent_entry_id)) {
    ctx.SendResponse(RmRofFileInodeRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  fall_token_ = IsFeatureFlagSet(RmRofFileInodeMsg::kFlagOpTimestamps) ? op_timestamps : 0;
  // The framework locks only a mirrored primary; an unmirrored inode needs the same exclusion.
  if (!in_process_ && !TimedLockUnmirrored(ctx)) return true;
  MirroredMessage::Process(ctx);
  return true;
}

FileIDTimedLock RmRofFileInodeMsgEx::TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) {
  if (in_process_) {
    acquired = true;
    return FileIDTimedLock();
  }
  FileIDTimedLock lock(&store, ei.entry_id, timeout_ms);
  acquired = lock.IsLocked();
  return lock;
}

std::unique_ptr<MirroredMsgOutcome> RmRofFileInodeMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (op_timestamps == 0) {
    ORVU_LOG(LogTopic::kGeneral, is_secondary ? kLogWarn : kLogDbg,
             "Received unassigned op_timestamps from master({}) msg=[{}]", ctx.peer_name(), EscapeAuditText(ToStr()));
    op_timestamps = removal_tk::NowMs();
  }
  // Only the server holding the far name takes its link, where this keeper recorded who that is.
  if (!is_secondary && !in_process_ && !MayDropLink(ctx)) {
    mirror_tk::LogNotNameHolder("RmRofFileInodeMsg", ei.parent_entry_id, ctx);
    return std::make_unique<Outcome>(OrvuErr::PermissionDenied);
  }
  // A sender that gave up waiting took the removal as unanswered and asks again with the once
  // flag: carried out late, this one could lower the count a second time.
  if (!is_secondary && !in_process_ && rename_dir::SenderGaveUp(dynamic_cast<Socket*>(ctx.sock()))) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Link fall of eid={} skipped: its sender gave up from={}",
             EscapeAuditText(ei.entry_id), ctx.peer_name());
    return std::make_unique<Outcome>(OrvuErr::TryAgain);
  }
  return std::make_unique<Outcome>(RmRofInode(is_secondary));
}

bool RmRofFileInodeMsgEx::MayDropLink(NetMessage::RespCtx& ctx) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) return true;
  // A name made by another road (an open file renamed away) or by an older run left no record
  // of its server, and the request names only the far name: any metadata server's word is taken.
  const uint32_t holder = link_far::RecordedFarNameHolder(*kv, ei);
  return holder == 0 || mirror_tk::IsFromNameHolder(ctx, holder);
}

OrvuErr RmRofFileInodeMsgEx::RmRofInode(bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  FileRefOut ref = meta->RefFile(&ei, true, false, true, false, true);
  if (!ref.file) return ref.err;
  uint64_t project = 0;
  {
    std::shared_lock lock(ref.file->inode_lock());
    project = ref.file->disk_inode().project_id & 0xFFFFFFFFu;
  }
  bool removed = false;
  // The primary's ledger decides; the secondary repeats what the primary did, and keeps the
  // trace of a fall by its token, so that a repeat reaching it as the next master lowers nothing.
  const uint64_t secondary_token = IsFeatureFlagSet(RmRofFileInodeMsg::kFlagFallToken) ? op_timestamps : 0;
  OrvuErr result;
  if (is_secondary && (secondary_token == 0 || !ei.IsMirrored())) {
    result = meta->UnlinkRofFileInode(&ei, recycle_id, path, op_timestamps, &removed);
  } else {
    result = link_far::FallForFarName(*meta, ei, IsFeatureFlagSet(RmRofFileInodeMsg::kFlagOnce),
                                      is_secondary ? secondary_token : fall_token_, recycle_id, path,
                                      op_timestamps, &removed);
  }
  ORVU_LOG(LogTopic::kGeneral, result == OrvuErr::OK ? kLogDbg : kLogWarn, "Unlink eid={} err={}",
           EscapeAuditText(ei.entry_id), OrvuErrToStr(result));
  MetaKV* kv = app->meta_kv();
  if (result == OrvuErr::OK && project != 0 && removed && kv != nullptr) {
    (void)kv->SubProjectQuotaUsed(project, 'f', CallContext{"RmRofInode.40", ref.file->eid()});
  }
  return result;
}

bool RmRofFileInodeMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagOpTimestamps);
  if (fall_token_ != 0 && ei.IsMirrored()) AddFeatureFlag(kFlagFallToken);
  const bool sent = SendToSlave(ctx, *this, RmRofFileInodeMsg::kRespMsgType, OrvuErr::OK);
  if (sent) kv::KillPoint(link_far::kFellForwarded);
  return sent;
}

OrvuErr RmRofFileInodeMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RmRofFileInodeRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
