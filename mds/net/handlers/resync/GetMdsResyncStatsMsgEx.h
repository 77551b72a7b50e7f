// GetMdsResyncStatsMsg (2117): the figures of the current or last resync job of this master, as
// one MdsResyncJobStats (all zero when no job ever ran). Read-only; nothing is logged.
#pragma once

#include "common/net/message/MdsResyncMsgs.h"

class GetMdsResyncStatsMsgEx : public GetMdsResyncStatsMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
