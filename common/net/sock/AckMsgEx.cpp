#include "common/net/sock/AckMsgEx.h"

#include "common/net/sock/AckCache.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/Socket.h"

bool AckMsgEx::Process(RespCtx& ctx) {
  NetApp* app = NetApp::OfCurrentThread();
  if (app == nullptr) return true;
  std::string ackId(ack_id());
  if (AckCache* cache = app->ack_store()) cache->ReceivedAck(ackId);
  app->UpdateNodeOp(dynamic_cast<Socket*>(ctx.sock()), 1, user_id());
  return true;
}
