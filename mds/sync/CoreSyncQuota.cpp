// The exceeded-quota download of the management sync, and the request for the list of all
// management-node addresses.
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/cluster/AttachedStores.h"
#include "common/cluster/Pool.h"
#include "common/config/ICommonConfig.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"

namespace {

// Exceeded-quota ids are fetched per pool in four steps, user and group by size and then by inode,
// and each list is handed to the stores of the pool's targets. The first step doubles as a probe:
// its result code tells whether the management node supports quotas, and that answer overrides the
// local enforcement setting before the other three steps run. The first failing step ends its
// pool, while the remaining pools are still processed. The address request at the end is separate
// and goes out only while no master management node can be referenced.
struct QuotaStep {
  QuotaDataType type;
  QuotaLimitType limit;
  const char* failure;
  // The unknown-target line of the group-size step reads without the full stop.
  const char* unknown_osd;
};

// Both texts are format strings that are chosen at run time, so each needs exactly one placeholder
// for the target id.
constexpr const char* kUnknownOsd = "Failed to access exceeded quota store, unknown osd id. osd_id={}";
constexpr const char* kUnknownOsdNoStop = "Failed to access exceeded quota store, unknown osd id osd_id={}";

// The order matters: entry 0 is the probe whose result code switches enforcement, and the loop in
// DownloadExceedQuotaLists starts at entry 1.
const QuotaStep kQuotaSteps[] = {
    {QuotaDataType::kUser, QuotaLimitType::kSize, "Failed to fetch exceeded file size quota for users size",
     kUnknownOsd},
    {QuotaDataType::kGroup, QuotaLimitType::kSize, "Failed to fetch exceeded file size quota for groups size",
     kUnknownOsdNoStop},
    {QuotaDataType::kUser, QuotaLimitType::kInode, "Failed to fetch exceeded file number quota for users inode",
     kUnknownOsd},
    {QuotaDataType::kGroup, QuotaLimitType::kInode, "Failed to fetch exceeded file number quota for groups inode",
     kUnknownOsd},
};

// Fetches one list and hands it to every target of the pool; false (logged) when the fetch or
// a target's store failed.
bool FetchAndApply(SyncApp* app, const Pool& pool, const QuotaStep& step, OrvuErr& result) {
  std::list<uint32_t> ids;
  if (!CoreSync::DownloadExceedQuotaList(pool.GetId(), step.type, step.limit, &ids, result)) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "{}", step.failure);
    return false;
  }
  ExceededQuotaIface* stores = app != nullptr ? app->exceeded_quota_stores() : nullptr;
  // A copy, so that the emptiness test, the first id and the update all work on the same set of
  // targets.
  const Pool::IdSet osds = pool.osds();
  // A pool without targets counts as done. The fetch has already run by then, so the caller still
  // gets a result code to decide on enforcement.
  if (osds.empty()) return true;
  // Preset for the log line: with no stores object nothing else fills it in, and the message then
  // names the pool's first target. Reading begin() is valid because the empty set has returned
  // above.
  uint16_t missing = *osds.begin();
  if (stores == nullptr || !stores->UpdExceededQuotaOfOsds(osds, ids, step.type, step.limit, &missing)) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, fmt::runtime(step.unknown_osd), missing);
    return false;
  }
  return true;
}

}  // namespace

// True means only that an answer of the right type arrived; whether quotas are supported is in
// result. On false neither ids nor result has been changed.
bool CoreSync::DownloadExceedQuotaList(uint16_t pool_id, QuotaDataType type, QuotaLimitType limit,
                                       std::list<uint32_t>* ids, OrvuErr& result) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = app != nullptr ? app->RefMasterMgr(app->conn_mds_port_udp()) : nullptr;
  if (mgr == nullptr) return false;
  RequestExceededQuotaMsg req(type, limit, pool_id);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*mgr, &req, RequestExceededQuotaMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  auto* resp = dynamic_cast<RequestExceededQuotaRespMsg*>(ctx.resp_msg);
  if (ctx.err != OrvuErr::OK || resp == nullptr) return false;
  // Swapping takes over the list without copying its elements; whatever ids held before ends up in
  // the response.
  ids->swap(resp->ids);
  result = resp->result;
  return true;
}

// Also true when the management node does not support quotas, since switching enforcement off is
// then the whole job. A failure in steps 1 to 3 returns false but keeps enforcement on and the
// lists that were already applied.
bool CoreSync::DownloadExceedQuotaLists(const std::shared_ptr<Pool>& pool) {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (!pool) return false;
  OrvuErr result = OrvuErr::OK;
  if (!FetchAndApply(app, *pool, kQuotaSteps[0], result)) return false;

  // Read before either set_quota_enforcement call below, because the log lines compare the local
  // setting with the management node's answer.
  const bool local = app != nullptr && app->quota_enforcement();
  if (result == OrvuErr::NotSupported) {
    ORVU_LOG(LogTopic::kQuota, kLogDbg, "{}",
             local ? "Quota enabled one the mds server, but not on the mgr. The configuration from the mgr "
                     "overrides local setting"
                   : "Quota disabled by mgr");
    if (app != nullptr) app->set_quota_enforcement(false);
    return true;
  }
  ORVU_LOG(LogTopic::kQuota, kLogDbg, "{}",
           local ? "Quota enabled by mgr"
                 : "Quota is enabled on the mgr, but not enabled on the mds server. The configuration from the mgr "
                   "overrides local setting");
  if (app != nullptr) app->set_quota_enforcement(true);

  // The later answers' result codes say nothing the first did not.
  for (size_t i = 1; i < std::size(kQuotaSteps); ++i) {
    OrvuErr ignored = OrvuErr::OK;
    if (!FetchAndApply(app, *pool, kQuotaSteps[i], ignored)) return false;
  }
  return true;
}

// Goes on after a failed pool, so one bad pool does not keep the others from being refreshed. An
// empty vector gives true, a null entry counts as a failure. The enforcement switch belongs to the
// app, not to a pool, so the last pool whose first step succeeded decides it.
bool CoreSync::DownloadExceedQuotaLists(const std::vector<std::shared_ptr<Pool>>& pools) {
  bool all = true;
  for (const std::shared_ptr<Pool>& pool : pools) {
    if (!DownloadExceedQuotaLists(pool)) all = false;
  }
  return all;
}

void CoreSync::SendGetAllMgrIpMsgToMgr() {
  SyncApp* app = SyncApp::OfCurrentThread();
  // With a master at hand there is nothing to ask for. A missing app does not end the call here,
  // as the request needs just the configuration and the NodesApp.
  if (app != nullptr && app->RefMasterMgr(app->conn_mds_port_udp()) != nullptr) return;
  AbstractApp* base = Thread::CurrentApp();
  ICommonConfig* config = base != nullptr ? base->common_config() : nullptr;
  NodesApp* nodes = NodesApp::OfCurrentThread();
  if (config == nullptr || nodes == nullptr) return;
  std::string addresses;
  {
    // The shared lock covers only the copy of the address string, so a writer of the setting does
    // not have to wait for the send below.
    std::shared_lock<std::shared_mutex> lock(config->cluster_addr_lock);
    addresses = config->cluster_addr.value;
  }
  NodesTk::SendGetAllMgrIpMsg(addresses, static_cast<uint16_t>(config->conn_mgr_port_udp.Val()), nodes->GetUDPServer(),
                              false);
}
