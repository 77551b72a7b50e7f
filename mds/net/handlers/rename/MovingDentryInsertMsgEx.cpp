#include "mds/net/handlers/rename/MovingDentryInsertMsgEx.h"

#include <optional>
#include <shared_mutex>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RenameLockTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

const bool kReplyInstalled = [] {
  outcome::ReplySender<MovingDentryInsertOutcome>::fn = [](const MovingDentryInsertOutcome& o,
                                                            NetMessage::RespCtx& ctx) {
    ctx.SendResponse(MovingDentryInsertRespMsg(static_cast<uint32_t>(o.GetResult())));
  };
  return true;
}();

bool IsFileType(DirEntryType type) {
  const auto t = static_cast<uint32_t>(type);
  return t >= 2 && t <= 7;
}

}  // namespace

MovingDentryInsertMsgEx::MovingDentryInsertMsgEx() { (void)kReplyInstalled; }

MovingDentryInsertMsgEx::~MovingDentryInsertMsgEx() = default;

bool MovingDentryInsertMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a MovingDentryInsertMsg={} from={}", EscapeAuditText(ToStr()),
           ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("MovingDentryInsertMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(MovingDentryInsertRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The directory id names the directory's files, the name becomes one of them, and only a file
  // may live in a renamed-open dentry.
  if (!removal_tk::IsPlainId(to_dir.entry_id) || removal_tk::CheckName(new_name) != OrvuErr::OK ||
      !IsFileType(from_ei.entry_type)) {
    ctx.SendResponse(MovingDentryInsertRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  MirroredMessage::Process(ctx);
  return true;
}

bool MovingDentryInsertMsgEx::DecodeDentry() {
  if (dentry_) return true;
  auto dentry = std::make_unique<Dentry>();
  const OrvuErr err = dentry->DecodeToSelf(serialized_dentry.data(), static_cast<uint32_t>(serialized_dentry.size()),
                                           nullptr, nullptr);
  // The record's id names a lock and the keeper's inode.
  if (err != OrvuErr::OK || !removal_tk::IsPlainId(dentry->eid())) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to decode filedentry msg={}", EscapeAuditText(ToStr()));
    return false;
  }
  dentry_ = std::move(dentry);
  return true;
}

MovingDentryInsertMsgEx::Locks MovingDentryInsertMsgEx::TimedLock(EntryLockStore& store, uint64_t timeout_ms,
                                                                  bool& acquired) {
  acquired = true;
  // The request on this server that sent it already holds these locks.
  if (in_process_) return Locks();
  auto moved_id = [this](std::string* id) {
    if (!DecodeDentry()) return false;
    *id = dentry_->eid();
    return true;
  };
  return rename_locks::TakeInsertLocks(store, timeout_ms, to_dir, new_name, moved_id, *this, acquired);
}

OrvuErr MovingDentryInsertMsgEx::IoWarn(NetMessage::RespCtx& ctx, OrvuErr err) {
  ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingDentryInsert err={} msg=[{}] from={}\"", OrvuErrToStr(err),
           EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
  return err;
}

std::unique_ptr<MirroredMsgOutcome> MovingDentryInsertMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx,
                                                                          bool is_secondary) {
  // Under way from before the sender check until the name is stored or dropped (as a file's).
  if (!is_secondary && !in_process_) under_way_.emplace(to_dir.entry_id, new_name);
  // A sender that gave up waiting withdraws the name and lowers the file's count: an insert that
  // waited here (a stopped or slow server) must not land after that withdraw, or the name would
  // outlive a count that no longer covers it. Checked while the insert is under way, which the
  // withdraw waits for (and, at a mirrored destination, under the insert's locks, which it takes).
  if (!is_secondary && !in_process_ && rename_dir::SenderGaveUp(dynamic_cast<Socket*>(ctx.sock()))) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dropped a dentry insert whose sender gave up name={} dir={} from={}",
             EscapeAuditText(new_name), EscapeAuditText(to_dir.entry_id), ctx.peer_name());
    return std::make_unique<MovingDentryInsertOutcome>(OrvuErr::RpcSendFailed);
  }
  auto out = std::make_unique<MovingDentryInsertOutcome>(Insert(ctx, is_secondary));
  // An unmirrored destination stored the name and its sender has no answer yet.
  if (!IsMirrored() && !in_process_ && out->NeedExecuteSlave())
    rename_dir::KillPoint("open-insert-before-reply");
  // An insert that is not forwarded asks the keeper of a replaced far name now.
  if (is_secondary || !IsMirrored() || !out->NeedExecuteSlave()) group_fall_.Settle();
  return out;
}

OrvuErr MovingDentryInsertMsgEx::Insert(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (!IsFeatureFlagSet(kFlagTimestampsNs)) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn,
             "IOWARN \"MovingDentryInsertMsg mimatched oss version err={} msg=[{}] from={}\"",
             OrvuErrToStr(OrvuErr::TryAgain), EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
    return OrvuErr::TryAgain;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut ref = meta->RefDir(to_dir.entry_id, IsMirrored(), true, false);
  if (!ref.dir) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingDentryInsert err={} msg=[{}] from={}\"",
             OrvuErrToStr(OrvuErr::DontExist), EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
    return ref.err;
  }
  uint32_t dir_link = 0;
  std::string dir_id;
  {
    std::shared_lock lock(ref.dir->lock());
    dir_link = ref.dir->disk_inode().s3link_id;
    dir_id = ref.dir->disk_inode().eid;
  }
  const uint32_t from_link = IsFeatureFlagSet(kFlagLinkId) ? link_id : 0;
  if (dir_link != from_link) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn,
             "IOWARN \"MovingDentryInsert not in same bucketlink msg=[{}] from={} from_linkID={} to_linkID={}\"",
             EscapeAuditText(ToStr()), removal_tk::SockText(ctx), from_link, dir_link);
    return OrvuErr::PermissionDenied;
  }
  // Nothing is created from a record that does not decode.
  if (!DecodeDentry()) return IoWarn(ctx, OrvuErr::InternalError);
  // The name links an inode of its keeper (from_ei's owner, which the name records), and only
  // that keeper takes it back (RmDirEntryMsgEx): the keeper alone may insert it.
  if (!is_secondary && !in_process_ && !mirror_tk::IsFromNameHolder(ctx, from_ei.owner_node_id)) {
    mirror_tk::LogNotNameHolder("MovingDentryInsertMsg", from_ei.parent_entry_id, ctx);
    return OrvuErr::PermissionDenied;
  }
  if (op_timestamps == 0) {
    ORVU_LOG(LogTopic::kGeneral, is_secondary ? kLogWarn : kLogDbg,
             "Received unassigned op_timestamps from={} msg=[{}]", ctx.peer_name(), EscapeAuditText(ToStr()));
    op_timestamps = removal_tk::NowMs();
  }
  NodeType peer_type = NodeType::kInvalid;
  uint32_t peer = 0;
  mirror_tk::ConnPeer(ctx, &peer_type, &peer);

  // Everything is checked and nothing named yet.
  kv::PausePoint("dentry-insert-landing");
  // The store compares the record's own id, not the sender's word for it.
  EntryInfo source = from_ei;
  source.entry_id = dentry_->eid();
  MetaStore::RenameFromRemoteContext rctx;
  rctx.src_entry = &source;
  rctx.dir = ref.dir;
  rctx.name = new_name;
  rctx.buf = serialized_dentry.data();
  rctx.buf_len = static_cast<uint32_t>(serialized_dentry.size());
  rctx.dir_path = IsFeatureFlagSet(kFlagSenderString) ? sender_string : std::string();
  // The bin of a replaced file is the primary's choice; the secondary repeats it.
  rctx.recycle_id = is_secondary ? primary_word : 0;
  rctx.recycle_id_given = is_secondary;
  rctx.op_time_ms = op_timestamps;
  rctx.client_id = peer;
  rctx.no_replace = IsFeatureFlagSet(kFlagNoReplace);
  OrvuErr stored = group_fall_.Before(*ref.dir, new_name, is_secondary, rctx.dir_path, peer);
  if (stored == OrvuErr::OK) {
    rctx.far_fall_later = group_fall_.deferred();
    stored = meta->RenameOpenFileFromRemote(rctx);
    group_fall_.After(*ref.dir);
  }
  if (stored != OrvuErr::OK) return IoWarn(ctx, stored);
  if (!is_secondary) primary_word = rctx.recycle_id;

  auto [found, created] = ref.dir->GetDentry(new_name);
  if (found == OrvuErr::OK && created) inserted_ = created->FetchEi(dir_id);
  if (!rctx.same_file && IsFeatureFlagSet(kFlagProject) && !rctx.inode_freed) {
    if (MetaKV* kv = app->meta_kv()) {
      (void)kv->AddProjectQuotaUsed(project_id, 'f', CallContext{"ExecuteLocal.125", inserted_.entry_id});
    }
  }
  if (IsMirrored()) {
    SyncTimestamp(*ref.dir, dir_timestamps);
    if (!inserted_.entry_id.empty()) {
      FileRefOut file = meta->RefFile(&inserted_, false, false, true, false, true);
      if (file.file) SyncTimestamp(file.file, file_timestamps, &inserted_);
    }
  }
  return OrvuErr::OK;
}

bool MovingDentryInsertMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagTimestampsNs | kFlagOpTimestamps);
  if (primary_word != 0) AddFeatureFlag(kFlagPrimaryWord);
  const bool in_step = SendToSlave(ctx, *this, kRespMsgType, OrvuErr::OK);
  if (ForwardLost() && under_way_) under_way_->Unkept();
  // Both members hold the name and its sender has no answer yet.
  if (!in_process_) rename_dir::KillPoint("open-insert-before-reply");
  // Out of step and no longer the group's master: the keeper is the new master's to ask.
  group_fall_.Settle(in_step || !LostGroup());
  return in_step;
}

OrvuErr MovingDentryInsertMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<MovingDentryInsertRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
