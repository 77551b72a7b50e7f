// Handler of the NIC status dump: the server's NIC and sync NIC lists and, per registry asked
// for, one row for every peer address with unreachable entries in a node's connection or sync
// pool, with each entry's age. Reads only.
#pragma once

#include <time.h>

#include <vector>

#include "common/net/message/MonitoringMsgs.h"
#include "common/nodes/AbstractNodeMap.h"
#include "common/nodes/NicStatusMsgs.h"

class DumpNicStatusMsgEx : public DumpNicStatusMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
