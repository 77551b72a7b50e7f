// Handlers of the groups the management node pushes one per message: buddy-mirror groups (of
// metadata servers or of storage targets), standby groups and erasure-coding groups. Each
// accepts the group only from a known management node, hands it to its map's set operation,
// which decides and leaves the map unchanged when it refuses, and answers the set operation's
// result with the group id that was set (0 when refused), or an AckMsg when the message carries
// an ack id. Run on the datagram server's thread or on a worker; the maps lock themselves.
#pragma once

#include "common/net/message/GroupUpdateMsgs.h"

class SetMirrorGroupMsgEx : public SetMirrorGroupMsg {
 public:
  // Node type 1 goes to the metadata-server map, 2 to the storage-target map; any other type is
  // logged and not answered, and false is returned.
  bool Process(RespCtx& ctx) override;
};

class SetStandbyGroupMsgEx : public SetStandbyGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class SetECGroupMsgEx : public SetECGroupMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
