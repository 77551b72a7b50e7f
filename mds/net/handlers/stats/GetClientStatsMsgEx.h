// Handler of the client-statistics request: answers one page of the server's operation counters,
// per client or per user, cut to the current clientstats_payload_limit and to the reply buffer.
// Changes nothing; always answers once and keeps the connection.
#pragma once

#include "common/net/message/ClientStatsMsgs.h"

class GetClientStatsMsgEx : public GetClientStatsMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
