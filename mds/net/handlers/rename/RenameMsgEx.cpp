#include "mds/net/handlers/rename/RenameMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameLockTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

uint32_t LinkOf(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return dir.disk_inode().s3link_id;
}

std::string IdOf(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return dir.disk_inode().eid;
}

bool MirroredDir(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return dir.IsMirrored();
}

uint64_t ProjectOf(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().project_id;
}

}  // namespace

OrvuErr RenameMsgEx::CheckRequest() const {
  // Both directory ids become part of the paths the store opens, and so do both names.
  if (!removal_tk::IsPlainId(from.entry_id) || !removal_tk::IsPlainId(to.entry_id)) return OrvuErr::InvalidArgument;
  const OrvuErr new_bad = removal_tk::CheckName(new_name);
  if (new_bad != OrvuErr::OK) return new_bad;
  return removal_tk::CheckName(old_name);
}

bool RenameMsgEx::Process(NetMessage::RespCtx& ctx) {
  const OrvuErr bad = CheckRequest();
  if (bad != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Refused RenameMsg err={} msg=[{}] from={}", OrvuErrToStr(bad),
             EscapeAuditText(ToStr()), ctx.peer_name());
    ctx.SendResponse(RenameRespMsg(static_cast<uint32_t>(bad)));
    return true;
  }
  peer_id_ = SenderId(ctx);
  // The framework locks only a mirrored primary; an unmirrored directory's entries need the same
  // order against concurrent changes.
  LockUnmirrored();
  MirroredMessage::Process(ctx);
  return true;
}

RenameLocks RenameMsgEx::Lock(EntryLockStore& store) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return RenameLocks();
  DirRefOut src = meta->RefDir(from.entry_id, from.IsMirrored(), true, false);
  if (!src.dir) return RenameLocks();
  // Absent when the destination lives on another server.
  DirRefOut dst = meta->RefDir(to.entry_id, to.IsMirrored(), to.owner_node_id == from.owner_node_id, false);
  rename_locks::StoreLockEnv env(store, src.dir, dst.dir);
  RenameLocks set;
  if (!rename_locks::Take({from.entry_id, to.entry_id, old_name, new_name}, env, &set)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Rename gave up locking after {} restarts name={} dir={}",
             rename_locks::kMaxRestarts, EscapeAuditText(old_name), EscapeAuditText(from.entry_id));
    lock_gave_up_ = true;
  }
  return set;
}

OrvuErr RenameMsgEx::CheckLink(uint32_t link_id) {
  if (link_id == 0) return OrvuErr::OK;
  if (!IsFeatureFlagSet(kFlagLinkAware)) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Avoid old client use link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
    return OrvuErr::NotSupported;
  }
  CreateApp* create = CreateApp::OfCurrentThread();
  if (create != nullptr && create->IsBlockedLink(link_id)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
    return OrvuErr::PermissionDenied;
  }
  return OrvuErr::OK;
}

std::unique_ptr<MirroredMsgOutcome> RenameMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  is_secondary_ = is_secondary;
  if (!is_secondary) {
    // These are the primary's choices; only the buddy's forwarded copy carries them.
    ClearFeatureFlag(kPrimaryOnlyFlags);
    inode_len = 0;
    inode.clear();
    session_files.clear();
    recycle_id = 0;
    op_timestamps = 0;
  }
  // Not saved: the retry locks again.
  if (lock_gave_up_) return std::make_unique<RenameOutcome>(OrvuErr::TryAgain);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Handle RenameMsg fromdir={} fromname={} todir={} toname={} peer={}",
           EscapeAuditText(from.entry_id), EscapeAuditText(old_name), EscapeAuditText(to.entry_id),
           EscapeAuditText(new_name), ctx.peer_name());
  if (op_timestamps == 0) {
    ORVU_LOG(LogTopic::kGeneral, is_secondary ? kLogWarn : kLogDbg, "Received unassigned op_timestamps from={} msg=[{}]",
             ctx.peer_name(), EscapeAuditText(ToStr()));
    op_timestamps = removal_tk::NowMs();
  }
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Rename, user_id());
    }
  }

  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return std::make_unique<RenameOutcome>(OrvuErr::InternalError);
  DirRefOut src = meta->RefDir(from.entry_id, from.IsMirrored(), true, false);
  if (!src.dir) return std::make_unique<RenameOutcome>(src.err);
  if (!is_secondary) {
    const OrvuErr refused = CheckLink(LinkOf(*src.dir));
    if (refused != OrvuErr::OK) return std::make_unique<RenameOutcome>(refused);
  }

  const OrvuErr result = movingPerform(ctx, src.dir, &from, old_name, type, &to, new_name, is_secondary);
  if (IsMirrored()) SyncTimestamp(*src.dir, source_timestamps);
  // No change log runs on this server, so there is no event to queue.
  if (result != OrvuErr::OK && result != OrvuErr::AlreadyExist && result != OrvuErr::RofFile) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"Rename err={} msg=[{}] from={}\"", OrvuErrToStr(result),
             EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Rename done from={} oldname={} newname={} fromdir={} todir={}",
             ctx.peer_name(), EscapeAuditText(old_name), EscapeAuditText(new_name), EscapeAuditText(from.entry_id),
             EscapeAuditText(to.entry_id));
  }
  WriteAudit(ctx, result);
  return std::make_unique<RenameOutcome>(result);
}

OrvuErr RenameMsgEx::movingPerform(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& fromDir,
                                   EntryInfo* fromDirEntry, const std::string& oldName, DirEntryType entryType,
                                   EntryInfo* toDirEntry, const std::string& newName, bool isSecondary) {
  (void)ctx;
  (void)isSecondary;
  StoreApp* app = StoreApp::OfCurrentThread();
  const uint32_t local = MirroredDir(*fromDir) ? app->own_mirror_group_id() : app->local_node_id();
  if (local != fromDir->GetOwnerMds()) return OrvuErr::NotOwner;
  if (entryType == DirEntryType::kInvalid) return OrvuErr::InternalError;
  const bool same_dir = toDirEntry->entry_id == fromDirEntry->entry_id;

  // The request's type is the client's word: a directory named as a file still meets the
  // directory's checks.
  if (entryType != DirEntryType::kDirectory) {
    auto [found, existing] = fromDir->GetDentry(oldName);
    if (found == OrvuErr::OK && existing && existing->type() == DirEntryType::kDirectory) {
      entryType = DirEntryType::kDirectory;
    }
  }
  if (entryType == DirEntryType::kDirectory) {
    auto [err, dentry] = fromDir->GetDentry(oldName);
    if (err != OrvuErr::OK || !dentry) {
      const OrvuErr failed = err != OrvuErr::OK ? err : OrvuErr::DontExist;
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get dentry name={} err={}", EscapeAuditText(oldName),
               OrvuErrToStr(failed));
      return failed;
    }
    // A directory whose link differs from its parent's is the root of that bucket link.
    if (dentry->link_id() != LinkOf(*fromDir)) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Reject to rename root dir of link={}", dentry->link_id());
      return OrvuErr::PermissionDenied;
    }
    if (same_dir) return RenameInSameDir(fromDir, oldName, newName, peer_id_);
    return renameDir(fromDir, fromDirEntry, oldName, toDirEntry, newName);
  }

  if (same_dir) return RenameInSameDir(fromDir, oldName, newName, peer_id_);
  OrvuErr err = RenameFile(fromDir, fromDirEntry, oldName, entryType, toDirEntry, newName);
  if (err != OrvuErr::InUse && err != OrvuErr::RofFile) return err;
  // A client that does not take the open-file road meets a renamed-open entry as a busy file.
  if (!IsFeatureFlagSet(kFlagAcceptsOpenFileRoad)) return OrvuErr::InUse;
  err = RenameOpenFile(fromDir, fromDirEntry, oldName, entryType, toDirEntry, newName);
  if (err != OrvuErr::OK) return err;
  if (IsFeatureFlagSet(kFlagOpenFileRoad)) return OrvuErr::OK;
  AddFeatureFlag(kFlagOpenFileRoad);
  return OrvuErr::RofFile;
}

OrvuErr RenameMsgEx::RenameInSameDir(std::shared_ptr<DirInode>& dir, const std::string& oldName,
                                     const std::string& newName, unsigned clientId) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app->store_meta_store();
  MetaStore::RenameContext rctx;
  rctx.dir = dir;
  rctx.to_dir = dir;
  rctx.from_name = oldName;
  rctx.to_name = newName;
  if (IsFeatureFlagSet(kFlagFileEvent)) rctx.dir_path = fe.second_path;
  rctx.recycle_id = recycle_id;
  // Only the buddy's copy names the bin; the primary's own choice is made from the path.
  rctx.recycle_id_given = is_secondary_;
  rctx.op_time_ms = op_timestamps;
  rctx.client_id = clientId;
  const OrvuErr err = meta->RenameInSameDir(rctx);
  if (err != OrvuErr::OK) return err;
  recycle_id = rctx.recycle_id;

  auto [found, dentry] = dir->GetDentry(newName);
  if (found != OrvuErr::OK || !dentry) return OrvuErr::OK;
  EntryInfo renamed = dentry->FetchEi(IdOf(*dir));
  if (IsMirrored()) {
    if (renamed.entry_type == DirEntryType::kDirectory) {
      DirRefOut sub = meta->RefDir(renamed.entry_id, renamed.IsMirrored(),
                                   dentry->owner() == dir->GetOwnerMds(), false);
      if (sub.dir) SyncTimestamp(*sub.dir, target_timestamps);
    } else if (!dentry->rof()) {
      FileRefOut file = meta->RefFile(dir, &renamed, false, false);
      if (file.file) SyncTimestamp(file.file, target_timestamps, &renamed);
    }
  }
  if (rctx.inode_freed && rctx.file) {
    const uint64_t project = ProjectOf(*rctx.file);
    MetaKV* kv = app->meta_kv();
    if (project != 0 && kv != nullptr) {
      (void)kv->SubProjectQuotaUsed(project, 'f', CallContext{"RenameInSameDir.524", rctx.file->eid()});
    }
  }
  return dentry->rof() ? OrvuErr::RofFile : OrvuErr::OK;
}

// The moves to another directory are not served by this server yet: the client learns that the
// request is not supported, and nothing is changed.
OrvuErr RenameMsgEx::renameDir(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                               const std::string& oldName, EntryInfo* toDirEntry, const std::string& newName) {
  (void)fromDir, (void)fromDirEntry, (void)oldName, (void)toDirEntry, (void)newName;
  return OrvuErr::NotSupported;
}

OrvuErr RenameMsgEx::RenameFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                                const std::string& oldName, DirEntryType entryType, EntryInfo* toDirEntry,
                                const std::string& newName) {
  (void)fromDir, (void)fromDirEntry, (void)oldName, (void)entryType, (void)toDirEntry, (void)newName;
  return OrvuErr::NotSupported;
}

OrvuErr RenameMsgEx::RenameOpenFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                                    const std::string& oldName, DirEntryType entryType, EntryInfo* toDirEntry,
                                    const std::string& newName) {
  (void)fromDir, (void)fromDirEntry, (void)oldName, (void)entryType, (void)toDirEntry, (void)newName;
  return OrvuErr::NotSupported;
}

void RenameMsgEx::WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result) {
  if (!IsFeatureFlagSet(kFlagFileEvent)) return;
  const bool ok = result == OrvuErr::OK || result == OrvuErr::RofFile;
  const std::string text = fmt::format(
      "result={}, old_name={}, old_path={}, old_peid={},new_name={}, new_path={}, new_peid={}, from={}",
      ok ? "SUCC" : "FAIL", EscapeAuditText(old_name), EscapeAuditText(fe.path), EscapeAuditText(from.entry_id),
      EscapeAuditText(new_name), EscapeAuditText(fe.second_path), EscapeAuditText(to.entry_id), ctx.peer_name());
  removal_tk::WriteAudit(fe, text);
}

bool RenameMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kForwardFlags);
  return SendToSlave(ctx, *this, RenameMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RenameMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RenameRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
