// A received heartbeat: offers a node record built from it to the registry of the sender's kind,
// adopts the root metadata node it names and acknowledges it when asked. Runs on the datagram
// server's thread.
//
// Who may say what: storage servers, clients and metadata servers may announce themselves from
// any address, but a node the registry already holds is refreshed only from one of its own
// registered addresses; management records and the master flag come only from known management
// addresses; a root only from those or from an already registered metadata server at its own
// address. A heartbeat that breaks this is logged and dropped.
#pragma once

#include "common/nodes/HeartbeatMsg.h"

class HeartbeatMsgEx : public HeartbeatMsg {
 public:
  // Always true.
  bool Process(RespCtx& ctx) override;

 private:
  void processRoot();
};
