/*
 * Fills one Data record from several modules in turn and sends it with a single list of load
 * samples. Process measures the capacity, adds up the client sessions, copies the local node's
 * identity, sums the samples with the helpers of GetHighResStatsMsgEx, and last reads the queue
 * lengths and the root owner. A module that is absent leaves its fields at their defaults and does
 * not stop the reply.
 */
#include "mds/net/handlers/stats/RequestMdsDataMsgEx.h"

#include <list>
#include <set>
#include <vector>

#include "common/config/SettingDefaults.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/handlers/stats/GetHighResStatsMsgEx.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/HighResStatsSource.h"
#include "mds/stats/StatsApp.h"

namespace {

// Process sums only the first group but still expects this many from the collector; with any other
// number it uses none of them.
constexpr size_t kStatsGroups = 5;

}  // namespace

int RequestMdsDataMsgEx::StatOsdPath(StatsApp* app, long* space_total, long* space_free, long* inodes_total,
                                     long* inodes_free) {
  std::string path = app != nullptr ? app->meta_path() : std::string(setting_defaults::kMdsDataDir);
  // The figures go to locals first, so a failed measurement leaves the caller's outputs untouched.
  int64_t total = 0, free = 0, itotal = 0, ifree = 0;
  if (!StorageTk::StatOsdPath(path, &total, &free, &itotal, &ifree)) {
    if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogWarn)) {
      ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to statfs() oss path. path={}", path);
    }
    return 1;
  }
  // Runs only after a successful measurement and can change just the two free figures; the totals
  // are not passed to it.
  StorageTk::StatOsdPathOverride(path, &free, &ifree);
  *space_total = total;
  *space_free = free;
  *inodes_total = itotal;
  *inodes_free = ifree;
  return 0;
}

bool RequestMdsDataMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogCtx)) {
    ORVU_LOG(LogTopic::kStates, kLogCtx, "Received RequestMdsDataMsg from={}", ctx.peer_name());
  }
  StatsApp* app = StatsApp::OfCurrentThread();
  RequestMdsDataRespMsg::Data data;

  long total = 0, free = 0, itotal = 0, ifree = 0;
  // The return code is not needed here: on failure the four zeros set above stay and are sent as
  // the capacity.
  StatOsdPath(app, &total, &free, &itotal, &ifree);
  data.space_total = total;
  data.space_free = free;
  data.inodes_total = itotal;
  data.inodes_free = ifree;

  if (app != nullptr) {
    size_t sessions = 0;
    // The sizes of the two stores are simply added, without matching their entries against each
    // other.
    if (SessionStore* s = app->session_store()) sessions += s->GetSize(NodeType::kClient);
    if (SessionStore* s = app->mirrored_session_store()) sessions += s->GetSize(NodeType::kClient);
    data.client_session_count = static_cast<uint32_t>(sessions);
  }

  // Held until the end of the call, because the root comparison further down needs the node again.
  std::shared_ptr<Node> local = app != nullptr ? app->local_node_ref() : nullptr;
  if (local != nullptr) {
    data.node_name = local->name();
    data.node_id = local->num_id();
    if (NodeConnPool* pool = local->conn_pool()) data.nic_list = pool->nic_list();
  }

  // Texts are not checked one by one here. An unknown one becomes -1, which keeps the filter on;
  // with no texts the set is empty and the samples are summed over all networks.
  std::set<int> ids = GetHighResStatsMsgEx::CidrIds(GetcidrStrSet());
  std::vector<std::list<HighResolutionCidrStatsMap>> lists;
  if (HighResStatsSource* collector = app != nullptr ? app->stats_collector() : nullptr) {
    collector->GatherStatsSince(last_stats_time_ms(), lists);
  }
  HighResStatsList stats;
  // Also taken when there is no collector, since lists is then empty; the reply carries one
  // default record instead of none. The test also guarantees that lists.front() exists below.
  if (lists.size() != kStatsGroups) {
    if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogWarn)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpect stats size expect={} actual={}", kStatsGroups, lists.size());
    }
    stats.emplace_back();
  } else {
    stats = GetHighResStatsMsgEx::SumSamples(lists.front(), ids);
  }

  if (app != nullptr) {
    // Each queue is read in turn, so the two totals add lengths taken at slightly different
    // moments.
    for (MultiWorkQueue* queue : app->normal_work_queues()) {
      data.indirect_work_count += static_cast<uint32_t>(queue->indirect_work_list_size());
      data.direct_work_count += static_cast<uint32_t>(queue->direct_work_list_size());
    }
    if (NodeStoreServers* mds = app->mds_nodes(); mds != nullptr && local != nullptr) {
      // A mirrored root is recorded under its group's id, and that id is what is compared.
      data.is_root = mds->root_node_id() == local->num_id();
    }
  }

  RequestMdsDataRespMsg reply(std::move(data), &stats);
  ctx.SendResponse(reply);
  if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogCtx)) {
    ORVU_LOG(LogTopic::kStates, kLogCtx, "Sent a msg to agent. msg_type={}", RequestMdsDataRespMsg::kMsgType);
  }
  return true;
}
