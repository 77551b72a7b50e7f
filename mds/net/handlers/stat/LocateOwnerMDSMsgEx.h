// The search for the metadata server that owns a path (LocateOwnerMDSMsg, 2035; reply
// LocateOwnerMDSRespMsg, 2036): starting at the request's directory, the path's elements are
// looked up one after the other while this server owns what it finds; the answer is the last
// entry found and the number of elements resolved. A read behind the read gate: no entry lock,
// nothing changed. A request object belongs to the worker that runs it.
#pragma once

#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/QueryMessage.h"

class LocateOwnerMDSMsgEx : public QueryMessage<LocateOwnerMDSMsg> {
 public:
  LocateOwnerMDSMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // The walk: found is the last entry resolved and its depth. The walk never reads past the
  // path's last element; an element "." or ".." is refused (InvalidArgument).
  OrvuErr LocateOwner(EntryInfoWithDepth& found);
};
