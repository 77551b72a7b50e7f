// Handler of the list of all management-node addresses that a management node sends by
// datagram: cluster_addr widens to it. Only from a known management node; a shorter list, an
// equal one or one with a part that is no IP address changes nothing. Never answered.
#pragma once

#include "common/net/message/GetAllMgrIpMsg.h"

class GetAllMgrIpRespMsgEx : public GetAllMgrIpRespMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
