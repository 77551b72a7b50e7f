#include "mds/net/handlers/rename/MovingDirInsertMsgEx.h"

#include <optional>
#include <shared_mutex>

#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool MovingDirInsertMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a mv dir insert msg from={}", ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("MovingDirInsertMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(MovingDirInsertRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The id names the directory's files and the name becomes one of them; a named source becomes
  // the arrival note's key to that server's name.
  const bool bad_source =
      HasSource() && (!removal_tk::IsPlainId(from_dir.entry_id) || removal_tk::CheckName(old_name) != OrvuErr::OK);
  if (!removal_tk::IsPlainId(ei.entry_id) || removal_tk::CheckName(new_name) != OrvuErr::OK || bad_source) {
    ctx.SendResponse(MovingDirInsertRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  MirroredMessage::Process(ctx);
  return true;
}

MovingDirInsertMsgEx::Locks MovingDirInsertMsgEx::TimedLock(EntryLockStore& store, uint64_t timeout_ms,
                                                            bool& acquired) {
  acquired = true;
  // The rename on this server that sent the request already holds these locks.
  if (in_process_) return Locks();
  DirIDTimedLock dir(&store, ei.entry_id, true, timeout_ms);
  if (!dir.IsLocked()) {
    acquired = false;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get dir lock timeout msg={}", EscapeAuditText(ToStr()));
    return Locks();
  }
  ParentNameTimedLock name(&store, ei.entry_id, new_name, timeout_ms);
  if (!name.IsLocked()) {
    acquired = false;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get name lock timeout msg={}", EscapeAuditText(ToStr()));
    return Locks();
  }
  return Locks(std::move(dir), std::move(name));
}

bool MovingDirInsertMsgEx::CheckConflict(MirroredMsgOutcome* saved) {
  if (saved == nullptr || saved->GetResult() != OrvuErr::OK) return false;
  StoreApp* store_app = StoreApp::OfCurrentThread();
  MetaStore* meta = store_app ? store_app->store_meta_store() : nullptr;
  if (meta == nullptr) return false;
  Dentry moved;
  if (moved.DecodeToSelf(serial_buf.data(), static_cast<uint32_t>(serial_buf.size()), nullptr, nullptr) !=
      OrvuErr::OK) {
    return false;
  }
  DirRefOut dir = meta->RefDir(ei.entry_id, IsMirrored(), true, false);
  if (!dir.dir) return false;
  auto [found, now] = dir.dir->GetDentry(new_name);
  // A failed read is no proof the insert went: the saved answer stands.
  if (found != OrvuErr::OK && found != OrvuErr::DontExist) return false;
  if (found == OrvuErr::OK && now && now->eid() == moved.eid()) return false;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Saved dir insert no longer holds name={} dir={} moved={}: runs again",
           EscapeAuditText(new_name), EscapeAuditText(ei.entry_id), EscapeAuditText(moved.eid()));
  return true;
}

std::unique_ptr<MirroredMsgOutcome> MovingDirInsertMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  // Under way from before the sender check until the name is stored or dropped (as a file's):
  // the source's repeat and withdraw wait for it.
  if (!is_secondary && !in_process_) under_way_.emplace(ei.entry_id, new_name);
  // A sender that gave up waiting takes the move back: a late insert would name the directory
  // twice.
  if (!is_secondary && !in_process_ && rename_dir::SenderGaveUp(dynamic_cast<Socket*>(ctx.sock()))) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dropped a dir insert whose sender gave up name={} dir={} from={}",
             EscapeAuditText(new_name), EscapeAuditText(ei.entry_id), ctx.peer_name());
    return std::make_unique<Outcome>(OrvuErr::RpcSendFailed);
  }
  // A move's source holds the name it moves (from_dir's): an insert that names another server's
  // directory as its source, or none, is refused, so the arrival note, by which only that source
  // may take the name back, names the sender itself.
  if (!is_secondary && !in_process_ && !(HasSource() && mirror_tk::IsFromNameHolder(ctx, from_dir.owner_node_id))) {
    mirror_tk::LogNotNameHolder("MovingDirInsertMsg", HasSource() ? from_dir.entry_id : ei.entry_id, ctx);
    return std::make_unique<Outcome>(OrvuErr::PermissionDenied);
  }
  return std::make_unique<Outcome>(Insert(ctx));
}

OrvuErr MovingDirInsertMsgEx::Insert(NetMessage::RespCtx& ctx) {
  auto warn = [&](OrvuErr err) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingDirInsert make dir err={} msg=[{}] from={}\"",
             OrvuErrToStr(err), EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
    return err;
  };
  StoreApp* store_app = StoreApp::OfCurrentThread();
  MetaStore* meta = store_app ? store_app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut dir = meta->RefDir(ei.entry_id, IsMirrored(), true, false);
  if (!dir.dir) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingDirInsert find pdir inode err={} msg=[{}] from={}\"",
             OrvuErrToStr(dir.err), EscapeAuditText(ToStr()), removal_tk::SockText(ctx));
    return dir.err;
  }
  Dentry dentry;
  const OrvuErr decoded =
      dentry.DecodeToSelf(serial_buf.data(), static_cast<uint32_t>(serial_buf.size()), nullptr, nullptr);
  if (decoded != OrvuErr::OK) return warn(decoded);
  dentry.set_name(new_name);
  // The record's own id becomes a file name of the destination.
  if (!removal_tk::IsPlainId(dentry.eid())) return warn(OrvuErr::InternalError);

  uint32_t dest_link = 0;
  std::string dest_id;
  {
    std::shared_lock lock(dir.dir->lock());
    dest_link = dir.dir->disk_inode().s3link_id;
    dest_id = dir.dir->disk_inode().eid;
  }
  if (dentry.link_id() != dest_link) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Reject to mv dir from link={} to link={}", dentry.link_id(), dest_link);
    return warn(OrvuErr::PermissionDenied);
  }
  if (dentry.eid() == dest_id) return warn(OrvuErr::InvalidArgument);

  // The insert reached the destination and nothing of it is stored yet.
  rename_dir::KillPoint("dir-insert-received");
  // Everything is checked and nothing named yet.
  kv::PausePoint("dir-insert-landing");
  // A move from another server that names its source: the source owns the outcome and may yet
  // keep the old name, so the name notes where the directory came from before it can be seen
  // (MoveArrival.h). Only a free name is noted: one that holds an entry already keeps its own note.
  MetaKV* kv = !in_process_ && HasSource() ? store_app->meta_kv() : nullptr;
  bool noted = false;
  if (kv != nullptr && dir.dir->GetDentry(new_name).first == OrvuErr::DontExist) {
    rename_dir::MoveArrival arrival;
    arrival.dir_id = dest_id;
    arrival.name = new_name;
    arrival.eid = dentry.eid();
    arrival.from_id = from_dir.entry_id;
    arrival.old_name = old_name;
    arrival.from_owner = from_dir.owner_node_id;
    arrival.flags = rename_dir::MoveArrival::kMovedDir |
                    (from_dir.IsMirrored() ? rename_dir::MoveArrival::kFromMirrored : 0);
    const OrvuErr recorded = rename_dir::RecordArrival(*kv, arrival);
    if (recorded != OrvuErr::OK) return warn(recorded);
    noted = true;
    // The note is durable and the name not there yet: the next look drops the note.
    rename_dir::KillPoint("dir-insert-noted");
  }
  OrvuErr result = dir.dir->CreateDentry(dentry, path, false);
  if (result != OrvuErr::OK && noted) {
    auto [found, now] = dir.dir->GetDentry(new_name);
    if (found != OrvuErr::OK || !now || now->eid() != dentry.eid()) {
      rename_dir::DropArrival(*kv, dest_id, new_name);
    }
  }
  if (result == OrvuErr::AlreadyExist) {
    // A repeat of an insert that already landed (a retry without a sequence number): the name
    // holds the moved entry.
    auto [found, existing] = dir.dir->GetDentry(new_name);
    if (found == OrvuErr::OK && existing && existing->eid() == dentry.eid()) return OrvuErr::OK;
    return result;
  }
  if (result == OrvuErr::OK) {
    SyncTimestamp(*dir.dir, timestamps);
    // The insert is stored and its sender has no answer yet.
    rename_dir::KillPoint("dir-insert-before-reply");
    return result;
  }
  // Disk errors reach the framework as they are, which reports the failed disk.
  if (result != OrvuErr::NoSpaceLeft && result != OrvuErr::IoError && result != OrvuErr::ReadonlyFilesystem) {
    result = OrvuErr::InternalError;
  }
  return warn(result);
}

bool MovingDirInsertMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kMovingDirInsertFullTimestamps);
  const bool in_step = SendToSlave(ctx, *this, MovingDirInsertMsg::kRespMsgType, OrvuErr::OK);
  if (ForwardLost() && under_way_) under_way_->Unkept();
  // Both of the group hold the insert, with the note of its source; its sender has no answer.
  rename_dir::KillPoint("dir-insert-forwarded");
  return in_step;
}

OrvuErr MovingDirInsertMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<MovingDirInsertRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
