// Routing front doors of the request client: a request addressed to a role (a metadata server by
// id or as a member of a mirror group; a storage target by id or as a member of a mirror, standby
// or erasure-coding group) is resolved to a node, checked against the target's state and the
// peer's version, exchanged (MsgLib::SendReqComm) and retried. Each attempt re-reads the maps,
// and no map or store lock is held during an exchange or a wait. Any thread may call them.
// The erasure-coding fan-out sends one request to several members of a group before it reads
// any reply, each member on its own send-only socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// Which members of an erasure-coding group a fan-out addresses, by position in the rotated
// member list; any other value addresses all positions.
enum ECSendType : int {
  kECSendAll = 0,
  kECSendData = 1,    // positions below k
  kECSendParity = 2,  // positions from k on
};

// One member's part of a fan-out.
struct ECResp {
  ReqRespOsd osd;                     // the caller's target, ec_map cleared, id the member
  std::unique_ptr<ReqRespArgs> args;  // send_only set; after a successful receive, the reply
  OrvuErr result = OrvuErr::OK;
  int32_t index = 0;                  // position in the rotated member list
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

// Sends args->req to the members of group->id's erasure-coding group (its master excepted)
// chosen by type, in the member list rotated left by rotate, each through SendReqToOsd in
// send-only mode, then reads every reply polling 1 ms at a time until args->timeout's wait is
// spent. prepare (may be empty) runs on a member's record before each of its sends. Appends one
// ECResp per member to out, sorted by index.
void SendReqToEcSlaves(ReqRespOsd* group, ReqRespArgs* args, std::vector<ECResp>& out, ECSendType type,
                       std::function<void(ReqRespArgs*, int)> prepare, int rotate);
// Reads the reply of a send-only exchange with a storage target (MsgLib::RecvSentResp). A
// target whose node the registry no longer holds, or holds as another record than the one that
// was sent to, answers UknownNode and its socket is closed.
OrvuErr RecvResp(ReqRespOsd* member, ReqRespArgs* args, bool more);

}  // namespace MsgLib
