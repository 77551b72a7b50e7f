#include "mds/net/handlers/rename/MovingFileInsertMsgEx.h"

#include <new>
#include <optional>
#include <shared_mutex>

#include "common/net/message/Decoder.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RenameLockTk.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

const bool kReplyInstalled = [] {
  outcome::ReplySender<MovingFileInsertOutcome>::fn = [](const MovingFileInsertOutcome& o, NetMessage::RespCtx& ctx) {
    MovingFileInsertRespMsg resp(o.GetResult());
    resp.AddFeatureFlag(MovingFileInsertRespMsg::kFlagCurrent);
    if (o.flags() & MovingFileInsertOutcome::kFlagIdMap) {
      resp.AddFeatureFlag(MovingFileInsertRespMsg::kFlagSessionMap);
      resp.session_files = o.id_map();
    }
    ctx.SendResponse(resp);
  };
  return true;
}();

std::unique_ptr<FileInode> BlankInode() {
  DiskFileInode blank;
  return std::make_unique<FileInode>(std::string(), &blank, DirEntryType::kRegularFile, 0);
}

}  // namespace

MovingFileInsertMsgEx::MovingFileInsertMsgEx() { (void)kReplyInstalled; }

MovingFileInsertMsgEx::~MovingFileInsertMsgEx() = default;

bool MovingFileInsertMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a MovingFileInsertMsg={} from={}", EscapeAuditText(ToStr()),
           ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("MovingFileInsertMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(MovingFileInsertRespMsg(OrvuErr::PermissionDenied));
    return false;
  }
  // The directory id names the directory's files and the name becomes one of them.
  if (!removal_tk::IsPlainId(to_dir.entry_id) || removal_tk::CheckName(new_name) != OrvuErr::OK) {
    ctx.SendResponse(MovingFileInsertRespMsg(OrvuErr::InvalidArgument));
    return false;
  }
  in_process_ = ctx.in_process();
  const bool handled = MirroredMessage::Process(ctx);
  // Extra data still on the connection (a saved answer, a refusal, a lock time-out) or read
  // only in part leaves it out of step: it goes.
  const bool extra_expected = IsFeatureFlagSet(kFlagXattrStream) || (IsFeatureFlagSet(kFlagSessions) && session_len > 0);
  if (read_failed_ || (extra_expected && !extra_read_)) return false;
  return handled;
}

bool MovingFileInsertMsgEx::DecodeFileInode() {
  if (inode_) return true;
  std::unique_ptr<FileInode> inode = BlankInode();
  const OrvuErr err =
      inode->DecodeToSelf(serialized_file.data(), static_cast<unsigned>(serialized_file.size()), nullptr);
  // The record's id becomes a file name here.
  if (err != OrvuErr::OK || !removal_tk::IsPlainId(inode->eid())) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to decode fileinode msg={}", EscapeAuditText(ToStr()));
    return false;
  }
  inode_ = std::move(inode);
  return true;
}

MovingFileInsertMsgEx::Locks MovingFileInsertMsgEx::TimedLock(EntryLockStore& store, uint64_t timeout_ms,
                                                              bool& acquired) {
  acquired = true;
  // The rename on this server that sent the request already holds these locks.
  if (in_process_) return Locks();
  auto moved_id = [this](std::string* id) {
    if (!DecodeFileInode()) return false;
    *id = inode_->eid();
    return true;
  };
  return rename_locks::TakeInsertLocks(store, timeout_ms, to_dir, new_name, moved_id, *this, acquired);
}

OrvuErr MovingFileInsertMsgEx::RecvExtraData(Socket* sock) {
  extra_read_ = true;
  if (IsFeatureFlagSet(kFlagSessions) && session_len > 0) {
    if (sock == nullptr) return OrvuErr::RpcSendFailed;
    if (session_len > kMaxSessionLen) return OrvuErr::ArgumentTooLarge;
    session_buf_.reset(new (std::nothrow) char[session_len]);
    if (!session_buf_) return OrvuErr::OutOfMemory;
    if (sock->RecvExactT(session_buf_.get(), session_len, 0, xattr::StreamXattrState::kRecvTimeoutMs) !=
        static_cast<ssize_t>(session_len)) {
      return OrvuErr::RpcSendFailed;
    }
  }
  if (!IsFeatureFlagSet(kFlagXattrStream)) return OrvuErr::OK;
  if (sock == nullptr) return OrvuErr::RpcSendFailed;
  uint64_t bytes = 0;
  for (;;) {
    std::string name;
    std::vector<char> value;
    OrvuErr err = xattr::StreamXattrState::ReadNextXattr(sock, name, value);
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

OrvuErr MovingFileInsertMsgEx::IoWarn(NetMessage::RespCtx& ctx, OrvuErr err) {
  ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingFileInsert err={} msg=[{}] from={}\"", OrvuErrToStr(err),
           EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
  return err;
}

std::unique_ptr<MirroredMsgOutcome> MovingFileInsertMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx,
                                                                        bool is_secondary) {
  // From before the check that the sender still waits until the name is stored or dropped: the
  // source's question whether the name holds the file (or its withdraw) waits for it, and an
  // insert that begins after the question finds its sender gone.
  if (!is_secondary && !in_process_) under_way_.emplace(to_dir.entry_id, new_name);
  const OrvuErr read = RecvExtraData(dynamic_cast<Socket*>(ctx.sock()));
  if (read != OrvuErr::OK) {
    read_failed_ = true;
    return std::make_unique<MovingFileInsertOutcome>(read, std::string());
  }
  if (is_secondary) {
    if (auto refused = mirror_tk::RefusalOfPayloadAtMaster(ctx, msg_type())) return refused;
  }
  // The insert reached the destination and nothing of it is stored yet.
  rename_dir::KillPoint("file-insert-received");
  if (!is_secondary && !in_process_ && rename_dir::SenderGaveUp(dynamic_cast<Socket*>(ctx.sock()))) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dropped a file insert whose sender gave up name={} dir={} from={}",
             EscapeAuditText(new_name), EscapeAuditText(to_dir.entry_id), ctx.peer_name());
    return std::make_unique<MovingFileInsertOutcome>(OrvuErr::RpcSendFailed, std::string());
  }
  // A move's source holds the name it moves (from_ei's directory): one naming another server's
  // file as its source is refused, so the arrival note, by which only that source may take the
  // name back, names the sender itself.
  if (!is_secondary && !in_process_ && !mirror_tk::IsFromNameHolder(ctx, from_ei.owner_node_id)) {
    mirror_tk::LogNotNameHolder("MovingFileInsertMsg", from_ei.parent_entry_id, ctx);
    return std::make_unique<MovingFileInsertOutcome>(OrvuErr::PermissionDenied, std::string());
  }
  bool with_sessions = false;
  const OrvuErr result = Insert(ctx, is_secondary, &with_sessions);
  // No insert, nothing to settle: the source keeps its name.
  if (result != OrvuErr::OK && move_kv_ != nullptr) (void)kv::DeleteStoreIntent(*move_kv_, move_intent_);
  move_kv_ = nullptr;
  // The insert is stored and its sender has no answer yet.
  if (result == OrvuErr::OK) rename_dir::KillPoint("file-insert-before-reply");
  auto out = std::make_unique<MovingFileInsertOutcome>(
      result, std::string(), result == OrvuErr::OK ? session_files : MovingFileInsertOutcome::IdMap(),
      result == OrvuErr::OK && with_sessions);
  // An insert that is not forwarded asks the keeper of a replaced far name now.
  if (is_secondary || !IsMirrored() || !out->NeedExecuteSlave()) group_fall_.Settle();
  return out;
}

OrvuErr MovingFileInsertMsgEx::Insert(NetMessage::RespCtx& ctx, bool is_secondary, bool* with_sessions) {
  if (!IsFeatureFlagSet(kFlagTimestampsNs)) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingFileInsert mimatched oss version err={} msg=[{}] from={}\"",
             OrvuErrToStr(OrvuErr::TryAgain), EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
    return OrvuErr::TryAgain;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut ref = meta->RefDir(to_dir.entry_id, IsMirrored(), true, false);
  if (!ref.dir) return IoWarn(ctx, ref.err);
  if (!DecodeFileInode()) return IoWarn(ctx, OrvuErr::InternalError);

  uint32_t dir_link = 0;
  std::string dir_id;
  {
    std::shared_lock lock(ref.dir->lock());
    dir_link = ref.dir->disk_inode().s3link_id;
    dir_id = ref.dir->disk_inode().eid;
  }
  uint32_t file_link = 0;
  {
    std::shared_lock lock(inode_->s3_lock());
    file_link = inode_->disk_inode().s3link_id;
  }
  if (dir_link != file_link) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Reject mv file={} from link={} to link={}", EscapeAuditText(new_name),
             file_link, dir_link);
    return OrvuErr::PermissionDenied;
  }
  if (op_timestamps == 0) {
    ORVU_LOG(LogTopic::kGeneral, is_secondary ? kLogWarn : kLogDbg, "Received unassigned op_timestamps from={} msg=[{}]",
             ctx.peer_name(), EscapeAuditText(ToStr()));
    op_timestamps = removal_tk::NowMs();
  }
  NodeType peer_type = NodeType::kInvalid;
  uint32_t peer = 0;
  mirror_tk::ConnPeer(ctx, &peer_type, &peer);

  // A name that holds another file is replaced; its loss decides what a failed attribute undoes.
  bool replaces = false;
  {
    auto [found, existing] = ref.dir->GetDentry(new_name);
    replaces = found == OrvuErr::OK && existing && existing->eid() != inode_->eid();
  }
  // A move from another server: its source owns the outcome and may yet keep the old name, so
  // the name notes where the file came from before it can be seen (MoveArrival.h). A file
  // replaced here that arrived the same way waits for its own move's end first.
  // A move between two directories of this group: the master's rename keeps the store intent of
  // the move (kv::StoreIntent::kMove) and no arrival note, so its secondary's copy keeps the same
  // from here until the rename's own copy ends it. A master killed between the two copies
  // leaves the intent, and a switch or start-up then settles the move to one name.
  const bool group_move = is_secondary && !in_process_ && from_ei.IsMirrored() && IsMirrored() &&
                          from_ei.owner_node_id == to_dir.owner_node_id &&
                          app->own_mirror_group_id() == to_dir.owner_node_id;
  MetaKV* kv = in_process_ || group_move ? nullptr : app->meta_kv();
  if (group_move && app->meta_kv() != nullptr) {
    if (!removal_tk::IsPlainId(from_ei.parent_entry_id) || removal_tk::CheckName(from_ei.file_name) != OrvuErr::OK) {
      return IoWarn(ctx, OrvuErr::InvalidArgument);
    }
    move_intent_.op = kv::StoreIntent::Op::kMove;
    move_intent_.peid = from_ei.parent_entry_id;
    move_intent_.name = from_ei.file_name;
    move_intent_.eid = inode_->eid();
    move_intent_.mirrored = true;
    move_intent_.to_peid = to_dir.entry_id;
    move_intent_.to_name = new_name;
    const OrvuErr put = kv::PutStoreIntent(*app->meta_kv(), move_intent_, false);
    if (put != OrvuErr::OK) return IoWarn(ctx, put);
    move_kv_ = app->meta_kv();
  }
  if (kv != nullptr && !is_secondary && replaces) {
    const OrvuErr settled = rename_dir::SettleArrivalHere(*ref.dir, new_name);
    if (settled != OrvuErr::OK) return settled;
  }
  if (kv != nullptr) {
    rename_dir::MoveArrival arrival;
    arrival.dir_id = dir_id;
    arrival.name = new_name;
    arrival.eid = inode_->eid();
    arrival.from_id = from_ei.parent_entry_id;
    arrival.old_name = from_ei.file_name;
    arrival.from_owner = from_ei.owner_node_id;
    arrival.flags = from_ei.IsMirrored() ? rename_dir::MoveArrival::kFromMirrored : 0;
    if (!removal_tk::IsPlainId(arrival.from_id) || removal_tk::CheckName(arrival.old_name) != OrvuErr::OK) {
      return IoWarn(ctx, OrvuErr::InvalidArgument);
    }
    const OrvuErr noted = rename_dir::RecordArrival(*kv, arrival);
    if (noted != OrvuErr::OK) return IoWarn(ctx, noted);
    // The note is durable and the name not there yet: the next look drops the note.
    rename_dir::KillPoint("file-insert-noted");
  }
  // Everything is checked and nothing named yet.
  kv::PausePoint("file-insert-landing");
  // The store compares the record's own id, not the sender's word for it.
  EntryInfo source = from_ei;
  source.entry_id = inode_->eid();
  MetaStore::RenameFromRemoteContext rctx;
  rctx.src_entry = &source;
  rctx.dir = ref.dir;
  rctx.name = new_name;
  rctx.buf = serialized_file.data();
  rctx.buf_len = static_cast<uint32_t>(serialized_file.size());
  rctx.bucket_link_add = IsFeatureFlagSet(kFlagHasLinkRecord);
  rctx.dir_path = IsFeatureFlagSet(kFlagPath) ? path : std::string();
  rctx.recycle_id = recycle_id;
  rctx.recycle_id_given = is_secondary;
  rctx.op_time_ms = op_timestamps;
  rctx.client_id = peer;
  rctx.xattr_names = &xattr_names_;
  rctx.xattr_values = &xattr_values_;
  OrvuErr stored = group_fall_.Before(*ref.dir, new_name, is_secondary, rctx.dir_path, peer);
  if (stored == OrvuErr::OK) {
    rctx.far_fall_later = group_fall_.deferred();
    stored = meta->RenameFromRemote(rctx);
    group_fall_.After(*ref.dir);
  }
  if (stored != OrvuErr::OK) {
    if (kv != nullptr) {
      auto [found, now] = ref.dir->GetDentry(new_name);
      if (found != OrvuErr::OK || !now || now->eid() != inode_->eid())
        rename_dir::DropArrival(*kv, dir_id, new_name);
    }
    return IoWarn(ctx, stored);
  }
  if (!is_secondary) recycle_id = rctx.recycle_id;
  // The name is durable; a new one's attributes came with its record, a repeated insert's
  // are set below.
  rename_dir::KillPoint("file-insert-named");

  const bool same_file = rctx.same_file;
  if (same_file) {
    // Already here (a repeated insert): the attributes are set again, nothing is counted twice.
    auto [found, existing] = ref.dir->GetDentry(new_name);
    if (found != OrvuErr::OK || !existing) return IoWarn(ctx, OrvuErr::InternalError);
    inserted_ = existing->FetchEi(dir_id);
  } else if (rctx.created) {
    inserted_ = rctx.new_entry;
  } else {
    UndoInsert(ref.dir, peer);
    return IoWarn(ctx, OrvuErr::InternalError);
  }

  if (!same_file && IsFeatureFlagSet(kFlagSessions) && session_len > 0) {
    SessionStore* sessions = open_tk::SessionsFor(inserted_);
    bool decoded = sessions != nullptr;
    if (decoded) {
      Decoder dec(session_buf_.get(), session_len);
      sessions->DecodeByEid(dec, from_ei.entry_id, inserted_, session_files, IsForwarded());
      decoded = dec.Good() && sessions->DecodeLockStates(dec, false);
    }
    if (!decoded) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode session msg={}", EscapeAuditText(ToStr()));
      UndoInsert(ref.dir, peer);
      return OrvuErr::InternalError;
    }
    *with_sessions = true;
  }

  for (size_t i = 0; i < xattr_names_.size(); ++i) {
    EntryInfo target = inserted_;
    OrvuErr set = MdsXattr::SetXattr(&target, xattr_names_[i], xattr_values_[i], 0);
#ifdef ORVU_TEST_HOOKS
    if (i == 0 && set_xattr_hook) {
      const OrvuErr injected = set_xattr_hook();
      if (injected != OrvuErr::OK) set = injected;
    }
#endif
    if (set == OrvuErr::OK) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set xattr msg={} err={}", EscapeAuditText(ToStr()),
             OrvuErrToStr(set));
    // The replaced file is gone already: withdrawing this one would lose both.
    if (replaces || same_file) continue;
    UndoInsert(ref.dir, peer);
    *with_sessions = false;
    return set;
  }

  // Counted once the insert stands, so that an undone one leaves no count behind: the moved file
  // in its project (its source's unlink takes it off there), and a file it replaced off its own,
  // which need not be the same.
  if (MetaKV* kv = app->meta_kv(); kv != nullptr && !same_file) {
    if (IsFeatureFlagSet(kFlagProject) && project_id != 0) {
      (void)kv->AddProjectQuotaUsed(project_id, 'f', CallContext{"ExecuteLocal.204", inserted_.entry_id});
    }
    if (rctx.inode_freed && rctx.file) {
      if (const uint64_t replaced = rctx.file->ProjectId(); replaced != 0) {
        (void)kv->SubProjectQuotaUsed(replaced, 'f', CallContext{"ExecuteLocal.205", rctx.file->eid()});
      }
    }
  }

  if (IsMirrored()) {
    SyncTimestamp(*ref.dir, dir_timestamps);
    FileRefOut file = meta->RefFile(ref.dir, &inserted_, false, false);
    if (file.file) SyncTimestamp(file.file, file_timestamps, &inserted_);
  }
  return OrvuErr::OK;
}

void MovingFileInsertMsgEx::UndoInsert(std::shared_ptr<DirInode>& dir, uint32_t peer) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return;
  // The data belongs to the file at its source again: no disposal, no recycle bin.
  MetaStore::UnlinkContext u(dir, new_name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, false, peer,
                             op_timestamps);
  u.save_disposal = false;
  u.check_recycle = false;
  u.recycle_id = 0;
  u.dir_path = IsFeatureFlagSet(kFlagPath) ? path : std::string();
  const OrvuErr err = meta->UnlinkFile(u);
  if (err == OrvuErr::OK && !in_process_ && app->meta_kv() != nullptr) {
    rename_dir::DropArrival(*app->meta_kv(), to_dir.entry_id, new_name);
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to withdraw inserted file name={} dir={} err={}",
             EscapeAuditText(new_name), EscapeAuditText(to_dir.entry_id), OrvuErrToStr(err));
  }
  inserted_ = EntryInfo();
}

bool MovingFileInsertMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagTimestampsNs | kFlagOpTimestamps);
  if (recycle_id != 0) AddFeatureFlag(kFlagRecycleId);
  // Test builds: holds the change made here before its forward.
  kv::PausePoint("file-insert-forwarding");
  const bool in_step = SendToSlave(ctx, *this, kRespMsgType, OrvuErr::OK);
  if (ForwardLost() && under_way_) under_way_->Unkept();
  // Out of step and no longer the group's master: the keeper is the new master's to ask.
  group_fall_.Settle(in_step || !LostGroup());
  return in_step;
}

OrvuErr MovingFileInsertMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<MovingFileInsertRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}

void MovingFileInsertMsgEx::PrepareSlaveRequestArgs(ReqRespArgs& args, bool notify) {
  if (notify) return;
  if (!IsFeatureFlagSet(kFlagXattrStream) && !(IsFeatureFlagSet(kFlagSessions) && session_len > 0)) return;
  forward_xattrs_.entry_info = &inserted_;
  forward_xattrs_.names = xattr_names_;
  args.stream_fn = &MovingFileInsertMsgEx::StreamToSocketFn;
  args.stream_ctx = this;
}

OrvuErr MovingFileInsertMsgEx::StreamToSocketFn(Socket* sock, void* msg) {
  auto* self = static_cast<MovingFileInsertMsgEx*>(msg);
  // Test builds: holds the forward between its header and its payload.
  kv::PausePoint("file-insert-streaming");
  if (self->IsFeatureFlagSet(kFlagSessions) && self->session_len > 0 && self->session_buf_) {
    sock->Send(self->session_buf_.get(), self->session_len, 0);
  }
  if (self->IsFeatureFlagSet(kFlagXattrStream)) (void)xattr::StreamXattrState::StreamXattrFn(sock, &self->forward_xattrs_);
  return OrvuErr::OK;
}

namespace {

bool HoldsInlined(DirInode* dir, const std::string& name, const std::string& eid) {
  if (dir == nullptr) return false;
  std::string dir_id;
  {
    std::shared_lock lock(dir->lock());
    dir_id = dir->disk_inode().eid;
  }
  auto [found, dentry] = dir->GetDentry(name);
  return found == OrvuErr::OK && dentry && dentry->eid() == eid && dentry->FetchEi(dir_id).IsInlined();
}

void KeepDoneRecord(StoreApp* app, const kv::StoreIntent& in) {
  const uint32_t group = app->own_mirror_group_id();
  rename_dir::MoveIntent done;
  done.moved_id = in.eid;
  done.moved_owner = group;
  done.from_id = in.peid;
  done.from_owner = group;
  done.old_name = in.name;
  done.to_id = in.to_peid;
  done.to_owner = group;
  done.new_name = in.to_name;
  done.flags = rename_dir::MoveIntent::kFileMove | rename_dir::MoveIntent::kFromMirrored |
               rename_dir::MoveIntent::kToMirrored;
  rename_dir::MoveIntentStore records(app->meta_dir());
  std::string id;
  // Live from its first write: the recovery of open records never takes it for a move to end.
  OrvuErr err = records.Write(done, &id, [](const std::string& written) { rename_dir::MarkLive(written, true); });
  if (err == OrvuErr::OK) err = records.MarkDone(id);
  if (!id.empty()) rename_dir::MarkLive(id, false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to keep the done record of a settled move eid={} err={}",
             EscapeAuditText(in.eid), OrvuErrToStr(err));
  }
}

}  // namespace

size_t MovingFileInsertMsgEx::SettleGroupMoves() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  if (meta == nullptr || kv == nullptr || sessions == nullptr) return 0;
  LocalKV::KeyValueList intents;
  // As many as start-up takes; the rest are settled by the next start.
  if (kv::ListStoreIntents(*kv, 100000, intents) != OrvuErr::OK) return 0;
  size_t settled = 0;
  for (const auto& [key, value] : intents) {
    kv::StoreIntent in;
    std::string what;
    if (!kv::StoreIntent::Decode(value, in, &what) || in.op != kv::StoreIntent::Op::kMove || !in.mirrored ||
        in.Key() != key)
      continue;
    // Damaged ones are start-up's to report; only plain path components are acted on.
    if (!removal_tk::IsPlainId(in.peid) || !removal_tk::IsPlainId(in.to_peid) || !removal_tk::IsPlainId(in.eid) ||
        removal_tk::CheckName(in.name) != OrvuErr::OK || removal_tk::CheckName(in.to_name) != OrvuErr::OK)
      continue;
    DirRefOut from = meta->RefDir(in.peid, true, false, false);
    DirRefOut to = meta->RefDir(in.to_peid, true, false, false);
    RenameLocks locks;
    if (from.dir) {
      rename_locks::StoreLockEnv env(*sessions->GetEntryLockStore(), from.dir, to.dir);
      if (!rename_locks::Take({in.peid, in.to_peid, in.name, in.to_name}, env, &locks)) continue;
    }
    // A rename's copy that ended the intent meanwhile leaves nothing to settle.
    std::string still;
    if (kv->Get(kv::kCfDefault, key, &still) != OrvuErr::OK || still != value) continue;
    // The window is the file inlined under both names (a moved file has one name). An intent
    // whose move the rename's copy ended meanwhile, or whose insert was withdrawn, names a tree
    // that one name holds already: it goes, and nothing of that tree is touched (the file may
    // have gained links since, which the move's settle would take for its own).
    const bool source = HoldsInlined(from.dir.get(), in.name, in.eid);
    const bool arrived = HoldsInlined(to.dir.get(), in.to_name, in.eid);
    if (!source || !arrived) {
      (void)kv::DeleteStoreIntent(*kv, in);
      continue;
    }
    const OrvuErr err = meta->FinishMove(in);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to settle a move of the group key={} err={}",
               EscapeAuditText(key), OrvuErrToStr(err));
      continue;
    }
    // The client's retry of the rename finds the source gone: it is answered as the committed
    // move it was, from a done record as a move between servers keeps one.
    KeepDoneRecord(app, in);
    (void)kv::DeleteStoreIntent(*kv, in);
    ++settled;
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Settled a move of the group peid={} name={} eid={} to={} toname={}",
             EscapeAuditText(in.peid), EscapeAuditText(in.name), EscapeAuditText(in.eid), EscapeAuditText(in.to_peid),
             EscapeAuditText(in.to_name));
  }
  return settled;
}
