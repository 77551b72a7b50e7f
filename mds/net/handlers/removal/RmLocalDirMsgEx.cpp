#include "mds/net/handlers/removal/RmLocalDirMsgEx.h"

#include "common/net/sock/SenderCheck.h"
#include "common/nodes/MetaTools.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/stat/UpdateDirParentMsgEx.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"

bool RmLocalDirMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received RmLocalDirMsg ei={} from={}", ei.str(), ctx.peer_name());
  // Only the server that holds the directory's dentry may have its inode removed.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("RmLocalDirMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(RmLocalDirRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The id names the inode file and its dentries directories.
  if (!removal_tk::IsPlainId(ei.entry_id)) {
    ctx.SendResponse(RmLocalDirRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  // The root has no name to remove it by: nobody's rmdir reaches it.
  if (ei.entry_id == MetaTools::kRootDirId) {
    mirror_tk::LogNotNameHolder("RmLocalDirMsg", ei.entry_id, ctx);
    ctx.SendResponse(RmLocalDirRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  in_process_ = ctx.in_process();
  // The framework locks only a mirrored primary; an unmirrored directory needs the same exclusion.
  if (!in_process_ && !TimedLockUnmirrored(ctx)) return true;
  MirroredMessage::Process(ctx);
  return true;
}

RmLocalDirMsgEx::Locks RmLocalDirMsgEx::TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) {
  if (in_process_) {
    acquired = true;
    return Locks();
  }
  Locks set{HashDirTimedLock(), DirIDTimedLock(&store, ei.entry_id, true, timeout_ms)};
  acquired = std::get<1>(set).IsLocked();
  if (!acquired) return Locks();
  return set;
}

std::unique_ptr<MirroredMsgOutcome> RmLocalDirMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  // A secondary runs what its master, which checked the sender, forwarded.
  if (!is_secondary && !IsFromNameHolder(ctx)) {
    mirror_tk::LogNotNameHolder("RmLocalDirMsg", ei.entry_id, ctx);
    return std::make_unique<Outcome>(OrvuErr::PermissionDenied);
  }
  return std::make_unique<Outcome>(rmDir(ctx));
}

bool RmLocalDirMsgEx::IsFromNameHolder(NetMessage::RespCtx& ctx) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return false;
  DirRefOut ref = meta->RefDir(ei.entry_id, ei.IsMirrored(), false, false);
  if (!ref.dir) {
    // Without a readable inode no record names the holder. Empty leftovers (folders of a
    // cut-short mkdir or rmdir, an unreadable record alone) are the holder's repeat to clear and
    // lose nothing; names below would go aside whole with their files' data, which only this
    // server's own word does.
    return ctx.in_process() ||
           !MetaStore::DentriesHoldNames(PersistFS::CalcDirDentriesPath(ei.entry_id, ei.IsMirrored()));
  }
  std::string peid;
  uint32_t holder = 0;
  ref.dir->GetParentInfo(&peid, &holder);
  return mirror_tk::IsFromNameHolder(ctx, holder);
}

OrvuErr RmLocalDirMsgEx::rmDir(NetMessage::RespCtx& ctx) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  uint64_t project = 0;
  const OrvuErr result = meta->RemoveDir(ei.entry_id, ei.IsMirrored(), project);
  if (result == OrvuErr::OK) {
    // The removal stands whatever becomes of its counters.
    if (MetaKV* kv = app->meta_kv()) {
      (void)kv->Delete(kv::kCfDefault, UpdateDirParentMsgEx::PrevParentKey(ei.entry_id, ei.IsMirrored()), false);
      if (IsFeatureFlagSet(kRmLocalDirDropProjectQuota)) {
        // The S3 usage stays for the collector's releases (as at the directory's own server).
        (void)kv->RemoveProjectQuota(project);
      }
      if (IsFeatureFlagSet(kRmLocalDirTiering)) (void)kv->RemoveS3Statistic(tiering);
      if (!IsFeatureFlagSet(kRmLocalDirDropProjectQuota) && project != 0) {
        (void)kv->SubProjectQuotaUsed(project, 'd', CallContext{"rmDir.77", ei.entry_id});
      }
    }
  } else if (result == OrvuErr::DontExist) {
    // No inode, but its dentries folders may be left: a directory's folders come before its
    // inode file and go after it, and a kill between the two leaves them to this request, which
    // the sender repeats until it is answered.
    const OrvuErr left = PersistFS::RemoveDentryDirs(ei.entry_id, ei.IsMirrored());
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to remove local dir={} err={} dentries={}", ei.str(),
             OrvuErrToStr(result), OrvuErrToStr(left));
  } else if (result == OrvuErr::InUse) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to remove local dir={} err={}", ei.str(), OrvuErrToStr(result));
  } else if (result != OrvuErr::NotEmpty) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"RmLocalDir err={} msg=[{}] from={}\"", OrvuErrToStr(result),
             EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
  }
  return result;
}

bool RmLocalDirMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, RmLocalDirMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RmLocalDirMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RmLocalDirRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
