#include "mds/net/handlers/sync/PushedUpdate.h"

#include <cstring>
#include <string>

#include "common/net/message/AckMsg.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"

SyncHandlerApp* SyncHandlerApp::OfCurrentThread() { return CurrentAppAs<SyncHandlerApp>(); }

namespace pushed {

bool FromMgr(const NetMessage& msg, NetMessage::RespCtx& ctx) {
  if (SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) return true;
  ORVU_LOG(LogTopic::kStates, kLogWarn, "Dropped msg={} from unknown mgr sender={}", OpCodes::ToStr(msg.msg_type()),
           ctx.peer_name());
  return false;
}

void Answer(const AcknowledgeableMsg& msg, NetMessage::RespCtx& ctx, const NetMessage* typed) {
  const std::string& id = msg.ack_id();
  if (!id.empty()) {
    AckMsg ack(std::string(id.c_str(), strnlen(id.data(), id.size())));
    ctx.SendResponse(ack);
    return;
  }
  if (typed != nullptr) ctx.SendResponse(*typed);
}

}  // namespace pushed
