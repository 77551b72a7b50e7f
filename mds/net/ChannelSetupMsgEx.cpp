/*
 * Each handler stores its message's result on the receiving Socket and returns false only when the
 * context holds no Socket.
 */
#include "mds/net/ChannelSetupMsgEx.h"

#include "common/config/ConnAuthHash.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"

bool AuthenticateChannelMsgEx::Process(RespCtx& ctx) {
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  if (sock == nullptr) return false;
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  // 0 turns the comparison off, also on a thread without a MsgServerApp.
  const uint64_t local = settings != nullptr ? settings->conn_auth_hash() : 0;
  if (local != 0 && !cfg::ConnAuthHashEquals(local, value())) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Sent wrong authentication. peer={}", ctx.peer_name());
    // authenticated_ keeps its earlier value, so a later matching message can still set it.
    return true;
  }
  sock->authenticated_ = true;
  return true;
}

bool PeerInfoMsgEx::Process(RespCtx& ctx) {
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  if (sock == nullptr) return false;
  // Depends on nothing the other handler stores; a repeated message overwrites both fields.
  sock->peer_node_type_ = node_type();
  sock->peer_node_id_ = node_id();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received PeerInfoMsg peer={} node_type={} node_id={}", ctx.peer_name(),
           static_cast<uint32_t>(node_type()), node_id());
  return true;
}
