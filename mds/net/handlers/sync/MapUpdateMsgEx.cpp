#include "mds/net/handlers/sync/MapUpdateMsgEx.h"

#include <memory>
#include <vector>

#include "common/cluster/OsdMapper.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "mds/net/handlers/sync/PushedUpdate.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"

bool RemoveNodeMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kStates, kLogDbg, "Received a RemoveNodeMsg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;

  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  NodeStoreServers* store = nullptr;
  if (app != nullptr) {
    if (node_type == static_cast<uint16_t>(NodeType::kMds)) store = app->mds_nodes();
    if (node_type == static_cast<uint16_t>(NodeType::kOss)) store = app->oss_nodes();
  }
  if (store != nullptr) {
    // Held across the removal so that the node's text can still be printed.
    std::shared_ptr<Node> node = store->RefNode(node_id);
    if (store->DelNode(node_id)) {
      ORVU_LOG(LogTopic::kStates, kLogInfo, "Node removed. node={}", node ? node->ToStr() : store->ToStr(node_id));
      NodeStoreServers* mds = app->mds_nodes();
      NodeStoreServers* oss = app->oss_nodes();
      ORVU_LOG(LogTopic::kStates, kLogInfo, "Number of nodes in the system. mds.size={}, oss.size={}",
               mds ? mds->GetSize() : 0, oss ? oss->GetSize() : 0);
    }
  }
  RemoveNodeRespMsg resp(0);
  pushed::Answer(*this, ctx, &resp);
  return true;
}

bool MapOsdsMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kStates, kLogDbg, "Received a map osds msg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;

  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  OsdMapper* mapper = app != nullptr ? app->osd_map() : nullptr;
  NodeStoreServers* oss = app != nullptr ? app->oss_nodes() : nullptr;
  std::vector<uint32_t> results;
  results.reserve(pairs.size());
  for (const OsdPoolPair& pair : pairs) {
    if (mapper == nullptr) {
      results.push_back(static_cast<uint32_t>(OrvuErr::InternalError));
      continue;
    }
    auto [err, added] = mapper->MapOsd(pair.osd_id, node_id, pair.pool_id, nullptr);
    results.push_back(static_cast<uint32_t>(err));
    if (added) {
      ORVU_LOG(LogTopic::kStates, kLogInfo, "Mapping osd. {} => {}", pair.osd_id,
               oss ? oss->ToStr(node_id) : std::to_string(node_id));
    }
  }
  MapOsdsRespMsg resp;
  resp.results.PointTo(&results);
  pushed::Answer(*this, ctx, &resp);
  return true;
}

bool UnmapOsdMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a UnmapOsdMsg. from={}, osd_id={}", ctx.peer_name(), osd_id);
  if (!pushed::FromMgr(*this, ctx)) return true;

  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  if (OsdMapper* mapper = app != nullptr ? app->osd_map() : nullptr) mapper->UnmapOsd(osd_id);
  UnmapOsdRespMsg resp(0);
  pushed::Answer(*this, ctx, &resp);
  return true;
}
