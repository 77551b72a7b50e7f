#include "mds/net/handlers/config/RefreshConfigMsgEx.h"

#include <atomic>

#include "common/net/message/AckMsg.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/Log.h"

namespace {

// Set while a queued refresh has not started; the run clears it first, so a request arriving
// during a run queues the next one.
std::atomic<bool> g_refresh_pending{false};

}  // namespace

bool RefreshConfigMsgEx::RefreshPending() { return g_refresh_pending.load(); }

bool RefreshConfigMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received RefreshConfigMsg from={}", ctx.peer_name());
  AbstractApp* app = Thread::CurrentApp();
  if (app == nullptr) return true;
  // A refresh comes as a datagram: the sender is its source address, not the socket's peer.
  if (!SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused RefreshConfigMsg from unknown mgr. from={}", ctx.peer_name());
    return true;
  }
  TimerQueue* queue = app->GetConfigQueue();
  if (queue == nullptr) return true;

  if (!g_refresh_pending.exchange(true)) {
    queue->Enqueue(kRefreshDelayMs, [app] {
      g_refresh_pending.store(false);
      app->DownloadAndApplyDynamicConfig();
    });
  }
  if (!ack_id().empty()) ctx.SendResponse(AckMsg(ack_id().substr(0, ack_id().find('\0'))));
  return true;
}
