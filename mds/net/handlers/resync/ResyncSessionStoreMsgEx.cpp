/*
 * Receives a whole session store into memory and then swaps it in for the sessions of one node
 * type. Sender, type and length are checked before the body is read, and the body is complete
 * before any session is touched, so a broken transfer leaves the old sessions in place. The return
 * value follows the socket: false while store bytes may be unread, true once they are consumed.
 */
#include "mds/net/handlers/resync/ResyncSessionStoreMsgEx.h"

#include <new>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/resync/ResyncRecvTk.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PendingDisposals.h"
#include "mds/storage/StoreApp.h"

namespace {

// A negative code keeps its low 32 bits on the wire: -1 would go out as 4294967295.
void SendResult(NetMessage::RespCtx& ctx, OrvuErr err) {
  ctx.SendResponse(ResyncSessionStoreRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
}

}  // namespace

// A length of 0 takes the same path as a failed allocation, so nothing is received for it. The
// caller must have bounded buflen first, as it sizes the allocation directly.
OrvuErr ResyncSessionStoreMsgEx::RecvExtraData(Socket* sock) {
  store_.reset(buflen == 0 ? nullptr : new (std::nothrow) char[buflen]);
  if (!store_) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to allocate memory buf_len={}", buflen);
    return OrvuErr::OutOfMemory;
  }
  sock->RecvExactT(store_.get(), buflen, 0, kRecvTimeoutMs);
  return OrvuErr::OK;
}

bool ResyncSessionStoreMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Received ResyncSessionStoreMsg {} from={}", ToStr(), ctx.peer_name());
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  if (sock == nullptr || !resync_rx::IsFromAcceptedMaster(ctx)) {
    SenderCheck::LogRefused("ResyncSessionStoreMsg", ctx.peer(), ctx.sock());
    SendResult(ctx, OrvuErr::PermissionDenied);
    return false;  // the store that follows is not read
  }
  const NodeType node_type = static_cast<NodeType>(type);
  if (node_type != NodeType::kClient && node_type != NodeType::kMds) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Refused a session store of type={}", ToStr());
    SendResult(ctx, OrvuErr::InvalidArgument);
    return false;
  }
  // The limit itself is accepted: 4294967296 bytes pass, 4294967297 do not.
  if (buflen > kMaxStoreLen) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Refused a session store of buf_len={}", buflen);
    SendResult(ctx, OrvuErr::InvalidArgument);
    return false;
  }
  if (OrvuErr err = RecvExtraData(sock); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to recv buf {} err={}", ToStr(), OrvuErrToStr(err));
    // The master must not wait for ever, and the unread store must not pass for a request.
    SendResult(ctx, err);
    return false;
  }
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  if (sessions == nullptr) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to clear sessions {}", ToStr());
    SendResult(ctx, OrvuErr::InternalError);
    return true;
  }
  // From here the type is marked as being resynced. The branches below set their reply without
  // returning, so that they meet at SetResyncStopped; an early return added there would leave the
  // mark set and later stores of this type refused.
  if (!sessions->SetResyncRunning(type)) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "SessionStore is already on resyncing {}", ToStr());
    SendResult(ctx, OrvuErr::NotSupported);
    return true;
  }
  // The old sessions go before the new ones are decoded and are not restored when decoding fails.
  if (!sessions->Clear(node_type)) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to clear sessions {}", ToStr());
    SendResult(ctx, OrvuErr::InternalError);
  } else if (!sessions->DecodeFromBuf(store_.get(), buflen, node_type, true)) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode sessions or inode not exist {}", ToStr());
    SendResult(ctx, OrvuErr::InternalError);
  } else {
    // The master's handles are here now (the client's come first): the open files this
    // member's start left to them and none holds were ended at the master.
    if (node_type == NodeType::kMds) {
      StoreApp* app = StoreApp::OfCurrentThread();
      if (MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr) {
        // The held files are gathered from the session store, so this has to follow a successful
        // decode. The result of settling does not alter the OK sent below.
        disposal::HeldFiles held;
        disposal::AddHeld(*sessions, held);
        (void)disposal::SettleKept(*store, held, false);
      }
    }
    SendResult(ctx, OrvuErr::OK);
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "Done sync session {}", ToStr());
  }
  sessions->SetResyncStopped(type);
  store_.reset();
  return true;
}
