#include "mds/net/handlers/removal/UnlinkFileMsgEx.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/FarNameTrail.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreSyncPoint.h"

namespace {

bool IsFileType(DirEntryType type) { return type != DirEntryType::kInvalid && type != DirEntryType::kDirectory; }

}  // namespace

bool UnlinkFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received UnlinkFileMsg f={} pei={} from={} path={}", EscapeAuditText(name),
           pei.str(), ctx.peer_name(), EscapeAuditText(path));
  // The parent's id becomes part of the paths the store opens.
  const OrvuErr bad = removal_tk::IsPlainId(pei.entry_id) ? removal_tk::CheckName(name) : OrvuErr::InvalidArgument;
  if (bad != OrvuErr::OK) {
    ctx.SendResponse(UnlinkFileRespMsg(static_cast<uint32_t>(bad)));
    return true;
  }
  in_process_ = ctx.in_process();
  peer_id_ = SenderId(ctx);
  // The framework locks only a mirrored primary; an unmirrored directory's names need the same
  // order against concurrent changes.
  if (!in_process_) LockUnmirrored();
  MirroredMessage::Process(ctx);
  return true;
}

UnlinkFileMsgEx::Locks UnlinkFileMsgEx::Lock(EntryLockStore& store) {
  if (in_process_) return Locks();
  DirIDLock dir(&store, pei.entry_id, true);
  ParentNameLock name_lock(&store, pei.entry_id, name);
  FileIDLock file;
  name_read_.reset();
  StoreApp* app = StoreApp::OfCurrentThread();
  if (MetaStore* meta = app ? app->store_meta_store() : nullptr) {
    DirRefOut ref = meta->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
    if (ref.dir) {
      NameRecord read;
      read.dir = ref.dir;
      const OrvuErr err = ref.dir->ReadNameRecord(name, read);
      const std::shared_ptr<Dentry> dentry = read.dentry;
      if (err == OrvuErr::OK && dentry && IsFileType(dentry->type())) {
        // Held by the directory and name locks only: a change through another name of the file
        // may still come before the file's lock.
        STORE_SYNC_POINT("UnlinkFileMsgEx::Lock:Read");
        file = FileIDLock(&store, dentry->eid());
        if (dentry->IsInlined() && !dentry->rof()) name_read_ = std::move(read);
      }
    }
  }
  return {std::move(dir), std::move(name_lock), std::move(file)};
}

OrvuErr UnlinkFileMsgEx::CheckLink(uint32_t link_id) {
  if (link_id == 0) return OrvuErr::OK;
  if (!IsFeatureFlagSet(kFlagLinkAware)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Avoid old client use link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
    return OrvuErr::NotSupported;
  }
  if (IsFeatureFlagSet(kFlagSkipBlockedLinkCheck)) return OrvuErr::OK;
  CreateApp* create = CreateApp::OfCurrentThread();
  if (create != nullptr && create->IsBlockedLink(link_id)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
    return OrvuErr::PermissionDenied;
  }
  return OrvuErr::OK;
}

std::unique_ptr<MirroredMsgOutcome> UnlinkFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  is_secondary_ = is_secondary;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError);
  DirRefOut ref = meta->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) return std::make_unique<Outcome>(ref.err);

  if (!is_secondary) {
    // These are the primary's choices; a requester that marks its request as forwarded does not
    // make them.
    recycle_id = 0;
    op_timestamps = 0;
  }
  if (op_timestamps == 0) {
    ORVU_LOG(LogTopic::kGeneral, is_secondary ? kLogWarn : kLogDbg,
             "Received unassigned op_timestamps from master({}) msg=[{}]", ctx.peer_name(), EscapeAuditText(ToStr()));
    op_timestamps = removal_tk::NowMs();
  }

  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Unlink, user_id());
    }
    uint32_t link_id = 0;
    {
      std::shared_lock lock(ref.dir->lock());
      link_id = ref.dir->disk_inode().s3link_id;
    }
    const OrvuErr refused = CheckLink(link_id);
    if (refused != OrvuErr::OK) return std::make_unique<Outcome>(refused);
    // A move of this name to another server whose end is still open ends first: it may yet
    // give the file to its new name, whose data this unlink would otherwise collect.
    rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
    bool moves = false;
    const OrvuErr settled =
        rename_dir::SettleOpenMovesOf(peers, *meta, app->meta_dir(), pei.entry_id, name, &moves);
    if (settled != OrvuErr::OK) return std::make_unique<Outcome>(settled);
    // A file another server moved here, whose old name there may still be the one the move
    // keeps: this unlink would collect the data that name reaches.
    bool arrival = false;
    const OrvuErr arrived = rename_dir::SettleArrivalHere(*ref.dir, name, &arrival);
    if (arrived != OrvuErr::OK) return std::make_unique<Outcome>(arrived);
    // A settled move may have changed the name itself.
    if (moves || arrival) name_read_.reset();
  }
  // The secondary and in-process requests read the name here, under locks held for them.
  std::optional<NameRecord> before_lock;
  if (!is_secondary) before_lock = std::move(name_read_);
  name_read_.reset();
  const uint32_t chosen_recycle_id = recycle_id;
  OrvuErr result = UnlinkName(ctx, ref.dir, before_lock ? &*before_lock : nullptr, is_secondary);
  if (result == OrvuErr::AttrOutdated) {
    // The file left its directory before its lock came (the name now names a far or separate
    // inode), and nothing was done: the name is read again.
    recycle_id = chosen_recycle_id;
    result = UnlinkName(ctx, ref.dir, nullptr, is_secondary);
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr UnlinkFileMsgEx::UnlinkName(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& dir,
                                    const NameRecord* before_lock, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app->store_meta_store();
  const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  MetaStore::UnlinkContext uctx(dir, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, peer_id_,
                                op_timestamps);
  uctx.save_disposal = true;
  uctx.check_recycle = true;
  uctx.recycle_id = recycle_id;
  uctx.recycle_id_given = is_secondary;
  uctx.dir_path = path;

  auto [found, dentry] = before_lock ? std::make_pair(OrvuErr::OK, before_lock->dentry) : dir->GetDentry(name);
  if (MetaStore::IsDamaged(found) && !is_secondary) {
    // A name whose record cannot be read must still be removable: it moves aside for an operator.
    return meta->SetAsideDamaged(*dir, name);
  }
  if (found != OrvuErr::OK || !dentry) {
    // Only a disk failure is more than a missing name.
    const OrvuErr err = found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem ? found : OrvuErr::DontExist;
    return err;
  }
  if (!IsFileType(dentry->type())) return OrvuErr::InvalidArgument;
  uctx.dentry = dentry;

  OrvuErr result;
  if (dentry->rof()) {
    MetaKV* trail_kv = app->meta_kv();
    const std::string trail_first =
        trail_kv != nullptr ? rename_dir::FirstFarName(*trail_kv, pei.entry_id, name) : std::string();
    result = UnlinkRofFile(uctx, seqno(), IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo));
    // The keeper takes nothing back of a name that is gone: its trail goes with it.
    if (result == OrvuErr::OK && !trail_first.empty()) {
      rename_dir::DropFarTrail(*trail_kv, pei.entry_id, trail_first, name);
    }
  } else {
    // The secondary repeats what the primary found; its own dentry decides only when they differ.
    EntryInfo own = dentry->FetchEi(pei.entry_id);
    if (!is_secondary || ei.entry_id != own.entry_id) ei = own;
    uctx.entry = &ei;
    uctx.name_record = before_lock;
    result = meta->UnlinkFile(uctx);
    if (result == OrvuErr::AttrOutdated && before_lock != nullptr) return result;
    if (result == OrvuErr::DontExist && !is_secondary && dentry->IsInlined() &&
        meta->NameMissesItsTwin(*dir, name, own.entry_id)) {
      // The record names an entry id that is not its own: the name must still go.
      result = meta->SetAsideDamaged(*dir, name);
    }
    if (!is_secondary) recycle_id = uctx.recycle_id;
    const bool inode_released = uctx.last_inlined_link;
    if (result == OrvuErr::OK && IsMirrored()) {
      SyncTimestamp(*dir, parent_timestamps);
      if (!inode_released) SyncTimestamp(uctx.file, file_timestamps, &ei);
    }
    if (inode_released && uctx.file) {
      const uint64_t project = uctx.file->ProjectId();
      MetaKV* kv = app->meta_kv();
      if (result == OrvuErr::OK && uctx.inode_freed && project != 0 && kv != nullptr) {
        (void)kv->SubProjectQuotaUsed(project, 'f', CallContext{"ExecuteLocal.206", uctx.file->eid()});
      }
    }
    if (result != OrvuErr::OK && result != OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"UnlinkFile err={} msg=[{}] from={}\"", OrvuErrToStr(result),
               EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
    }
  }
  // The unlink of a renamed-open file is not counted.
  if (result == OrvuErr::OK && !is_secondary && !dentry->rof() && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  WriteAudit(ctx, result);
  return result;
}

void UnlinkFileMsgEx::WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result) {
  if (!IsFeatureFlagSet(kFlagFileEvent)) return;
  const std::string text =
      fmt::format("result={}, file={}, path={}, peid={}, from={}", result == OrvuErr::OK ? "SUCC" : "FAIL",
                  EscapeAuditText(name), EscapeAuditText(fe.path), EscapeAuditText(pei.entry_id), ctx.peer_name());
  removal_tk::WriteAudit(fe, text);
}

OrvuErr UnlinkFileMsgEx::UnlinkRofFile(MetaStore::UnlinkContext& uctx, uint64_t req_seqno,
                                       bool with_seqno) {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<Dentry>& dentry = uctx.dentry;
  uint32_t flags = 0;
  if (dentry->feature_flags() & DiskDentry::kFlagInlined) flags |= EntryInfo::kFlagInlined;
  if (dentry->feature_flags() & DiskDentry::kFlagMirrored) flags |= EntryInfo::kFlagMirrored;
  EntryInfo desc(dentry->owner(), pei.entry_id, dentry->eid(), uctx.name, dentry->type(), flags);
  ei = desc;
  const uint32_t local = app->LocalOwnerId(desc.IsMirrored());
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "before unlink rof inode eid={} name={} owner={} local={}",
           EscapeAuditText(desc.entry_id), EscapeAuditText(uctx.name), desc.owner_node_id, local);

  // Kept here: by this server, or by its group for a mirrored inode. Server and group numbers
  // are separate spaces, and the parent's owner names neither the name's keeper nor this server.
  // Only when the inode is mirrored as the directory is: the count falls in this request, which
  // reaches the group's secondary only when it is a mirrored one (a group's file named in an
  // unmirrored directory of a member asks the group, as any far keeper).
  if (desc.owner_node_id == local && desc.IsMirrored() == IsMirrored()) return UnlinkLocalRofName(uctx, desc);

  if (!is_secondary_ && app->meta_kv() != nullptr) {
    const bool group = IsMirrored();
    const OrvuErr err = link_far::RemoveFarName(*uctx.dir, dentry, desc, group, uctx.dir_path, &recycle_id,
                                                peer_id_, &drop_fall_copy_);
    if (err == OrvuErr::OK && group) SyncTimestamp(*uctx.dir, parent_timestamps);
    return err;
  }
  // The far link goes first: a failure there leaves the name, so a retry can still find it. A
  // link already gone (DontExist) still lets the name go.
  OrvuErr far = OrvuErr::OK;
  if (!is_secondary_) {
    // The secondary's copy of the keeper's change comes from the keeper's own group.
    SessionStore* sessions = mirror_tk::Env().mirror_session_store();
    const uint64_t done =
        desc.IsMirrored() && with_seqno && sessions != nullptr ? sessions->GetLastUnusedSeqNo(peer_id_) : 0;
    if (!uctx.dir_path.empty()) recycle_id = app->GetRecycleIDByPath(uctx.dir_path);
    RmRofFileInodeMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0xFFFFFFFF);
    req.ei = desc;
    req.path = uctx.dir_path;
    req.recycle_id = recycle_id;
    req.client = peer_id_;
    if (with_seqno) {
      req.AddMsgFlag(kMsgFlagSeqNo);
      req.set_seqno(req_seqno);
      req.set_seqdone(done);
    }
    ReqRespNode target;
    target.id = desc.owner_node_id;
    target.node_store = app->mds_nodes();
    if (desc.IsMirrored()) target.group_map = app->mds_mirror_map();
    ReqRespArgs args(nullptr, &req, RmRofFileInodeRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
    OrvuErr err = MsgLib::SendReqToNode(&target, &args);
    auto* resp = dynamic_cast<RmRofFileInodeRespMsg*>(args.resp_msg);
    if (err == OrvuErr::OK && resp == nullptr) err = OrvuErr::RpcSendFailed;
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with mds={} eid={} name={} err={}", desc.owner_node_id,
               EscapeAuditText(desc.entry_id), EscapeAuditText(uctx.name), OrvuErrToStr(err));
      return err;
    }
    far = static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
    if (far != OrvuErr::OK && far != OrvuErr::NotEmpty) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink mds={} eid={} name={} err={}", desc.owner_node_id,
               EscapeAuditText(desc.entry_id), EscapeAuditText(uctx.name), OrvuErrToStr(far));
    }
  }
  if (far != OrvuErr::OK && far != OrvuErr::DontExist) return far;

  const OrvuErr err = uctx.dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName, uctx.dir_path);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "unlink dentry failed name={}", EscapeAuditText(uctx.name));
    return err;
  }
  if (IsMirrored()) SyncTimestamp(*uctx.dir, parent_timestamps);
  return OrvuErr::OK;
}

OrvuErr UnlinkFileMsgEx::UnlinkLocalRofName(MetaStore::UnlinkContext& uctx, EntryInfo& desc) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app->store_meta_store();
  MetaKV* kv = app->meta_kv();
  // Order: (1) the intent with the link count now; (2) the name goes, and the directory's count;
  // (3) the count falls (at the last link the inode goes with its record); (4) the intent goes.
  // A count never falls short of the names: start-up lowers one that a gone name still holds
  // (MetaStore::RecoverIntents).
  FileRefOut ref = meta->RefFile(&desc, true, false, true, false, true);
  if (!ref.file && ref.err != OrvuErr::DontExist) return ref.err;
  uint64_t project = 0;
  kv::StoreIntent intent;
  if (ref.file) {
    const OrvuErr unlinkable = ref.file->IsUnlinkable(false);
    if (unlinkable != OrvuErr::OK && unlinkable != OrvuErr::InUse) return unlinkable;
    project = ref.file->ProjectId();
    uint32_t links = 0;
    {
      std::shared_lock lock(ref.file->inode_lock());
      links = ref.file->disk_inode().stat.nlink;
    }
    intent = kv::RofNameGoneIntent(pei.entry_id, uctx.name, desc.entry_id, links, desc.IsMirrored());
    if (kv != nullptr) {
      const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
      if (put != OrvuErr::OK) return put;
    }
  }
  const bool guarded = ref.file && kv != nullptr;
  OrvuErr err = uctx.dir->UnlinkSubFile(uctx.dentry, MetaStore::kUnlinkName, uctx.dir_path);
  if (err != OrvuErr::OK) {
    if (guarded) (void)kv::DeleteStoreIntent(*kv, intent);
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "unlink dentry failed name={}", EscapeAuditText(uctx.name));
    return err;
  }
  if (guarded) kv::KillPoint(storekill::kUnlinkRofNameRemoved);
  if (ref.file) {
    // The master's choice of bin goes with the forwarded request, and the secondary takes it: a
    // secondary that chose none sent the file to its collector, which a switch then ran over the
    // data of a file the master's bin held.
    if (!is_secondary_) recycle_id = uctx.dir_path.empty() ? 0 : app->GetRecycleIDByPath(uctx.dir_path);
    bool removed = false;
    err = meta->UnlinkRofFileInode(&desc, recycle_id, uctx.dir_path, op_timestamps, &removed);
    ORVU_LOG(LogTopic::kGeneral, err == OrvuErr::OK ? kLogDbg : kLogWarn, "Unlink eid={} err={}",
             EscapeAuditText(desc.entry_id), OrvuErrToStr(err));
    if (err == OrvuErr::OK && removed && project != 0 && kv != nullptr) {
      (void)kv->SubProjectQuotaUsed(project, 'f', CallContext{"UnlinkRofFile.78", ref.file->eid()});
    }
    // A count that did not fall keeps its intent: start-up lowers it. The name is gone all the same.
    if (err == OrvuErr::OK && guarded) (void)kv::DeleteStoreIntent(*kv, intent);
    if (err != OrvuErr::OK && err != OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to lower the link count of an unlinked name eid={} err={}",
               EscapeAuditText(desc.entry_id), OrvuErrToStr(err));
    }
    // The count fell on each member by that member's clock: the remaining names take the
    // master's ctime. (A master that sent no times leaves them.)
    if (err == OrvuErr::OK && !removed && (!is_secondary_ || file_timestamps.ctime != MirroredTimestamps::Time{})) {
      SyncTimestamp(ref.file, file_timestamps, &desc);
    }
  }
  if (IsMirrored()) SyncTimestamp(*uctx.dir, parent_timestamps);
  return OrvuErr::OK;
}

bool UnlinkFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  kv::PausePoint("unlink-forwarding");
  AddFeatureFlag(kForwardFlags);
  const bool sent = SendToSlave(ctx, *this, UnlinkFileMsg::kRespMsgType, OrvuErr::OK);
  if (sent && drop_fall_copy_) link_far::DropFallCopy(pei.entry_id, name);
  return sent;
}

OrvuErr UnlinkFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<UnlinkFileRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
