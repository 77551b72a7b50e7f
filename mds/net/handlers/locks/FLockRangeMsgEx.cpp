#include "mds/net/handlers/locks/FLockRangeMsgEx.h"

#include "common/toolkit/Log.h"
#include "mds/net/handlers/locks/LockRequestTk.h"
#include "mds/session/LockWaiterLimit.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileStore.h"
#include "mds/storage/FileInode.h"

bool FLockRangeMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (!lock_tk::SenderMayLock(ctx, "FlockRange", client_id, IsForwarded(), IsMirrored())) {
    ctx.SendResponse(FLockRangeRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  if (!IsForwarded() && !lock_tk::LockIdFits(ctx, "FlockRange", lock_id)) {
    ctx.SendResponse(FLockRangeRespMsg(static_cast<uint32_t>(OrvuErr::ArgumentTooLarge)));
    return true;
  }
  result_ = OrvuErr::InternalError;
  return MirroredMessage::Process(ctx);
}

std::unique_ptr<MirroredMsgOutcome> FLockRangeMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (!is_secondary) lock_tk::CountOp(ctx, MetaOpCounter_FLockRange, user_id());
  RangeLockDetails lock{client_id, pid, lock_id, static_cast<int32_t>(lock_flags), start, end};
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Received a FlockRangeMsg={} ei={} from={}", lock.ToStr(), entry_info.str(),
           ctx.peer_name());
  const bool windows = IsFeatureFlagSet(kFlagWindows);
  auto apply = [windows](FileInode& inode, RangeLockDetails& request) {
    return windows ? inode.winFlockRange(request) : inode.flockRange(request);
  };
  const uint32_t sfid = SessionFileIdOfHandle(file_handle_id);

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
            RangeLockResult res = apply(*inode, lock);
            if (!is_secondary) lock_tk::NotifyGranted(*inode, res.newly_granted, windows);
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
          RangeLockResult res;
          {
            // The secondary queues what its master queued.
            lockengine::ScopedWaiterLimit limit(is_secondary ? 0 : lock_tk::WaitersPerClient());
            res = apply(*inode, lock);
            refused = limit.refused();
          }
          result_ = res.granted ? OrvuErr::OK : refused ? OrvuErr::QuantityExceeded : OrvuErr::WouldBlock;
          if (lock.flags & kFlockUnlock) {
            const OrvuErr saved = lock_tk::BumpFileVersion(*inode, file->ei);
            if (saved != OrvuErr::OK) {
              ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to bump version eid={} err={}", inode->eid(),
                       OrvuErrToStr(saved));
              result_ = saved;
            }
          }
          if (!is_secondary) lock_tk::NotifyGranted(*inode, res.newly_granted, windows);
        }
        files->ReleaseFile(file, &entry_info);
      }
    }
  }
  if (result_ != OrvuErr::OK && result_ != OrvuErr::WouldBlock) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to flock err={} sf={} lock={} ei={}", OrvuErrToStr(result_), sfid,
             lock.ToStr(), entry_info.str());
  }
  return std::make_unique<Outcome>(result_);
}

bool FLockRangeMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, FLockRangeMsg::kRespMsgType, result_);
}

OrvuErr FLockRangeMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<FLockRangeRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
}
