#include "mds/net/handlers/stats/DumpNicStatusMsgEx.h"

#include <memory>
#include <mutex>

#include "common/net/sock/NetApp.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/stats/StatsApp.h"

namespace {

int64_t AgeSecs(const struct timespec& since, const struct timespec& now) {
  int64_t ms = (static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
  return ms / 1000;
}

void AddPoolRows(const Node& node, NodeConnPool* pool, bool sync, const struct timespec& now,
                 std::vector<DumpNicStatusData>* rows) {
  if (pool == nullptr) return;
  std::shared_ptr<std::list<NicAddress>> nics = pool->nic_list_ptr();
  if (nics == nullptr) return;
  for (NicAddress& nic : *nics) {
    std::lock_guard<std::mutex> lock(nic.unreachable_mutex());
    if (nic.unreachable().empty()) continue;
    DumpNicStatusData row;
    row.node_id = static_cast<uint16_t>(node.num_id());
    row.sync_pool = sync;
    row.nic_type = nic.type;
    row.ip = nic.ip.ToStr();
    for (const auto& [local, since] : nic.unreachable()) {
      DumpNicUnreachable entry;
      if (local != nullptr) {
        entry.ip = local->ip.ToStr();
      } else {
        entry.ip = nic.ip.IsIpv4() ? "0.0.0.0" : "::";
      }
      entry.age_secs = static_cast<uint64_t>(AgeSecs(since, now));
      row.unreachable.push_back(std::move(entry));
    }
    rows->push_back(std::move(row));
  }
}

std::vector<DumpNicStatusData> RowsOf(NodeStoreServers* store, const struct timespec& now) {
  if (store == nullptr) return {};
  return DumpNicStatusMsgEx::GetNicStatusData(store->RefAllNodes(), now);
}

}  // namespace

std::vector<DumpNicStatusData> DumpNicStatusMsgEx::GetNicStatusData(const NodeRefs& nodes,
                                                                    const struct timespec& now) {
  std::vector<DumpNicStatusData> rows;
  for (const NodeRef& node : nodes) {
    if (node == nullptr) continue;
    AddPoolRows(*node, node->conn_pool(), false, now, &rows);
    AddPoolRows(*node, node->sync_pool(), true, now, &rows);
  }
  return rows;
}

bool DumpNicStatusMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogDbg)) {
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Received DumpNicStatusMsgEx from={}", ctx.peer_name());
  }
  StatsApp* app = StatsApp::OfCurrentThread();
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  DumpNicStatusRespMsg reply;
  const int type = node_type();
  switch (type) {
    case 0:
      if (app != nullptr) {
        reply.mgr_rows = RowsOf(app->mgr_nodes(), now);
        reply.mds_rows = RowsOf(app->mds_nodes(), now);
        reply.oss_rows = RowsOf(app->oss_nodes(), now);
      }
      break;
    case static_cast<int>(NodeType::kMgr):
      if (app != nullptr) reply.mgr_rows = RowsOf(app->mgr_nodes(), now);
      break;
    case static_cast<int>(NodeType::kMds):
      if (app != nullptr) reply.mds_rows = RowsOf(app->mds_nodes(), now);
      break;
    case static_cast<int>(NodeType::kOss):
      if (app != nullptr) reply.oss_rows = RowsOf(app->oss_nodes(), now);
      break;
    default:
      if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogWarn)) {
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Unsupport node_type={}",
                 NodeTypeToStr(static_cast<NodeType>(static_cast<uint32_t>(type))));
      }
      reply.result = static_cast<uint32_t>(OrvuErr::InvalidArgument);
      break;
  }
  if (NetApp* net = NetApp::OfCurrentThread()) {
    if (std::shared_ptr<std::list<NicAddress>> local = net->local_nic_list_ptr()) reply.local_nics = *local;
    if (std::shared_ptr<std::list<NicAddress>> sync = net->sync_nic_list_ptr()) reply.sync_nics = *sync;
  }
  ctx.SendResponse(reply);
  return true;
}
