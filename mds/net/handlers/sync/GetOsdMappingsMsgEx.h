// The storage-target mapping query: answers the whole mapping of the application's OsdMapper as
// a consistent snapshot (targets ascending, their storage servers in parallel). Read-only, so
// any peer may ask. Runs on a worker of the control queue.
#pragma once

#include "common/net/message/MapUpdateMsgs.h"

class GetOsdMappingsMsgEx : public GetOsdMappingsMsg {
 public:
  // Always true; without a mapping the reply carries two empty lists.
  bool Process(RespCtx& ctx) override;
};
