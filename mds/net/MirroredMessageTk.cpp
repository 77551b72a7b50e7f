#include "mds/net/MirroredMessageTk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/session/MirroredMsgOutcome.h"
#include "mds/session/SessionStore.h"

namespace mirror_tk {

namespace {

constexpr uint16_t kRmRofFileInodeType = 2063;

void SwitchCacheToFlush(MirrorCommEnv& env, uint16_t req_type) {
  if (env.CacheSetFlushStateSwitch(true, OpCodes::ToStr(req_type) + " SendToSlave")) env.CacheTriggerFlush();
}

uint32_t LocalMirrorPeer(MirrorCommEnv& env) {
  MirrorMapper* map = env.mds_mirror_map();
  return map != nullptr ? map->peer_osd_id(static_cast<uint16_t>(env.local_node_id()), nullptr) : 0;
}

// One liveness ping of the secondary with a short wait: true when it answered.
bool PingSecondary(MirrorCommEnv& env) {
  constexpr int32_t kPingWaitMs = 1000;
  NodeStoreServers* nodes = env.mds_nodes();
  const uint32_t peer = LocalMirrorPeer(env);
  std::shared_ptr<Node> node = nodes != nullptr && peer != 0 ? nodes->RefNode(peer) : nullptr;
  if (!node) return false;
  MirrorPingMsg ping;
  MsgLib::RpcCtx reply = MsgLib::SendReq(*node, &ping, MirrorPongMsg::kMsgType, RpcTimeoutCfg::Exact(kPingWaitMs));
  return reply.err == OrvuErr::OK && reply.resp_msg != nullptr;
}

}  // namespace

MirrorCommEnv& Env() {
  MirrorCommEnv* env = MirrorCommEnv::OfCurrentThread();
  return env != nullptr ? *env : MirrorCommEnv::None();
}

void Refuse(NetMessage::RespCtx& ctx, uint32_t code, const char* text) { ctx.SendResponse(SpecialRespMsg(code, text)); }

bool IsFromMirrorBuddy(NetMessage::RespCtx& ctx) {
  MirrorCommEnv& env = Env();
  NodeStoreServers* nodes = env.mds_nodes();
  const uint32_t buddy = LocalMirrorPeer(env);
  if (nodes == nullptr || buddy == 0) return false;
  std::shared_ptr<Node> node = nodes->RefNode(buddy);
  if (!node) return false;
  // Every forwarded request asks this: each pool's shared list is checked in place rather than
  // copied into one (a check that fails changes nothing, so two checks answer as one).
  for (NodeConnPool* pool : {node->conn_pool(), node->sync_pool()}) {
    if (pool == nullptr) continue;
    const std::shared_ptr<std::list<NicAddress>> addrs = pool->nic_list_ptr();
    if (addrs && SenderCheck::IsFromAddrs(ctx.peer(), ctx.sock(), *addrs)) return true;
  }
  return false;
}

bool IsFromOwnMaster(NetMessage::RespCtx& ctx) {
  MirrorCommEnv& env = Env();
  MirrorMapper* map = env.mds_mirror_map();
  if (map == nullptr) return false;
  bool local_is_master = true;
  const uint32_t peer = map->peer_osd_id(static_cast<uint16_t>(env.local_node_id()), &local_is_master);
  if (peer == 0 || local_is_master) return false;
  return IsFromMirrorBuddy(ctx);
}

bool IsFromMetaServer(NetMessage::RespCtx& ctx) {
  if (ctx.in_process()) return true;
  NodeStoreServers* nodes = Env().mds_nodes();
  if (nodes == nullptr) return false;
  std::list<NicAddress> addrs;
  for (const std::shared_ptr<Node>& node : nodes->RefAllNodes()) {
    if (!node) continue;
    if (NodeConnPool* pool = node->conn_pool()) addrs.splice(addrs.end(), pool->nic_list());
    if (NodeConnPool* pool = node->sync_pool()) addrs.splice(addrs.end(), pool->nic_list());
  }
  return SenderCheck::IsFromAddrs(ctx.peer(), ctx.sock(), addrs);
}

bool IsFromNameHolder(NetMessage::RespCtx& ctx, uint32_t holder) {
  if (ctx.in_process()) return true;
  if (holder == 0 || holder > 0xFFFF) return false;
  MirrorCommEnv& env = Env();
  NodeStoreServers* nodes = env.mds_nodes();
  if (nodes == nullptr) return false;
  // Node ids and group ids share one range: a record's number may name either.
  std::list<uint32_t> ids{holder};
  if (MirrorMapper* map = env.mds_mirror_map()) {
    const OsdGroup group = map->GetGroup(static_cast<uint16_t>(holder));
    if (group.master != 0) ids.push_back(group.master);
    if (group.slave != 0) ids.push_back(group.slave);
    if (const uint16_t buddy = map->peer_osd_id(static_cast<uint16_t>(holder), nullptr)) ids.push_back(buddy);
  }
  std::list<NicAddress> addrs;
  for (uint32_t id : ids) {
    std::shared_ptr<Node> node = nodes->RefNode(id);
    if (!node) continue;
    if (NodeConnPool* pool = node->conn_pool()) addrs.splice(addrs.end(), pool->nic_list());
    if (NodeConnPool* pool = node->sync_pool()) addrs.splice(addrs.end(), pool->nic_list());
  }
  return !addrs.empty() && SenderCheck::IsFromAddrs(ctx.peer(), ctx.sock(), addrs);
}

void LogNotNameHolder(const char* what, const std::string& dir_id, NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused {} dir={} from sender={} that does not hold its name", what,
           EscapeAuditText(dir_id), ctx.peer_name());
}

namespace {

// Whether the local node is its group's master; other receives the buddy (0: in no group).
bool LocalIsMaster(MirrorCommEnv& env, uint32_t* other) {
  bool is_master = false;
  *other = 0;
  if (MirrorMapper* map = env.mds_mirror_map()) {
    *other = map->peer_osd_id(static_cast<uint16_t>(env.local_node_id()), &is_master);
  }
  // A node in no group is nobody's master.
  return *other != 0 && is_master;
}

std::atomic<int>& OwnSettleSteps() {
  static std::atomic<int> running{0};
  return running;
}

std::atomic<int>& ForwardsUnderWay() {
  static std::atomic<int> running{0};
  return running;
}

// A promoted secondary answers nothing as master before its switch settles ran: until then it
// would show what the last master left half-done (a moved file under both names), or what a
// forward of the last master that still runs has not made yet (the settles wait for those). The
// settles' own steps at this server pass (see OwnSettleRequests).
bool RefusedBeforeSettles(NetMessage::RespCtx& ctx, MirrorCommEnv& env) {
  uint32_t other = 0;
  if (!MirrorCommTk::SwitchSettlesOwed() || !LocalIsMaster(env, &other)) return false;
  if (ctx.in_process() && OwnSettleSteps().load() != 0) return false;
  ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Switch settles still running from={}", ctx.peer_name());
  Refuse(ctx, 0, SpecialRespMsg::kTextSwitching);
  return true;
}

}  // namespace

OwnSettleRequests::OwnSettleRequests() { OwnSettleSteps().fetch_add(1); }

OwnSettleRequests::~OwnSettleRequests() { OwnSettleSteps().fetch_sub(1); }

ForwardUnderWay::ForwardUnderWay() { ForwardsUnderWay().fetch_add(1); }

ForwardUnderWay::~ForwardUnderWay() { ForwardsUnderWay().fetch_sub(1); }

// A forward counts itself before it reads the role again, and the settles read the count after
// the role turned: a forward that found this node secondary is counted by then.
bool AwaitForwardsUnderWay(uint32_t max_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (ForwardsUnderWay().load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool StillGroupMaster() {
  uint32_t other = 0;
  if (!LocalIsMaster(Env(), &other)) return other == 0;
  // A view older than the state passes keep it (the process was stopped, as a frozen VM is) may
  // miss the switch that made the buddy master meanwhile: the mgr is asked.
  return Env().ConfirmStillMaster();
}

bool AwaitMarkVerdict() {
  // A report is one exchange with the mgr; one that retries longer leaves the verdict unknown.
  constexpr uint32_t kVerdictWaitMs = 5000;
  // One attempt of this request's own once the report under way ended (it may have failed, or
  // not begun when this request's mark failed); none when that one's refusal made this member
  // dirty or it was acknowledged.
  if (MirrorCommTk::ReportIsUnacked() && Env().local_consistency_state() == 0) {
    (void)MirrorCommTk::ReportOnceWithin(kVerdictWaitMs);
  }
  return !MirrorCommTk::ReportIsUnacked() && MirrorCommTk::NeedsResync() && Env().local_consistency_state() == 0;
}

namespace {

class RefusedAtMasterOutcome : public MirroredMsgOutcome {
 public:
  explicit RefusedAtMasterOutcome(uint16_t msg_type) : msg_type_(msg_type) {}
  void SendResponse(NetMessage::RespCtx& ctx) override { Refuse(ctx, 1, kTextForwardedToMaster); }
  bool NeedExecuteSlave() const override { return false; }
  bool NeedToCache() const override { return false; }
  OrvuErr GetResult() const override { return OrvuErr::TryAgain; }
  uint32_t MsgType() const override { return msg_type_; }
  void EncodeContents(Encoder&) const override {}

 private:
  uint16_t msg_type_;
};

}  // namespace

std::unique_ptr<MirroredMsgOutcome> RefusalOfPayloadAtMaster(NetMessage::RespCtx& ctx, uint16_t msg_type) {
  uint32_t other = 0;
  if (!LocalIsMaster(Env(), &other)) return nullptr;
  ORVU_LOG(LogTopic::kMirroring, kLogWarn,
           "Refused forwarded msg={} from buddy={}: this node became the group's master while its payload came",
           OpCodes::ToStr(msg_type), ctx.peer_name());
  return std::make_unique<RefusedAtMasterOutcome>(msg_type);
}

bool RefuseForwardAsMaster(NetMessage::RespCtx& ctx, uint16_t msg_type) {
  MirrorCommEnv& env = Env();
  uint32_t other = 0;
  if (!LocalIsMaster(env, &other)) return false;
  ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused forwarded msg={} from buddy={}: this node is the group's master",
           OpCodes::ToStr(msg_type), ctx.peer_name());
  Refuse(ctx, 1, kTextForwardedToMaster);
  return true;
}

bool CheckPrimaryRole(NetMessage::RespCtx& ctx, uint16_t msg_type) {
  MirrorCommEnv& env = Env();
  const uint32_t local = env.local_node_id();
  uint32_t other = 0;
  if (!LocalIsMaster(env, &other)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Local node is slave from={} master={}", ctx.peer_name(), other);
    Refuse(ctx, 0, "Try to send msg to slave");
    return false;
  }
  if (RefusedBeforeSettles(ctx, env)) return false;
  if (env.local_consistency_state() != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Local node is in bad state from={} master={}", ctx.peer_name(), local);
    Refuse(ctx, 0, "Try to send msg to master in bad state");
    return false;
  }
  if (MirrorCommTk::ReportIsUnacked()) {
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Report for mirror needresync is unacked msg={}", OpCodes::ToStr(msg_type));
    Refuse(ctx, 0, "Set needresync is unacked");
    return false;
  }
  return true;
}

void ConnPeer(NetMessage::RespCtx& ctx, NodeType* type, uint32_t* id) {
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  *type = sock != nullptr ? sock->peer_node_type_ : NodeType::kInvalid;
  *id = sock != nullptr ? sock->peer_node_id_ : 0;
}

uint64_t MdsSessionKey(uint16_t group, uint16_t msg_type, uint32_t client_id) {
  uint64_t key = uint64_t{group} << 48 | client_id;
  if (msg_type == kRmRofFileInodeType) key |= uint64_t{1} << 32;
  return key;
}

Session* RefOriginSession(SessionStore* store, NodeType origin_type, uint32_t origin_id, uint16_t msg_type,
                          bool supports_client_id, uint32_t client_id) {
  if (origin_type == NodeType::kMds) {
    if (!supports_client_id) return nullptr;
    MirrorMapper* map = Env().mds_mirror_map();
    const uint16_t group = map != nullptr ? map->group_id(static_cast<uint16_t>(origin_id)) : 0;
    return store->RefMdsSession(MdsSessionKey(group, msg_type, client_id), true);
  }
  if (origin_type != NodeType::kClient) {
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Msg from invalid node type={} id={}", NodeTypeToStr(origin_type),
             origin_id);
  }
  return store->RefSession(origin_id, true);
}

void UnrefSession(SessionStore* store, Session* session) {
  if (store != nullptr && session != nullptr) store->UnrefSession(session);
}

uint64_t LockTimeoutMs() {
  AbstractApp* app = Thread::CurrentApp();
  auto* cfg = app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
  return cfg != nullptr ? cfg->lock_timeout_ms.Val() : 3000;
}

namespace {

// Names inserted here whose forward met a new master or went unanswered once this server had
// lost its group: what they hold is up to the successor. Bounded: past the bound every answer
// is unknown until the set is forgotten.
constexpr size_t kMaxUnkept = 4096;

struct Inserts {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<std::string, unsigned> under_way;
  std::unordered_set<std::string> unkept;
  bool unkept_overflow = false;
};

Inserts& InsertsHere() {
  static Inserts inserts;
  return inserts;
}

std::string InsertKey(const std::string& dir_id, const std::string& name) {
  std::string key = dir_id;
  key.push_back('\0');
  key += name;
  return key;
}

}  // namespace

InsertUnderWay::InsertUnderWay(const std::string& dir_id, const std::string& name) : key_(InsertKey(dir_id, name)) {
  Inserts& inserts = InsertsHere();
  std::lock_guard lock(inserts.mutex);
  ++inserts.under_way[key_];
}

InsertUnderWay::~InsertUnderWay() {
  Inserts& inserts = InsertsHere();
  {
    std::lock_guard lock(inserts.mutex);
    // Noted before the insert counts as ended: a question waiting for it must not find the name
    // answerable in between.
    if (unkept_) {
      if (inserts.unkept.size() < kMaxUnkept) {
        inserts.unkept.insert(key_);
      } else {
        inserts.unkept_overflow = true;
      }
    }
    auto it = inserts.under_way.find(key_);
    if (it != inserts.under_way.end() && --it->second == 0) inserts.under_way.erase(it);
  }
  inserts.ended.notify_all();
}

bool AwaitInserts(const std::string& dir_id, const std::string& name) {
  Inserts& inserts = InsertsHere();
  const std::string key = InsertKey(dir_id, name);
  std::unique_lock lock(inserts.mutex);
  if (!inserts.ended.wait_for(lock, std::chrono::milliseconds(LockTimeoutMs()),
                              [&] { return inserts.under_way.count(key) == 0; })) {
    return false;
  }
  if (inserts.unkept_overflow || inserts.unkept.count(key) != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo,
             "Fate of a name inserted while the group was lost is not known here dir={} name={}",
             EscapeAuditText(dir_id), EscapeAuditText(name));
    return false;
  }
  return true;
}

void ForgetUnkeptInserts() {
  Inserts& inserts = InsertsHere();
  std::lock_guard lock(inserts.mutex);
  inserts.unkept.clear();
  inserts.unkept_overflow = false;
}

uint32_t MirrorRpcTimeoutMs() {
  constexpr uint64_t kDefault = 120000;
  AbstractApp* app = Thread::CurrentApp();
  auto* cfg = app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
  const uint64_t ms = cfg != nullptr ? cfg->mirror_rpc_timeout_ms.Val() : kDefault;
  return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, INT32_MAX));
}

void ReportDiskFailureIfAny(OrvuErr result, bool forwarded) {
  const bool disk = result == OrvuErr::IoError || result == OrvuErr::ReadonlyFilesystem;
  // A full disk on the master is the requester's problem, not a broken metadata disk; on the
  // secondary it leaves the pair apart, so the secondary stops.
  if (!disk && !(result == OrvuErr::NoSpaceLeft && forwarded)) return;
  Env().ReportLocalDiskFailure(result == OrvuErr::IoError ? 3 : 1, true);
}

bool PassReadGate(NetMessage::RespCtx& ctx, uint16_t msg_type) {
  const uint32_t state = Env().local_consistency_state();
  if (state == 0) return !RefusedBeforeSettles(ctx, Env());
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Try to send a msg to an inconsistent node. msg_type={}, state={}",
           OpCodes::ToStr(msg_type), OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(state)));
  Refuse(ctx, 0, SpecialRespMsg::kTextInconsistent);
  return false;
}

bool ReportReadDiskError(OrvuErr err, bool clear_disk_state) {
  if (err != OrvuErr::IoError && err != OrvuErr::ReadonlyFilesystem) return false;
  Env().ReportLocalDiskFailure(err == OrvuErr::IoError ? 3 : 1, clear_disk_state);
  return true;
}

void AwaitStartingSecondary() {
  if (!MirrorCommTk::InStartGrace()) return;
  MirrorCommEnv& env = Env();
  if (env.mirror_resync_running() || MirrorCommTk::NeedsResync()) return;
  MirrorMapper* map = env.mds_mirror_map();
  OsdStateStore* states = env.mds_states();
  const uint16_t group = map != nullptr ? map->group_id(static_cast<uint16_t>(env.local_node_id())) : 0;
  const uint32_t secondary = group != 0 ? map->GetGroup(group).slave : 0;
  if (secondary == 0 || env.mds_nodes() == nullptr) return;
  CombinedOsdState state;
  if (states != nullptr && states->GetState(static_cast<uint16_t>(secondary), state) &&
      state.reach_state == OsdReachState::kDown) {
    return;
  }
  MirrorCommTk::AwaitStartingPeer([&env] { return PingSecondary(env); }, MirrorRpcTimeoutMs());
}

void NoteSecondaryAnswered() { MirrorCommTk::NotePeerAnswered(); }

bool BeforeSendToSlave(uint16_t req_type, uint16_t* group, bool* result) {
  MirrorCommEnv& env = Env();
  if (env.mirror_resync_running()) {
    *result = true;
    return false;
  }
  MirrorMapper* map = env.mds_mirror_map();
  OsdStateStore* states = env.mds_states();
  uint32_t secondary = 0;
  *group = 0;
  if (map != nullptr) {
    *group = map->group_id(static_cast<uint16_t>(env.local_node_id()));
    if (*group != 0) secondary = map->GetGroup(*group).slave;
  }
  CombinedOsdState state;  // down unless the store knows the secondary
  const bool known = secondary != 0 && states != nullptr && states->GetState(static_cast<uint16_t>(secondary), state);
  // Without a registry there is no road to the secondary at all.
  const bool routable = env.mds_nodes() != nullptr && *group != 0;
  if (routable) {
    // A resync under way or just finished brings the secondary in step; send as usual.
    const int job = env.resync_job_state();
    if (job == 1) return true;
    // Marked since (a finished job clears the verdict before its end), the pair waits for its
    // next resync: the state store may show the secondary up and clean until its next download,
    // and a hung secondary would hold every request meanwhile.
    if (!MirrorCommTk::NeedsResync()) {
      if (job == 2) return true;
      if (known && state.reach_state == OsdReachState::kUp && state.consistency_state == OsdConsistencyState::kClean) {
        return true;
      }
    }
  }
  SwitchCacheToFlush(env, req_type);
  *result = MirrorCommTk::SetMirrorNeedsResync(false, "State is not up+clean");
  return false;
}

bool SlaveSendFailed(uint16_t req_type, OrvuErr err) {
  MirrorCommEnv& env = Env();
  ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to rpc with slave={} err={}", LocalMirrorPeer(env),
           OrvuErrToStr(err));
  SwitchCacheToFlush(env, req_type);
  return MirrorCommTk::SetMirrorNeedsResync(false, std::string("Failed to rpc with slave err=") + OrvuErrToStr(err));
}

void SecondaryMissesChange(uint16_t req_type, const std::string& what) {
  MirrorCommEnv& env = Env();
  uint32_t master = 0;
  uint32_t peer = 0;
  if (!env.LocalMirrorGroup(&master, &peer) || master != env.local_node_id()) return;
  ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused request changed the master alone slave={} what={}",
           LocalMirrorPeer(env), what);
  SwitchCacheToFlush(env, req_type);
  (void)MirrorCommTk::SetMirrorNeedsResync(false, "Refused request changed the master alone: " + what);
}

bool SlaveResultDiffers(uint16_t req_type, OrvuErr expected, OrvuErr received, const std::string& from,
                        const std::string& msg_text) {
  ORVU_LOG(LogTopic::kMirroring, kLogWarn,
           "Different return codes from master and slave expected={} received={} from={} msg={}",
           OrvuErrToStr(expected), OrvuErrToStr(received), from, msg_text);
  SwitchCacheToFlush(Env(), req_type);
  return MirrorCommTk::SetMirrorNeedsResync(false, "ignore");
}

}  // namespace mirror_tk
