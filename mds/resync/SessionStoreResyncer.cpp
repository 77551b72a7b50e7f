/*
 * Pushes the sessions of one node type to the buddy node as one encoded buffer behind one request.
 * DoSync picks the counters by type, takes the store from the calling thread's app, then counts,
 * encodes, sends and judges the reply in that order. StreamFn is the callback that writes the
 * encoded bytes to the connection.
 */
#include "mds/resync/SessionStoreResyncer.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/net/message/ResyncSessionStoreMsg.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ResyncApp.h"
#include "mds/session/SessionStore.h"

// msg is the request itself, which DoSync passes as stream_ctx, so the bytes and their length come
// from one object.
OrvuErr ResyncSessionStoreMsg::StreamFn(Socket* sock, void* msg) {
  auto* self = static_cast<ResyncSessionStoreMsg*>(msg);
  if (self->buflen != 0) sock->Send(self->store_data(), self->buflen, 0);
  return OrvuErr::OK;
}

void SessionStoreResyncer::DoSync(NodeType type) {
  const bool meta = type == NodeType::kMds;
  std::atomic<uint64_t>& total = meta ? meta_total_ : client_total_;
  std::atomic<uint64_t>& synced = meta ? meta_synced_ : client_synced_;
  std::atomic<bool>& failed = meta ? meta_failed_ : client_failed_;

  ResyncApp* app = ResyncApp::OfCurrentThread();
  SessionStore* store = app != nullptr ? app->resync_session_store() : nullptr;
  if (store == nullptr) {
    failed = true;
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode sessions type={}", NodeTypeToStr(type));
    return;
  }
  // Taken before GetSize, so that the count and the encoded bytes describe the same sessions.
  std::shared_lock<std::shared_mutex> lock(store->biglock());
  total = store->GetSize(type);
  auto [buf, len] = store->EncodeToBuf(type);
  if (!buf || len == 0) {
    failed = true;
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode sessions type={}", NodeTypeToStr(type));
    return;
  }
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Encoded sessions type={} size={}", NodeTypeToStr(type), len);

  ResyncSessionStoreMsg req(type, buf.get(), len);
  ReqRespArgs args(nullptr, &req, ResyncSessionStoreMsg::kRespMsgType, RpcTimeoutCfg::Min(kReplyTimeoutMs));
  args.stream_fn = &ResyncSessionStoreMsg::StreamFn;
  args.stream_ctx = &req;
  ReqRespNode target;
  target.id = buddy_node_id_;
  target.node_store = app->mds_nodes();
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    failed = true;
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to send type={} err={}", NodeTypeToStr(type), OrvuErrToStr(err));
    return;
  }
  // A missing reply or one of another type leaves the cast null and counts as RpcSendFailed, not
  // as success.
  auto* reply = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  const OrvuErr result = reply != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(reply->value()))
                                          : OrvuErr::RpcSendFailed;
  if (result != OrvuErr::OK) {
    failed = true;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Synced session type={} err={}", NodeTypeToStr(type), OrvuErrToStr(result));
    return;
  }
  // The transfer is all or nothing: with 12 sessions counted, synced becomes 12 here, and the
  // failing paths above leave it as it was.
  synced = total.load();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Synced session type={} err={}", NodeTypeToStr(type), OrvuErrToStr(result));
}
