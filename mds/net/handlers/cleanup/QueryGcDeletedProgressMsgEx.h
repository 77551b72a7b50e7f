// Handler of QueryGcDeletedProgressMsg (9201): the chunk garbage collector's progress samples,
// the mirror buddy's node id and whether this node acts as master; or, instead, a pause, resume
// or reset of that collector's progress. Not mirrored, no consistency gate. Answers
// QueryGcDeletedProgressRespMsg (9202); a pause, resume or reset answers zeros and empty lists.
#pragma once

#include "common/net/message/QueryGcDeletedProgressMsg.h"

class QueryGcDeletedProgressMsgEx : public QueryGcDeletedProgressMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
