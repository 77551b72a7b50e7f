// Handlers of the capacity-layer messages of the management node: the query for this server's
// own copy of the layers (answered from the layer objects, each read under its own lock), and
// the pushed refresh and publish requests, which only raise CoreSync's request flags for its
// next pass and are acknowledged when they carry an ack id.
#pragma once

#include "common/net/message/CapacityPoolMsgs.h"

class GetNodeCapacityPoolsMsgEx : public GetNodeCapacityPoolsMsg {
 public:
  // Serves query types 0, 1, 3 and 5; any other is logged, unanswered, and false is returned.
  bool Process(RespCtx& ctx) override;
};

class RefreshCapacityPoolsMsgEx : public RefreshCapacityPoolsMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class PublishCapacitiesMsgEx : public PublishCapacitiesMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
