#include "mds/net/handlers/cleanup/SyncRedoLogMsgEx.h"

#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/Work.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/handlers/resync/ResyncRecvTk.h"
#include "mds/resync/ResyncApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

// Master of its group: every copy sent here is the group's (a mirrored directory's rmdir
// record, a move record, a far step's intent), below a mirrored root or an unmirrored one.
bool IsGroupMaster() {
  MirrorCommEnv& env = mirror_tk::Env();
  MirrorMapper* map = env.mds_mirror_map();
  bool is_master = false;
  if (map == nullptr || map->group_id(static_cast<uint16_t>(env.local_node_id()), &is_master) == 0) return false;
  return is_master;
}

// Where a live copy from the master stands against the secondary's last resync start: queued
// before that start was accepted (its rebuilt database dropped the copies, and the job's end
// carries the master's records as they are then), or arrived while that job runs (until the
// end report). Outside a worker nothing tells when it came.
struct ResyncOrder {
  bool before_start = false;
  bool job_running = false;
};

ResyncOrder OrderAgainstResync() {
  ResyncOrder order;
  ResyncApp* rapp = ResyncApp::OfCurrentThread();
  SecondaryResyncState* resync = rapp != nullptr ? rapp->secondary_resync_state() : nullptr;
  if (resync == nullptr) return order;
  const uint64_t queued_at = Work::RunningQueuedAtNs();
  order.before_start = queued_at != 0 && queued_at <= resync->accepted_at_ns.load();
  order.job_running = resync->job_running.load() != 0;
  return order;
}

}  // namespace

bool SyncRedoLogMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a sync redo log msg. from={}, op={} key={} val_len={}",
           ctx.peer_name(), op, EscapeAuditText(key), val.size());
  // The records and dentries of the secondary change only at its master's word.
  if (!mirror_tk::IsFromMirrorBuddy(ctx)) {
    SenderCheck::LogRefused("SyncRedoLogMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(SyncRedoLogRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // A move record belongs to a mirrored directory, whatever the root is; so do the copy of a far
  // step's intent and an rmdir's record.
  const bool move_record = IsFeatureFlagSet(kSyncRedoLogMoveRecord);
  const bool far_intent = IsFeatureFlagSet(kSyncRedoLogFarIntent);
  if (move_record && far_intent) {
    ctx.SendResponse(SyncRedoLogRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  // The group's master keeps no copy: refused, not answered OK, so that a buddy which still takes
  // itself for the master (or the master, should this node be the stale one) does not go on to a
  // far step as if its secondary held the record; its mark of the pair decides.
  if (IsGroupMaster()) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a copy from the buddy: this node is the group's master from={} key={}",
             ctx.peer_name(), EscapeAuditText(key.substr(0, 256)));
    ctx.SendResponse(SyncRedoLogRespMsg(static_cast<uint32_t>(OrvuErr::NotOwner)));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  if (move_record) {
    ctx.SendResponse(SyncRedoLogRespMsg(static_cast<uint32_t>(KeepMoveRecord(app))));
    return true;
  }
  if (far_intent) {
    ctx.SendResponse(SyncRedoLogRespMsg(static_cast<uint32_t>(KeepFarIntent(app))));
    return true;
  }
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  OrvuErr result = OrvuErr::InternalError;
  if (kv == nullptr) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "No metadata database for the redo log key={}", EscapeAuditText(key));
  } else if (op == kOpPut) {
    RedoRmDirEntry entry;
    if (!resync_rx::IsGroupRmDirRecord(key, val, &entry)) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused redo record copy key={} len={} from={}",
               EscapeAuditText(key), val.size(), ctx.peer_name());
      result = OrvuErr::InvalidArgument;
    } else {
      std::vector<LocalKV::BatchItem> batch;
      result = kv->RedoAppend(key, val, batch);
    }
  } else if (op == kOpDelete) {
    result = OrvuErr::OK;
    const bool rmdir_key = key.find(kv::kRedoLogKeyWord) != std::string::npos;
    if (rmdir_key && !IsFeatureFlagSet(kSyncRedoLogKeepDentry)) result = RedoLogDelForRmDir();
    // A parent that is gone leaves nothing for the copy to finish: it goes too, answered 8.
    if (result == OrvuErr::OK || result == OrvuErr::DontExist) {
      const OrvuErr deleted = kv->Delete(kv::kCfRedoLog, key, false);
      if (deleted != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to delete redolog, key={}, err={}", EscapeAuditText(key),
                 OrvuErrToStr(deleted));
        result = deleted;
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Delete redo log key ok, key={}", EscapeAuditText(key));
      }
    }
  } else {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Invalid op={}", op);
    result = OrvuErr::InvalidArgument;
  }
  ctx.SendResponse(SyncRedoLogRespMsg(static_cast<uint32_t>(result)));
  return true;
}

OrvuErr SyncRedoLogMsgEx::KeepMoveRecord(StoreApp* app) {
  rename_dir::MoveIntent intent;
  const std::vector<char> bytes(val.begin(), val.end());
  // The check of the resync's copy: the id names a file of the records folder, the record's ids
  // and names become paths when the recovery reads it, and only a move out of this group's
  // mirrored directories is this secondary's to keep (its recovery would act on any other at
  // servers it does not speak for).
  const uint32_t group = app != nullptr ? app->own_mirror_group_id() : 0;
  if (app == nullptr || !intent.Decode(bytes) || !rename_dir::IsGroupPeerRecord(key, intent, group)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused move record copy id={} op={} len={}", EscapeAuditText(key), op,
             val.size());
    return OrvuErr::InvalidArgument;
  }
  // Queued before the start: sent before that job, whose copy of the records (at its end) holds
  // this change or a later state, so it is refused also after the job's end report. The master
  // sends none while its job runs, so one arriving then waited past its time-out.
  const ResyncOrder order = OrderAgainstResync();
  if (order.before_start || order.job_running) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a move record copy sent before the resync id={} op={}",
             EscapeAuditText(key), op);
    return OrvuErr::TryAgain;
  }
  rename_dir::CopyOp what;
  switch (op) {
    case kOpPut:
      what = rename_dir::CopyOp::kPut;
      break;
    case kOpDelete:
      what = rename_dir::CopyOp::kRemove;
      break;
    case kOpMoveDone:
      what = rename_dir::CopyOp::kDone;
      break;
    default:
      ORVU_LOG(LogTopic::kKv, kLogErr, "Invalid op={}", op);
      return OrvuErr::InvalidArgument;
  }
  const OrvuErr kept = rename_dir::MoveIntentStore(app->meta_dir()).ApplyCopy(what, key, intent);
  ORVU_LOG(LogTopic::kMirroring, kept == OrvuErr::OK ? kLogDbg : kLogWarn, "Move record copy id={} op={} err={}",
           EscapeAuditText(key), op, OrvuErrToStr(kept));
  return kept;
}

OrvuErr SyncRedoLogMsgEx::KeepFarIntent(StoreApp* app) {
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) return OrvuErr::InternalError;
  // Queued before the start, which dropped the copies: the master's state after that start is
  // what counts. A put while the job runs was sent before it too (the master sends none
  // meanwhile) and waited past its time-out: no forward comes after it to drop it, and the job's
  // end does not either, so a switch would undo a step long ended. A drop then is the master
  // settling a record the job's end may have carried already.
  const ResyncOrder order = OrderAgainstResync();
  if (order.before_start || (order.job_running && op != SyncRedoLogMsg::kOpDelete)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a far intent copy sent before the resync key={} op={}",
             EscapeAuditText(key.substr(0, 256)), op);
    return OrvuErr::TryAgain;
  }
  return link_far::KeepCopy(*kv, op, key, val);
}

OrvuErr SyncRedoLogMsgEx::RedoLogDelForRmDir() {
  RedoRmDirEntry entry;
  // The ids and the name become parts of the paths the store opens.
  if (!resync_rx::IsGroupRmDirRecord(key, val, &entry)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to parse redo rmdir value. key={}", EscapeAuditText(key));
    return OrvuErr::InvalidArgument;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "rmdir_entry={}", EscapeAuditText(entry.ToStr()));
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut parent = meta->RefDir(entry.peid, entry.mirrored, false, false);
  if (!parent.dir) {
    const OrvuErr err = parent.err == OrvuErr::OK ? OrvuErr::DontExist : parent.err;
    ORVU_LOG(LogTopic::kGeneral, err == OrvuErr::DontExist ? kLogDbg : kLogWarn, "Failed to ref dir peid={} err={}",
             EscapeAuditText(entry.peid), OrvuErrToStr(err));
    return err;
  }
  auto [found, dentry] = parent.dir->GetDentry(entry.dir);
  if (found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to dentry={} err={}", EscapeAuditText(entry.ToStr()),
             OrvuErrToStr(found));
    return found;
  }
  if (found != OrvuErr::OK || !dentry || dentry->type() != DirEntryType::kDirectory) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dentry may dont exist err={}", OrvuErrToStr(found));
    return OrvuErr::OK;
  }
  if (dentry->eid() != entry.eid) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dentry was changed new_eid={} rm_dentry={}", EscapeAuditText(dentry->eid()),
             EscapeAuditText(entry.ToStr()));
    return OrvuErr::OK;
  }
  const OrvuErr err = parent.dir->UnlinkSubDir(entry.dir, entry.dir_path).first;
  if (err == OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Dentry removed ok peid={} del_dir_name={}", EscapeAuditText(entry.peid),
             EscapeAuditText(entry.dir));
    return OrvuErr::OK;
  }
  if (err == OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Treat no entry as ok peid={} dir={}", EscapeAuditText(entry.peid),
             EscapeAuditText(entry.dir));
    return OrvuErr::OK;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to remove dentry={}", EscapeAuditText(entry.ToStr()));
  return err;
}
