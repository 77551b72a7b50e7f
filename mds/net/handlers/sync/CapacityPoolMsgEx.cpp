/*
 * Answers the query for capacity layers and turns two pushed requests into flags for CoreSync. The
 * query handler builds a map from pool id to layer lists and sends it. The two push handlers check
 * the sender, raise one atomic flag each and then acknowledge, so the work itself is not done when
 * the answer leaves.
 */
#include "mds/net/handlers/sync/CapacityPoolMsgEx.h"

#include <memory>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/sync/PushedUpdate.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/sync/CoreSync.h"

bool GetNodeCapacityPoolsMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kCapacity, kLogDbg, "Received a get node capacity pools msg. from={}", ctx.peer_name());
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  CapacityLayerMap map;
  const auto query = static_cast<CapacityPoolQueryType>(query_type());
  switch (query) {
    case CapacityPoolQueryType::kMetaNodes: {
      NodeCapacityPools* layers = app != nullptr ? app->mds_layers() : nullptr;
      // Metadata servers belong to no storage pool, so their lists go under key 0. Without a layer
      // object the entry holds four empty lists, not a missing key.
      map[0] = layers != nullptr ? layers->getPoolsAsLists() : std::vector<std::list<uint16_t>>(4);
      break;
    }
    case CapacityPoolQueryType::kOsds:
    case CapacityPoolQueryType::kOsdMirrorGroups:
    case CapacityPoolQueryType::kOsdEcGroups: {
      PoolStore* pools = app != nullptr ? app->pools() : nullptr;
      // Leaves only the switch: the requester still gets a reply, with an empty map.
      if (pools == nullptr) break;
      for (const std::shared_ptr<Pool>& pool : pools->GetPoolAsVec()) {
        if (query == CapacityPoolQueryType::kOsds) {
          map[pool->GetId()] = pool->osd_layers->getPoolsAsLists();
        } else if (query == CapacityPoolQueryType::kOsdMirrorGroups) {
          map[pool->GetId()] = pool->mirror_layers->getPoolsAsLists();
        } else {
          map[pool->GetId()] = pool->ec_layers->getPoolsAsLists();
        }
      }
      break;
    }
    default:
      ORVU_LOG(LogTopic::kCapacity, kLogWarn, "Invalid pool type. pool_type={}", query_type());
      // The one path that sends no reply.
      return false;
  }
  GetNodeCapacityPoolsRespMsg resp(&map);
  ctx.SendResponse(resp);
  return true;
}

bool RefreshCapacityPoolsMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kCapacity, kLogCtx, "Received RefreshCapacityPoolsMsg from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  // Raised before the acknowledgement. Setting a flag that is already up changes nothing, so
  // several requests arriving before CoreSync takes it merge into one.
  if (CoreSync* sync = app != nullptr ? app->core_sync() : nullptr) sync->force_capacity_pools_.exchange(true);
  pushed::Answer(*this, ctx, nullptr);
  return true;
}

bool PublishCapacitiesMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kCapacity, kLogDbg, "Received a pub capacities msg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  // A separate flag from the refresh one, so either request can be pending without the other.
  if (CoreSync* sync = app != nullptr ? app->core_sync() : nullptr) sync->force_publish_capacity_.exchange(true);
  pushed::Answer(*this, ctx, nullptr);
  return true;
}
