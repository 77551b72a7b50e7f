#include "mds/net/handlers/locks/FLockEntryMsgEx.h"

#include "common/toolkit/Log.h"
#include "mds/net/handlers/locks/LockRequestTk.h"
#include "mds/session/LockWaiterLimit.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileStore.h"
#include "mds/storage/FileInode.h"

bool FLockEntryMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Received a flock entry msg. from={}", ctx.peer_name());
  if (!lock_tk::SenderMayLock(ctx, "FlockEntry", client_id, IsForwarded(), IsMirrored())) {
    ctx.SendResponse(FLockEntryRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  if (!IsForwarded() && !lock_tk::LockIdFits(ctx, "FlockEntry", lock_id)) {
    ctx.SendResponse(FLockEntryRespMsg(static_cast<uint32_t>(OrvuErr::ArgumentTooLarge)));
    return true;
  }
  result_ = OrvuErr::InternalError;
  return MirroredMessage::Process(ctx);
}

std::unique_ptr<MirroredMsgOutcome> FLockEntryMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (!is_secondary) lock_tk::CountOp(ctx, MetaOpCounter_FLockEntry, user_id());
  const uint32_t sfid = SessionFileIdOfHandle(file_handle_id);
  EntryLockDetails lock{client_id, fd, pid, lock_id, static_cast<int32_t>(lock_flags)};
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "lock={} entry={}", lock.ToStr(), entry_info.str());

  {
    lock_tk::SessionHold session(entry_info.IsMirrored(), client_id);
    if (session.get() == nullptr) {
      result_ = OrvuErr::InternalError;
    } else {
      SessionFileStore* files = session.get()->file_store();
      SessionFile* file = files->RefFile(sfid);
      if (file == nullptr) {
        if (lock.flags & kFlockUnlock) {
          result_ = OrvuErr::OK;
        } else if (lock.flags & kFlockCancel) {
          if (std::shared_ptr<FileInode> inode = lock_tk::InodeOfEntry(entry_info)) {
            EntryLockResult res = inode->flockEntry(lock);
            if (!is_secondary) lock_tk::NotifyGranted(*inode, LockEntryNotifyType::kNotifyFlockEntry, res.newly_granted);
          }
          result_ = OrvuErr::OK;
        } else {
          result_ = lock_tk::Recover(entry_info, client_id, sfid, *session.get(), &file,
                                     IsFeatureFlagSet(kFlagRofSupport));
        }
      }
      if (file != nullptr) {
        std::shared_ptr<FileInode> inode = lock_tk::InodeOf(*file);
        if (!inode) {
          result_ = OrvuErr::DontExist;
        } else {
          bool refused = false;
          EntryLockResult res;
          {
            // The secondary queues what its master queued.
            lockengine::ScopedWaiterLimit limit(is_secondary ? 0 : lock_tk::WaitersPerClient());
            res = inode->flockEntry(lock);
            refused = limit.refused();
          }
          result_ = res.granted ? OrvuErr::OK : refused ? OrvuErr::QuantityExceeded : OrvuErr::WouldBlock;
          if (lock.flags & kFlockUnlock) {
            const OrvuErr saved = lock_tk::BumpFileVersion(*inode, file->ei);
            if (saved != OrvuErr::OK) {
              ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to bump file version. sessionfile_eid={}", inode->eid());
              result_ = saved;
            }
          }
          // Granted waiters hold their locks now, whatever the save did: they are told.
          if (!is_secondary) lock_tk::NotifyGranted(*inode, LockEntryNotifyType::kNotifyFlockEntry, res.newly_granted);
        }
        files->ReleaseFile(file, &entry_info);
      }
    }
  }
  if (result_ != OrvuErr::OK && result_ != OrvuErr::WouldBlock) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to flock entry. err={}, owner_fd={}, lock_details={}, entry_info={}",
             OrvuErrToStr(result_), sfid, lock.ToStr(), entry_info.str());
  }
  return std::make_unique<Outcome>(result_);
}

bool FLockEntryMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, FLockEntryMsg::kRespMsgType, result_);
}

OrvuErr FLockEntryMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<FLockEntryRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
}
