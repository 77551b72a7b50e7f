#include "mds/net/handlers/rename/RenameMsgEx.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/ScopeGuard.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/DentryInsertTk.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/handlers/rename/FarNameTrail.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameApp.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RetryChain.h"
#include "mds/net/handlers/rename/RenameLockTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StreamXattrState.h"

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

// How long a move whose insert went unanswered keeps asking the far end whether it holds the
// file (a destination killed before its answer is often back within seconds), before it answers
// that the outcome is not known; never longer than the peer budget.
constexpr uint64_t kFarEndAskMs = 10000;
constexpr uint64_t kFarEndAskEveryMs = 200;

// An ask that failed slower than this met a peer that holds requests (stopped, hung), not one
// that is down: asking it again would only wait out another budget.
constexpr uint64_t kFarEndRefusedMs = 1000;

// The far end's answer to whether it holds the file under name (by_name: whether the name holds
// its id, for a moved dentry alone), asked again while it refuses at once, within kFarEndAskMs;
// the last error when it never answered.
OrvuErr AskFarEnd(rename_dir::MovePeers& peers, const rename_dir::DirAt& far, const std::string& name,
                  const std::string& id, bool* holds, bool by_name = false) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(
                                        std::min<uint64_t>(kFarEndAskMs, mirror_tk::MirrorRpcTimeoutMs()));
  for (;;) {
    const auto at = Clock::now();
    const OrvuErr asked =
        by_name ? peers.HoldsName(far, name, id, holds) : peers.HoldsFile(far, name, id, holds);
    const auto now = Clock::now();
    if (asked == OrvuErr::OK || now + std::chrono::milliseconds(kFarEndAskEveryMs) >= until ||
        now - at >= std::chrono::milliseconds(kFarEndRefusedMs)) {
      return asked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kFarEndAskEveryMs));
  }
}

// A move that failed before its commit and could not take its far half back: its record stays
// for the recovery, which must undo it whatever the source name shows from now on (the client,
// told of the failure, may unlink or rename it). Released for the recovery only then.
void KeepForUndo(rename_dir::MoveIntentStore& records, const std::string& id, rename_dir::MoveIntent intent) {
  intent.flags |= rename_dir::MoveIntent::kDecidedUndo;
  if (records.Update(id, intent) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fix the end of move record id={} entry={}", id,
             EscapeAuditText(intent.moved_id));
  }
  rename_dir::MarkLive(id, false);
}

// The secondary's end of a move to another server that it applied (the forwarded rename's
// removal of the source name): its copy of the master's record goes among the done ones, as
// the master's did, so that a retry after a switch is answered as the move was.
void EndCopiedRecord(const std::string& meta_dir, bool file, const std::string& moved_id, const std::string& from_id,
                     const std::string& old_name, const std::string& to_id, const std::string& new_name) {
  rename_dir::MoveIntent like;
  like.flags = file ? rename_dir::MoveIntent::kFileMove : 0;
  like.moved_id = moved_id;
  like.from_id = from_id;
  like.old_name = old_name;
  like.to_id = to_id;
  like.new_name = new_name;
  rename_dir::MoveIntentStore records(meta_dir);
  std::string id;
  if (!records.FindOpen(like, &id)) return;
  const OrvuErr done = records.MarkDone(id);
  if (done != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to end copied move record id={} entry={} err={}", id,
             EscapeAuditText(moved_id), OrvuErrToStr(done));
  }
}

// The end of a file move's record once the handler knows it: a committed move's record goes
// among the done ones (for the client's retry), a settled failure's goes, and one whose far
// half could not be taken back is fixed to its undo for the recovery.
OrvuErr EndMoveRecord(rename_dir::MoveIntentStore& records, const std::string& record_id,
                      const rename_dir::MoveIntent& intent, OrvuErr result, OrvuErr settled) {
  if (record_id.empty()) return result;
  if (settled == OrvuErr::OK) {
    const OrvuErr ended = result == OrvuErr::OK ? records.MarkDone(record_id) : records.Remove(record_id);
    rename_dir::MarkLive(record_id, false);
    // Still open (the folder failed it): the resolver ends it, as it does after a restart.
    if (ended != OrvuErr::OK) RenameMsgEx::ScheduleDirMoveRecovery();
    if (result == OrvuErr::OK) rename_dir::KillPoint("file-move-record-removed");
  } else {
    KeepForUndo(records, record_id, intent);
    RenameMsgEx::ScheduleDirMoveRecovery();
  }
  return result;
}

OrvuErr ReplyResult(NetMessage* reply) {
  auto* resp = dynamic_cast<SimpleIntMsg*>(reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}

// The record of a file moved to another server (DirMoveIntent.h), on either road.
rename_dir::MoveIntent FileMoveRecord(const EntryInfo& file, const EntryInfo& from, const std::string& dir_id,
                                      const std::string& old_name, const EntryInfo& to, const std::string& new_name,
                                      uint32_t road) {
  rename_dir::MoveIntent intent;
  intent.moved_id = file.entry_id;
  intent.moved_owner = from.owner_node_id;
  intent.from_id = dir_id;
  intent.from_owner = from.owner_node_id;
  intent.old_name = old_name;
  intent.to_id = to.entry_id;
  intent.to_owner = to.owner_node_id;
  intent.new_name = new_name;
  intent.flags = rename_dir::MoveIntent::kFileMove | road |
                 (from.IsMirrored() ? rename_dir::MoveIntent::kFromMirrored : 0) |
                 (to.IsMirrored() ? rename_dir::MoveIntent::kToMirrored : 0);
  return intent;
}

// A file move's record held by its handler, on either road: written before the insert, ended
// once both ends agree (EndMoveRecord).
struct FarMoveRecord {
  explicit FarMoveRecord(StoreApp* app)
      : records(app->meta_dir()), peers(app->mds_nodes(), app->mds_mirror_map()) {}

  OrvuErr Finish(OrvuErr result, OrvuErr settled) { return EndMoveRecord(records, record_id, intent, result, settled); }

  // Live before the record can be listed (as a directory move's).
  OrvuErr Write(const rename_dir::MoveIntent& made, const char* what) {
    intent = made;
    const OrvuErr written =
        records.Write(intent, &record_id, [](const std::string& id) { rename_dir::MarkLive(id, true); });
    if (written != OrvuErr::OK) {
      rename_dir::MarkLive(record_id, false);
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to record {} file={} err={}", what,
               EscapeAuditText(intent.moved_id), OrvuErrToStr(written));
      record_id.clear();
    }
    return written;
  }

  // The insert at the far end failed. A refusal left nothing there. Without an answer the insert
  // may have landed, over a file of that name too, which taking the name back would lose: the far
  // end decides (a mirrored source, whose secondary follows only this request, takes the name
  // back instead). Sets *landed when the far end holds the file: the move goes on to its commit.
  OrvuErr Unanswered(OrvuErr sent, bool answered, const EntryInfo& from, const EntryInfo& to,
                     const std::string& new_name, bool by_name, bool* landed) {
    *landed = false;
    if (answered) return Finish(sent, OrvuErr::OK);
    if (from.IsMirrored()) return Finish(sent, rename_dir::UndoFileMove(peers, intent));
    const rename_dir::DirAt far{to.entry_id, to.owner_node_id, to.IsMirrored()};
    bool holds = false;
    const OrvuErr asked = AskFarEnd(peers, far, new_name, intent.moved_id, &holds, by_name);
    if (asked == OrvuErr::OK && !holds) return Finish(sent, OrvuErr::OK);
    if (asked != OrvuErr::OK) {
      intent.flags |= rename_dir::MoveIntent::kFateAtFarEnd;
      if (records.Update(record_id, intent) != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fix the end of move record id={} entry={}", record_id,
                 EscapeAuditText(intent.moved_id));
      }
      rename_dir::MarkLive(record_id, false);
      RenameMsgEx::ScheduleDirMoveRecovery();
      // Not known whether the move happened: the client's retry hears it.
      return sent;
    }
    *landed = true;
    return OrvuErr::OK;
  }

  rename_dir::MoveIntentStore records;
  rename_dir::NodeMovePeers peers;
  rename_dir::MoveIntent intent;
  std::string record_id;
};

}  // namespace

RenameApp* RenameApp::OfCurrentThread() { return CurrentAppAs<RenameApp>(); }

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
  // Test builds: the secondary holds its answer to a forwarded move it carried out.
  if (is_secondary && from.entry_id != to.entry_id) kv::PausePoint("move-forward-applied");
  // A rename that is not forwarded asks the keeper of a replaced far name now.
  if (is_secondary || !IsMirrored() || (result != OrvuErr::OK && result != OrvuErr::RofFile))
    group_fall_.Settle();
  if (IsMirrored()) SyncTimestamp(*src.dir, source_timestamps);
  if (!is_secondary && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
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
  (void)isSecondary;
  StoreApp* app = StoreApp::OfCurrentThread();
  const uint32_t local = MirroredDir(*fromDir) ? app->own_mirror_group_id() : app->local_node_id();
  if (local != fromDir->GetOwnerMds()) return OrvuErr::NotOwner;
  if (entryType == DirEntryType::kInvalid) return OrvuErr::InternalError;
  const bool same_dir = toDirEntry->entry_id == fromDirEntry->entry_id;

  // The request's type chooses the road; an entry stored with the other type is refused as that
  // road refuses it (a directory on the file road is not found, a file on the directory road is
  // not a directory), so no directory skips the directory's checks.
  {
    auto [found, existing] = fromDir->GetDentry(oldName);
    if (found == OrvuErr::OK && existing) {
      const bool stored_dir = existing->type() == DirEntryType::kDirectory;
      if (stored_dir && entryType != DirEntryType::kDirectory) return OrvuErr::DontExist;
      if (!stored_dir && entryType == DirEntryType::kDirectory) return OrvuErr::NotDir;
    }
  }
  if (!is_secondary_) {
    // An earlier move of this name that a silent peer left open ends first: its recovery would
    // otherwise act on what this rename makes of the name (and a retry of it is then answered
    // as it ended).
    rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
    const OrvuErr settled =
        rename_dir::SettleOpenMovesOf(peers, *app->store_meta_store(), app->meta_dir(), IdOf(*fromDir), oldName);
    if (settled != OrvuErr::OK) return settled;
    // So does one whose old name this rename would replace (its file's data goes with it), and
    // one that another server moved here under either name.
    DirRefOut local_to;
    if (same_dir) {
      local_to.dir = fromDir;
    } else {
      const uint32_t own_to = toDirEntry->IsMirrored() ? app->own_mirror_group_id() : app->local_node_id();
      if (own_to == toDirEntry->owner_node_id) {
        local_to =
            app->store_meta_store()->RefDir(toDirEntry->entry_id, toDirEntry->IsMirrored(), true, false);
      }
    }
    if (local_to.dir) {
      const OrvuErr over = rename_dir::SettleOpenMovesOf(peers, *app->store_meta_store(), app->meta_dir(),
                                                         IdOf(*local_to.dir), newName);
      if (over != OrvuErr::OK) return over;
      const OrvuErr arrived_over = rename_dir::SettleArrivalHere(*local_to.dir, newName);
      if (arrived_over != OrvuErr::OK) return arrived_over;
    }
    const OrvuErr arrived = rename_dir::SettleArrivalHere(*fromDir, oldName);
    if (arrived != OrvuErr::OK) return arrived;
  }
  if (!same_dir && !is_secondary_ && RetriedCommittedMove(*fromDir, entryType, toDirEntry)) return OrvuErr::OK;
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
    return renameDir(ctx, fromDir, fromDirEntry, oldName, toDirEntry, newName);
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

bool RenameMsgEx::RetriedCommittedMove(DirInode& fromDir, DirEntryType entryType, EntryInfo* toDirEntry) {
  // Only a source name that is gone can be a move that already committed.
  auto [found, existing] = fromDir.GetDentry(old_name);
  if (found != OrvuErr::DontExist || existing) return false;
  StoreApp* app = StoreApp::OfCurrentThread();
  rename_dir::MoveIntent like;
  like.from_id = IdOf(fromDir);
  like.old_name = old_name;
  like.to_id = toDirEntry->entry_id;
  like.new_name = new_name;
  like.flags = entryType == DirEntryType::kDirectory ? 0 : rename_dir::MoveIntent::kFileMove;
  std::string moved;
  if (!rename_dir::MoveIntentStore(app->meta_dir()).FindDone(like, &moved)) return false;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Retried move answered as committed eid={} name={} to={}",
           EscapeAuditText(moved), EscapeAuditText(new_name), EscapeAuditText(toDirEntry->entry_id));
  return true;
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
  // A renamed-open name of another server's inode leaves a trail for its keeper, which may yet
  // take it back by the name it inserted (FarNameTrail.h).
  if (!is_secondary_ && !IsMirrored() && oldName != newName && app->meta_kv() != nullptr) {
    auto [found, moved] = dir->GetDentry(oldName);
    if (found == OrvuErr::OK && moved && moved->rof() && moved->owner() != app->local_node_id()) {
      const OrvuErr noted =
          rename_dir::NoteFarRename(*app->meta_kv(), IdOf(*dir), oldName, newName, moved->eid());
      if (noted != OrvuErr::OK) return noted;
      // The trail is durable and names a name the entry does not hold yet: every use checks.
      rename_dir::KillPoint("far-rename-noted");
    }
  }
  const OrvuErr owed = group_fall_.Before(*dir, newName, is_secondary_, rctx.dir_path, clientId);
  if (owed != OrvuErr::OK) return owed;
  rctx.far_fall_later = group_fall_.deferred();
  const OrvuErr err = meta->RenameInSameDir(rctx);
  group_fall_.After(*dir);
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
    } else if (dentry->owner() == app->LocalOwnerId(renamed.IsMirrored()) &&
               (!is_secondary_ || target_timestamps.ctime != MirroredTimestamps::Time{})) {
      // A hard-linked file's inode lives in the rof area here, and the rename set its ctime on
      // each member by that member's clock. (A master that sent no times leaves them.)
      FileRefOut file = meta->RefFile(&renamed, true, false, true, false, true);
      if (file.file) SyncTimestamp(file.file, target_timestamps, &renamed);
    }
  }
  if (rctx.inode_freed && rctx.file) {
    const uint64_t project = rctx.file->ProjectId();
    MetaKV* kv = app->meta_kv();
    if (project != 0 && kv != nullptr) {
      (void)kv->SubProjectQuotaUsed(project, 'f', CallContext{"RenameInSameDir.524", rctx.file->eid()});
    }
  }
  return dentry->rof() ? OrvuErr::RofFile : OrvuErr::OK;
}

OrvuErr RenameMsgEx::renameDir(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& fromDir,
                               EntryInfo* fromDirEntry, const std::string& oldName, EntryInfo* toDirEntry,
                               const std::string& newName) {
  auto [found, dentry] = fromDir->GetDentry(oldName);
  if (found != OrvuErr::OK || !dentry) {
    return found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem ? found : OrvuErr::NotDir;
  }
  if (dentry->type() != DirEntryType::kDirectory) return OrvuErr::NotDir;
  const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  // The secondary of a mirrored source only removes the dentry: the destination's owner has the
  // insert from the primary, and the primary alone updates the parent and keeps the record.
  if (fromDirEntry->IsMirrored() && is_secondary_) {
    const std::string moved_id = dentry->eid();
    const OrvuErr removed = fromDir->UnlinkSubDir(oldName, path).first;
    if (removed == OrvuErr::OK) {
      EndCopiedRecord(StoreApp::OfCurrentThread()->meta_dir(), false, moved_id, fromDirEntry->entry_id, oldName,
                      toDirEntry->entry_id, newName);
    }
    return removed;
  }

  StoreApp* app = StoreApp::OfCurrentThread();
  rename_dir::StoreParentLookup lookup(app->store_meta_store(), app->local_node_id(), app->own_mirror_group_id(),
                                       app->mds_nodes(), app->mds_mirror_map());
  const rename_dir::DirAt dest{toDirEntry->entry_id, toDirEntry->owner_node_id, toDirEntry->IsMirrored()};
  const rename_dir::DirAt source{fromDirEntry->entry_id, fromDirEntry->owner_node_id, fromDirEntry->IsMirrored()};
  const rename_dir::DirAt moved{dentry->eid(), dentry->owner(), dentry->IsMirrored()};
  // A plain move below itself is refused before anything is written or sent.
  OrvuErr below = rename_dir::CheckNotBelow(lookup, dest, moved.id);
  if (below != OrvuErr::OK) return below;
  std::vector<char> record(MovingDirInsertMsg::kMaxRecordLen);
  auto [encoded, len] = dentry->EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
  if (encoded != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
  record.resize(len);

  rename_dir::MoveIntent intent;
  intent.moved_id = moved.id;
  intent.moved_owner = moved.owner;
  intent.from_id = source.id;
  intent.from_owner = source.owner;
  intent.old_name = oldName;
  intent.to_id = dest.id;
  intent.to_owner = dest.owner;
  intent.new_name = newName;
  intent.flags = (moved.mirrored ? rename_dir::MoveIntent::kMovedMirrored : 0) |
                 (source.mirrored ? rename_dir::MoveIntent::kFromMirrored : 0) |
                 (dest.mirrored ? rename_dir::MoveIntent::kToMirrored : 0);
  rename_dir::MoveIntentStore records(app->meta_dir());
  std::string record_id;
  // Live before the record can be listed: the start-up's recovery of earlier runs' records,
  // which runs while requests are served, would otherwise undo this move under its feet.
  const OrvuErr written = records.Write(intent, &record_id, [](const std::string& id) { rename_dir::MarkLive(id, true); });
  if (written != OrvuErr::OK) {
    rename_dir::MarkLive(record_id, false);
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to record dir move dir={} err={}", EscapeAuditText(moved.id),
             OrvuErrToStr(written));
    return written;
  }
  rename_dir::KillPoint("dir-move-recorded");
  rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  // The record goes once both ends agree; otherwise the recovery finishes the undo later.
  auto finish = [&](OrvuErr result, OrvuErr settled) {
    if (settled == OrvuErr::OK) {
      // A committed move's record stays among the done ones for the client's retry.
      const OrvuErr ended = result == OrvuErr::OK ? records.MarkDone(record_id) : records.Remove(record_id);
      rename_dir::MarkLive(record_id, false);
      // Still open (the folder failed it): the resolver ends it, as it does after a restart.
      if (ended != OrvuErr::OK) ScheduleDirMoveRecovery();
      if (result == OrvuErr::OK) rename_dir::KillPoint("dir-move-record-removed");
    } else {
      KeepForUndo(records, record_id, intent);
      ScheduleDirMoveRecovery();
    }
    return result;
  };
  auto undo_parent = [&] {
    const OrvuErr back = peers.SetParent(moved, oldName, source);
    return back == OrvuErr::DontExist ? OrvuErr::OK : back;
  };

  // The new parent is published before the walk that admits the move: of two moves that would
  // cross, the later walk meets the earlier move's pointer and refuses.
  const OrvuErr published = peers.SetParent(moved, newName, dest);
  if (published != OrvuErr::OK) return finish(published, undo_parent());
  rename_dir::KillPoint("dir-move-parent-set");
  below = rename_dir::CheckNotBelow(lookup, dest, moved.id);
  if (below != OrvuErr::OK) return finish(below, undo_parent());

  bool answered = false;
  const OrvuErr inserted = remoteDirInsert(ctx, source, oldName, toDirEntry, newName, record, &answered);
  if (inserted != OrvuErr::OK) {
    // Without an answer the insert may have landed.
    return finish(inserted, answered ? undo_parent() : rename_dir::UndoMove(peers, intent, record));
  }
  rename_dir::KillPoint("dir-move-inserted");
  // Another server's or group's name only: a move within the group made it on this member, as
  // its successor may have too.
  if (source.mirrored && !(dest.mirrored && dest.owner == app->own_mirror_group_id())) {
    far_step_ = FarStep{true, true, intent, record};
  }
  auto [removed, dirInfo] = fromDir->UnlinkSubDir(oldName, path);
  (void)dirInfo;
#ifdef ORVU_TEST_HOOKS
  if (removed == OrvuErr::OK && dir_unlink_hook) {
    const OrvuErr injected = dir_unlink_hook();
    if (injected != OrvuErr::OK) removed = injected;
  }
#endif
  if (removed != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to remove. fromdir={}, err={}", EscapeAuditText(oldName),
             OrvuErrToStr(removed));
    // Otherwise the directory would be reachable under both names.
    return finish(removed, rename_dir::UndoMove(peers, intent, record));
  }
  rename_dir::KillPoint("dir-move-unlinked");
  return finish(OrvuErr::OK, OrvuErr::OK);
}

namespace {

rename_dir::RetryChain& DirMoveRetryChain() {
  static rename_dir::RetryChain chain(&rename_dir::RetryDelayMs);
  return chain;
}

}  // namespace

bool RenameMsgEx::DirMoveRecoveryPending() { return DirMoveRetryChain().pending(); }

#ifdef ORVU_TEST_HOOKS
void RenameMsgEx::ResetDirMoveRecovery() { DirMoveRetryChain().Reset(); }
#endif

void RenameMsgEx::ScheduleDirMoveRecovery(bool now) {
  rename_dir::Scheduler scheduler;
#ifdef ORVU_TEST_HOOKS
  scheduler = retry_scheduler_hook;
#endif
  if (!scheduler) {
    RenameApp* rapp = RenameApp::OfCurrentThread();
    TimerQueue* queue = rapp != nullptr ? rapp->rename_timer_queue() : nullptr;
    if (queue != nullptr) {
      scheduler = [queue](uint64_t ms, std::function<void()> task) {
        queue->Enqueue(static_cast<int64_t>(ms), std::move(task));
        return true;
      };
    }
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return;
  rename_dir::ScheduleRecovery(DirMoveRetryChain(), scheduler, [app]() -> unsigned {
    MetaStore* meta = app->store_meta_store();
    if (meta == nullptr) return 1;
    rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
    // The records of a mirrored source are its master's; a secondary keeps its copies.
    return rename_dir::ResolveRecordedMoves(peers, *meta, app->meta_dir(), [app](const rename_dir::MoveIntent& intent) {
      return rename_dir::OwnsByGroupMap(intent, app->mds_mirror_map(), app->local_node_id());
    });
  }, now);
}

unsigned RenameMsgEx::SettleGroupDirMoves() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return 0;
  rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  const unsigned left = rename_dir::ResolveRecordedMoves(
      peers, *meta, app->meta_dir(), [app](const rename_dir::MoveIntent& intent) {
        return rename_dir::OwnsWithEveryStepHere(intent, app->mds_mirror_map(), app->local_node_id(),
                                                 app->own_mirror_group_id());
      });
  if (left != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dir moves of the group left to the timer count={}", left);
  }
  return left;
}

namespace rename_dir {

void RetryRecordedMovesLater() { RenameMsgEx::ScheduleDirMoveRecovery(); }

}  // namespace rename_dir

NodeRef RenameMsgEx::InsertTarget(EntryInfo* to, bool readDone, uint64_t* done) {
  *done = 0;
  kv::PausePoint("rename-insert");
  // A mirrored source's insert goes from its group's master only: one that lost the group while
  // this rename was under way would make the name where its successor keeps the old one (into
  // the group itself it would reach that successor, as a request of its own).
  if (IsMirrored() && !is_secondary_ && !mirror_tk::StillGroupMaster()) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Insert not sent: this node is no longer its group's master name={} to={}",
             EscapeAuditText(to->file_name), EscapeAuditText(to->entry_id));
    return nullptr;
  }
  // Past the check, the insert goes whatever happens to the group meanwhile.
  kv::PausePoint("rename-insert-sending");
  StoreApp* app = StoreApp::OfCurrentThread();
  NodeStoreServers* nodes = app->mds_nodes();
  MirrorMapper* groups = app->mds_mirror_map();
  uint32_t node_id = to->owner_node_id;
  if (to->IsMirrored()) {
    node_id = groups != nullptr ? groups->GetGroup(static_cast<uint16_t>(to->owner_node_id)).master : 0;
    // Into this node's own group the insert runs here, under this rename's locks. A map that
    // names another master turned past the check above: the insert would reach the successor as
    // a request of its own and make the new name beside the old one it keeps.
    if (IsMirrored() && !is_secondary_ && to->owner_node_id == app->own_mirror_group_id() &&
        node_id != app->local_node_id()) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn,
               "Insert not sent: the group's master is now mds={} name={} to={}", node_id,
               EscapeAuditText(to->file_name), EscapeAuditText(to->entry_id));
      return nullptr;
    }
  }
  if (readDone) {
    if (SessionStore* sessions = mirror_tk::Env().mirror_session_store()) *done = sessions->GetLastUnusedSeqNo(peer_id_);
  }
  NodeRef node = nodes != nullptr && node_id != 0 ? nodes->RefNode(node_id) : nullptr;
  if (!node) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. node_id={}", to->owner_node_id);
  return node;
}

OrvuErr RenameMsgEx::remoteDirInsert(NetMessage::RespCtx& ctx, const rename_dir::DirAt& from,
                                     const std::string& oldName, EntryInfo* to, const std::string& newName,
                                     const std::vector<char>& record, bool* answered) {
  (void)ctx;
  *answered = false;
  StoreApp* app = StoreApp::OfCurrentThread();
  NodeStoreServers* nodes = app->mds_nodes();
  MirrorMapper* groups = app->mds_mirror_map();
  const bool with_seq = IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo);
  uint64_t done = 0;
  NodeRef node = InsertTarget(to, with_seq, &done);
  if (!node) return OrvuErr::RpcSendFailed;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Inserting dir at mds={} peid={} newname={} seq={} seqdone={}",
           to->owner_node_id, EscapeAuditText(to->entry_id), EscapeAuditText(newName), seqno(), done);
  MovingDirInsertMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.ei = *to;
  req.new_name = newName;
  req.client = peer_id_;
  req.serial_buf = record;
  req.from_dir = EntryInfo(from.owner, from.id, from.id, from.id, DirEntryType::kDirectory,
                           from.mirrored ? EntryInfo::kFlagMirrored : 0);
  req.old_name = oldName;
  req.AddFeatureFlag(MovingDirInsertMsg::kMovingDirInsertFullTimestamps);
  if (node->HasFeature(12)) req.AddFeatureFlag(MovingDirInsertMsg::kMovingDirInsertPeerFeature12);
  if (with_seq) {
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(seqno());
    req.set_seqdone(done);
    if (IsFeatureFlagSet(kFlagFileEvent)) req.path = fe.second_path;
  }
  ReqRespNode target;
  target.id = to->owner_node_id;
  target.node_store = nodes;
  if (to->IsMirrored()) target.group_map = groups;
  ReqRespArgs args(nullptr, &req, MovingDirInsertMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  rename_dir::BoundByPeerBudget(args);
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  if (sent != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. node_id={}", to->owner_node_id);
    return sent;
  }
  *answered = args.resp_msg != nullptr;
  const OrvuErr result = ReplyResult(args.resp_msg);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Mds server was unable to insert directory. node_id={}, err={}",
             to->owner_node_id, OrvuErrToStr(result));
    return result;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Mds server inserted directory. node_id={}", to->owner_node_id);
  return OrvuErr::OK;
}

void RenameMsgEx::withdrawDirInsert(EntryInfo* to, const std::string& newName) {
  StoreApp* app = StoreApp::OfCurrentThread();
  RmDirEntryMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.parent_info = *to;
  req.entry_name = newName;
  ReqRespNode target;
  target.id = to->owner_node_id;
  target.node_store = app->mds_nodes();
  if (to->IsMirrored()) target.group_map = app->mds_mirror_map();
  ReqRespArgs args(nullptr, &req, RmDirEntryMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  rename_dir::BoundByPeerBudget(args);
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  const OrvuErr result = sent != OrvuErr::OK ? sent : ReplyResult(args.resp_msg);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to withdraw moved dir name={} peid={} node_id={} err={}",
             EscapeAuditText(newName), EscapeAuditText(to->entry_id), to->owner_node_id, OrvuErrToStr(result));
  }
}

OrvuErr RenameMsgEx::RenameFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                                const std::string& oldName, DirEntryType entryType, EntryInfo* toDirEntry,
                                const std::string& newName) {
  (void)entryType;
  auto [found, dentry] = fromDir->GetDentry(oldName);
  if (found != OrvuErr::OK || !dentry) {
    return found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem ? found : OrvuErr::DontExist;
  }
  const auto raw_type = static_cast<uint32_t>(dentry->type());
  if (raw_type < 2 || raw_type > 7) return OrvuErr::DontExist;
  if (dentry->rof()) return OrvuErr::RofFile;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app->store_meta_store();
  const std::string dir_id = IdOf(*fromDir);
  EntryInfo file = dentry->FetchEi(dir_id);

  const bool secondary = fromDirEntry->IsMirrored() && is_secondary_;
  // The primary's record of the move (DirMoveIntent.h), written before the insert is sent and
  // removed once both ends agree; the secondary only follows the primary's outcome.
  FarMoveRecord move(app);
  if (secondary) {
    // The primary took the open-file road; this copy only follows it there.
    if (IsFeatureFlagSet(kFlagOpenFileRoad)) return OrvuErr::RofFile;
    if (IsFeatureFlagSet(kFlagInode)) {
      DiskFileInode blank;
      auto unlinked = std::make_shared<FileInode>(std::string(), &blank, DirEntryType::kRegularFile, 0);
      if (unlinked->DecodeToSelf(inode.data(), inode_len <= inode.size() ? inode_len : 0, nullptr) != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode unlinked file");
      } else {
        std::shared_ptr<FileInode> held = unlinked;
        (void)meta->DisposalSave(held, from.entry_id, false, 0, 0);
      }
    }
    // The forwarded insert of a move within the group left the move's intent here; the source's
    // removal below ends it, as on the master.
    if (toDirEntry->IsMirrored() && toDirEntry->owner_node_id == fromDirEntry->owner_node_id &&
        app->own_mirror_group_id() == toDirEntry->owner_node_id && app->meta_kv() != nullptr) {
      move_kv_ = app->meta_kv();
      move_intent_.op = kv::StoreIntent::Op::kMove;
      move_intent_.peid = dir_id;
      move_intent_.name = oldName;
      move_intent_.eid = file.entry_id;
      move_intent_.mirrored = true;
      move_intent_.to_peid = toDirEntry->entry_id;
      move_intent_.to_name = newName;
    }
  } else {
    FileRefOut ref = meta->RefFile(fromDir, &file, true, false);
    if (!ref.file) return ref.err;
    if (ref.in_use) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "File is referenced eid={} use_cnt={}", EscapeAuditText(file.entry_id),
               ">1");
      // A migration gives the file up once asked; the client's retry (not saved) then moves it.
      if (ref.file->InterruptMigration()) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Interrupt in-progress migration eid={}", EscapeAuditText(file.entry_id));
        return OrvuErr::RpcSendFailed;
      }
      return OrvuErr::InUse;
    }
    uint32_t nlink = 0;
    {
      std::shared_lock lock(ref.file->inode_lock());
      nlink = ref.file->disk_inode().stat.nlink;
    }
    if (nlink > 1) return OrvuErr::InUse;
    if (!ref.file->SetExclusiveTid(FileInode::CurrentTid())) return OrvuErr::InUse;
    std::shared_ptr<FileInode> owned = ref.file;
    ScopeGuard release([owned] { owned->SetExclusiveTid(0); });
    {
      std::unique_lock lock(ref.file->inode_lock());
      DiskFileInode& rec = ref.file->disk_inode();
      if ((rec.feature_flags & DiskFileInode::kFlagOrigPeid) == 0) {
        rec.orig_peid = dir_id;
        rec.feature_flags |= DiskFileInode::kFlagOrigPeid;
      }
    }
    NodeStoreServers* nodes = app->mds_nodes();
    MirrorMapper* groups = app->mds_mirror_map();
    uint32_t node_id = toDirEntry->owner_node_id;
    if (toDirEntry->IsMirrored()) {
      node_id = groups != nullptr ? groups->GetGroup(static_cast<uint16_t>(toDirEntry->owner_node_id)).master : 0;
    }
    NodeRef dest = nodes != nullptr && node_id != 0 ? nodes->RefNode(node_id) : nullptr;
    if (!dest) return OrvuErr::RpcSendFailed;
    const bool feature14 = dest->HasFeature(14);
    std::vector<char> record(FileInode::kInodeBufLen);
    auto [encoded, len] = ref.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, false);
    (void)encoded;
    record.resize(len);
    std::vector<std::string> names;
    RenameApp* rapp = RenameApp::OfCurrentThread();
    if (rapp == nullptr || rapp->enable_client_xattr()) {
      xattr::ListResult listed = MdsXattr::ListXattr(&file);
      if (listed.err != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
      names = std::move(listed.names);
    }
    const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.second_path : std::string();
    // To a directory of this server: (1) the intent; (2) the target name (its entry-id file and
    // name, as every creation); (3) the source name and twin; (4) the intent goes. Start-up keeps
    // the move whose target name came and removes its source, else keeps the source
    // (MetaStore::RecoverIntents): never two names that each own the file's data.
    const uint32_t own = toDirEntry->IsMirrored() ? app->own_mirror_group_id() : app->local_node_id();
    move_kv_ = own == toDirEntry->owner_node_id ? app->meta_kv() : nullptr;
    if (move_kv_ != nullptr) {
      move_intent_.op = kv::StoreIntent::Op::kMove;
      move_intent_.peid = dir_id;
      move_intent_.name = oldName;
      move_intent_.eid = file.entry_id;
      move_intent_.mirrored = file.IsMirrored();
      move_intent_.to_peid = toDirEntry->entry_id;
      move_intent_.to_name = newName;
      const OrvuErr put = kv::PutStoreIntent(*move_kv_, move_intent_, false);
      if (put != OrvuErr::OK) return put;
      bool answered = false;
      const OrvuErr sent =
          remoteFileInsertAndUnlink(&file, toDirEntry, newName, record, std::move(names), feature14, path, &answered);
      if (sent != OrvuErr::OK) {
        // The insert ran here, under this rename's locks, and has answered. A failure need not
        // mean no name: an insert whose forward and mark both failed keeps its change for the
        // retry and answers TryAgain. The directory tells.
        bool landed = false;
        const OrvuErr looked = NameHoldsEntry(*toDirEntry, newName, file.entry_id, &landed);
        // Not known: the intent stays for start-up, which keeps the one name that holds the file.
        if (looked != OrvuErr::OK) return sent;
        if (!landed) {
          DropMoveIntent();
          return sent;
        }
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Move within the group goes on: its insert landed err={} name={} eid={}",
                 OrvuErrToStr(sent), EscapeAuditText(newName), EscapeAuditText(file.entry_id));
      }
      kv::KillPoint(storekill::kMoveTargetMade);
    } else {
      // To another server: the record of DirMoveIntent.h, resolved against what the far end holds.
      const OrvuErr written =
          move.Write(FileMoveRecord(file, *fromDirEntry, dir_id, oldName, *toDirEntry, newName, 0), "file move");
      if (written != OrvuErr::OK) return written;
      rename_dir::KillPoint("file-move-recorded");
      bool answered = false;
      const OrvuErr sent = remoteFileInsertAndUnlink(&file, toDirEntry, newName, record, std::move(names), feature14,
                                                     path, &answered);
      if (sent != OrvuErr::OK) {
        bool landed = false;
        const OrvuErr ended = move.Unanswered(sent, answered, *fromDirEntry, *toDirEntry, newName, false, &landed);
        if (!landed) return ended;
      }
      if (fromDirEntry->IsMirrored()) far_step_ = FarStep{true, false, move.intent, {}};
      rename_dir::KillPoint("file-move-inserted");
    }
  }

  MetaStore::UnlinkContext u(fromDir, oldName, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName,
                             fromDirEntry->owner_node_id != toDirEntry->owner_node_id, peer_id_, op_timestamps);
  u.save_disposal = false;
  u.check_recycle = false;
  u.recycle_id = 0;
  u.dir_path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  u.dentry = dentry;
  u.entry = &file;
  OrvuErr removed = meta->UnlinkFile(u);
#ifdef ORVU_TEST_HOOKS
  if (removed == OrvuErr::OK && file_unlink_hook) {
    const OrvuErr injected = file_unlink_hook();
    if (injected != OrvuErr::OK) removed = injected;
  }
#endif
  if (removed != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to unlink from file, but remote file was successfully created. dir_id={}, name={}, err={}",
             EscapeAuditText(dir_id), EscapeAuditText(oldName), OrvuErrToStr(removed));
    // Otherwise the file would be reachable under both names, two inodes sharing its data.
    if (move_kv_ != nullptr) {
      if (!secondary) withdrawDirInsert(toDirEntry, newName);
      DropMoveIntent();
      return removed;
    }
    return move.Finish(removed, secondary ? OrvuErr::OK : rename_dir::UndoFileMove(move.peers, move.intent));
  }
  if (move_kv_ != nullptr) kv::KillPoint(storekill::kMoveSourceRemoved);
  DropMoveIntent();
  if (secondary) EndCopiedRecord(app->meta_dir(), true, file.entry_id, dir_id, oldName, toDirEntry->entry_id, newName);
  rename_dir::KillPoint("file-move-unlinked");
  ORVU_LOG(LogTopic::kGeneral, kLogDbg,
           "Unlink fromFile succeeded, and remote file was successfully created. dir_id={}, oldname={}",
           EscapeAuditText(dir_id), EscapeAuditText(oldName));
  if (u.inode_freed && u.file) {
    const uint64_t project = u.file->ProjectId();
    MetaKV* kv = app->meta_kv();
    if (project != 0 && kv != nullptr) {
      (void)kv->SubProjectQuotaUsed(project, 'f', CallContext{"RenameFile.471", u.file->eid()});
    }
  }
  return move.Finish(OrvuErr::OK, OrvuErr::OK);
}

OrvuErr RenameMsgEx::NameHoldsEntry(const EntryInfo& dir, const std::string& name, const std::string& eid,
                                    bool* holds) {
  *holds = false;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut ref = meta->RefDir(dir.entry_id, dir.IsMirrored(), true, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  auto [found, dentry] = ref.dir->GetDentry(name);
  if (found == OrvuErr::DontExist || (found == OrvuErr::OK && !dentry)) return OrvuErr::OK;
  if (found != OrvuErr::OK) return found;
  *holds = dentry->eid() == eid;
  return OrvuErr::OK;
}

void RenameMsgEx::DropMoveIntent() {
  if (move_kv_ != nullptr) (void)kv::DeleteStoreIntent(*move_kv_, move_intent_);
  move_kv_ = nullptr;
}

OrvuErr RenameMsgEx::remoteFileInsertAndUnlink(EntryInfo* fileInfo, EntryInfo* to, const std::string& newName,
                                               const std::vector<char>& record, std::vector<std::string> xattrNames,
                                               bool destHasFeature14, const std::string& path,
                                               bool* answered) {
  // Until the request goes out, a refusal leaves nothing at the far end.
  *answered = true;
  StoreApp* app = StoreApp::OfCurrentThread();
  NodeStoreServers* nodes = app->mds_nodes();
  MirrorMapper* groups = app->mds_mirror_map();
  const bool with_seq = IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo);
  uint64_t done = 0;
  NodeRef node = InsertTarget(to, with_seq, &done);
  if (!node) return OrvuErr::RpcSendFailed;
  const uint32_t node_id = node->num_id();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Inserting at mds={} peid={} eid={} newname={} seq={} seqdone={}",
           to->owner_node_id, EscapeAuditText(to->entry_id), EscapeAuditText(fileInfo->entry_id),
           EscapeAuditText(newName), seqno(), done);

  MovingFileInsertMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.from_ei = *fileInfo;
  req.to_dir = *to;
  req.new_name = newName;
  req.client = peer_id_;
  req.serialized_file = record;
  req.AddFeatureFlag(MovingFileInsertMsg::kFlagXattrStream | MovingFileInsertMsg::kFlagTimestampsNs |
                     MovingFileInsertMsg::kFlagEventPath);
  req.event_path = IsFeatureFlagSet(kFlagFileEvent) ? fe.second_path : std::string();
  MetaStore* meta = app->store_meta_store();
  MetaKV* kv = app->meta_kv();
  {
    FileRefOut ref = meta->RefFile(fileInfo->parent_entry_id, fileInfo->entry_id, fileInfo->IsMirrored(), false);
    uint32_t link = 0;
    int64_t birth = 0;
    if (ref.file) {
      std::shared_lock lock(ref.file->s3_lock());
      link = ref.file->disk_inode().s3link_id;
    }
    if (ref.file && link != 0 && kv != nullptr) {
      // The record is keyed by the file's birth time (its creation's), which a later change of
      // the modification time leaves as it was.
      birth = ref.file->GetStat(false).second.btime.sec;
      if (kv->BucketlinkExist(MetaKV::GenBucketlinkKey(link, birth, fileInfo->entry_id))) {
        req.AddFeatureFlag(MovingFileInsertMsg::kFlagHasLinkRecord);
      }
    }
  }
  {
    EntryInfo fresh_ei = *fileInfo;
    auto [loaded, fresh] = FileInode::CreateFromEi(&fresh_ei, false, false);
    std::unique_ptr<FileInode> owned(fresh);
    if (!owned) {
      return loaded == OrvuErr::IoError || loaded == OrvuErr::ReadonlyFilesystem ? loaded : OrvuErr::DontExist;
    }
    const uint64_t project = owned->ProjectId();
    if (project != 0) {
      req.project_id = project;
      req.AddFeatureFlag(MovingFileInsertMsg::kFlagProject);
    }
  }
  if (destHasFeature14) {
    req.AddFeatureFlag(MovingFileInsertMsg::kFlagSessions);
    req.session_len = 0;
    NodeRef again = nodes->RefNode(node_id);
    if (!again) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds={} group={}", node_id,
               to->IsMirrored() ? to->owner_node_id : 0);
      return OrvuErr::RpcSendFailed;
    }
    if (!again->HasFeature(11)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Not support rof to mds={} group={}", node_id,
               to->IsMirrored() ? to->owner_node_id : 0);
      return OrvuErr::NotSupported;
    }
  }
  if (node->HasFeature(12)) {
    req.AddFeatureFlag(MovingFileInsertMsg::kFlagPath);
    req.path = path;
  }
  if (with_seq) {
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(seqno());
    req.set_seqdone(done);
  }
  xattr::StreamXattrState stream;
  stream.entry_info = fileInfo;
  stream.names = std::move(xattrNames);
  ReqRespNode target;
  target.id = to->owner_node_id;
  target.node_store = nodes;
  if (to->IsMirrored()) target.group_map = groups;
  ReqRespArgs args(nullptr, &req, MovingFileInsertMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  rename_dir::BoundByPeerBudget(args);
  args.stream_fn = &xattr::StreamXattrState::StreamXattrFn;
  args.stream_ctx = &stream;
  *answered = false;
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  if (sent != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. node_id={}", to->owner_node_id);
    return sent;
  }
  auto* resp = dynamic_cast<MovingFileInsertRespMsg*>(args.resp_msg);
  *answered = resp != nullptr;
  const OrvuErr result = resp != nullptr ? resp->result : OrvuErr::InternalError;
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Mds server was unable to insert file. node_id={}, err={}",
             to->owner_node_id, OrvuErrToStr(result));
    return result;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Mds server inserted file. node_id={}", to->owner_node_id);
  return OrvuErr::OK;
}

OrvuErr RenameMsgEx::RenameOpenFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                                    const std::string& oldName, DirEntryType entryType, EntryInfo* toDirEntry,
                                    const std::string& newName) {
  (void)entryType;
  auto [found, dentry] = fromDir->GetDentry(oldName);
  if (found != OrvuErr::OK || !dentry) {
    return found == OrvuErr::IoError || found == OrvuErr::ReadonlyFilesystem ? found : OrvuErr::DontExist;
  }
  const auto raw_type = static_cast<uint32_t>(dentry->type());
  if (raw_type < 2 || raw_type > 7) return OrvuErr::DontExist;
  const std::string dir_id = IdOf(*fromDir);
  EntryInfo file = dentry->FetchEi(dir_id);

  // The cached dentry stays as stored: the record that travels is made from a copy.
  std::vector<char> record(FileInode::kInodeBufLen);
  {
    auto [encoded, len] = dentry->EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    if (encoded != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
    Dentry copy;
    if (copy.DecodeToSelf(record.data(), len, nullptr, nullptr) != OrvuErr::OK) return OrvuErr::InternalError;
    copy.mutable_inode().orig_peid = dir_id;
    copy.mutable_inode().feature_flags |= DiskFileInode::kFlagOrigPeid;
    copy.set_rof(true);
    auto [again, copy_len] = copy.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    if (again != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
    record.resize(copy_len);
  }
  const uint32_t from_link = LinkOf(*fromDir);
  StoreApp* app = StoreApp::OfCurrentThread();
  const uint32_t group = app->own_mirror_group_id();
  const bool to_local = toDirEntry->IsMirrored() && group != 0 && toDirEntry->owner_node_id == group;

  // To another server: the move's record (DirMoveIntent.h, kOpenRoad), written before the insert
  // and resolved against what the far end holds, as the whole file's.
  const bool far = !to_local && !is_secondary_;
  FarMoveRecord move(app);
  OrvuErr err = OrvuErr::OK;
  if (far) {
    const OrvuErr written = move.Write(
        FileMoveRecord(file, *fromDirEntry, dir_id, oldName, *toDirEntry, newName, rename_dir::MoveIntent::kOpenRoad),
        "open file move");
    if (written != OrvuErr::OK) return written;
    rename_dir::KillPoint("open-move-recorded");
    bool answered = false;
    const std::string to_path = IsFeatureFlagSet(kFlagFileEvent) ? fe.second_path : std::string();
    err = RemoteDentryInsert(&file, from_link, toDirEntry, newName, record, to_path, &answered);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to new remote dentry old={} new={} err={} answered={}",
               EscapeAuditText(oldName), EscapeAuditText(newName), OrvuErrToStr(err), answered);
      bool landed = false;
      const OrvuErr ended = move.Unanswered(err, answered, *fromDirEntry, *toDirEntry, newName, true, &landed);
      if (!landed) return ended;
      err = OrvuErr::OK;
    }
    if (fromDirEntry->IsMirrored()) far_step_ = FarStep{true, false, move.intent, {}};
  } else {
    err = CreateDentry(&file, from_link, toDirEntry, record, newName, to_local);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to new remote dentry old={} new={} err={}",
               EscapeAuditText(oldName), EscapeAuditText(newName), OrvuErrToStr(err));
      return err;
    }
  }
  const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  // A file made since the last synced batch may still have its creation's intent, whose finish at
  // start-up removes an entry-id file without a name: it ends before the name goes alone.
  if (MetaKV* kv = app->meta_kv()) {
    kv::StoreIntent made;
    made.op = kv::StoreIntent::Op::kCreate;
    made.peid = dir_id;
    made.name = oldName;
    made.eid = file.entry_id;
    made.mirrored = file.IsMirrored();
    (void)kv::DeleteStoreIntent(*kv, made);
  }
#ifdef ORVU_TEST_HOOKS
  if (file_unlink_hook) err = file_unlink_hook();
#endif
  if (err == OrvuErr::OK) err = fromDir->UnlinkSubFile(dentry, MetaStore::kUnlinkName, path);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink local dentry old={} err={}", EscapeAuditText(oldName),
             OrvuErrToStr(err));
    // Otherwise the file would have a name in both directories.
    if (far) return move.Finish(err, rename_dir::UndoFileMove(move.peers, move.intent));
    withdrawDentryInsert(toDirEntry, newName, to_local);
    return err;
  }
  // The forwarded copy of a mirrored source's move: its copy of the record ends as the master's.
  if (is_secondary_ && !to_local && fromDirEntry->IsMirrored()) {
    EndCopiedRecord(app->meta_dir(), true, file.entry_id, dir_id, oldName, toDirEntry->entry_id, newName);
  }
  // The move committed; the inode's transfer is the recovery's too.
  if (far) rename_dir::KillPoint("open-move-unlinked");
  MetaStore* meta = app->store_meta_store();
  FileRefOut ref = meta->RefFile(fromDir, &file, false, false);
  if (!ref.file) return move.Finish(OrvuErr::OK, OrvuErr::OK);
  bool rof = false;
  {
    std::shared_lock lock(ref.file->inode_lock());
    rof = ref.file->is_rof();
  }
  if (rof) return move.Finish(OrvuErr::OK, OrvuErr::OK);
  std::shared_ptr<FileInode> inode = ref.file;
#ifdef ORVU_TEST_HOOKS
  if (rof_transfer_hook) err = rof_transfer_hook();
#endif
  if (err == OrvuErr::OK) err = meta->TransferToRofFiles(fromDir, inode, file);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to transfer to rof files old={} err={}", EscapeAuditText(oldName),
             OrvuErrToStr(err));
    // The inode is still the source's: its name comes back and the far one goes.
    const OrvuErr relinked = fromDir->RelinkSubFile(*dentry, path);
    if (relinked != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to link local dentry again old={} err={}",
               EscapeAuditText(oldName), OrvuErrToStr(relinked));
    }
    if (far) return move.Finish(err, rename_dir::UndoFileMove(move.peers, move.intent));
    withdrawDentryInsert(toDirEntry, newName, to_local);
    return err;
  }
  return move.Finish(OrvuErr::OK, OrvuErr::OK);
}

OrvuErr RenameMsgEx::CreateDentry(EntryInfo* fileInfo, uint32_t fromLinkId, EntryInfo* to,
                                  const std::vector<char>& record, const std::string& newName, bool toIsLocal) {
  const std::string path = IsFeatureFlagSet(kFlagFileEvent) ? fe.second_path : std::string();
  if (!toIsLocal) {
    // The destination's own group mirrors the primary's insert.
    if (is_secondary_) return OrvuErr::OK;
    bool answered = false;
    const OrvuErr err = RemoteDentryInsert(fileInfo, fromLinkId, to, newName, record, path, &answered);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "mv dentry in remote failed file={} err={}",
               EscapeAuditText(fileInfo->entry_id), OrvuErrToStr(err));
    }
    return err;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app->store_meta_store();
  DirRefOut dir = meta->RefDir(to->entry_id, to->IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  const uint32_t to_link = LinkOf(*dir.dir);
  if (to_link != fromLinkId) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"not in same bucketlink from_linkID={} to_linkID={}\"", fromLinkId,
             to_link);
    return OrvuErr::PermissionDenied;
  }
  MetaStore::RenameFromRemoteContext insert;
  insert.src_entry = fileInfo;
  insert.dir = dir.dir;
  insert.name = newName;
  insert.buf = record.data();
  insert.buf_len = static_cast<uint32_t>(record.size());
  insert.dir_path = path;
  // The bin of a replaced file is the primary's choice, and only the primary asks the keeper of a
  // replaced far name: the secondary repeats the insert.
  insert.recycle_id = recycle_id;
  insert.recycle_id_given = is_secondary_;
  insert.op_time_ms = op_timestamps;
  insert.client_id = peer_id_;
  const OrvuErr owed = group_fall_.Before(*dir.dir, newName, is_secondary_, path, peer_id_);
  if (owed != OrvuErr::OK) return owed;
  insert.far_fall_later = group_fall_.deferred();
  const OrvuErr err = meta->RenameOpenFileFromRemote(insert);
  group_fall_.After(*dir.dir);
  if (!is_secondary_) recycle_id = insert.recycle_id;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "mv dentry in local failed file={} err={}",
             EscapeAuditText(fileInfo->entry_id), OrvuErrToStr(err));
    return err;
  }
  if (IsMirrored()) {
    // One set of times travels: the directory's first, then the file's over them.
    SyncTimestamp(*dir.dir, target_timestamps);
    FileRefOut file = meta->RefFile(fileInfo, false, false, true, false, true);
    if (file.file) SyncTimestamp(file.file, target_timestamps, fileInfo);
  }
  return OrvuErr::OK;
}

OrvuErr RenameMsgEx::RemoteDentryInsert(EntryInfo* fileInfo, uint32_t fromLinkId, EntryInfo* to,
                                        const std::string& newName, const std::vector<char>& record,
                                        const std::string& path, bool* answered) {
  // Until the request goes out, a failure leaves nothing at the far end.
  *answered = true;
  uint64_t unused = 0;
  if (!InsertTarget(to, false, &unused)) return OrvuErr::RpcSendFailed;
  dentry_insert::Request req;
  req.file = fileInfo;
  req.to_dir = to;
  req.new_name = newName;
  req.client = peer_id_;
  req.record = record.data();
  req.record_len = record.size();
  req.path = path;
  req.link_id = fromLinkId;
  req.with_seq = IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo);
  req.seqno = seqno();
  const OrvuErr result = dentry_insert::Exchange(req, true, answered);
  if (!*answered) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with mds={}", to->owner_node_id);
  } else if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to insert dentry mds={} name={} err={}", to->owner_node_id,
             EscapeAuditText(newName), OrvuErrToStr(result));
  }
  return result;
}

void RenameMsgEx::withdrawDentryInsert(EntryInfo* to, const std::string& newName, bool toIsLocal) {
  if (!toIsLocal) {
    if (!is_secondary_) withdrawDirInsert(to, newName);
    return;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  DirRefOut dir = app->store_meta_store()->RefDir(to->entry_id, to->IsMirrored(), true, false);
  OrvuErr err = dir.err;
  if (dir.dir) {
    auto [found, dentry] = dir.dir->GetDentry(newName);
    err = found != OrvuErr::OK || !dentry ? found : dir.dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName, "");
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to withdraw moved dentry name={} peid={} err={}",
             EscapeAuditText(newName), EscapeAuditText(to->entry_id), OrvuErrToStr(err));
  }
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
  const bool in_step = SendToSlave(ctx, *this, RenameMsg::kRespMsgType, OrvuErr::OK);
  // The secondary holds the rename; the client has no answer yet.
  if (from.entry_id != to.entry_id) rename_dir::KillPoint("move-forwarded");
  // Out of step and no longer the group's master: the keeper is the new master's to ask.
  group_fall_.Settle(in_step || !LostGroup());
  return in_step;
}

bool RenameMsgEx::UndoUnforwarded(NetMessage::RespCtx& ctx) {
  (void)ctx;
  // A master still in its group keeps the change: the pair resyncs from it (and the source name
  // is gone here, so the far one is the file's only name).
  if (!far_step_.made || !LostGroup()) return false;
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return false;
  rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  const rename_dir::MoveIntent& intent = far_step_.intent;
  // A forward that went out unanswered may have been carried out by the buddy before it took
  // over: the source name is gone there and the far name is the entry's only one. It is taken
  // back only while the group's new master still names the entry where it was.
  if (UnansweredAfterLoss()) {
    const rename_dir::DirAt source{intent.from_id, intent.from_owner,
                                   (intent.flags & rename_dir::MoveIntent::kFromMirrored) != 0};
    bool holds = false;
    const OrvuErr asked = peers.HoldsName(source, intent.old_name, intent.moved_id, &holds);
    if (asked != OrvuErr::OK || !holds) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn,
               "Left the far name of a move the group's new master may have made entry={} name={} to={} holds={} "
               "err={}",
               EscapeAuditText(intent.moved_id), EscapeAuditText(intent.new_name), EscapeAuditText(intent.to_id),
               holds, OrvuErrToStr(asked));
      return false;
    }
  }
  const OrvuErr undone = far_step_.dir ? rename_dir::UndoMove(peers, intent, far_step_.record)
                                       : rename_dir::UndoFileMove(peers, intent);
  if (undone != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr,
             "Failed to take back the far name of a move the group's new master never got entry={} name={} to={} "
             "err={}",
             EscapeAuditText(intent.moved_id), EscapeAuditText(intent.new_name), EscapeAuditText(intent.to_id),
             OrvuErrToStr(undone));
    return false;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo,
           "Took back the far name of a move the group's new master never got entry={} name={} to={}",
           EscapeAuditText(intent.moved_id), EscapeAuditText(intent.new_name), EscapeAuditText(intent.to_id));
  return true;
}

OrvuErr RenameMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RenameRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
