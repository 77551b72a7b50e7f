/*
 * Removes one attribute through the mirrored-message framework: the name is checked first, then
 * the base class takes over and calls the overrides here for locking, the local change, forwarding
 * and reading the secondary's answer. The same local step serves both sides of a mirrored pair,
 * and its is_secondary argument decides what is counted and how a missing attribute is judged.
 */
#include "mds/net/handlers/attr/RemoveXAttrMsgEx.h"

#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/attr/XAttrSettings.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool RemoveXAttrMsgEx::Process(NetMessage::RespCtx& ctx) {
  // A name cut at its NUL byte would remove another attribute than the one the client named.
  if (name.empty() || name.find('\0') != std::string::npos) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused RemoveXattrMsg with an invalid attribute name ei={} from={}",
             EscapeAuditText(ei.str()), ctx.peer_name());
    ctx.SendResponse(RemoveXAttrRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  return MirroredMessage::Process(ctx);
}

// The lock that does not apply is left default-constructed, so the tuple has the same shape for
// both kinds of entry.
RemoveXAttrMsgEx::Locks RemoveXAttrMsgEx::Lock(EntryLockStore& store) {
  if (ei.entry_type == DirEntryType::kDirectory) return Locks{FileIDLock(), DirIDLock(&store, ei.entry_id, true)};
  return Locks{FileIDLock(&store, ei.entry_id), DirIDLock()};
}

std::unique_ptr<MirroredMsgOutcome> RemoveXAttrMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a RemoveXAttrMsg. from={}", ctx.peer_name());
  }
  // Counting on the primary side only keeps one client request from appearing twice across the
  // pair.
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_RemoveXAttr, user_id());
    }
  }
  if (!xattr_settings::ClientXattrEnabled()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Client-side extended attributes are disabled in config");
    return std::make_unique<Outcome>(OrvuErr::NotSupported);
  }
  OrvuErr result = MdsXattr::RemoveXattr(&ei, name);
  // The times are synced only after a successful removal, since a failed one leaves nothing to
  // carry over.
  if (result == OrvuErr::OK && IsMirrored()) {
    StoreApp* app = StoreApp::OfCurrentThread();
    SyncEntryTimestamps(app ? app->store_meta_store() : nullptr, ei, entry_timestamps);
  }
  if (is_secondary && result == OrvuErr::NoDataAvailable) {
    // The primary removed it, so it is gone on both sides: the pair stays in step.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to remove xattrs in slave. peer={}, err={}, entry_info={}, refix to succ", ctx.peer_name(),
             OrvuErrToStr(result), EscapeAuditText(ei.str()));
    result = OrvuErr::OK;
  } else if (result != OrvuErr::OK && result != OrvuErr::NoDataAvailable) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to remove xattrs. peer={}, err={}, entry_info={}",
             ctx.peer_name(), OrvuErrToStr(result), EscapeAuditText(ei.str()));
  }
  // On the primary NoDataAvailable is passed back unchanged, so the client learns that the
  // attribute did not exist.
  return std::make_unique<Outcome>(result);
}

bool RemoveXAttrMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // The flag must be set before the message is sent on, or the forwarded copy would go out without
  // it.
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, RemoveXAttrMsg::kRespMsgType, OrvuErr::OK);
}

// The code travels as an unsigned 32-bit value; the cast through int32_t restores a negative one,
// so 4294967295 becomes -1. A reply of another type counts as InternalError.
OrvuErr RemoveXAttrMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RemoveXAttrRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
