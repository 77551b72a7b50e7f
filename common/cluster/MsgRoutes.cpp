/*
 * Routes a request to a node or storage target: each attempt turns a group id into a member,
 * checks its recorded state, takes a reference to its node and lends that node to the call record
 * for one exchange. SendReqToNode repeats such attempts within a time window, while SendReqToOsd
 * makes at most two. SendReqToEcSlaves builds on the latter to send one request to the members of
 * an erasure-coding group other than its master, then polls for replies through RecvResp, which
 * needs the socket a send-only attempt left in the record. The calls share one replaceable clock
 * for time and sleeps.
 */
#include "common/cluster/MsgRoutes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/toolkit/Log.h"

namespace MsgLib {
namespace {

class SteadyClock : public RouteClock {
 public:
  // Monotonic, so a change of the wall clock cannot stretch or cut a retry window. 12 s and
  // 345678901 ns give 12345.
  uint64_t NowMs() override {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  }
  void SleepMs(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

SteadyClock steady_clock;
std::atomic<RouteClock*> route_clock{&steady_clock};

std::string Kind(const NodeStoreServers* store) { return store ? NodeTypeToStr(store->node_type()) : "unknown"; }

std::string Peer(const NodeStoreServers* store, uint32_t id) {
  return store ? store->ToStr(id) : std::to_string(id);
}

// 0 when the thread has no app or no local node. NodeAttempt refuses member id 0 before it
// compares, so 0 never matches a member.
uint32_t LocalNodeId() {
  NodesApp* app = NodesApp::OfCurrentThread();
  Node* local = app ? app->local_node() : nullptr;
  return local ? local->num_id() : 0;
}

// Peer version gate on a registered node; its version text is read under its own mutex.
bool PeerSupports(Node& node, const NetMessage* req) {
  return NodesTk::NodeSupport(req, node.version_str(), node.node_type());
}

// *final: the result ends the call without a retry (refused before any exchange).
OrvuErr NodeAttempt(ReqRespNode* target, ReqRespArgs* args, uint32_t* resolved, bool* final) {
  *final = false;
  uint32_t id = target->id;
  if (target->group_map) {
    // Read anew on each attempt, so a retry after a switchover goes to the new master. Only the
    // low 16 bits of the id name the group.
    OsdGroup group = target->group_map->GetGroup(static_cast<uint16_t>(target->id & 0xFFFF));
    id = target->to_secondary ? group.slave : group.master;
    if (id == 0) {
      std::string kind = args->node ? NodeTypeToStr(args->node->node_type()) : Kind(target->node_store);
      ORVU_LOG(LogTopic::kCommunication, kLogWarn, "Invalid node={} node_type={}", target->id, kind);
      return OrvuErr::UknownNode;
    }
    // A secondary that is this node itself ends the call at once: final keeps SendReqToNode from
    // treating this TryAgain as one to wait out.
    if (target->to_secondary && id == LocalNodeId()) {
      ORVU_LOG(LogTopic::kCommunication, kLogWarn, "Failed to send to myself={}", id);
      *final = true;
      return OrvuErr::TryAgain;
    }
  }
  *resolved = id;
  if (target->state_store) {
    CombinedOsdState st;
    if (!target->state_store->GetState(static_cast<uint16_t>(id & 0xFFFF), st)) {
      ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Node has unknown state node={}", Peer(target->node_store, id));
      return OrvuErr::RpcSendFailed;
    }
    target->state.reach_state = st.reach_state;
    target->state.consistency_state = st.consistency_state;
    const bool send = (st.reach_state == OsdReachState::kUp && st.consistency_state == OsdConsistencyState::kClean);
    if (!send) {
      if (st.reach_state == OsdReachState::kDown) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Skip rpc with down node={} node_type={}",
                 Peer(target->node_store, id), Kind(target->node_store));
        return OrvuErr::RpcSendFailed;
      }
      // Reached when the node is not down but also not both up and clean. Addressed by plain id,
      // it still gets the request; addressed through a group, only a dirty member does. A clean
      // group member that is neither up nor down is therefore skipped.
      const bool passes = st.consistency_state == OsdConsistencyState::kDirty ||
                          st.consistency_state == OsdConsistencyState::kDirty2 || !target->group_map;
      if (!passes) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Skip rpc with node={} node_state={} node_type={}",
                 Peer(target->node_store, id), OsdStateStore::StateToStr(st.consistency_state),
                 Kind(target->node_store));
        return OrvuErr::RpcSendFailed;
      }
    }
  }
  // A node set by the caller is used as it is, without lookup or version gate; the state check
  // above still applied to the resolved id.
  if (args->node) return SendReqComm(args);
  NodeRef node = target->node_store ? target->node_store->RefNode(id) : nullptr;
  if (!node) {
    ORVU_LOG(LogTopic::kCommunication, kLogWarn, "Unknown node={} node_type={}", id, Kind(target->node_store));
    return OrvuErr::UknownNode;
  }
  if (!PeerSupports(*node, args->req)) return OrvuErr::NotSupported;
  args->node = node.get();
  OrvuErr r = SendReqComm(args);
  // The pointer is only lent. Left in place, it would outlive the reference held here, and the
  // next attempt would take it for a node chosen by the caller and skip the lookup.
  args->node = nullptr;
  return r;
}

// The first map that is set wins: mirror, then standby, then erasure coding; with none, the id is
// the target itself. An erasure-coding group resolves to its master whatever to_secondary says.
// False means the result is 0.
bool ResolveOsd(ReqRespOsd* target, uint16_t* out) {
  if (target->mirror_map) {
    OsdGroup g = target->mirror_map->GetGroup(target->id);
    *out = target->to_secondary ? g.slave : g.master;
    if (*out == 0) ORVU_LOG(LogTopic::kCommunication, kLogErr, "Invalid osd group={}", target->id);
  } else if (target->standby_map) {
    OsdGroup g;
    *out = target->standby_map->GetGroup(target->id, g) ? (target->to_secondary ? g.slave : g.master) : 0;
    if (*out == 0) ORVU_LOG(LogTopic::kCommunication, kLogErr, "Invalid osd standby group={}", target->id);
  } else if (target->ec_map) {
    *out = target->ec_map->GetECGroup(target->id).master_osd;
    if (*out == 0) ORVU_LOG(LogTopic::kCommunication, kLogErr, "Invalid osd ec group={}", target->id);
  } else {
    *out = target->id;
  }
  return *out != 0;
}

OrvuErr OsdAttempt(ReqRespOsd* target, ReqRespArgs* args, uint16_t* resolved) {
  uint16_t osd = 0;
  if (!ResolveOsd(target, &osd)) return OrvuErr::UnknownOsd;
  *resolved = osd;
  // The request carries the member, not the group id, so this must be set again on each attempt.
  // Records that share one request rely on it too, since each send stamps its own target first.
  args->req->set_target_id(osd);
  if (target->state_store) {
    CombinedOsdState st;
    if (!target->state_store->GetState(osd, st)) {
      // A target the mapper knows may just lack a state so far, so it gets the error that
      // SendReqToOsd retries. One the mapper does not know ends the call with UnknownOsd.
      if (target->osd_mapper && target->osd_mapper->HasOsd(osd)) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Osd has unknown state osd={}", osd);
        return OrvuErr::RpcSendFailed;
      }
      ORVU_LOG(LogTopic::kCommunication, kLogErr, "Unknown osd id group_id={} osd_id={}", target->id, osd);
      return OrvuErr::UnknownOsd;
    }
    target->state.reach_state = st.reach_state;
    target->state.consistency_state = st.consistency_state;
    if (!(st.reach_state == OsdReachState::kUp && st.consistency_state == OsdConsistencyState::kClean)) {
      if (st.reach_state == OsdReachState::kDown) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Skip rpc with unhealthy osd={}", osd);
        return OrvuErr::RpcSendFailed;
      }
      // Through a mirror group only kDirty passes here; kDirty2, which NodeAttempt lets through,
      // does not. Targets reached in another way are not filtered by consistency.
      if (target->mirror_map && st.consistency_state != OsdConsistencyState::kDirty) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Skip rpc with osd={} osd_state={}", osd,
                 OsdStateStore::StateToStr(st.consistency_state));
        return OrvuErr::RpcSendFailed;
      }
    }
  }
  NodeRef node;
  if (target->node_store && target->osd_mapper) {
    OsdNodeAdapter link(*target->osd_mapper);
    node = target->node_store->RefNodeByOsdID(osd, &link, nullptr);
  }
  if (!node) {
    ORVU_LOG(LogTopic::kCommunication, kLogWarn, "Failed to ref osd={}", osd);
    return OrvuErr::UknownNode;
  }
  if (!PeerSupports(*node, args->req)) return OrvuErr::NotSupported;
  args->node = node.get();
  OrvuErr r = args->send_only ? SendReqWithoutResp(args) : SendReqComm(args);
  // The reply is read later from a socket of this node's pool: the node must outlive it.
  if (args->send_only && r == OrvuErr::OK) args->sock_node = node;
  args->node = nullptr;
  return r;
}

// A member's own record: the caller's request and settings, send-only, no reply yet.
std::unique_ptr<ReqRespArgs> MemberArgs(const ReqRespArgs& from) {
  // The request is shared, not copied, so it must outlive the member records. The node is left
  // null, as OsdAttempt looks it up for each send.
  auto args = std::make_unique<ReqRespArgs>(nullptr, from.req, from.resp_type, from.timeout);
  args->local_node = from.local_node;
  args->flags = from.flags;
  args->stream_fn = from.stream_fn;
  args->stream_ctx = from.stream_ctx;
  args->send_only = true;
  return args;
}

}  // namespace

// Null restores the built-in clock. The former clock is returned, and a replaced one must stay
// alive while calls that already loaded it are running.
RouteClock* SetRouteClock(RouteClock* clock) { return route_clock.exchange(clock ? clock : &steady_clock); }

OrvuErr SendReqToNode(ReqRespNode* target, ReqRespArgs* args) {
  // Loaded once, so that start and the elapsed time come from the same clock even if it is
  // replaced during the call.
  RouteClock* clock = route_clock.load();
  const uint64_t start = clock->NowMs();
  bool retried = false;
  bool past_window = false;
  OrvuErr r = OrvuErr::OK;
  uint32_t resolved = target->id;
  auto elapsed = [&] { return clock->NowMs() - start; };
  MsgLib::NarrowToBudget(args, 0);
  for (;;) {
    bool final = false;
    r = NodeAttempt(target, args, &resolved, &final);
    if (final) return r;
    if (r == OrvuErr::TryAgain) {
      // TryAgain may repeat many times within the window, in contrast to the single retry for a
      // failed send below.
      if (elapsed() <= kTryAgainWindowMs) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Will retry peer={} msg_type={} err=EAGAIN",
                 Peer(target->node_store, resolved), OpCodes::ToStr(args->req->msg_type()));
        // A budget of 0 means no limit of its own: only the window ends the waiting.
        if (args->budget_ms == 0) {
          clock->SleepMs(kTryAgainSleepMs);
          continue;
        }
        const uint64_t spent = elapsed();
        if (spent >= args->budget_ms) break;
        // Never sleeps past the budget: with 1000 ms allowed and 970 spent, the sleep is at most
        // 30 ms. The timeouts are then narrowed again, because the sleep itself used up time.
        clock->SleepMs(static_cast<unsigned>(std::min<uint64_t>(kTryAgainSleepMs, args->budget_ms - spent)));
        if (!MsgLib::NarrowToBudget(args, elapsed())) break;
        continue;
      }
      // A failed send gets one more attempt for the whole call, even with TryAgain rounds in
      // between, and only if budget is left.
      past_window = true;
    } else if (r == OrvuErr::RpcSendFailed && !retried && MsgLib::NarrowToBudget(args, elapsed())) {
      retried = true;
      ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Retrying rpc peer={} op={}", Peer(target->node_store, resolved),
               OpCodes::ToStr(args->req->msg_type()));
      continue;
    }
    break;
  }
  if (retried || past_window || elapsed() > kTryAgainWindowMs) {
    const int level = (r == OrvuErr::RpcSendFailed || r == OrvuErr::TryAgain) ? kLogWarn : kLogDbg;
    ORVU_LOG(LogTopic::kCommunication, level, "Retried rpc peer={} msg={} err={}", Peer(target->node_store, resolved),
             OpCodes::ToStr(args->req->msg_type()), OrvuErrToStr(r));
  }
  // Callers do not see WouldBlock. It is mapped only here, after the loop, so it does not trigger
  // the retry meant for RpcSendFailed.
  return r == OrvuErr::WouldBlock ? OrvuErr::RpcSendFailed : r;
}

// One immediate retry without a sleep. OsdAttempt resolves the group again, so the second try can
// reach another member. TryAgain is handed back to the caller, and SendReqToEcSlaves depends on
// that to do its own waiting.
OrvuErr SendReqToOsd(ReqRespOsd* target, ReqRespArgs* args) {
  const std::string op = OpCodes::ToStr(args->req->msg_type());
  uint16_t resolved = target->id;
  OrvuErr r = OsdAttempt(target, args, &resolved);
  if (r == OrvuErr::RpcSendFailed) {
    ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Retrying rpc osd={} msg={}", resolved, op);
    r = OsdAttempt(target, args, &resolved);
    ORVU_LOG(LogTopic::kCommunication, r == OrvuErr::RpcSendFailed ? kLogWarn : kLogDbg,
             "Retried rpc peer={} msg={} err={}", resolved, op, OrvuErrToStr(r));
  }
  return r == OrvuErr::WouldBlock ? OrvuErr::RpcSendFailed : r;
}

// Second half of a send-only SendReqToOsd. member->id must be a target id, not a group id, as no
// map is consulted here.
OrvuErr RecvResp(ReqRespOsd* member, ReqRespArgs* args, bool more) {
  NodeRef node;
  if (member->node_store && member->osd_mapper) {
    OsdNodeAdapter link(*member->osd_mapper);
    node = member->node_store->RefNodeByOsdID(member->id, &link, nullptr);
  }
  // A record other than the one sent to does not own the socket: never hand it to its pool.
  if (!node || (args->sock_node && node != args->sock_node)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref osd={}", member->id);
    DropSentSock(args);
    return OrvuErr::UknownNode;
  }
  args->node = node.get();
  OrvuErr r = RecvSentResp(args, more);
  args->node = nullptr;
  // While the socket is still held, another poll will follow and the node reference must stay with
  // it.
  if (!args->sock) args->sock_node.reset();
  return r;
}

// Appends one result for each member tried, in order of index; entries already in out stay in
// front. On a null mapper or an unusable group it only logs and adds nothing, so callers must
// compare the size of out.
void SendReqToEcSlaves(ReqRespOsd* group, ReqRespArgs* args, std::vector<ECResp>& out, ECSendType type,
                       std::function<void(ReqRespArgs*, int)> prepare, int rotate) {
  if (!group->ec_map) {
    ORVU_LOG(LogTopic::kEc, kLogErr, "EC mapper is null");
    return;
  }
  const ECGroup g = group->ec_map->GetECGroup(group->id);
  const size_t n = size_t(g.mode_k) + g.mode_m;
  // A member list that disagrees with k + m would let the rotation read past its end.
  if (g.master_osd == 0 || n == 0 || g.group_osds.size() != n) {
    ORVU_LOG(LogTopic::kEc, kLogErr, "EC group {} not found", group->id);
    return;
  }
  const long long len = static_cast<long long>(n);
  // Brings any rotation, negative ones included, into 0 to n-1. With n = 6, -1 gives (-1 + 6) % 6
  // = 5, so position 0 goes to the last listed member.
  const size_t shift = static_cast<size_t>(((rotate % len) + len) % len);

  std::vector<ECResp> pending;
  for (size_t i = 0; i < n; ++i) {
    // Data or parity is decided by the position i before rotation. With k = 4 and m = 2, data is
    // positions 0 to 3 and parity 4 and 5, whichever targets these land on.
    if (type == kECSendData && i >= g.mode_k) break;
    if (type == kECSendParity && i < g.mode_k) continue;
    const uint16_t osd = g.group_osds[(i + shift) % n];
    if (osd == g.master_osd) continue;
    ECResp member;
    member.osd = *group;
    // The id is now a target. With the map left in place, ResolveOsd would take it for a group id.
    member.osd.ec_map = nullptr;
    member.osd.id = osd;
    member.args = MemberArgs(*args);
    member.index = static_cast<int32_t>(i);
    pending.push_back(std::move(member));
  }

  const size_t first_out = out.size();
  const int budget = args->timeout.EffectiveWaitMs();
  int polls = 0;  // shared by all members, as one wait budget
  // -1 waits without limit. Since polls of all members add up, a budget of 100 with five members
  // waiting is used up after 20 rounds.
  auto within = [&] { return budget == -1 || polls <= budget; };
  RouteClock* clock = route_clock.load();
  std::vector<ECResp> sent;
  auto finish = [&](ECResp& member, OrvuErr r) {
    member.result = r;
    out.push_back(std::move(member));
  };
  // A member moves from pending to sent and then to out, or back to pending when it asks for a new
  // send. The loop ends once both lists are empty.
  while (!pending.empty() || !sent.empty()) {
    bool waiting = false;
    for (auto it = pending.begin(); it != pending.end();) {
      // Runs before every send, repeated ones included, so the callback must be able to prepare
      // the same index more than once.
      if (prepare) prepare(it->args.get(), it->index);
      OrvuErr r = SendReqToOsd(&it->osd, it->args.get());
      if (r == OrvuErr::TryAgain) {
        // No free socket yet: bounded by the same budget as the replies.
        ++polls;
        if (within()) {
          waiting = true;
          ++it;
          continue;
        }
      }
      if (r == OrvuErr::OK) {
        sent.push_back(std::move(*it));
      } else {
        finish(*it, r);
      }
      it = pending.erase(it);
    }
    for (auto it = sent.begin(); it != sent.end();) {
      ReqRespArgs* a = it->args.get();
      // A short wait for each member keeps one slow reply from holding up the others.
      a->timeout = RpcTimeoutCfg::Exact(1);
      if (a->sock) a->sock->SetTimeOutLog(false);
      ++polls;
      if (polls == budget && a->sock) a->sock->SetTimeOutLog(true);
      OrvuErr r = RecvResp(&it->osd, a, within());
      // TryAgain with the socket still held means the reply is not here yet; without a socket the
      // exchange is over.
      if (r == OrvuErr::TryAgain && a->sock) {
        ++it;
        continue;
      }
      if (r == OrvuErr::TryAgain && within()) {
        // The member answered "try again": its socket went back to the pool, so send anew.
        a->timeout = args->timeout;
        pending.push_back(std::move(*it));
      } else {
        finish(*it, r);
      }
      it = sent.erase(it);
    }
    // With replies outstanding, the receive polls pace the loop; with none, this sleep keeps it
    // from spinning on busy sockets.
    if (waiting && sent.empty()) clock->SleepMs(1);
  }
  // Members finish in any order. Only the part added by this call is sorted.
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first_out), out.end(),
                   [](const ECResp& a, const ECResp& b) { return a.index < b.index; });
}

}  // namespace MsgLib
