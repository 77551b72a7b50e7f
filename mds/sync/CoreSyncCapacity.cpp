// The capacity steps of the management sync: downloading the capacity layers, measuring and
// publishing this server's own capacity, and the pools-refresh request.
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/AbstractUDPServer.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeDatagramTarget.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/StorageTk.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"

namespace {

constexpr size_t kLayerCount = 4;
constexpr uint16_t kDefaultPoolId = 1;
constexpr int kRefreshAckWaitMs = 1000;
// Handed to SendToNodeWithAck together with kRefreshAckWaitMs, so a change to either one alters
// how long the calling thread can be held in ForceMgmtdPoolsRefresh.
constexpr int kRefreshSends = 4;

// Touched by the management-sync thread only (see PublishNodeCapacity).
bool g_first_refresh_pending = true;
// Keeps a run of failed pushes down to one warning. It is cleared as soon as the mgr answers, even
// with a refusal, so the next outage is logged again.
bool g_push_failure_logged = false;

// Yields null without an app, so a caller that got a non-null mgr may use its app pointer without
// a further check. PublishNodeCapacity relies on this.
std::shared_ptr<Node> MasterMgr(SyncApp* app) {
  return app != nullptr ? app->RefMasterMgr(app->conn_mds_port_udp()) : nullptr;
}

// Falls back to 0 when the thread has no NodesApp or the app has no local node.
uint32_t LocalNodeId() {
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  return local != nullptr ? local->num_id() : 0;
}

// Four lists, whatever the answer carried: missing ones empty, extra ones dropped.
std::vector<std::list<uint16_t>> FourLists(const std::vector<std::list<uint16_t>>* lists) {
  std::vector<std::list<uint16_t>> out(kLayerCount);
  if (lists == nullptr) return out;
  // Both bounds matter: an answer with two lists fills out[0] and out[1] and leaves the other two
  // empty, while one with six stops after out[3].
  for (size_t i = 0; i < kLayerCount && i < lists->size(); ++i) out[i] = (*lists)[i];
  return out;
}

// The layers are replaced only after a successful download, so a failed one leaves the previous
// state in place. The result speaks for the download alone: it is true even if there is no target
// object to fill.
bool UpdateMetaKind(CapacityPoolQueryType query, NodeCapacityPools* (SyncApp::*layers)()) {
  auto [ok, map] = CoreSync::DownloadCapacityPools(query);
  if (!ok) return false;
  SyncApp* app = SyncApp::OfCurrentThread();
  NodeCapacityPools* target = app != nullptr ? (app->*layers)() : nullptr;
  // Metadata layers are not split by pool, so they are looked up under key 0. If an answer lacks
  // that key, FourLists gets null and the target is synced with four empty lists.
  auto it = map.find(0);
  if (target != nullptr) target->SyncLayersFromLists(FourLists(it != map.end() ? &it->second : nullptr), true);
  return true;
}

// Applies one downloaded answer pool by pool. An unknown pool is skipped and turns the result
// false, but the remaining pools are still updated; with pools 1, 7 and 9 and only 7 unknown, 1
// and 9 get their new layers. Pools the answer doesn't mention are not touched.
bool UpdatePoolKind(CapacityPoolQueryType query) {
  auto [ok, map] = CoreSync::DownloadCapacityPools(query);
  if (!ok) return false;
  SyncApp* app = SyncApp::OfCurrentThread();
  PoolStore* pools = app != nullptr ? app->pools() : nullptr;
  std::map<uint16_t, uint32_t> mapping;
  if (query == CapacityPoolQueryType::kOsds) {
    // Read once before the loop, so every pool in this pass works from the same mapping. Without
    // an OsdMapper it stays empty.
    if (OsdMapper* osds = app != nullptr ? app->osd_map() : nullptr) osds->GetMapping(mapping);
  }
  const LogTopic topic = query == CapacityPoolQueryType::kOsdStandbyGroups ? LogTopic::kStandby : LogTopic::kCapacity;
  bool all_known = true;
  for (const auto& [pool_id, lists] : map) {
    std::shared_ptr<Pool> pool = pools != nullptr ? pools->GetPool(pool_id) : nullptr;
    if (!pool) {
      ORVU_LOG(topic, kLogWarn, "Received capacity layer for unknown pool. pool={}", pool_id);
      all_known = false;
      continue;
    }
    std::vector<std::list<uint16_t>> four = FourLists(&lists);
    switch (query) {
      case CapacityPoolQueryType::kOsds: {
        // The layer object takes the mapping's content; each pool gets its own copy.
        std::map<uint16_t, uint32_t> copy = mapping;
        pool->osd_layers->SyncLayersFromLists(four, copy);
        break;
      }
      case CapacityPoolQueryType::kOsdMirrorGroups:
        // The last argument is true for pool 1 and false for any other pool, as with the EC groups
        // below; standby groups pass false for every pool.
        pool->mirror_layers->SyncLayersFromLists(four, pool_id == kDefaultPoolId);
        break;
      case CapacityPoolQueryType::kOsdStandbyGroups: pool->standby_layers->SyncLayersFromLists(four, false); break;
      case CapacityPoolQueryType::kOsdEcGroups:
        pool->ec_layers->SyncLayersFromLists(four, pool_id == kDefaultPoolId);
        break;
      default: break;
    }
  }
  return all_known;
}

}  // namespace

// The flag separates a failed request from a valid but empty answer. Callers must test it before
// using the map, because both cases can carry an empty one.
std::pair<bool, CoreSync::LayerLists> CoreSync::DownloadCapacityPools(CapacityPoolQueryType query) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) return {false, {}};
  GetNodeCapacityPoolsMsg req(query);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*mgr, &req, GetNodeCapacityPoolsRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  // A missing response and one of another type both end up as null here, so a single check covers
  // them.
  auto* resp = dynamic_cast<GetNodeCapacityPoolsRespMsg*>(ctx.resp_msg);
  if (ctx.err != OrvuErr::OK || resp == nullptr) return {false, {}};
  return {true, resp->layers()};
}

bool CoreSync::UpdateMetaCapacityPools() {
  return UpdateMetaKind(CapacityPoolQueryType::kMetaNodes, &SyncApp::mds_layers);
}
bool CoreSync::UpdateMetaMirrorCapacityPools() {
  return UpdateMetaKind(CapacityPoolQueryType::kMetaMirrorGroups, &SyncApp::mds_group_layers);
}
bool CoreSync::UpdateOsdCapacityPools() { return UpdatePoolKind(CapacityPoolQueryType::kOsds); }
bool CoreSync::UpdateOsdMirrorCapacityPools() { return UpdatePoolKind(CapacityPoolQueryType::kOsdMirrorGroups); }
bool CoreSync::UpdateOsdStandbyCapacityPools() { return UpdatePoolKind(CapacityPoolQueryType::kOsdStandbyGroups); }
bool CoreSync::UpdateOsdECCapacityPools() { return UpdatePoolKind(CapacityPoolQueryType::kOsdEcGroups); }

// All four outputs are always written. If the stat call fails they become -1, which callers must
// expect instead of a byte or inode count.
void CoreSync::GetStatInfo(int64_t* total_bytes, int64_t* free_bytes, int64_t* total_inodes, int64_t* free_inodes) {
  SyncApp* app = SyncApp::OfCurrentThread();
  const std::string dir = app != nullptr ? app->mds_data_dir() : "";
  if (!StorageTk::StatOsdPath(dir, total_bytes, free_bytes, total_inodes, free_inodes)) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to statfs() osd. path={}, sys_err={}", dir, std::strerror(errno));
    *total_bytes = *free_bytes = *total_inodes = *free_inodes = -1;
  }
  // Runs after a failed stat as well, and is given only the free values; the totals keep what was
  // set above.
  StorageTk::StatOsdPathOverride(dir, free_bytes, free_inodes);
}

void CoreSync::PublishNodeCapacity() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) {
    ORVU_LOG(LogTopic::kCapacity, kLogWarn, "Failed to reference master mgr");
    return;
  }
  int64_t total_bytes = 0, free_bytes = 0, total_inodes = 0, free_inodes = 0;
  GetStatInfo(&total_bytes, &free_bytes, &total_inodes, &free_inodes);
  // Both ratios must be above 0, otherwise the write flag is left as it is. This comes before the
  // send, so the local flag follows the new figures even when the mgr does not answer.
  if (app->inode_full_ratio() > 0 && app->space_full_ratio() > 0) {
    app->UpdateMdsWriteFlag(total_bytes, free_bytes, total_inodes, free_inodes);
  }

  CoreSync* sync = app->core_sync();
  // The message is given this vector's address below, so the vector must stay alive and unchanged
  // in size until SendReq has returned; info also refers into it.
  std::vector<OsdInfo> infos(1);
  OsdInfo& info = infos[0];
  info.id = static_cast<uint16_t>(LocalNodeId());
  info.path = app->mds_data_dir();
  info.total_bytes = total_bytes;
  info.free_bytes = free_bytes;
  info.total_inodes = total_inodes;
  info.free_inodes = free_inodes;
  info.consistency_state = static_cast<uint8_t>(sync != nullptr ? sync->consistency_state_.load() : 0);
  SetOsdInfoMsg msg;
  msg.node_type = static_cast<uint32_t>(NodeType::kMds);
  msg.infos.PointTo(&infos);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*mgr, &msg, SetOsdInfoMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  auto* resp = dynamic_cast<SetOsdInfoRespMsg*>(ctx.resp_msg);
  if (ctx.err != OrvuErr::OK || resp == nullptr) {
    if (!g_push_failure_logged) ORVU_LOG(LogTopic::kCapacity, kLogWarn, "Failed to push free space to mgr node");
    g_push_failure_logged = true;
    return;
  }
  // Reset before the value is checked: a refusal still proves that the mgr was reached, and it
  // gets its own warning each time.
  g_push_failure_logged = false;
  if (resp->value() != 0) {
    ORVU_LOG(LogTopic::kCapacity, kLogWarn, "Mgr node did not accept free space info msg");
    return;
  }
  // Reached only once the mgr has accepted this server's figures, so the first refresh request
  // never precedes them. The flag drops after one attempt, whether or not that was acknowledged,
  // since ForceMgmtdPoolsRefresh returns nothing.
  if (g_first_refresh_pending) {
    ForceMgmtdPoolsRefresh();
    g_first_refresh_pending = false;
  }
}

// Best effort: the request goes out as a datagram with acknowledgement, and a failure is only
// logged, so callers cannot tell whether the mgr took it.
void CoreSync::ForceMgmtdPoolsRefresh() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) {
    ORVU_LOG(LogTopic::kPool, kLogWarn, "Failed to reference master mgr");
    return;
  }
  NodesApp* nodes = NodesApp::OfCurrentThread();
  AbstractUDPServer* udp = nodes != nullptr ? nodes->GetUDPServer() : nullptr;
  RefreshCapacityPoolsMsg msg;
  // Without a UDP server the short circuit leaves acked false, which ends in the same debug line
  // as an unanswered request.
  bool acked = udp != nullptr && udp->SendToNodeWithAck(std::make_shared<NodeDatagramTarget>(mgr), &msg, false,
                                                         kRefreshAckWaitMs, kRefreshSends);
  if (!acked) ORVU_LOG(LogTopic::kPool, kLogDbg, "Mgr node did not accept pools refresh request");
}
