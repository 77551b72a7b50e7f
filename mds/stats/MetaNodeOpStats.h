// The metadata server's operation counters: NodeOpStats with one slot per operation kind
// (MetaOpCounterTypes) and the one counting call request handlers make. The application keeps
// exactly one, from start-up to the end of the process (StatsApp::node_op_stats).
#pragma once

#include "mds/stats/MetaOpCounterTypes.h"
#include "mds/stats/NodeOpStats.h"

class Socket;

class MetaNodeOpStats : public NodeOpStats {
 public:
  MetaNodeOpStats() { set_opcounter_size(kMetaOpCounterSlots); }

  // Counts one operation of op_type for the peer of sock (the request's connection) and for
  // user_id (the request header's): slot op_type and slot 0 of the client's set and of the user's
  // set for the connection's network. A kind outside the sets is counted nowhere and logged with
  // a call stack, once per set. Never fails the request; a null socket counts nothing.
  void updateNodeOp(Socket* sock, MetaOpCounterTypes op_type, unsigned user_id);

  // Adds 1 to slot op_type, then to slot 0; false (and an error line with a call stack) when
  // op_type names no slot of the set.
  static bool IncOpCounter(OpCounter* counter, int op_type);
};
