/*
 * Talks to the master mgr on behalf of this metadata server: registers the node, copies parts of
 * the cluster map into the application's stores, and settles the node's own consistency state. A
 * step finds its application through the calling thread, takes a reference to the master mgr,
 * fetches into local lists and touches a store only once the fetch succeeded. The state exchange
 * chains these pieces: download, DecideResync, PublishNodeStateChange, then the local store,
 * starting over with a new download when the report was not accepted. Resync reports arrive from
 * other threads through SetReportedState; a mutex and a report counter keep an older decision from
 * overwriting them. The file-level flags are process-wide and mostly limit repeated warnings.
 */
#include "mds/sync/CoreSync.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolFetch.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/sock/AbstractUDPServer.h"
#include "common/net/sock/NetApp.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/MsgTk.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeDatagramTarget.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "mds/sync/SyncApp.h"
#include "mds/sync/SyncClock.h"

SyncApp* SyncApp::OfCurrentThread() { return CurrentAppAs<SyncApp>(); }

namespace {

// A run of failures logs its first warning once, until a success clears the flag. Shared by
// every thread that runs the steps; no ordering with other data is needed.
std::atomic<bool> g_osd_states_warned{false};
std::atomic<bool> g_standby_warned{false};
std::atomic<bool> g_mds_states_warned{false};
// Not a warning flag: until the mgr has accepted one report, each report carries the force flag.
// Nothing here sets it back to false, so this holds once per process.
std::atomic<bool> g_published_once{false};
// Raised when a state exchange ends without an accepted report, whether the fetch failed or the
// attempts ran out; only an accepted report lowers it.
std::atomic<bool> g_push_warned{false};
// Tracks silence only, so a refusal by the mgr lowers it just as an acceptance does.
std::atomic<bool> g_publish_no_reply_warned{false};

// 0 means that the thread has no application or no local node yet. Callers use the value in
// comparisons and lookups without testing for that case.
uint32_t LocalNodeId() {
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  return local != nullptr ? local->num_id() : 0;
}

// A borrowed pointer, null without a nodes application; the caller does not own the record.
Node* LocalNodeRecord() {
  NodesApp* nodes = NodesApp::OfCurrentThread();
  return nodes != nullptr ? nodes->local_node() : nullptr;
}

// The returned reference keeps the node alive for the whole request. A null application yields a
// null mgr, so a step that has checked mgr may use app without a check of its own.
std::shared_ptr<Node> MasterMgr(SyncApp* app) {
  return app != nullptr ? app->RefMasterMgr(app->conn_mds_port_udp()) : nullptr;
}

// Seconds to milliseconds: a setting of 30 gives 30000.
uint32_t PendingTimeoutMs(SyncApp* app) { return app->timeout_osd_pending_secs() * 1000u; }

// Marks every member of store "pend" (its state time renewed) once the pending time-out has
// passed since the last successful exchange.
void MarkPendingAfterTimeout(SyncApp* app, OsdStateStore* store, const Time& last_exchange, LogTopic topic,
                             const char* text) {
  // The limit itself is still tolerated: with 30 s, a failure at 30000 ms changes nothing and one
  // at 30001 ms marks the members. last_exchange is not moved here, so later failures mark them
  // again until a fetch succeeds.
  if (store == nullptr || last_exchange.ElapsedMS() <= PendingTimeoutMs(app)) return;
  ORVU_LOG(topic, kLogWarn, "{}", text);
  store->SetAllReachStates(OsdReachState::kPend);
}

void LogFetchFailure(SyncApp* app, std::atomic<bool>& warned, LogTopic topic, const Time& last_exchange) {
  // The exchange returns the previous value, so of several threads failing together exactly one
  // logs the warning. The elapsed time below is logged on every failure.
  if (!warned.exchange(true, std::memory_order_relaxed)) {
    ORVU_LOG(topic, kLogWarn, "Failed to fetch from mgr node. try_mseconds={}", PendingTimeoutMs(app));
  }
  ORVU_LOG(topic, kLogInfo, "Since last exchange successfully. elapsed_ms={}", last_exchange.ElapsedMS());
}

// Steps 1, 2 and 4 to 6 of the mds node download; the NIC check only when asked.
bool SyncMdsNodes(SyncApp* app, Node& mgr, bool check_nics) {
  // Everything is fetched into locals first; a failure returns before the registry or the root
  // owner is touched.
  std::vector<std::shared_ptr<Node>> nodes;
  unsigned root_id = 0;
  bool root_mirrored = false;
  OrvuErr err = NodesTk::FetchNodes(mgr, NodeType::kMds, nodes, true, &root_id, &root_mirrored);
  if (err != OrvuErr::OK) {
    // The running and the start-up step word their failure differently.
    if (check_nics) {
      ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to fetch mds nodes err={}", OrvuErrToStr(err));
    } else {
      ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to fetch mds nodes. err={}", OrvuErrToStr(err));
    }
    return false;
  }
  const uint32_t local_id = LocalNodeId();
  if (check_nics) {
    // The binary search needs the fetched nodes in ascending id order. It yields the first id not
    // below local_id, hence the equality test after it: among 1, 3 and 7, local id 3 finds its own
    // entry, while local id 4 lands on 7 and is rejected.
    auto it = std::lower_bound(nodes.begin(), nodes.end(), local_id,
                               [](const std::shared_ptr<Node>& n, uint32_t id) { return n->num_id() < id; });
    if (it != nodes.end() && (*it)->num_id() == local_id) app->CheckNicReport(*it);
  }
  NodeStoreServers* store = app->mds_nodes();
  // The download itself worked, so an application without this registry still counts as success.
  if (store == nullptr) return true;
  std::list<uint32_t> added;
  std::list<uint32_t> removed;
  store->SyncNodes(nodes, &added, &removed, true, LocalNodeRecord());
  // The owner of the root inode is passed on only when the registry reports that it took the root
  // from this download; otherwise the application keeps the owner it has.
  if (store->SetRootNodeID(root_id, false, root_mirrored)) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Set root_node_id={} mirrored={}", root_id, root_mirrored);
    app->SetRootInodeOwner(root_id, root_mirrored);
  }
  if (!added.empty() || !removed.empty()) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Nodes added={} removed={} type=mds", added.size(), removed.size());
  }
  return true;
}

// Same course as the mds download, but without the NIC check and the root: the null arguments tell
// the fetch that no root data is wanted.
bool SyncOssNodes(SyncApp* app, Node& mgr) {
  std::vector<std::shared_ptr<Node>> nodes;
  OrvuErr err = NodesTk::FetchNodes(mgr, NodeType::kOss, nodes, true, nullptr, nullptr);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to fetch oss nodes. err={}", OrvuErrToStr(err));
    return false;
  }
  NodeStoreServers* store = app->oss_nodes();
  if (store == nullptr) return true;
  std::list<uint32_t> added;
  std::list<uint32_t> removed;
  store->SyncNodes(nodes, &added, &removed, true, LocalNodeRecord());
  if (!added.empty() || !removed.empty()) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Nodes added={} removed={} type=oss", added.size(), removed.size());
  }
  return true;
}

const char* StateName(OsdConsistencyState s) { return OsdStateStore::StateToStr(s); }

// kWarning is deliberately not covered: DecideResync treats it separately, depending on whether
// this server holds it or the mgr lists it.
bool IsDirty(OsdConsistencyState s) { return s == OsdConsistencyState::kDirty || s == OsdConsistencyState::kDirty2; }

}  // namespace

// Both state members start equal but then part. consistency_state_ follows reports and stored
// decisions, while initial_state_ remembers a dirty start until DecideResync finds the buddy clean
// or the mgr accepts a forced clean state.
CoreSync::CoreSync(OsdConsistencyState state)
    : Thread(kThreadName),
      consistency_state_(static_cast<uint32_t>(state)),
      initial_state_(static_cast<uint32_t>(state)),
      clock_(SyncClock::Real()) {
  if (AbstractApp* app = Thread::CurrentApp()) config_ = app->common_config();
  // Set even when no wait begins, so that master_wait always hands out a defined time.
  master_wait_since_.SetToNow();
  SyncApp* app = SyncApp::OfCurrentThread();
  MirrorMapper* groups = app != nullptr ? app->mds_mirror_groups() : nullptr;
  // Role 1 is the master, as in DecideResync. A dirty secondary, or a server without a mirror
  // group, starts without waiting.
  if (groups != nullptr && IsDirty(state) && groups->peer_state(static_cast<uint16_t>(LocalNodeId())) == 1) {
    std::unique_lock<std::shared_mutex> lock(master_wait_lock_);
    master_wait_ = true;
    master_wait_since_.SetToNow();
  }
}

CoreSync::~CoreSync() = default;

// The shared lock makes the time belong to the flag returned with it. since may be null when only
// the flag matters.
bool CoreSync::master_wait(Time* since) const {
  std::shared_lock<std::shared_mutex> lock(master_wait_lock_);
  if (since != nullptr) *since = master_wait_since_;
  return master_wait_;
}

void CoreSync::SetReportedState(uint32_t state) {
  {
    // State, counter, clean mark and time change under one lock, so StoreDecidedState sees either
    // the whole report or none of it.
    std::lock_guard<std::mutex> lock(report_mutex_);
    consistency_state_.exchange(state);
    ++reported_states_;
    reported_clean_ = state == 0;
    reported_at_ms_ = clock_->NowMs();
  }
  // Raised after the state is stored: a pass that takes this request then finds the reported state
  // already in place.
  force_states_.exchange(true);
}

bool CoreSync::ReportedCleanWithin(uint32_t ms) const {
  std::lock_guard<std::mutex> lock(report_mutex_);
  // The bound is exclusive: a clean report at 1000 ms with ms = 5000 counts at 5999 but no longer
  // at 6000. A later report that is not clean ends the answer at once.
  return reported_clean_ && clock_->ElapsedMs(reported_at_ms_) < ms;
}

uint64_t CoreSync::reported_states() const {
  std::lock_guard<std::mutex> lock(report_mutex_);
  return reported_states_;
}

// Example: a pass notes state 1 and 4 reports, then a report sets 0 and raises the count to 5; the
// pass's store is refused and 0 stays. The count is needed besides the compare, because a report
// may set the very value the pass noted, which the compare alone would not notice.
bool CoreSync::StoreDecidedState(uint32_t before, uint32_t state, uint64_t reports) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (reported_states_ != reports) return false;
  return consistency_state_.compare_exchange_strong(before, state);
}

// Blocks the caller while waiting for the ack: with 4 sends of 1000 ms each, roughly 4 seconds
// when the mgr stays silent.
bool CoreSync::RegisterNode(AbstractUDPServer* udp) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr || udp == nullptr) return false;
  Node* local = LocalNodeRecord();
  if (local == nullptr) return false;

  HeartbeatMsg hb;
  hb.set_feature_flags(kRegisterFeatureFlags);
  hb.feature_bits = local->feature_flags();
  hb.node_type = NodeType::kMds;
  hb.version_code = HeartbeatMsg::kVersionCode;
  hb.version = app->version_str();
  hb.node_name = local->name();
  hb.node_id = local->num_id();
  if (NodeStoreServers* mds = app->mds_nodes()) {
    hb.root_id = mds->root_node_id();
    hb.root_mirrored = mds->IsRootMirrored();
  }
  hb.is_master = false;
  hb.port_udp = app->conn_mds_port_udp();
  hb.port_tcp = app->conn_mds_port();
  NetApp* net = NetApp::OfCurrentThread();
  // The node's own connection pool is preferred as the source of the interfaces; the network
  // application's list serves only while there is no pool.
  if (local->conn_pool() != nullptr) {
    hb.nic_list = local->conn_pool()->nic_list();
  } else if (net != nullptr && net->local_nic_list_ptr()) {
    hb.nic_list = *net->local_nic_list_ptr();
  }
  // Must follow the choice of nic_list, since that list is the last fallback: without a sync pool
  // and without separate sync interfaces, sync traffic is announced on the ordinary ones.
  if (local->sync_pool() != nullptr) {
    hb.sync_nic_list = local->sync_pool()->nic_list();
  } else if (net != nullptr && net->sync_nic_list_ptr()) {
    hb.sync_nic_list = *net->sync_nic_list_ptr();
  } else {
    hb.sync_nic_list = hb.nic_list;
  }

  auto target = std::make_shared<NodeDatagramTarget>(mgr);
  if (udp->SendToNodeWithAck(target, &hb, false, kRegisterWaitMs, kRegisterSends)) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Register node successfully. mgr={}", mgr->ToStr());
    return true;
  }
  mgr->set_is_master(false);
  ORVU_LOG(LogTopic::kStates, kLogErr, "Failed to register node. mgr={}", mgr->ToStr());
  return false;
}

bool CoreSync::DownloadAndSyncMdsNodes() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  return SyncMdsNodes(app, *mgr, true);
}

bool CoreSync::DownloadAndSyncOssNodes() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  return SyncOssNodes(app, *mgr);
}

bool CoreSync::DownloadAndSyncNodes() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  // The mds registry comes first, and its failure skips the oss download. If only the second fetch
  // fails, the new mds nodes stay in place although the result is false.
  if (!SyncMdsNodes(app, *mgr, false)) return false;
  return SyncOssNodes(app, *mgr);
}

bool CoreSync::DownloadAndSyncOsdMappings() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  ORVU_LOG(LogTopic::kStates, kLogCtx, "Syncing osd mappings");
  std::list<uint16_t> osd_ids;
  std::list<uint32_t> node_ids;
  // A refused fetch keeps the mapping: start-up goes on with what it had.
  if (NodesTk::FetchOsdMappings(*mgr, &osd_ids, &node_ids, true)) {
    if (OsdMapper* mapper = app->osd_map()) mapper->SyncOsdsFromLists(osd_ids, node_ids);
  }
  return true;
}

bool CoreSync::DownloadAndSyncPool() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  std::vector<std::shared_ptr<Pool>> pools;
  if (!NodesTk::FetchPool(*mgr, pools, true)) return false;
  if (PoolStore* store = app->pools()) store->SyncFromVector(pools);
  return true;
}

bool CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(Time& last_exchange) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  std::list<uint16_t> group_ids, masters, secondaries, target_ids;
  std::list<uint8_t> reach, consistency;
  if (NodesTk::FetchSvrStatesAndGroupInfos(*mgr, NodeType::kOss, &group_ids, &masters, &secondaries, &target_ids,
                                           &reach, &consistency, true, nullptr)) {
    if (OsdStateStore* store = app->osd_state_store()) {
      std::list<uint16_t> promoted;
      store->SyncSvrStatesAndGroupInfosByLists(app->osd_mirror_groups(), target_ids, reach, consistency, group_ids,
                                               masters, secondaries, LocalNodeId(), promoted, false, true, {},
                                               nullptr, nullptr, nullptr);
    }
    // Lowering the flag lets the next run of failures log its warning again.
    g_osd_states_warned.store(false, std::memory_order_relaxed);
    last_exchange.SetToNow();
    return true;
  }
  LogFetchFailure(app, g_osd_states_warned, LogTopic::kStates, last_exchange);
  MarkPendingAfterTimeout(app, app->osd_state_store(), last_exchange, LogTopic::kStates,
                          "Failed to fetch osd states from mgr node. Setting all osd states to n/a.");
  return true;
}

bool CoreSync::DownloadAndSyncStandbyGroups(Time& last_exchange) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  std::list<uint16_t> group_ids, masters, standbys;
  if (NodesTk::FetchStandby(*mgr, &group_ids, &masters, &standbys, true)) {
    if (StandbyMapper* map = app->standby_groups()) map->SyncGroupsFromLists(group_ids, masters, standbys);
    g_standby_warned.store(false, std::memory_order_relaxed);
    last_exchange.SetToNow();
    return true;
  }
  LogFetchFailure(app, g_standby_warned, LogTopic::kStandby, last_exchange);
  // There is no separate store for standby states: a lasting failure here marks the members of the
  // storage target store, timed by the last_exchange this caller passes.
  MarkPendingAfterTimeout(app, app->osd_state_store(), last_exchange, LogTopic::kStandby,
                          "Failed to fetch osd states from mgr node. Setting all osd states to n/a.");
  return true;
}

bool CoreSync::DownloadAndSyncECGroups(Time& last_exchange) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  std::list<uint16_t> group_ids;
  std::list<ECGroup> groups;
  if (NodesTk::FetchECGroups(*mgr, &group_ids, &groups, false, false)) {
    if (ECMapper* map = app->ec_groups()) map->SyncECGroupMapFromLists(group_ids, groups);
    last_exchange.SetToNow();
    return true;
  }
  // EC failures are only logged: there is no flag to silence repeats, and no target state is
  // changed however long the failures last.
  ORVU_LOG(LogTopic::kEc, kLogWarn, "Failed to fetch ec groups from mgr node. try_mseconds={}", PendingTimeoutMs(app));
  ORVU_LOG(LogTopic::kEc, kLogInfo, "Since last exchange successfully. elapsed_ms={}", last_exchange.ElapsedMS());
  return true;
}

bool CoreSync::UpdateMetaStatesAndMirrorGroups(OsdConsistencyState& state, bool publish, Time& last_exchange,
                                               bool force) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return false;
  const uint32_t local_id = LocalNodeId();
  MirrorMapper* groups = app->mds_mirror_groups();
  OsdStateStore* store = app->mds_state_store();
  bool decided_any = false;

  // Another pass happens only when the report was not accepted. A failed fetch leaves the loop,
  // and the other outcomes return.
  for (int attempt = 0; attempt < kStatePublishAttempts; ++attempt) {
    // A job that runs while the states are fetched may report its end after the mgr answered:
    // its buddy's state in this download can be the one the job just settled, and checking it
    // would start the same resync again. The next pass checks with fresh states.
    CoreSync* running_sync = app->core_sync();
    // Sampled before the fetch on purpose: read afterwards, it would miss a job that ended while
    // the request was under way.
    const bool job_during_fetch = running_sync != nullptr && running_sync->resync_running();
    std::list<uint16_t> group_ids, masters, secondaries, ids;
    std::list<uint8_t> reach, consistency;
    if (!NodesTk::FetchSvrStatesAndGroupInfos(*mgr, NodeType::kMds, &group_ids, &masters, &secondaries, &ids, &reach,
                                              &consistency, true, nullptr)) {
      if (!g_mds_states_warned.exchange(true, std::memory_order_relaxed)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to fetch osd states from mgr node. retry_pending_ms={}",
                 PendingTimeoutMs(app));
      }
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Since last exchange success. elapsed_ms={}", last_exchange.ElapsedMS());
      if (store != nullptr && last_exchange.ElapsedMS() > PendingTimeoutMs(app)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn,
                 "Failed to fetch osd states from mgr node. Setting all osd states to n/a");
        store->SetAllReachStates(OsdReachState::kPend);
      }
      break;
    }
    // Counts the download, not the report, so a mgr that answers fetches but refuses reports never
    // drives the states to "pend".
    last_exchange.SetToNow();
    g_mds_states_warned.store(false, std::memory_order_relaxed);
    if (store != nullptr) {
      std::list<uint16_t> promoted;
      // Must come before the peer lookup and DecideResync, which read the mirror groups and would
      // otherwise pair new states with the old groups.
      store->SyncSvrStatesAndGroupInfosByLists(groups, ids, reach, consistency, group_ids, masters, secondaries,
                                               local_id, promoted, false, true, {}, nullptr, nullptr, nullptr);
    }
    // The view of the groups is this download's from here on.
    if (CoreSync* own = app->core_sync()) own->states_fetched_ms_.store(own->clock().NowMs(), std::memory_order_relaxed);

    CombinedOsdState local;
    CombinedOsdState buddy;
    auto id = ids.begin();
    auto r = reach.begin();
    auto c = consistency.begin();
    // Walks three parallel lists and stops at the shortest. An id missing from the answer leaves
    // its default-constructed state. With local id 1, peer 2, ids 1, 2 and consistency 0, 1, local
    // becomes clean and buddy dirty.
    for (; id != ids.end() && r != reach.end() && c != consistency.end(); ++id, ++r, ++c) {
      const uint16_t peer = groups != nullptr ? groups->peer_osd_id(static_cast<uint16_t>(local_id), nullptr) : 0;
      CombinedOsdState entry(static_cast<OsdReachState>(*r), static_cast<OsdConsistencyState>(*c));
      if (*id == local_id) local = entry;
      if (peer != 0 && *id == peer) buddy = entry;
    }

    // Has to start false in each pass, because DecideResync only ever sets it to true.
    bool forced_good = false;
    const OsdConsistencyState decided = DecideResync(local, buddy, forced_good);
    // Handed out before the report is tried, so the caller has the latest decision even when no
    // attempt gets accepted.
    state = decided;
    decided_any = true;
    // The buddy reported this server resynced a moment ago and tells the mgr only after it: a
    // mark the mgr still lists is then the one the resync cleared. Nothing is published and the
    // state stays until the mgr lists it clean or a state period passed (a new mark, or a report
    // the mgr never got, is taken from then on).
    CoreSync* own = app->core_sync();
    // The decision can be dirty while the held state is 0 because DecideResync then falls back to
    // the mgr's entry. If the mgr lists 1 and the clean report came 200 ms ago within a longer
    // state period, the result is clean.
    if (publish && own != nullptr && decided != OsdConsistencyState::kClean &&
        local.consistency_state != OsdConsistencyState::kClean && own->consistency_state_.load() == 0 &&
        own->ReportedCleanWithin(StatePeriodMs(app))) {
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Resync ended, mgr still lists state={}: kept clean",
               OsdStateStore::StateToStr(local.consistency_state));
      state = OsdConsistencyState::kClean;
      return true;
    }
    // Without publishing, the decision goes straight into the local store, and no resync check is
    // started.
    if (!publish) {
      if (store != nullptr) store->SetState(static_cast<uint16_t>(local_id), {OsdReachState::kUp, decided});
      return true;
    }
    const bool mark = !g_published_once.load(std::memory_order_relaxed) || force;
    // The old state sent is the one just downloaded, that is, the mgr's own view rather than the
    // state held here.
    if (PublishNodeStateChange(local.consistency_state, decided, mark) == OrvuErr::OK) {
      // The memory of the dirty start is dropped only after acceptance; dropped earlier, a retry
      // would no longer force the clean state and could report the held dirty one.
      if (forced_good) {
        if (CoreSync* sync = app->core_sync()) sync->initial_state_.exchange(0);
      }
      if (store != nullptr) store->SetState(static_cast<uint16_t>(local_id), {OsdReachState::kUp, decided});
      if (!job_during_fetch) {
        app->CheckMirrorNeedsResync();
      } else {
        ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Resync job ran during the state download; check skipped");
      }
      g_published_once.store(true, std::memory_order_relaxed);
      g_push_warned.store(false, std::memory_order_relaxed);
      return true;
    }
  }

  if (!g_push_warned.exchange(true, std::memory_order_relaxed)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to push state to mgr node");
  }
  return decided_any;
}

OsdConsistencyState CoreSync::DecideResync(CombinedOsdState local, CombinedOsdState buddy, bool& forced_good) {
  SyncApp* app = SyncApp::OfCurrentThread();
  MirrorMapper* groups = app != nullptr ? app->mds_mirror_groups() : nullptr;
  const int role = groups != nullptr ? groups->peer_state(static_cast<uint16_t>(LocalNodeId())) : 0;
  // Also the way out when the thread has no application or no groups, so app can be used freely
  // below.
  if (role == 0) return OsdConsistencyState::kClean;

  CoreSync* sync = app->core_sync();
  // Applies only to a master that started dirty. With a dirty buddy no clean copy is left to
  // recover from, so this side declares itself good and asks for a full resync.
  if (sync != nullptr && role == 1 && sync->initial_state_.load() != 0) {
    if (buddy.consistency_state != OsdConsistencyState::kClean) {
      app->RequestFullResync();
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "### FORCE TO SET GOOD STATE ###");
      forced_good = true;
      return OsdConsistencyState::kClean;
    }
    // The buddy is clean, so nothing needs forcing any more. Control falls through, and a dirty
    // state still held is returned below.
    sync->initial_state_.exchange(0);
  }
  if (sync != nullptr) {
    // The held state outranks the mgr's entry: held 1 is returned even when the mgr lists this
    // server clean.
    const auto held = static_cast<OsdConsistencyState>(sync->consistency_state_.load());
    if (held == OsdConsistencyState::kWarning) return OsdConsistencyState::kWarning;
    if (IsDirty(held)) return held;
  }
  if (IsDirty(local.consistency_state)) return local.consistency_state;
  // A warning known only from the mgr is turned into kDirty2, whereas a warning held here was
  // returned unchanged above.
  if (local.consistency_state == OsdConsistencyState::kWarning) return OsdConsistencyState::kDirty2;
  // Tested after the dirty and warning cases, so a server listed as pending or down does not lose
  // such a mark.
  if (local.reach_state == OsdReachState::kPend || local.reach_state == OsdReachState::kDown) {
    return OsdConsistencyState::kClean;
  }
  return local.consistency_state;
}

OrvuErr CoreSync::PublishNodeStateChange(OsdConsistencyState old_state, OsdConsistencyState new_state, bool force) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return OrvuErr::RpcSendFailed;
  const uint32_t local_id = LocalNodeId();
  // The message fields refer to these one-element lists, so the lists must stay alive until
  // SendReq has returned.
  std::list<uint16_t> ids{static_cast<uint16_t>(local_id)};
  std::list<uint8_t> olds{static_cast<uint8_t>(old_state)};
  std::list<uint8_t> news{static_cast<uint8_t>(new_state)};
  // A report that changes nothing is routine and logged at debug level; a real change is logged as
  // a warning.
  ORVU_LOG(LogTopic::kGeneral, old_state == new_state ? kLogDbg : kLogWarn,
           "Sent ChangeOsdConsistencyStatesMsg local={} old_state={} new_state={}", local_id, StateName(old_state),
           StateName(new_state));

  ChangeOsdConsistencyStatesMsg msg;
  msg.node_type = static_cast<uint32_t>(NodeType::kMds);
  msg.ids.PointTo(&ids);
  msg.old_states.PointTo(&olds);
  msg.new_states.PointTo(&news);
  if (force) msg.set_feature_flags(ChangeOsdConsistencyStatesMsg::kFlagForce);
  AbstractApp* base = Thread::CurrentApp();
  MultiWorkQueue* queue = base != nullptr ? base->GetControlQueue() : nullptr;
  // Without the control queue nothing can be sent; that counts as no answer.
  const auto result = queue == nullptr ? OrvuErr::RpcSendFailed
                                       : static_cast<OrvuErr>(mc::MsgTk::SendReq(
                                             mgr, &msg, ChangeOsdConsistencyStatesMsg::kRespMsgType,
                                             app->network_planes(), queue));
  if (result == OrvuErr::RpcSendFailed) {
    if (!g_publish_no_reply_warned.exchange(true, std::memory_order_relaxed)) {
      ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to push node state to management node");
    }
  } else if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Mgr node did not accept node state update.");
    g_publish_no_reply_warned.store(false, std::memory_order_relaxed);
  } else {
    g_publish_no_reply_warned.store(false, std::memory_order_relaxed);
  }
  // Silence and refusal differ only in logging here; to the state exchange anything but OK means
  // another attempt.
  return result;
}
