// Handler of a received acknowledgement: hands the ack id to the application's AckCache, which
// wakes the sender waiting for it, and counts it. Never answers.
#pragma once

#include "common/net/message/AckMsg.h"

class AckMsgEx : public AckMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
