#include "mds/net/handlers/create/MkDirMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/net/message/MsgSink.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/create/FileOps.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/removal/RmDirMsgEx.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PosixACL.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"

namespace {

const bool kReplyInstalled = [] {
  outcome::ReplySender<MkDirMsgEx::Outcome>::fn = [](const MkDirMsgEx::Outcome& o, NetMessage::RespCtx& ctx) {
    ctx.SendResponse(MkDirRespMsg(o.GetResult(), o.entry()));
  };
  return true;
}();

std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

OrvuErr MkLocalDirResult(NetMessage* reply) {
  auto* resp = dynamic_cast<MkLocalDirRespMsg*>(reply);
  return resp != nullptr ? resp->result : OrvuErr::RpcSendFailed;
}

}  // namespace

MkDirMsgEx::MkDirMsgEx() { (void)kReplyInstalled; }

bool MkDirMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received MkDirMsg from={} name={} pei={}", ctx.peer_name(),
           EscapeAuditText(name), pei.str());
  // The parent's id and the name become parts of the paths the store opens.
  const OrvuErr bad = removal_tk::IsPlainId(pei.entry_id) ? removal_tk::CheckName(name) : OrvuErr::InvalidArgument;
  if (bad != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MkDir err={} msg=[{}] from={}\"", OrvuErrToStr(bad),
             EscapeAuditText(ToStr()), SockText(ctx));
    ctx.SendResponse(MkDirRespMsg(bad, EntryInfo()));
    return true;
  }
  // Made on every node for every delivery; only the master's id is used.
  StoreApp* app = StoreApp::OfCurrentThread();
  entry_id_ = StorageTk::GenerateEntryID(app ? app->local_node_id() : 0);
  // The framework locks only a mirrored primary; a name made in an unmirrored directory needs the
  // same order against a rename or unlink of that name, which would otherwise replace it unseen.
  in_process_ = ctx.in_process();
  if (!in_process_) LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

MkDirMsgEx::Locks MkDirMsgEx::Lock(EntryLockStore& store) {
  DirIDLock dir(&store, pei.entry_id, true);
  ParentNameLock name_lock(&store, pei.entry_id, name);
  return {HashDirLock(), std::move(dir), std::move(name_lock)};
}

std::unique_ptr<MirroredMsgOutcome> MkDirMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError, EntryInfo());
  {
    DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
    if (!ref.dir) return std::make_unique<Outcome>(ref.err, EntryInfo());
    uint32_t link = 0;
    {
      std::shared_lock lock(ref.dir->lock());
      link = ref.dir->disk_inode().s3link_id;
      if (IsFeatureFlagSet(kFlagFromParent)) {
        const StatData& st = ref.dir->disk_inode().stat;
        m = st.mode;
        u = st.uid;
        g = st.gid;
        umask = 0;
      }
    }
    if (IsFeatureFlagSet(kFlagKnowsLinks)) {
      CreateApp* create = CreateApp::OfCurrentThread();
      if (link != 0 && create != nullptr && create->IsBlockedLink(link)) {
        ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link, OpCodes::ToStr(msg_type()));
        return std::make_unique<Outcome>(OrvuErr::PermissionDenied, EntryInfo());
      }
    } else if (link != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Avoid old client use link={} eid={} msg={}", link,
               EscapeAuditText(pei.entry_id), OpCodes::ToStr(msg_type()));
      return std::make_unique<Outcome>(OrvuErr::NotSupported, EntryInfo());
    }
    if (IsFeatureFlagSet(kFlagLinkId) && link_id != link) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "mkdir with not support id={} eid={} msg={}", link,
               EscapeAuditText(pei.entry_id), OpCodes::ToStr(msg_type()));
      return std::make_unique<Outcome>(OrvuErr::NotSupported, EntryInfo());
    }
  }

  std::unique_ptr<Outcome> out;
  if (is_secondary) {
    out = mkDirSlave();
  } else {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_MkDir, user_id());
    }
    out = mkDirMaster(ctx);
  }

  const OrvuErr result = out->GetResult();
  if (result == OrvuErr::AlreadyExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "Failed to mkdir. err={}, uid={}, gid={}, mode={}, umask={}, dirname={}, parent_info={}",
             OrvuErrToStr(result), u, g, m, umask, EscapeAuditText(name), pei.str());
  } else if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MkDir err={} msg=[{}] from={}\"", OrvuErrToStr(result),
             EscapeAuditText(ToStr()), SockText(ctx));
  }
  if (IsFeatureFlagSet(kFlagFileEvent)) {
    const std::string text = fmt::format(
        "result={}, dir={}, dir_path={}, peid={}, eid={}, from={}", result == OrvuErr::OK ? "SUCC" : "FAIL",
        EscapeAuditText(name), EscapeAuditText(fe.path), EscapeAuditText(pei.entry_id),
        EscapeAuditText(out->entry().entry_id), ctx.peer_name());
    removal_tk::WriteAudit(fe, text);
  }
  return out;
}

std::unique_ptr<MkDirMsgEx::Outcome> MkDirMsgEx::mkDirMaster(NetMessage::RespCtx& ctx) {
  StoreApp* app = StoreApp::OfCurrentThread();
  DirRefOut ref = app->store_meta_store()->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) return std::make_unique<Outcome>(ref.err, EntryInfo());
  std::shared_ptr<DirInode>& parent = ref.dir;

  const bool parent_mirrored = parent->IsMirrored();
  const bool mirrored = parent_mirrored && !IsFeatureFlagSet(kFlagUnmirrored);
  const uint32_t expected_owner = app->LocalOwnerId(parent_mirrored);
  const uint32_t parent_owner = parent->GetOwnerMds();
  if (parent_owner != expected_owner) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dir-owner mismatch. \"{}\" vs \"{}\"", parent_owner, expected_owner);
    return std::make_unique<Outcome>(OrvuErr::NotOwner, EntryInfo());
  }

  CreateApp* create = CreateApp::OfCurrentThread();
  NodeCapacityPools* pools = create == nullptr ? nullptr : mirrored ? create->mds_group_layers() : create->mds_layers();
  std::vector<uint16_t> chosen;
  if (pools != nullptr && mirrored) {
    // The group layers may name a group the map dropped or never held: it has no master to own
    // the directory.
    const MirrorMapper* groups = app->mds_mirror_map();
    pools->ChooseOsds(1, &preferred_nodes, &chosen, 1,
                      [groups](uint16_t id) { return groups == nullptr || groups->HasGroup(id); });
  } else if (pools != nullptr) {
    pools->ChooseOsds(1, &preferred_nodes, &chosen, 1);
  }
  if (chosen.empty()) {
    if (!preferred_nodes.empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Mds pool preferred nodes");
      for (uint16_t id : preferred_nodes) ORVU_LOG(LogTopic::kGeneral, kLogDbg, "perfer_node={}", id);
    }
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "No mds available for new directory. newname={}", EscapeAuditText(name));
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Mds pool stat {}", pools ? pools->GetStateAsStr() : std::string());
    return std::make_unique<Outcome>(OrvuErr::RpcSendFailed, EntryInfo());
  }

  std::vector<char> default_acl;
  std::vector<char> access_acl;
  if (app->enable_client_acl()) {
    const OrvuErr err = ApplyAcls(*parent, &default_acl, &access_acl);
    if (err != OrvuErr::OK) return std::make_unique<Outcome>(err, EntryInfo());
  }

  new_entry_ = EntryInfo(chosen.front(), pei.entry_id, entry_id_, name, DirEntryType::kDirectory,
                         mirrored ? EntryInfo::kFlagMirrored : 0);
  // Order, for an inode held here: (1) the intent; (2) the directory's inode and dentries
  // directory; (3) its name in the parent and the parent's count; (4) the intent goes. Start-up
  // removes an inode whose name never came and recounts the parent (MetaStore::RecoverIntents).
  kv::StoreIntent intent;
  intent.op = kv::StoreIntent::Op::kMkDir;
  intent.peid = pei.entry_id;
  intent.name = name;
  intent.eid = entry_id_;
  intent.mirrored = mirrored;
  MetaKV* kv = app->meta_kv();
  const bool guarded = kv != nullptr && new_entry_.owner_node_id == app->LocalOwnerId(mirrored);
  guarded_ = guarded;
  intent_ = intent;
  if (guarded) {
    const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
    if (put != OrvuErr::OK) return std::make_unique<Outcome>(put, EntryInfo());
  }
  // An inode at another server: the road of the header, owned by the far intent (and, under a
  // mirrored parent, by its copy on the secondary).
  const bool far = kv != nullptr && !guarded;
  kv::StoreIntent far_intent = intent;
  if (far) {
    far_intent.op = kv::StoreIntent::Op::kMkDirFar;
    far_intent.mirrored = parent_mirrored;
    far_intent.flags = mirrored ? kv::StoreIntent::kToMirrored : 0;
    far_intent.to_owner = new_entry_.owner_node_id;
    const OrvuErr put = kv::PutStoreIntent(*kv, far_intent, true);
    if (put != OrvuErr::OK) return std::make_unique<Outcome>(put, EntryInfo());
    kv::KillPoint(mkdir_far::kRecorded);
    const OrvuErr copied = link_far::CopyToSecondary(true, far_intent);
    if (copied != OrvuErr::OK) {
      (void)kv::DeleteStoreIntent(*kv, far_intent);
      return std::make_unique<Outcome>(copied, EntryInfo());
    }
  }
  far_ = far;
  far_intent_ = far_intent;
  bool answered = true;
  OrvuErr result = mkRemoteDirInode(ctx, parent, name, &new_entry_, default_acl, access_acl, far ? &answered : nullptr);
  if (result != OrvuErr::OK) {
    // The inode may have been made here all the same (its own forward failed): it goes.
    if (guarded) SettleHere(intent);
    if (far && link_far::SettleFarDir(*kv, far_intent, !answered))
      (void)link_far::CopyToSecondary(false, far_intent);
    return std::make_unique<Outcome>(result, new_entry_);
  }
  if (guarded) kv::KillPoint(storekill::kMkDirInodeMade);
  if (far) kv::KillPoint(mkdir_far::kInodeMade);

  // Keeps a concurrent request on the new id (a lookup by a racing client) out until the
  // dentry exists or the inode is gone again.
  FileIDLock file_lock;
  if (IsMirrored()) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    SessionStore* sessions = stats ? stats->session_store() : nullptr;
    if (sessions != nullptr) file_lock = FileIDLock(sessions->GetEntryLockStore(), entry_id_);
  }
  // A far road's name stays where it is made until its intent has gone (synced): start-up
  // takes an inode back when the intent's name does not hold it, so a rename or a move of the
  // name before then would cost the directory its inode.
  ParentNameLock name_lock;
  // A mirrored request holds it already, until after its forward, and so does one from a client
  // (Process); only an in-process one comes here without it.
  if (far && !IsMirrored() && in_process_) {
    if (SessionStore* unmirrored = mirror_tk::Env().mirror_session_store()) {
      name_lock = ParentNameLock(unmirrored->GetEntryLockStore(), pei.entry_id, name);
    }
  }
  result = mkDirDentry(parent, name, &new_entry_, mirrored);
  if (result == OrvuErr::OK && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  file_lock = FileIDLock();
  if (far) {
    if (result == OrvuErr::OK) {
      kv::KillPoint(mkdir_far::kNameMade);
    } else {
      name_lock = ParentNameLock();  // no name came; the take-back talks to the owner
    }
    // A name that came reaches the secondary with the forward, which drops the copy there.
    if (link_far::SettleFarDir(*kv, far_intent, result != OrvuErr::OK) && result != OrvuErr::OK) {
      (void)link_far::CopyToSecondary(false, far_intent);
    }
    return std::make_unique<Outcome>(result, new_entry_);
  }
  bool settled = true;
  if (result != OrvuErr::OK) {
    settled = mkRemoteDirCompensate(ctx, &new_entry_) == OrvuErr::OK;
  }
  // An inode the compensation could not remove is left to the intent's recovery.
  if (guarded && settled) {
    kv::KillPoint(storekill::kMkDirNameMade);
    (void)kv::DeleteStoreIntent(*kv, intent);
  }
  return std::make_unique<Outcome>(result, new_entry_);
}

OrvuErr MkDirMsgEx::ApplyAcls(DirInode& parent, std::vector<char>* defaultAcl, std::vector<char>* accessAcl) {
  xattr::ValueResult value = parent.GetDefaultAcl(MetaStore::kMaxAclSize);
  if (value.err == OrvuErr::NoDataAvailable) {
    m &= ~umask;
    return OrvuErr::OK;
  }
  if (value.err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to load default ACL for directory id. parent_dir_id={}",
             EscapeAuditText(pei.entry_id));
    return value.err;
  }
  PosixACL acl;
  if (!acl.decodeXAttr(value.value)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr,
             "Failed to deserialize the directory default ACL for directory id. parent_dir_id={}",
             EscapeAuditText(pei.entry_id));
    return OrvuErr::InternalError;
  }
  if (acl.entries().empty()) {
    m &= ~umask;
    return OrvuErr::OK;
  }
  *defaultAcl = std::move(value.value);
  int mode = static_cast<int>(m);
  bool need_access = false;
  if (acl.modifyModeBits(mode, need_access) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to generate access ACL for new directory. newname={}",
             EscapeAuditText(name));
    return OrvuErr::InternalError;
  }
  umask = 0;
  m = static_cast<uint32_t>(mode);
  if (need_access) acl.encodeXAttr(*accessAcl);
  return OrvuErr::OK;
}

OrvuErr MkDirMsgEx::mkRemoteDirInode(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& parent,
                                     const std::string& dirName, EntryInfo* newDir,
                                     const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl,
                                     bool* answered) {
  StoreApp* app = StoreApp::OfCurrentThread();
  if (answered != nullptr) *answered = true;
  NodeType peer_type = NodeType::kInvalid;
  uint32_t peer_id = 0;
  mirror_tk::ConnPeer(ctx, &peer_type, &peer_id);

  MkLocalDirMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(user_id());
  req.u = u;
  req.g = g;
  req.m = m;
  req.ei = *newDir;
  {
    std::shared_lock lock(parent->lock());
    const DiskDirInode& d = parent->disk_inode();
    req.casefold = IsFeatureFlagSet(kFlagCasefold) ? casefold : (d.feature_flags & DiskDirInode::kFlagCasefold) != 0;
    req.proj = d.project_id;
    req.tiering = d.tiering_id;
    req.link = d.s3link_id;
  }
  req.seek = parent->IsSupportS3Seek();
  req.pattern = parent->GetStripePatternClone();
  if (!req.pattern) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create dir={} node={} err={}", EscapeAuditText(dirName),
             newDir->owner_node_id, OrvuErrToStr(OrvuErr::InternalError));
    return OrvuErr::InternalError;
  }
  req.parent_mds = app->LocalOwnerId(parent->IsMirrored());
  req.client = peer_id;
  req.default_acl = defaultAcl;
  req.access_acl = accessAcl;
  req.AddFeatureFlag(MkLocalDirMsg::kSenderFlags);
  uint64_t done = 0;
  if (IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo)) {
    SessionStore* sessions = mirror_tk::Env().mirror_session_store();
    done = newDir->IsMirrored() && sessions != nullptr ? sessions->GetLastUnusedSeqNo(peer_id) : 0;
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(seqno());
    req.set_seqdone(done);
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Creating dir at mds={} name={} seq={} seqdone={} casefold={} link={}",
           newDir->owner_node_id, EscapeAuditText(dirName), seqno(), done, req.casefold, req.link);

  kv::PausePoint("mkdir-inode");
  // A mirrored parent's new inode is asked for by its group's master only. A member that lost
  // the group while the request was under way would have it made by its successor, now the
  // group's master, or at another server its successor never heard of, beside a name only this
  // member makes and takes back when its forward is refused.
  if (IsMirrored() && !mirror_tk::StillGroupMaster()) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn,
             "Inode not asked for: this node is no longer its group's master name={} mds={}", EscapeAuditText(dirName),
             newDir->owner_node_id);
    return OrvuErr::RpcSendFailed;
  }
  NodeStoreServers* nodes = app->mds_nodes();
  MirrorMapper* groups = app->mds_mirror_map();
  uint32_t node_id = newDir->owner_node_id;
  if (newDir->IsMirrored()) node_id = groups != nullptr ? groups->GetGroup(static_cast<uint16_t>(node_id)).master : 0;
  if (nodes == nullptr || node_id == 0 || !nodes->RefNode(node_id)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref mds={} dir={}", newDir->owner_node_id,
             EscapeAuditText(dirName));
    return OrvuErr::RpcSendFailed;
  }
  ReqRespNode target;
  target.id = newDir->owner_node_id;
  target.node_store = nodes;
  if (newDir->IsMirrored()) target.group_map = groups;
  ReqRespArgs args(nullptr, &req, MkLocalDirMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  // Bounded also when the inode is made here: a group whose needs-resync report the mgr does not
  // acknowledge refuses the request for as long as that lasts, and the parent's locks are held
  // meanwhile. The caller takes back whatever a request it stopped waiting for made.
  if (answered != nullptr || guarded_) rename_dir::BoundByPeerBudget(args);
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  if (sent != OrvuErr::OK) {
    if (answered != nullptr) *answered = false;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with mds={} dir={}", newDir->owner_node_id,
             EscapeAuditText(dirName));
    return sent;
  }
  const OrvuErr result = MkLocalDirResult(args.resp_msg);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create dir={} node={} err={}", EscapeAuditText(dirName),
             newDir->owner_node_id, OrvuErrToStr(result));
  }
  return result;
}

OrvuErr MkDirMsgEx::mkDirDentry(std::shared_ptr<DirInode>& parent, const std::string& dirName,
                                const EntryInfo* newDir, bool newDirMirrored) {
  Dentry dentry(DirEntryType::kDirectory, dirName, newDir->entry_id, newDir->owner_node_id);
  {
    std::shared_lock lock(parent->lock());
    dentry.set_link_id(parent->disk_inode().s3link_id);
  }
  if (newDirMirrored) dentry.set_feature_flags(dentry.feature_flags() | DiskDentry::kFlagMirrored);
  const OrvuErr err = parent->CreateDentry(dentry, IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string(), false);
  if (err == OrvuErr::OK) SyncTimestamp(*parent, parent_timestamps);
  return err;
}

OrvuErr MkDirMsgEx::mkRemoteDirCompensate(NetMessage::RespCtx& ctx, EntryInfo* newDir) {
  const OrvuErr err = RmDirMsgEx::rmRemoteDirInode(ctx, newDir, false, 0, 0, seqno(), false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to compensate completely. File system might contain (uncritical) inconsistencies");
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Creation of dir inode compensated");
  }
  return err;
}

std::unique_ptr<MkDirMsgEx::Outcome> MkDirMsgEx::mkDirSlave() {
  StoreApp* app = StoreApp::OfCurrentThread();
  DirRefOut ref = app->store_meta_store()->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) return std::make_unique<Outcome>(ref.err, EntryInfo());
  // The master's entry names files and lock keys here: only the forms this system makes go.
  if (!FileOps::IsValidEntryId(new_dir.entry_id) || new_dir.entry_type != DirEntryType::kDirectory ||
      removal_tk::CheckName(new_dir.file_name) != OrvuErr::OK) {
    return std::make_unique<Outcome>(OrvuErr::InvalidArgument, EntryInfo());
  }
  // Test builds: the forward held before it makes the name.
  kv::PausePoint("mkdir-forward-making");
  const OrvuErr result = mkDirDentry(ref.dir, new_dir.file_name, &new_dir, new_dir.IsMirrored());
  // Test builds: the secondary dies holding the name, its master never answered.
  if (result == OrvuErr::OK) kv::KillPoint(kKillNameApplied);
  // Test builds: or holds its answer.
  if (result == OrvuErr::OK) kv::PausePoint(kKillNameApplied);
  // The master's copy of a far inode's intent has done its part. Looked up whatever the owner:
  // an unmirrored inode the master placed at this very server is far for the master too.
  if (result == OrvuErr::OK) {
    if (MetaKV* kv = app->meta_kv()) {
      kv::StoreIntent copy;
      copy.op = kv::StoreIntent::Op::kMkDirFar;
      copy.peid = pei.entry_id;
      copy.name = new_dir.file_name;
      copy.eid = new_dir.entry_id;
      link_far::DropCopy(*kv, copy);
      // The intent the inode's forward left here (MkLocalDirMsgEx) has done its part as well.
      kv::StoreIntent unnamed;
      unnamed.op = kv::StoreIntent::Op::kMkDir;
      unnamed.peid = pei.entry_id;
      unnamed.name = new_dir.file_name;
      unnamed.eid = new_dir.entry_id;
      unnamed.mirrored = true;
      (void)kv::DeleteStoreIntent(*kv, unnamed);
    }
  }
  return std::make_unique<Outcome>(result, new_dir);
}

void MkDirMsgEx::SettleHere(const kv::StoreIntent& intent) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return;
  const OrvuErr err = store->SettleMkDir(intent);
  if (err != OrvuErr::OK) {
    // The intent stays: the next start (or switch to master) settles it.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to settle a mkdir dir={} name={} eid={} err={}",
             EscapeAuditText(intent.peid), EscapeAuditText(intent.name), EscapeAuditText(intent.eid),
             OrvuErrToStr(err));
  }
}

bool MkDirMsgEx::UndoUnforwarded(NetMessage::RespCtx& ctx) {
  (void)ctx;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  if ((!guarded_ && !far_) || store == nullptr || kv == nullptr) return false;
  // Forwarded without an answer by a member that lost its group: the buddy may have made the
  // directory before it took over, and it is then the group's (its inode here or far). It is
  // taken back only while the group's new master names no such directory; one it names is
  // answered as made, and without its answer the requester gets none either (a refusal says
  // that nothing was made).
  if (UnansweredAfterLoss()) {
    rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
    const rename_dir::DirAt parent{pei.entry_id, pei.owner_node_id, pei.IsMirrored()};
    bool holds = false;
    const OrvuErr asked = peers.HoldsName(parent, name, entry_id_, &holds);
    if (asked != OrvuErr::OK || holds) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn,
               "Left a mkdir to the group's new master, which may have made its name dir={} name={} eid={} holds={} "
               "err={}",
               EscapeAuditText(pei.entry_id), EscapeAuditText(name), EscapeAuditText(entry_id_), holds,
               OrvuErrToStr(asked));
      successor_kept_ = holds;
      outcome_unknown_ = asked != OrvuErr::OK;
      return false;
    }
  }
  // The intent again first: a kill after the name went leaves the inode to start-up (here, or
  // at the far owner through the resolver).
  const kv::StoreIntent& intent = guarded_ ? intent_ : far_intent_;
  if (kv::PutStoreIntent(*kv, intent, far_) != OrvuErr::OK) return false;
  DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  const OrvuErr unlinked = ref.dir ? ref.dir->UnlinkSubDir(name, std::string()).first : ref.err;
  if (unlinked != OrvuErr::OK) {
    (void)kv::DeleteStoreIntent(*kv, intent);
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to undo an unforwarded mkdir dir={} name={} err={}",
             EscapeAuditText(pei.entry_id), EscapeAuditText(name), OrvuErrToStr(unlinked));
    return false;
  }
  if (guarded_) {
    SettleHere(intent_);
  } else {
    // The owner takes the inode back now, or the resolver does later. The copy on the secondary,
    // which missed this change, goes with its resync; a switch to it before then takes back an
    // inode that is gone already.
    (void)link_far::SettleFarDir(*kv, far_intent_, true);
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Undid a mkdir the secondary did not get dir={} name={} eid={} owner={}",
           EscapeAuditText(pei.entry_id), EscapeAuditText(name), EscapeAuditText(entry_id_),
           new_entry_.owner_node_id);
  return true;
}

size_t MkDirMsgEx::SettleUnnamedMirroredDirs() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  if (kv == nullptr || store == nullptr) return 0;
  LocalKV::KeyValueList intents;
  if (kv::ListStoreIntents(*kv, kMaxSettled, intents) != OrvuErr::OK) return 0;
  size_t settled = 0;
  for (const auto& [key, value] : intents) {
    kv::StoreIntent in;
    std::string what;
    if (!kv::StoreIntent::Decode(value, in, &what) || in.Key() != key) continue;  // start-up logged it
    if (in.op != kv::StoreIntent::Op::kMkDir || !in.mirrored) continue;
    if (!removal_tk::IsPlainId(in.peid) || removal_tk::CheckName(in.name) != OrvuErr::OK ||
        !FileOps::IsValidEntryId(in.eid)) {
      continue;
    }
    // A mkdir of this master under way holds the name until it ended, with its intent.
    ParentNameLock name_lock;
    if (sessions != nullptr) name_lock = ParentNameLock(sessions->GetEntryLockStore(), in.peid, in.name);
    std::string still;
    if (kv->Get(kv::kCfDefault, key, &still) != OrvuErr::OK) continue;
    const OrvuErr err = store->SettleMkDir(in);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to settle a mkdir of the last master dir={} name={} err={}",
               EscapeAuditText(in.peid), EscapeAuditText(in.name), OrvuErrToStr(err));
      continue;
    }
    ++settled;
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Settled a mkdir the last master never finished dir={} name={} eid={}",
             EscapeAuditText(in.peid), EscapeAuditText(in.name), EscapeAuditText(in.eid));
  }
  return settled;
}

bool MkDirMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  new_dir = new_entry_;
  preferred_nodes.clear();
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, MkDirMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr MkDirMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<MkDirRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
