#include "mds/net/handlers/create/ReMkFileFromRecyclingMsgEx.h"

#include <sys/stat.h>

#include <shared_mutex>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/RecycleKv.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/attr/XAttrSettings.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"

namespace {

// Releases the request's exclusive ownership of the recycled inode on every way out.
class ExclusiveOwner {
 public:
  explicit ExclusiveOwner(FileInode* inode) : inode_(inode) {}
  ~ExclusiveOwner() {
    if (inode_ != nullptr) inode_->SetExclusiveTid(0);
  }
  ExclusiveOwner(const ExclusiveOwner&) = delete;
  ExclusiveOwner& operator=(const ExclusiveOwner&) = delete;

 private:
  FileInode* inode_;
};

}  // namespace

bool ReMkFileFromRecyclingMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a mk dentry and hardlink msg from={}", ctx.peer_name());
  // The receiving side trusts the inode record it is given: only a metadata server sends one.
  if (inode_attached && !mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("ReMkFileFromRecyclingMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(ReMkFileFromRecyclingRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return !HasStream();
  }
  // The ids name files of the tree, and the name becomes one of a directory's.
  if (!removal_tk::IsPlainId(ei.parent_entry_id) || !removal_tk::IsPlainId(ei.entry_id) ||
      removal_tk::CheckName(file) != OrvuErr::OK) {
    ctx.SendResponse(ReMkFileFromRecyclingRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return !HasStream();
  }
  const bool handled = MirroredMessage::Process(ctx);
  // A stream read in part, or left unread (a saved answer, a refusal), leaves the connection
  // out of step: it goes.
  if (recv_failed_ || (HasStream() && !extra_read_)) return false;
  return handled;
}

bool ReMkFileFromRecyclingMsgEx::IsMirrored() {
  if (mirrored_) return *mirrored_;
  mirrored_ = ei.IsMirrored();
  StoreApp* app = StoreApp::OfCurrentThread();
  if (!*mirrored_ && !inode_attached && app != nullptr && app->own_mirror_group_id() != 0 &&
      PersistFS::CheckId(ei.entry_id) == OrvuErr::OK) {
    struct stat st {};
    mirrored_ = ::lstat(PersistFS::CalcInodePath(ei.entry_id, true).c_str(), &st) == 0;
  }
  return *mirrored_;
}

DirIDLock ReMkFileFromRecyclingMsgEx::Lock(EntryLockStore& store) {
  return DirIDLock(&store, ei.parent_entry_id, true);
}

OrvuErr ReMkFileFromRecyclingMsgEx::RecvExtraData(Socket* sock) {
  extra_read_ = true;
  if (!HasStream()) return OrvuErr::OK;
  if (sock == nullptr) return OrvuErr::RpcSendFailed;
  uint64_t bytes = 0;
  for (;;) {
    std::string name;
    std::vector<char> value;
    OrvuErr err = OrvuErr::RpcSendFailed;
    try {
      err = xattr::StreamXattrState::ReadNextXattr(sock, name, value);
    } catch (const std::exception&) {
      err = OrvuErr::RpcSendFailed;  // time-out or disconnect
    }
    if (err == OrvuErr::OK) return OrvuErr::OK;
    if (err == OrvuErr::TryAgain) {
      bytes += name.size() + value.size();
      if (xattr_names_.size() >= kMaxXattrs) {
        err = OrvuErr::ArgumentListTooLong;
      } else if (bytes > kMaxXattrBytes) {
        err = OrvuErr::ArgumentTooLarge;
      } else {
        xattr_names_.push_back(std::move(name));
        xattr_values_.push_back(std::move(value));
        continue;
      }
    }
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to recv xattr msg={} err={}", EscapeAuditText(ToStr()),
             OrvuErrToStr(err));
    return err;
  }
}

std::unique_ptr<MirroredMsgOutcome> ReMkFileFromRecyclingMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx,
                                                                             bool is_secondary) {
  const OrvuErr read = RecvExtraData(dynamic_cast<Socket*>(ctx.sock()));
  if (read != OrvuErr::OK) {
    recv_failed_ = true;
    return std::make_unique<Outcome>(read);
  }
  if (inode_attached) return std::make_unique<Outcome>(InsertFileFromRemote());
  return std::make_unique<Outcome>(Restore(is_secondary));
}

OrvuErr ReMkFileFromRecyclingMsgEx::Restore(bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  if (meta == nullptr || kv == nullptr) return OrvuErr::InternalError;

  recycle::RecycleKv rec;
  OrvuErr err = kv->RecycleExist(ei.entry_id, rec);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to fetch kv eid={}", EscapeAuditText(ei.entry_id));
    return err;
  }

  FileRefOut ref;
  // A file open when it was recycled may still be where it was, or in the rof area.
  if (rec.in_use && removal_tk::IsPlainId(rec.pid)) {
    const uint32_t flags = EntryInfo::kFlagInlined | (app->IsRootMirrored() ? EntryInfo::kFlagMirrored : 0);
    EntryInfo former(0, rec.pid, ei.entry_id, std::string(), DirEntryType::kInvalid, flags);
    ref = meta->RefFile(&former, false, false, false, true, false);
  }
  if (!ref.file) ref = meta->RefFile(&ei, false, true, true, false, false);
  if (!ref.file && ref.err == OrvuErr::DontExist) {
    // The bin's inode file is in the tree of the server that kept it, which need not be the
    // target directory's: a mirror group's file whose last name was another server's.
    EntryInfo other = ei;
    other.flags ^= EntryInfo::kFlagMirrored;
    ref = meta->RefFile(&other, false, true, true, false, false);
  }
  if (!ref.file) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref file. err={} kv={}", OrvuErrToStr(ref.err),
             EscapeAuditText(rec.ToStr()));
    if (ref.err != OrvuErr::DontExist) return ref.err;
    // A record whose inode is gone is dropped, with the intent of a restore that got that far.
    (void)kv->RemoveRecycleKv(ei.entry_id);
    (void)kv::DeleteStoreIntent(*kv, RestoreIntent(target_node_id, false));
    return OrvuErr::OK;
  }

  const long holders = ref.file.use_count();
  if (holders > 1 || ref.in_use) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "File is referenced eid={} use_cnt={}", EscapeAuditText(ei.entry_id),
             holders);
    return OrvuErr::InUse;
  }
  if (!ref.file->SetExclusiveTid(FileInode::CurrentTid())) return OrvuErr::InUse;
  ExclusiveOwner owner(ref.file.get());

  // The record may have changed while the inode was looked up; its deletion time is the one
  // that names a displaced restore and reaches the secondary.
  err = kv->RecycleExist(ei.entry_id, rec);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to fetch kv eid={}", EscapeAuditText(ei.entry_id));
    return err;
  }
  deletion_time = rec.del_time;

  bool inode_mirrored = false;
  std::string own_eid;
  {
    std::shared_lock lock(ref.file->inode_lock());
    inode_mirrored = (ref.file->disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0;
    own_eid = ref.file->eid();
  }
  const uint32_t group = app->own_mirror_group_id();
  const bool local_road = target_node_id == group;
  const bool far_road = !local_road && !is_secondary;
  if (far_road && target_node_id == 0) return OrvuErr::InvalidArgument;
  // The name comes before the bin's inode file and record go. Until they are gone the intent
  // keeps the bin from handing the file's data to the collector, and start-up finishes it.
  const kv::StoreIntent intent = RestoreIntent(local_road ? app->LocalOwnerId(ei.IsMirrored()) : target_node_id,
                                               inode_mirrored);
  // One restore of a file at a time: another one left unresolved (its server never answered)
  // may have made its name, and a second name would be a second inode of the same chunks. Its
  // repeat ends it first.
  if (!is_secondary && (local_road || far_road) && kv::HasRestoreIntent(*kv, ei.entry_id, intent.Key())) {
    ORVU_LOG(LogTopic::kRecycle, kLogWarn, "A restore of the file to another name is unresolved eid={} dir={} name={}",
             EscapeAuditText(ei.entry_id), EscapeAuditText(ei.parent_entry_id), EscapeAuditText(file));
    return OrvuErr::InUse;
  }
  if (local_road || far_road) {
    err = kv::PutStoreIntent(*kv, intent, false);
    if (err != OrvuErr::OK) return err;
  }
  // A master that dies once the far name is made never forwards the restore: its successor's
  // bin copy must stand under the same intent.
  if (far_road && IsMirrored()) {
    err = link_far::CopyToSecondary(true, intent);
    if (err != OrvuErr::OK) {
      (void)kv::DeleteStoreIntent(*kv, intent);
      return err;
    }
  }
  OrvuErr road = OrvuErr::OK;
  bool answered = false;
  bool sent_nothing = false;
  if (local_road) {
    road = LocalMkDentryAndInode(ref);
  } else if (far_road) {
    kv::PausePoint("restore-far-name");
    // A mirrored bin's far name comes from its group's master only: a member that lost the group
    // while the request was under way would give the file a name its successor, whose bin still
    // holds it, knows nothing of.
    if (IsMirrored() && !mirror_tk::StillGroupMaster()) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn,
               "Restore not sent: this node is no longer its group's master eid={} dir={} mds={}",
               EscapeAuditText(ei.entry_id), EscapeAuditText(ei.parent_entry_id), target_node_id);
      road = OrvuErr::RpcSendFailed;
      sent_nothing = true;
    } else {
      road = RemoteMkDentryAndInode(ref, &answered);
    }
  }
  // (The secondary of a remote restore only drops its copies: the dentry is the owner's.)
  if (road != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to Remake file from recycling err={}", OrvuErrToStr(road));
    // A name made before the failure (or, at another server, perhaps made) keeps the intent: a
    // repeated restore, or start-up for a name of this server, ends it.
    bool named = true;
    if (intent.to_owner == app->LocalOwnerId(intent.mirrored)) {
      if (meta->RestoreNamed(intent, deletion_time, &named) != OrvuErr::OK) named = true;
    } else if (sent_nothing) {
      named = false;
    } else if (answered) {
      // A refusal (the directory gone, the name taken twice) made nothing there: without this
      // the intent would hold the bin's copy for good, as no repeat can end it. Unanswered, the
      // request may still be on its way there.
      named = FarNameMayStand();
    }
    if (!named) {
      (void)kv::DeleteStoreIntent(*kv, intent);
      if (far_road && IsMirrored()) (void)link_far::CopyToSecondary(false, intent);
    }
    return road;
  }
  kv::KillPoint(storekill::kRestoreNameMade);

  err = OrvuErr::OK;
#ifdef ORVU_TEST_HOOKS
  if (unlink_inode_hook) err = unlink_inode_hook();
#endif
  if (err == OrvuErr::OK) err = ref.file->UnlinkInodeFile(own_eid, inode_mirrored);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to Remove inode from recycling err={}", OrvuErrToStr(err));
    return err;
  }
  // A failure leaves records that a repeated request drops (their inode is gone then).
  (void)kv->RemoveRecycleKv(ei.entry_id);
  // (On the secondary of a far restore: the master's copy, when one came.)
  (void)kv::DeleteStoreIntent(*kv, intent);
  return OrvuErr::OK;
}

kv::StoreIntent ReMkFileFromRecyclingMsgEx::RestoreIntent(uint32_t owner, bool inode_mirrored) const {
  return kv::RestoreIntent(ei.parent_entry_id, file, ei.entry_id, ei.IsMirrored(), owner, inode_mirrored);
}

std::vector<char> ReMkFileFromRecyclingMsgEx::EncodeInode(FileRefOut& ref, OrvuErr* err) {
  std::vector<char> record(FileInode::kInodeBufLen);
  // This request owns the inode exclusively: no lock is taken for the encoding.
  auto [encoded, len] = ref.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), true, false);
  *err = encoded;
  if (encoded != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to encode inode err={}", OrvuErrToStr(encoded));
    return {};
  }
  record.resize(len);
  return record;
}

EntryInfo ReMkFileFromRecyclingMsgEx::RestoredEntry(const std::string& name) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  EntryInfo out = ei;
  out.file_name = name;
  out.flags |= EntryInfo::kFlagInlined;
  if (meta == nullptr) return out;
  DirRefOut dir = meta->RefDir(ei.parent_entry_id, ei.IsMirrored(), true, false);
  if (!dir.dir) return out;
  auto [err, dentry] = dir.dir->GetDentry(name);
  if (err != OrvuErr::OK || !dentry) return out;
  return dentry->FetchEi(ei.parent_entry_id);
}

OrvuErr ReMkFileFromRecyclingMsgEx::LocalMkDentryAndInode(FileRefOut& ref) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  OrvuErr err = OrvuErr::OK;
  std::vector<char> record = EncodeInode(ref, &err);
  if (err != OrvuErr::OK) return err;

  MetaStore::ReMkFileFromRecyclingContext rctx;
  rctx.entry = &ei;
  rctx.name = file;
  rctx.buf = record.data();
  rctx.buf_len = static_cast<uint32_t>(record.size());
  rctx.del_time = deletion_time;
  rctx.dir_path = IsFeatureFlagSet(kFlagDirPath) ? dir_path : std::string();
  // The attributes are read first: the store sets them before the name comes.
  std::vector<std::string> names;
  std::vector<std::vector<char>> values;
  if (xattr_settings::ClientXattrEnabled()) {
    xattr::ListResult listed = ref.file->ListXattr();
    if (listed.err != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
    for (std::string& name : listed.names) {
      xattr::ValueResult value = ref.file->GetXattr(name, kMaxValueLen);
      if (value.err != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kRecycle, kLogWarn, "Failed to get xattr of file={}, eid={}", EscapeAuditText(file),
                 EscapeAuditText(ei.entry_id));
        return value.err;
      }
      names.push_back(std::move(name));
      values.push_back(std::move(value.value));
    }
    rctx.xattr_names = &names;
    rctx.xattr_values = &values;
  }
  err = meta->ReMkFileFromRecycling(rctx);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to mk file from recycling err={} file_name={}", OrvuErrToStr(err),
             EscapeAuditText(file));
    return err;
  }
  kv::KillPoint(storekill::kRestoreNameLinked);
  restored_ = RestoredEntry(rctx.name);
  return rctx.made ? OrvuErr::OK : SetRestoredXattrs(names, values);
}

OrvuErr ReMkFileFromRecyclingMsgEx::SetRestoredXattrs(const std::vector<std::string>& names,
                                                     const std::vector<std::vector<char>>& values) {
  // A name back from an earlier run of the restore, which may have ended before its attributes.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    EntryInfo target = restored_;
    const OrvuErr err = MdsXattr::SetXattr(&target, names[i], values[i], 0);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set xattr msg={} err={}", EscapeAuditText(ToStr()),
               OrvuErrToStr(err));
      return err;
    }
  }
  return OrvuErr::OK;
}

bool ReMkFileFromRecyclingMsgEx::FarNameMayStand() {
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return true;
  rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  const rename_dir::DirAt dir{ei.parent_entry_id, target_node_id, ei.IsMirrored()};
  for (const std::string& name : {file, file + "." + std::to_string(deletion_time)}) {
    if (removal_tk::CheckName(name) != OrvuErr::OK) continue;
    bool holds = true;
    if (peers.HoldsName(dir, name, ei.entry_id, &holds) != OrvuErr::OK || holds) return true;
  }
  ORVU_LOG(LogTopic::kRecycle, kLogInfo, "A restore made no name at its server eid={} dir={} mds={}",
           EscapeAuditText(ei.entry_id), EscapeAuditText(ei.parent_entry_id), target_node_id);
  return false;
}

OrvuErr ReMkFileFromRecyclingMsgEx::RemoteMkDentryAndInode(FileRefOut& ref, bool* answered) {
  *answered = false;
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return OrvuErr::InternalError;
  OrvuErr err = OrvuErr::OK;
  std::vector<char> record = EncodeInode(ref, &err);
  if (err != OrvuErr::OK) return err;

  ReMkFileFromRecyclingMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.AddFeatureFlag(ReMkFileFromRecyclingMsg::kFlagXattrsFollow);
  req.target_node_id = target_node_id;
  req.inode_attached = true;
  req.ei = ei;
  req.file = file;
  req.inode = std::move(record);
  req.deletion_time = deletion_time;

  // Every value streamed is read from the recycled inode's own metadata file.
  xattr::StreamXattrState stream;
  if (xattr_settings::ClientXattrEnabled()) {
    xattr::ListResult listed = ref.file->ListXattr();
    if (listed.err != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
    stream.names = std::move(listed.names);
    bool mirrored = false;
    {
      std::shared_lock lock(ref.file->inode_lock());
      mirrored = (ref.file->disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0;
    }
    stream.path = ref.file->is_rof() ? PersistFS::CalcRofInodePath(ref.file->eid())
                                     : PersistFS::CalcInodePath(ref.file->eid(), mirrored);
  }

  ReqRespNode target;
  target.id = target_node_id;
  target.node_store = app->mds_nodes();
  target.state_store = mirror_tk::Env().mds_states();
  if (ei.IsMirrored()) target.group_map = app->mds_mirror_map();
  ReqRespArgs args(nullptr, &req, ReMkFileFromRecyclingMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  args.stream_fn = &ReMkFileFromRecyclingMsgEx::StreamToSocketFn;
  args.stream_ctx = &stream;
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  if (sent != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. node_id={}", target_node_id);
    return sent;
  }
  auto* resp = dynamic_cast<ReMkFileFromRecyclingRespMsg*>(args.resp_msg);
  if (resp == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. node_id={}", target_node_id);
    return OrvuErr::RpcSendFailed;
  }
  *answered = true;
  return static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
}

OrvuErr ReMkFileFromRecyclingMsgEx::InsertFileFromRemote() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  // The record's own id becomes the dentry's: it must be the entry the request names.
  {
    DiskFileInode blank;
    FileInode probe(std::string(), &blank, DirEntryType::kRegularFile, 0);
    if (probe.DecodeToSelf(inode.data(), static_cast<unsigned>(inode.size())) != OrvuErr::OK ||
        probe.eid() != ei.entry_id) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to mk file from recycling err={} f={}",
               OrvuErrToStr(OrvuErr::InvalidArgument), EscapeAuditText(file));
      return OrvuErr::InvalidArgument;
    }
  }
  MetaStore::ReMkFileFromRecyclingContext rctx;
  rctx.entry = &ei;
  rctx.name = file;
  rctx.buf = inode.data();
  rctx.buf_len = static_cast<uint32_t>(inode.size());
  rctx.del_time = deletion_time;
  rctx.xattr_names = &xattr_names_;
  rctx.xattr_values = &xattr_values_;
  OrvuErr err = meta->ReMkFileFromRecycling(rctx);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to mk file from recycling err={} f={}", OrvuErrToStr(err),
             EscapeAuditText(file));
    return err;
  }
  kv::KillPoint(storekill::kRestoreNameLinked);
  restored_ = RestoredEntry(rctx.name);
  return rctx.made ? OrvuErr::OK : SetRestoredXattrs(xattr_names_, xattr_values_);
}

bool ReMkFileFromRecyclingMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // Only the receiving side passes attributes on; a restore from the bin copies them from the
  // secondary's own inode copy, whatever a requester streamed.
  if (!inode_attached) ClearFeatureFlag(kFlagXattrsFollow);
  return SendToSlave(ctx, *this, ReMkFileFromRecyclingMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr ReMkFileFromRecyclingMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<ReMkFileFromRecyclingRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}

void ReMkFileFromRecyclingMsgEx::PrepareSlaveRequestArgs(ReqRespArgs& args, bool notify) {
  if (notify || !HasStream()) return;
  // The values are read back from the entry as this server now holds it.
  stream_.entry_info = &restored_;
  stream_.path.clear();
  stream_.names = xattr_names_;
  args.stream_fn = &ReMkFileFromRecyclingMsgEx::StreamToSocketFn;
  args.stream_ctx = &stream_;
}

OrvuErr ReMkFileFromRecyclingMsgEx::StreamToSocketFn(Socket* sock, void* state) {
  (void)xattr::StreamXattrState::StreamXattrFn(sock, state);
  return OrvuErr::OK;
}
