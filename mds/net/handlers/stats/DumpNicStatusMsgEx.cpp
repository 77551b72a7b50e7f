/*
 * Collects peer reachability rows and the local NIC lists into one reply, which goes out whatever
 * type was asked for. The node type selects the registries, 0 meaning all three, and RowsOf turns
 * each one into rows against the same clock reading. A missing app or registry just leaves its
 * rows empty.
 */
#include "mds/net/handlers/stats/DumpNicStatusMsgEx.h"

#include <memory>
#include <mutex>

#include "common/net/sock/NetApp.h"
#include "common/nodes/MsgTk.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/stats/StatsApp.h"

namespace {

std::vector<DumpNicStatusData> RowsOf(NodeStoreServers* store, const struct timespec& now) {
  // An absent registry yields no rows rather than an error, so the receiver can't tell it from one
  // with nothing to report.
  if (store == nullptr) return {};
  return mc::MsgTk::GetNicStatusData(store->RefAllNodes(), now);
}

}  // namespace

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
    // An unknown type sets InvalidArgument but doesn't return: the NIC lists below are still
    // filled in and the reply is sent.
    default:
      if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogWarn)) {
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Unsupport node_type={}",
                 NodeTypeToStr(static_cast<NodeType>(static_cast<uint32_t>(type))));
      }
      reply.result = static_cast<uint32_t>(OrvuErr::InvalidArgument);
      break;
  }
  if (NetApp* net = NetApp::OfCurrentThread()) {
    // The shared_ptr held here keeps the list alive while it is copied; a null one leaves the
    // reply's field as it was.
    if (std::shared_ptr<std::list<NicAddress>> local = net->local_nic_list_ptr()) reply.local_nics = *local;
    if (std::shared_ptr<std::list<NicAddress>> sync = net->sync_nic_list_ptr()) reply.sync_nics = *sync;
  }
  ctx.SendResponse(reply);
  return true;
}
