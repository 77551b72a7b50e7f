// Asks for a configuration refresh now: queues one run of the application's download-and-apply
// step on the configuration queue and acknowledges. Only known management nodes may ask, and a
// request that arrives while a refresh is still queued joins it instead of queueing another run.
#pragma once

#include "common/net/message/ConfigMsgs.h"

class RefreshConfigMsgEx : public RefreshConfigMsg {
 public:
  static constexpr int64_t kRefreshDelayMs = 1;

  bool Process(RespCtx& ctx) override;

  // Whether a refresh is queued and has not started yet.
  static bool RefreshPending();
};
