#include "mds/net/handlers/locks/FLockAppendMsgEx.h"

#include "common/toolkit/Log.h"
#include "mds/chunks/MsgHelperLocking.h"
#include "mds/net/handlers/locks/LockRequestTk.h"
#include "mds/session/LockWaiterLimit.h"

bool FLockAppendMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Received FlockAppendMsg from={}", ctx.peer_name());
  if (!lock_tk::SenderMayLock(ctx, "FlockAppend", client_id, IsForwarded(), IsMirrored())) {
    ctx.SendResponse(FLockAppendRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  if (!IsForwarded() && !lock_tk::LockIdFits(ctx, "FlockAppend", lock_id)) {
    ctx.SendResponse(FLockAppendRespMsg(static_cast<uint32_t>(OrvuErr::ArgumentTooLarge)));
    return true;
  }
  result_ = OrvuErr::InternalError;
  return MirroredMessage::Process(ctx);
}

std::unique_ptr<MirroredMsgOutcome> FLockAppendMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  const uint32_t sfid = SessionFileIdOfHandle(file_handle_id);
  EntryLockDetails lock{client_id, fd, pid, lock_id, static_cast<int32_t>(lock_flags)};
  if ((lock.flags & kFlockShared) && !(lock.flags & (kFlockUnlock | kFlockCancel))) {
    result_ = OrvuErr::InvalidArgument;
  } else {
    // The secondary queues what its master queued.
    lockengine::ScopedWaiterLimit limit(is_secondary ? 0 : lock_tk::WaitersPerClient());
    result_ = MsgHelperLocking::flockAppend(&entry_info, sfid, lock, IsFeatureFlagSet(kFlagRofSupport), is_secondary);
    if (result_ == OrvuErr::WouldBlock && limit.refused()) result_ = OrvuErr::QuantityExceeded;
  }
  if (result_ != OrvuErr::OK && result_ != OrvuErr::WouldBlock) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to flock append err={} owner_fd={} lock_details={} ei={}",
             OrvuErrToStr(result_), sfid, lock.ToStr(), entry_info.str());
  }
  if (!is_secondary) lock_tk::CountOp(ctx, MetaOpCounter_FLockAppend, user_id());
  return std::make_unique<Outcome>(result_);
}

bool FLockAppendMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, FLockAppendMsg::kRespMsgType, result_);
}

OrvuErr FLockAppendMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<FLockAppendRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
}
