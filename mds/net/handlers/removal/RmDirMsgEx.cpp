#include "mds/net/handlers/removal/RmDirMsgEx.h"

#include <sys/stat.h>
#include <time.h>

#include <shared_mutex>

#include "common/cluster/MsgRoutes.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/cleanup/RedoEnv.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredLocks.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"

namespace {

bool RedoLogEnabled() {
  AbstractApp* app = Thread::CurrentApp();
  auto* cfg = app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
  return cfg != nullptr ? cfg->enable_redo_log.Val() : true;
}

// The names of a directory of the metadata store, as the lock choice needs them.
class StoreDentries : public mirror_locks::DentryLookup {
 public:
  explicit StoreDentries(std::shared_ptr<DirInode> dir) : dir_(std::move(dir)) {}
  bool LookupName(const std::string& parent_id, const std::string& name, std::string* entry_id,
                  DirEntryType* type) override {
    (void)parent_id;
    if (!dir_) return false;
    auto [err, dentry] = dir_->GetDentry(name);
    if (err != OrvuErr::OK || !dentry) return false;
    *entry_id = dentry->eid();
    *type = dentry->type();
    return true;
  }

 private:
  std::shared_ptr<DirInode> dir_;
};

OrvuErr ReplyResult(NetMessage* reply, OrvuErr err) {
  auto* resp = dynamic_cast<SimpleIntMsg*>(reply);
  if (err == OrvuErr::OK && resp == nullptr) return OrvuErr::RpcSendFailed;
  return err != OrvuErr::OK ? err : static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
}

}  // namespace

bool RmDirMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received RmDirMsg dir={} pei={} from={}", EscapeAuditText(name), pei.str(),
           ctx.peer_name());
  // The parent's id and the name become parts of the paths the store opens.
  const OrvuErr bad = removal_tk::IsPlainId(pei.entry_id) ? removal_tk::CheckName(name) : OrvuErr::InvalidArgument;
  if (bad != OrvuErr::OK) {
    ctx.SendResponse(RmDirRespMsg(static_cast<uint32_t>(bad)));
    return true;
  }
  peer_id_ = SenderId(ctx);
  // The framework locks only a mirrored primary; an unmirrored parent's count, times and names
  // need the same exclusion.
  LockUnmirrored();
  MirroredMessage::Process(ctx);
  return true;
}

RmDirMsgEx::Locks RmDirMsgEx::Lock(EntryLockStore& store) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  DirRefOut ref;
  if (meta != nullptr) ref = meta->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  StoreDentries names(ref.dir);
  return mirror_locks::RmDirLocks(store, pei.entry_id, ref.dir != nullptr, name, names);
}

std::unique_ptr<MirroredMsgOutcome> RmDirMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  return RemoveDir(ctx, is_secondary);
}

std::unique_ptr<MirroredMsgOutcome> RmDirMsgEx::RemoveDir(NetMessage::RespCtx& ctx, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  if (meta == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError);
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_RmDir, user_id());
    }
  }
  DirRefOut parent = meta->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!parent.dir) return std::make_unique<Outcome>(parent.err == OrvuErr::OK ? OrvuErr::DontExist : parent.err);

  if (!is_secondary) {
    uint32_t link_id = 0;
    {
      std::shared_lock lock(parent.dir->lock());
      link_id = parent.dir->disk_inode().s3link_id;
    }
    CreateApp* create = CreateApp::OfCurrentThread();
    if (link_id != 0 && !IsFeatureFlagSet(kFlagSkipBlockedLinkCheck) && create != nullptr &&
        create->IsBlockedLink(link_id)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
      return std::make_unique<Outcome>(OrvuErr::PermissionDenied);
    }
    // A move of this directory to another server whose end is still open ends first: it may yet
    // give the directory to its new name, which would then name a removed inode.
    rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
    const OrvuErr settled = rename_dir::SettleOpenMovesOf(peers, *meta, app->meta_dir(), pei.entry_id, name);
    if (settled != OrvuErr::OK) return std::make_unique<Outcome>(settled);
    // So does one that another server made to this name: its source may yet keep the old name,
    // which would then name a removed inode.
    const OrvuErr arrived = rename_dir::SettleArrivalHere(*parent.dir, name);
    if (arrived != OrvuErr::OK) return std::make_unique<Outcome>(arrived);
  }

  const bool redo = RedoLogEnabled() && kv != nullptr;
  const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  OrvuErr result = OrvuErr::OK;
  EntryInfo dir;
  auto [found, dentry] = parent.dir->GetDentry(name);
  if (MetaStore::IsDamaged(found) && !is_secondary) {
    // The directory behind an unreadable name cannot be reached: the name moves aside.
    result = meta->SetAsideDamaged(*parent.dir, name);
  } else if (found != OrvuErr::OK || !dentry) {
    result = found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem ? found : OrvuErr::DontExist;
  } else if (dentry->type() != DirEntryType::kDirectory) {
    result = OrvuErr::DontExist;
  } else {
    dir = dentry->FetchEi(pei.entry_id);
    // The record is the primary's; a failure to write it stops the removal before any change.
    if (!is_secondary && redo) {
      const OrvuErr recorded = AddToRedoLog(pei.entry_id, dir.entry_id, name, IsMirrored());
      if (recorded != OrvuErr::OK) return std::make_unique<Outcome>(recorded);
      kv::KillPoint(storekill::kRmdirRecordSaved);
      kv::PausePoint("rmdir-record-saved");
#ifdef ORVU_TEST_HOOKS
      if (after_record_hook) after_record_hook(MetaKV::GenRedoLogRmDirKey(pei.entry_id, dir.entry_id));
#endif
    }
    const bool local = IsMirrored() ? dir.owner_node_id == app->own_mirror_group_id()
                                    : dir.owner_node_id == app->local_node_id();
    // Order: (1) the redo record, synced; (2) the directory's inode, then its dentries
    // directory; (3) the name and the parent's count; (4) the record goes. A kill between two
    // steps leaves the record, which the redo pass at the next start settles.
    // A name of a directory of which nothing is here may carry a damaged id.
    bool nothing_here = false;
    if (local) {
      struct stat st {};
      nothing_here = PersistFS::CheckId(dir.entry_id) == OrvuErr::OK &&
                     ::lstat(PersistFS::CalcInodePath(dir.entry_id, dir.IsMirrored()).c_str(), &st) != 0 &&
                     ::lstat(PersistFS::CalcDirDentriesPath(dir.entry_id, dir.IsMirrored()).c_str(), &st) != 0;
      uint64_t project = 0;
      result = meta->RemoveDir(dir.entry_id, dir.IsMirrored(), project);
      if (result == OrvuErr::OK) kv::KillPoint(storekill::kRmdirDirRemoved);
      RemoveRelatedData(result == OrvuErr::OK, project);
      if (result == OrvuErr::OK && project != 0 && !IsFeatureFlagSet(kFlagProjectValue) && kv != nullptr) {
        (void)kv->SubProjectQuotaUsed(project, 'd', CallContext{"RemoveDir.118", dir.entry_id});
      }
    } else if (!is_secondary) {
      kv::PausePoint("rmdir-far-inode");
      // A mirrored parent's far inode goes only from its group's master: a member that lost the
      // group while the request was under way would remove the inode of a name its successor
      // keeps (which settled the rmdir's copied record at the switch, the inode still there).
      if (IsMirrored() && !mirror_tk::StillGroupMaster()) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn,
                 "Far inode not removed: this node is no longer its group's master name={} dir={}",
                 EscapeAuditText(name), EscapeAuditText(dir.entry_id));
        result = OrvuErr::RpcSendFailed;
      } else {
        result = rmRemoteDirInode(ctx, &dir, IsFeatureFlagSet(kFlagProjectValue), project_value, tiering, seqno(),
                                  IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo));
      }
    }
    if (result == OrvuErr::DontExist && nothing_here && !is_secondary) {
      // A damaged id on the name leaves the directory it had without one: that goes aside whole.
      const OrvuErr aside = meta->SetAsideUnnamedDirs(*parent.dir, name);
      if (aside != OrvuErr::OK) result = aside;
    }
    if (result == OrvuErr::DontExist) {
      // The inode is gone already: the dangling name goes all the same.
      ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"RmDir err={} msg=[{}] is_local_inode={} from={}\"",
               OrvuErrToStr(result), EscapeAuditText(ToStr()), local, removal_tk::SockText(ctx));
      result = OrvuErr::OK;
    }
    if (result == OrvuErr::OK) {
      result = parent.dir->UnlinkSubDir(name, path).first;
      if (result == OrvuErr::OK) {
        SyncTimestamp(*parent.dir, parent_timestamps);
      } else if (result == OrvuErr::DontExist) {
        // The name was found under this request's locks and its inode is gone: only the buddy's
        // word takes a name past them, the group's new master that settled this very request's
        // copied record after a switch. The directory is removed; "no such name" would be false.
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "RmDir name went while it was under way name={} dir={}",
                 EscapeAuditText(name), EscapeAuditText(dir.entry_id));
        result = OrvuErr::OK;
      }
    }
  }

  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to rm dir={} parent={} err={}", EscapeAuditText(name), pei.str(),
             OrvuErrToStr(result));
  }
  if (redo && !dir.entry_id.empty() && !is_secondary &&
      (result == OrvuErr::RpcSendFailed || result == OrvuErr::RpcTimedout)) {
    // The owner may have removed the inode and lost its answer: the record settles the name
    // (it goes with the inode, or stays with it) as soon as the owner answers again.
    if (auto* env = dynamic_cast<cleanup::RedoEnv*>(Thread::CurrentApp())) env->redo_settle_soon(dir.entry_id);
  }
  if (redo && !dir.entry_id.empty() && (result == OrvuErr::OK || result == OrvuErr::NotEmpty)) {
    const std::string key = MetaKV::GenRedoLogRmDirKey(pei.entry_id, dir.entry_id);
    (void)kv->DeleteFromRedoLog(key);
    // No forward follows a refusal to take the secondary's copy away: left there, it would
    // have that member, once master, remove the directory after all (when emptied by then).
    if (result == OrvuErr::NotEmpty && !is_secondary && IsMirrored() && !redo_value_.empty()) {
      (void)DropRemoteRedoRecord(key, redo_value_);
    }
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Delete from redolog key={}", EscapeAuditText(key));
  }
  // Whatever the result, as the audit line.
  if (!is_secondary && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  WriteAudit(ctx, result);
  return std::make_unique<Outcome>(result);
}

void RmDirMsgEx::RemoveRelatedData(bool removed, uint64_t projectId) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  if (!removed || kv == nullptr) return;
  if (IsFeatureFlagSet(kFlagProjectValue)) {
    // The S3 usage stays: the disposal records of the project's files give it back as they are
    // collected (dropped now, their releases drove it below zero).
    (void)kv->RemoveProjectQuota(projectId);
  }
  if (IsFeatureFlagSet(kFlagTiering)) (void)kv->RemoveS3Statistic(tiering);
}

OrvuErr RmDirMsgEx::AddToRedoLog(const std::string& peid, const std::string& eid, const std::string& dir_name,
                                 bool mirrored) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  if (kv == nullptr) return OrvuErr::InternalError;
  RedoRmDirEntry entry;
  entry.peid = peid;
  entry.eid = eid;
  entry.dir = dir_name;
  entry.mirrored = mirrored;
  entry.insert_time = static_cast<int64_t>(time(nullptr));
  entry.dir_path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  auto [buf, len] = EncodeIntoNewBuffer(entry, CallContext{"AddToRedoLog.180", eid});
  if (!buf) return OrvuErr::InternalError;
  const std::string key = MetaKV::GenRedoLogRmDirKey(peid, eid);
  const std::string value(buf.get(), static_cast<size_t>(len));
  const OrvuErr err = kv->AddToRedoLog(key, value);
  if (err != OrvuErr::OK || !mirrored) return err;
  redo_value_ = value;
  if (!AddToRemoteRedoLog(key, value)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to write remote redo log. rmdir_entry={}",
             EscapeAuditText(entry.ToStr()));
    // Refused before anything was removed: a record left here would have a later start remove
    // the directory the requester was told is still there.
    const OrvuErr dropped = kv->DeleteFromRedoLog(key);
    if (dropped != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to drop the redo record of a refused rmdir key={} err={}",
               EscapeAuditText(key), OrvuErrToStr(dropped));
    }
    return OrvuErr::RpcSendFailed;
  }
  return OrvuErr::OK;
}

bool RmDirMsgEx::AddToRemoteRedoLog(const std::string& key, const std::string& value) {
  return SendRemoteRedoLog(SyncRedoLogMsg::kOpPut, key, value);
}

bool RmDirMsgEx::DropRemoteRedoRecord(const std::string& key, const std::string& value) {
  return SendRemoteRedoLog(SyncRedoLogMsg::kOpDelete, key, value);
}

bool RmDirMsgEx::SendRemoteRedoLog(int32_t op, const std::string& key, const std::string& value) {
  MirrorCommEnv& env = mirror_tk::Env();
  // A running resync brings the record over with everything else.
  if (env.mirror_resync_running()) return true;
  StoreApp* app = StoreApp::OfCurrentThread();
  SyncRedoLogMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.op = op;
  req.key = key;
  req.val = value;
  // A drop takes only the record: the name stays.
  if (op == SyncRedoLogMsg::kOpDelete) req.set_feature_flags(SyncRedoLogMsg::kSyncRedoLogKeepDentry);
  ReqRespNode target;
  target.id = app ? app->own_mirror_group_id() : 0;
  target.node_store = env.mds_nodes();
  target.group_map = env.mds_mirror_map();
  target.to_secondary = true;
  ReqRespArgs args(nullptr, &req, SyncRedoLogMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  const OrvuErr result = ReplyResult(args.resp_msg, sent);
  if (result == OrvuErr::OK) return true;
  if (sent != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to rpc with peer={} err={}", target.id, OrvuErrToStr(sent));
  } else {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to {} remote redo log key={} peer={} err={}",
             op == SyncRedoLogMsg::kOpPut ? "put" : "drop", EscapeAuditText(key), target.id, OrvuErrToStr(result));
  }
  if (env.CacheSetFlushStateSwitch(true, "AddToRemoteRedoLog")) env.CacheTriggerFlush();
  return MirrorCommTk::SetMirrorNeedsResync(false, "ignore");
}

OrvuErr RmDirMsgEx::rmRemoteDirInode(NetMessage::RespCtx& ctx, EntryInfo* dir, bool withProjectValue,
                                     uint64_t projectValue, uint32_t tiering, uint64_t seqno, bool withSeq) {
  StoreApp* app = StoreApp::OfCurrentThread();
  NodeType peer_type = NodeType::kInvalid;
  uint32_t peer_id = 0;
  mirror_tk::ConnPeer(ctx, &peer_type, &peer_id);
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  const uint64_t done =
      dir->IsMirrored() && withSeq && sessions != nullptr ? sessions->GetLastUnusedSeqNo(peer_id) : 0;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg,
           "Removing dir inode from mds. owner={}, dir={}, mirrored={}, seq={}, seqdone={}", dir->owner_node_id,
           EscapeAuditText(dir->entry_id), dir->IsMirrored(), seqno, done);
  RmLocalDirMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.ei = *dir;
  req.client = peer_id;
  if (withProjectValue) {
    req.AddFeatureFlag(RmLocalDirMsg::kRmLocalDirDropProjectQuota);
    req.opaque_value = projectValue;
  }
  if (tiering != 0) {
    req.AddFeatureFlag(RmLocalDirMsg::kRmLocalDirTiering);
    req.tiering = tiering;
  }
  if (withSeq) {
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(seqno);
    req.set_seqdone(done);
  }
  ReqRespNode target;
  target.id = dir->owner_node_id;
  target.node_store = app ? app->mds_nodes() : nullptr;
  if (dir->IsMirrored() && app != nullptr) target.group_map = app->mds_mirror_map();
  ReqRespArgs args(nullptr, &req, RmLocalDirMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  const OrvuErr result = ReplyResult(args.resp_msg, sent);
  if (sent != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. owner_node_id={}, dir_eid={}, dir_name={}",
             dir->owner_node_id, EscapeAuditText(dir->entry_id), EscapeAuditText(dir->file_name));
  } else if (result != OrvuErr::OK && result != OrvuErr::NotEmpty) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Mds server was unabled to remove dir inode. owner_node_id={}, dir_eid={}, dir_name={}, err={}",
             dir->owner_node_id, EscapeAuditText(dir->entry_id), EscapeAuditText(dir->file_name),
             OrvuErrToStr(result));
  }
  return result;
}

void RmDirMsgEx::WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result) {
  if (!IsFeatureFlagSet(kFlagFileEvent)) return;
  const std::string text =
      fmt::format("result={}, dir={}, dir_path={}, peid={}, from={}", result == OrvuErr::OK ? "SUCC" : "FAIL",
                  EscapeAuditText(name), EscapeAuditText(fe.path), EscapeAuditText(pei.entry_id), ctx.peer_name());
  removal_tk::WriteAudit(fe, text);
}

bool RmDirMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, RmDirMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RmDirMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RmDirRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
