// Answers the administration tools' work-time query with the application's work-time table.
#pragma once

#include "common/net/message/QueryWorkTimeMsgs.h"

class QueryWorkTimeMsgEx : public QueryWorkTimeMsg {
 public:
  // Replies QueryWorkTimeRespMsg with every busy work that has run for at least min_used_ms.
  bool Process(RespCtx& ctx) override;
};
