/*
 * Compares the hash a peer sent with the one the current application holds and sets the flag on
 * the peer's socket.
 */
#include "mds/net/handlers/channel/AuthenticateChannelMsgEx.h"

#include "common/config/ConnAuthHash.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"

bool AuthenticateChannelMsgEx::Process(RespCtx& ctx) {
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  const uint64_t local = settings != nullptr ? settings->conn_auth_hash() : 0;
  // A local hash of 0 means that none is configured, and the received value is then not compared.
  if (local != 0 && !cfg::ConnAuthHashEquals(local, value())) {
    ORVU_LOG_PEER(ctx.peer_name(), LogTopic::kGeneral, kLogWarn, "Sent wrong authentication. peer={}", ctx.peer_name());
    return true;
  }
  if (auto* sock = dynamic_cast<Socket*>(ctx.sock())) sock->authenticated_ = true;
  return true;
}
