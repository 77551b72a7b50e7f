// Routing front doors of the request client: a request addressed to a role (a metadata server by
// id or as a member of a mirror group; a storage target by id or as a member of a mirror, standby
// or erasure-coding group) is resolved to a node, checked against the target's state and the
// peer's version, exchanged (MsgLib::SendReqComm) and retried. Each attempt re-reads the maps,
// and no map or store lock is held during an exchange or a wait. Any thread may call them.
#pragma once

#include <cstdint>

#include "common/cluster/OsdState.h"
#include "common/nodes/MsgLib.h"

class ECMapper;
class MirrorMapper;
class NodeStoreServers;
class OsdMapper;
class OsdStateStore;
class StandbyMapper;

// A server node by id, or a member of a mirror group of metadata servers when group_map is set.
struct ReqRespNode {
  uint32_t id = 0;
  NodeStoreServers* node_store = nullptr;
  OsdStateStore* state_store = nullptr;  // when set, the target's state is checked first
  CombinedOsdState state;                // out
  MirrorMapper* group_map = nullptr;
  bool to_secondary = false;
};

// A storage target by id, or a member of the first group map that is set.
struct ReqRespOsd {
  uint16_t id = 0;
  OsdMapper* osd_mapper = nullptr;
  NodeStoreServers* node_store = nullptr;
  OsdStateStore* state_store = nullptr;
  CombinedOsdState state;  // out
  MirrorMapper* mirror_map = nullptr;
  StandbyMapper* standby_map = nullptr;
  ECMapper* ec_map = nullptr;
  bool to_secondary = false;  // mirror: the secondary; standby: the standby
};

namespace MsgLib {

// Time of the node route's TryAgain waits; tests install their own.
class RouteClock {
 public:
  virtual ~RouteClock() = default;
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(unsigned ms) = 0;
};
// Installs clock for every later routed call (null: the coarse monotonic clock and real sleeps);
// returns the former one.
RouteClock* SetRouteClock(RouteClock* clock);

constexpr unsigned kTryAgainWindowMs = 60000;
constexpr unsigned kTryAgainSleepMs = 2000;

// With args->node set that node is asked (no version gate); otherwise the resolved node is set
// only during each exchange. WouldBlock comes back as RpcSendFailed.
OrvuErr SendReqToNode(ReqRespNode* target, ReqRespArgs* args);
// Writes the resolved target into the request's target_id before every attempt; with send_only
// OK means sent, the reply waiting in args->sock.
OrvuErr SendReqToOsd(ReqRespOsd* target, ReqRespArgs* args);

}  // namespace MsgLib
