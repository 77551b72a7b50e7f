/*
 * Handles a received acknowledgement: it works out the sender's address, reports the id to the
 * AckCache, then passes the user id to UpdateNodeOp.
 */
#include "common/net/sock/AckMsgEx.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/net/sock/AckCache.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/Socket.h"

namespace {

// The datagram's source, else the stream peer's address; false when neither is known.
bool SenderAddr(NetMessage::RespCtx& ctx, IpAddr* out) {
  if (const struct sockaddr* from = ctx.peer()) {
    if (from->sa_family == AF_INET) {
      *out = IpAddr(reinterpret_cast<const struct sockaddr_in*>(from)->sin_addr);
      return true;
    }
    if (from->sa_family == AF_INET6) {
      *out = IpAddr(reinterpret_cast<const struct sockaddr_in6*>(from)->sin6_addr);
      return true;
    }
    // A peer of another family counts as unknown; the stream socket is not tried instead.
    return false;
  }
  if (auto* sock = dynamic_cast<Socket*>(ctx.sock())) {
    *out = sock->peer_ip_;
    return true;
  }
  return false;
}

}  // namespace

bool AckMsgEx::Process(RespCtx& ctx) {
  NetApp* app = NetApp::OfCurrentThread();
  if (app == nullptr) return true;
  std::string ackId(ack_id());
  IpAddr from;
  const bool known = SenderAddr(ctx, &from);
  // An unknown sender goes in as null, which fails a wait bound to its node but still completes
  // one without that condition.
  if (AckCache* cache = app->ack_store()) cache->ReceivedAck(ackId, known ? &from : nullptr);
  app->UpdateNodeOp(dynamic_cast<Socket*>(ctx.sock()), 1, user_id());
  return true;
}
