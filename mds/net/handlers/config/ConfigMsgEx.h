// Answers a get of one configuration key: its current value, whether a change of it is still
// being taken over, and for three keys a run-time figure. Runs on a control worker.
#pragma once

#include "common/net/message/ConfigMsgs.h"

class ConfigMsgEx : public ConfigMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
