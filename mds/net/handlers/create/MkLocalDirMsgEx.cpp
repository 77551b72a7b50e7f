#include "mds/net/handlers/create/MkLocalDirMsgEx.h"

#include "common/net/message/MsgSink.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/FileOps.h"
#include "mds/net/handlers/create/MkDirMsgEx.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

const bool kReplyInstalled = [] {
  outcome::ReplySender<MkLocalDirMsgEx::Outcome>::fn = [](const MkLocalDirMsgEx::Outcome& o,
                                                          NetMessage::RespCtx& ctx) {
    ctx.SendResponse(MkLocalDirRespMsg(o.GetResult(), o.entry()));
  };
  return true;
}();

std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

}  // namespace

MkLocalDirMsgEx::MkLocalDirMsgEx() { (void)kReplyInstalled; }

bool MkLocalDirMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received MkLocalDirMsg={} peer={}", ToStr(), SockText(ctx));
  // Directory inodes are made only for the metadata servers that hold their dentries.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("MkLocalDirMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(MkLocalDirRespMsg(OrvuErr::PermissionDenied, ei));
    return true;
  }
  // Only the holder of the parent the request names may make a directory under it; a
  // secondary's copy comes from its master, which the framework checks.
  if (!(ei.IsMirrored() && IsForwarded()) && !mirror_tk::IsFromNameHolder(ctx, parent_mds)) {
    mirror_tk::LogNotNameHolder("MkLocalDirMsg", ei.parent_entry_id, ctx);
    ctx.SendResponse(MkLocalDirRespMsg(OrvuErr::PermissionDenied, ei));
    return true;
  }
  // The id names the inode file and its hash directories; the parent's id is stored and walked.
  if (!FileOps::IsValidEntryId(ei.entry_id) || !removal_tk::IsPlainId(ei.parent_entry_id)) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MkLocalDir err={} msg=[{}] from={}\"",
             OrvuErrToStr(OrvuErr::InvalidArgument), ToStr(), SockText(ctx));
    ctx.SendResponse(MkLocalDirRespMsg(OrvuErr::InvalidArgument, ei));
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

HashDirTimedLock MkLocalDirMsgEx::TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) {
  (void)store;
  (void)timeout_ms;
  // The new inode is private to this request until it is written: nothing to lock.
  acquired = true;
  return HashDirTimedLock();
}

std::unique_ptr<MirroredMsgOutcome> MkLocalDirMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  OrvuErr result = OrvuErr::InternalError;
  // The sender of a plain directory takes the inode back (2039, under this lock) when it hears
  // no answer: a request that waited here past that must not make the inode after it.
  const bool far = !is_secondary && !ctx.in_process() && !ei.IsMirrored();
  // Every request from another server holds the id while it looks for an inode of that id and
  // makes one, so that two copies of one request cannot both make it; the in-process sender
  // holds its parent and a fresh id of its own.
  DirIDLock id_lock;
  if (!ctx.in_process()) {
    if (SessionStore* sessions = mirror_tk::Env().mirror_session_store()) {
      id_lock = DirIDLock(sessions->GetEntryLockStore(), ei.entry_id, true);
    }
  }
  if (far && rename_dir::SenderGaveUp(dynamic_cast<Socket*>(ctx.sock()))) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dropped MkLocalDirMsg whose sender gave up dir={} from={}",
             EscapeAuditText(ei.entry_id), SockText(ctx));
    return std::make_unique<Outcome>(OrvuErr::TryAgain, ei);
  }
  bool made = false;
  if (store != nullptr && pattern) {
    const bool mirrored = ei.IsMirrored();
    const uint32_t owner = app->LocalOwnerId(mirrored);
    DirInode dir(ei.entry_id, static_cast<int>(m), u, g, owner, tiering, link, *pattern, mirrored, seek, casefold,
                 proj);
    dir.SetParentInfo(ei.parent_entry_id, parent_mds);
    DirRefOut existing = store->RefDir(ei.entry_id, mirrored, false, false);
    if (existing.dir) {
      // A repeat of the request that made it is answered as it was, and changes nothing: its
      // ACLs and its count in the project stay as they are.
      result = IsSameDir(*existing.dir, dir) ? OrvuErr::OK : OrvuErr::AlreadyExist;
      if (result == OrvuErr::OK && mirrored && !is_secondary) dir_timestamps = FileOps::ReadTimestamps(*existing.dir);
    } else if (existing.err != OrvuErr::DontExist) {
      result = existing.err;
    } else {
      // The master's own mkdir under a parent of this group: the name comes with its next
      // forward, which drops this intent. A master that dies before it leaves the intent to
      // whichever member settles it (start-up, or the switch to master): no inode without a name.
      kv::StoreIntent unnamed;
      MetaKV* kv = app->meta_kv();
      const bool guard = is_secondary && mirrored && kv != nullptr && NameComesFromBuddy(*store);
      if (guard) {
        unnamed.op = kv::StoreIntent::Op::kMkDir;
        unnamed.peid = ei.parent_entry_id;
        unnamed.name = ei.file_name;
        unnamed.eid = ei.entry_id;
        unnamed.mirrored = true;
        result = kv::PutStoreIntent(*kv, unnamed, false);
      } else {
        result = OrvuErr::OK;
      }
      if (result == OrvuErr::OK) result = store->MakeDir(dir, default_acl, access_acl);
      made = result == OrvuErr::OK;
      if (guard && !made) (void)kv::DeleteStoreIntent(*kv, unnamed);
      if (made && mirrored) {
        if (is_secondary) {
          FileOps::ApplyTimestamps(dir, dir_timestamps);
        } else {
          dir_timestamps = FileOps::ReadTimestamps(dir);
        }
      }
    }
  } else if (store != nullptr) {
    result = OrvuErr::InvalidArgument;
  }

  ORVU_LOG(LogTopic::kIoWarn, result == OrvuErr::OK ? kLogDbg : kLogWarn, "IOWARN \"MkLocalDir err={} msg=[{}] from={}\"",
           OrvuErrToStr(result), ToStr(), SockText(ctx));
  if (made) {
    if (MetaKV* kv = app->meta_kv()) (void)kv->AddProjectQuotaUsed(proj, 'd', CallContext{"ExecuteLocal.1", ei.entry_id});
  }
  if (result == OrvuErr::OK && far) kv::KillPoint(mkdir_far::kBeforeReply);
  return std::make_unique<Outcome>(result, ei);
}

bool MkLocalDirMsgEx::NameComesFromBuddy(MetaStore& store) {
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr || parent_mds != app->own_mirror_group_id()) return false;
  if (removal_tk::CheckName(ei.file_name) != OrvuErr::OK) return false;
  return store.RefDir(ei.parent_entry_id, true, false, false).dir != nullptr;
}

bool MkLocalDirMsgEx::IsSameDir(DirInode& existing, DirInode& wanted) {
  const DiskDirInode& want = wanted.disk_inode();
  std::shared_lock lock(existing.lock());
  const DiskDirInode& have = existing.disk_inode();
  constexpr uint16_t kKind = DiskDirInode::kFlagMirror | DiskDirInode::kFlagS3Seek | DiskDirInode::kFlagCasefold;
  return have.peid == want.peid && have.parent_mds == want.parent_mds && have.owner_mds == want.owner_mds &&
         have.stat.mode == want.stat.mode && have.stat.uid == want.stat.uid && have.stat.gid == want.stat.gid &&
         have.project_id == want.project_id && have.tiering_id == want.tiering_id &&
         have.s3link_id == want.s3link_id && (have.feature_flags & kKind) == (want.feature_flags & kKind);
}

bool MkLocalDirMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, MkLocalDirMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr MkLocalDirMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<MkLocalDirRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}

bool MkLocalDirMsgEx::CheckConflict(MirroredMsgOutcome* saved) {
  const EntryInfo* stored = saved ? saved->GetEntryInfo() : nullptr;
  if (stored != nullptr && *stored == ei) return false;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Found a conflict MkLocalDirMsg. new_entry_info={}, stored_entry_info={}",
           ei.str(), stored ? stored->str() : std::string());
  return true;
}
