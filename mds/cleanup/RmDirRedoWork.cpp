#include "mds/cleanup/RmDirRedoWork.h"

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/cleanup/RedoEnv.h"
#include "mds/cleanup/RedoLogMgr.h"
#include "mds/kv/CallContext.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"

namespace cleanup {

namespace {
std::string Esc(const std::string& s) { return EscapeAuditText(s); }

// The secondary of the local metadata mirror group, 0 when the group is not in the map.
uint32_t SecondaryId(MirrorMapper* groups) {
  if (groups == nullptr) return 0;
  const uint16_t group = groups->GetLocalGroupID();
  return group == 0 ? 0 : groups->GetGroup(group).slave;
}
}  // namespace

void RmDirRedoWork::Process(char* in, unsigned inLen, char* out, unsigned outLen) {
  (void)in;
  (void)inLen;
  (void)out;
  (void)outLen;
  Settle();
  mgr_->RemoveInflight(entry_.eid);
}

void RmDirRedoWork::Settle() {
  RedoEnv* env = mgr_->env();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to redo rmdir, dent={}", Esc(entry_.ToStr()));
  // A mirrored directory's record is its group's: only the group's master settles it (a
  // secondary under an unmirrored root runs the passes for its own records).
  if (entry_.mirrored && !env->redo_is_group_master()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Cancel to redo dent={}, because mds switch to slave", Esc(entry_.ToStr()));
    return;
  }
  if (env->redo_shutting_down()) return;
  kv::PausePoint("rmdir-redo-settle");
  MetaStore* store = env->redo_meta_store();
  EntryLockStore* locks = env->redo_entry_locks();
  if (store == nullptr || locks == nullptr || meta_kv_ == nullptr) return;

  DirRefOut parent = store->RefDir(entry_.peid, entry_.mirrored, false, false);
  if (!parent.dir) {
    const OrvuErr err = parent.err == OrvuErr::OK ? OrvuErr::DontExist : parent.err;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref dir peid={} err={}", Esc(entry_.peid), OrvuErrToStr(err));
    if (err == OrvuErr::DontExist) (void)DeleteRecord(false);
    return;
  }

  // Held until the dentry and both records are settled; released before the parent reference.
  DirIDLock dirLock(locks, entry_.eid, true);
  auto [found, dentry] = parent.dir->GetDentry(entry_.dir);
  if (found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem) return;
  if (found != OrvuErr::OK || !dentry || dentry->type() != DirEntryType::kDirectory) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dentry invalid, maybe not exist, just ignore it. err={}",
             static_cast<int>(found));
    // A kill after the name went may have cost the parent's count.
    if (found == OrvuErr::DontExist) (void)parent.dir->RefreshDentNr();
    (void)DeleteRecord(false);
    return;
  }
  EntryInfo ei = dentry->FetchEi(entry_.peid);
  if (ei.entry_id != entry_.eid) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dentry changed, just ignore it, new_eid={} dentry={}", Esc(ei.entry_id),
             Esc(entry_.ToStr()));
    (void)DeleteRecord(true);
    return;
  }
  const bool local = ei.owner_node_id != 0 && ei.owner_node_id == env->redo_local_owner_id(entry_.mirrored);
  if (local) {
    SettleLocal(*store, *parent.dir, ei);
    dentry.reset();
    return;
  }
  const OrvuErr exists = CheckInodeExist(&ei);
  if (exists == OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Inode exists, just ignore it! dent={}", Esc(entry_.ToStr()));
    (void)DeleteRecord(true);
  } else if (exists == OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Inode not exists already, need to remove dentry, dent={}",
             Esc(entry_.ToStr()));
    // The owner's removal may have stopped between its inode and its dentries folders; its
    // repeat takes what is left there before the last name that reaches them goes.
    const RedoPeerReply left = env->redo_rm_owner_inode(ei);
    if (!left.delivered || (left.result != OrvuErr::OK && left.result != OrvuErr::DontExist)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to finish the owner's removal dent={} err={}",
               Esc(entry_.ToStr()), OrvuErrToStr(left.delivered ? left.result : left.send_err));
      dentry.reset();
      return;
    }
    const OrvuErr removed = parent.dir->UnlinkSubDir(entry_.dir, entry_.dir_path).first;
    if (removed == OrvuErr::OK) {
      (void)DeleteRecord(false);
    } else {
      ORVU_LOG(LogTopic::kGeneral, removed == OrvuErr::DontExist ? kLogDbg : kLogWarn, "Failed to remove dentry={} err={}",
               Esc(entry_.ToStr()), OrvuErrToStr(removed));
    }
  }
  dentry.reset();
}

void RmDirRedoWork::SettleLocal(MetaStore& store, DirInode& parent, const EntryInfo& ei) {
  // The rmdir removes the directory's inode, then its dentries directory, then its name; the
  // redo finishes the steps a kill left, or drops the record of one that found entries.
  uint64_t project = 0;
  OrvuErr removed = store.RemoveDir(ei.entry_id, entry_.mirrored, project);
  if (removed == OrvuErr::NotEmpty) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Directory not empty, the rmdir did not happen dent={}",
             Esc(entry_.ToStr()));
    (void)DeleteRecord(true);
    return;
  }
  if (removed == OrvuErr::DontExist) {
    // The inode went before the kill: what is left of its dentries directory goes too.
    removed = PersistFS::RemoveDentryDirs(ei.entry_id, entry_.mirrored);
    if (removed == OrvuErr::DontExist) removed = OrvuErr::OK;
  }
  if (removed != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to finish rmdir dent={} err={}", Esc(entry_.ToStr()),
             OrvuErrToStr(removed));
    return;
  }
  const OrvuErr unlinked = parent.UnlinkSubDir(entry_.dir, entry_.dir_path).first;
  if (unlinked != OrvuErr::OK && unlinked != OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to remove dentry={} err={}", Esc(entry_.ToStr()),
             OrvuErrToStr(unlinked));
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finished interrupted rmdir dent={}", Esc(entry_.ToStr()));
  (void)DeleteRecord(false);
}

bool RmDirRedoWork::DeleteRecord(bool keepDentry) {
  const std::string key = MetaKV::GenRedoLogRmDirKey(entry_.peid, entry_.eid);
  if (meta_kv_->DeleteFromRedoLog(key) != OrvuErr::OK) return false;
  if (!entry_.mirrored) return true;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Deleted from redolog dent={}", Esc(entry_.ToStr()));
  (void)DeleteFromRemoteRedoLog(keepDentry);
  return true;
}

OrvuErr RmDirRedoWork::CheckInodeExist(EntryInfo* ei) {
  const RedoPeerReply reply = mgr_->env()->redo_stat_owner(*ei);
  if (!reply.delivered) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to communicate with inode_owner_nodeid={},err={}", ei->owner_node_id,
             OrvuErrToStr(reply.send_err));
    return reply.send_err == OrvuErr::OK ? OrvuErr::RpcSendFailed : reply.send_err;
  }
  if (reply.result != OrvuErr::OK && reply.result != OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to check inode exists, ei={} err={}", Esc(ei->str()),
             OrvuErrToStr(reply.result));
  }
  return reply.result;
}

int RmDirRedoWork::DeleteFromRemoteRedoLog(bool keepDentry) {
  RedoEnv* env = mgr_->env();
  // The resync brings the secondary's redo log in step with ours.
  if (env->redo_resync_running()) return 1;
  auto [buf, len] = EncodeIntoNewBuffer(entry_, CallContext{"DeleteFromRemoteRedoLog", entry_.eid});
  if (!buf) return 0;
  SyncRedoLogMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.op = SyncRedoLogMsg::kOpDelete;
  req.key = MetaKV::GenRedoLogRmDirKey(entry_.peid, entry_.eid);
  req.val.assign(buf.get(), static_cast<size_t>(len));
  if (keepDentry) req.set_feature_flags(SyncRedoLogMsg::kSyncRedoLogKeepDentry);
  const RedoPeerReply reply = env->redo_tell_secondary(req);
  if (reply.delivered && (reply.result == OrvuErr::OK || reply.result == OrvuErr::DontExist)) return 1;
  const uint32_t peer = SecondaryId(env->redo_mds_mirror_map());
  if (!reply.delivered) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to communicate with peer={},err={}", peer,
             OrvuErrToStr(reply.send_err));
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to delete remote redo log key={} peer={} err={}", Esc(req.key), peer, OrvuErrToStr(reply.result));
  }
  env->redo_flush_oplog_cache("DeleteFromRemoteRedoLog");
  return env->redo_mark_needs_resync("ignore") ? 1 : 0;
}

}  // namespace cleanup
