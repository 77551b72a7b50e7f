/*
 * Accepts a list of over-quota ids from a management node and hands it to the stores of all
 * storage targets in one pool. Process checks the sender and sends the reply; Apply looks up the
 * enforcement switch, the pool, its targets and the stores in that order and stops at the first
 * that is missing. No store is changed before the final call to UpdExceededQuotaOfOsds.
 */
#include "mds/net/handlers/quota/SetExceededQuotaMsgEx.h"

#include <memory>

#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/quota/QuotaHandlerApp.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/sync/SyncApp.h"

QuotaHandlerApp* QuotaHandlerApp::OfCurrentThread() { return CurrentAppAs<QuotaHandlerApp>(); }

namespace {

OrvuErr Apply(const SetExceededQuotaMsg& msg, const std::string& peer) {
  SyncApp* app = SyncApp::OfCurrentThread();
  // With enforcement off the list is answered with an error instead of being dropped silently, so
  // the sender learns that the two configurations differ.
  if (app == nullptr || !app->quota_enforcement()) {
    ORVU_LOG(LogTopic::kQuota, kLogErr,
             "Failed to set exceeded quota ids. Configuration problem detected. The mgr on {} has quota enforcement "
             "enabled, but not this oss node. Fix this configuration problem or quota enforcement will not work "
             "correctly. If quota enforcement Settings have changed recently in the mgr configuration, please "
             "restart all orvu services.",
             peer);
    return OrvuErr::InternalError;
  }
  PoolStore* pools = app->pools();
  std::shared_ptr<Pool> pool = pools != nullptr ? pools->GetPool(msg.pool_id) : nullptr;
  if (!pool) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn,
             "Failed to set exceeded quota, because requested pool doesn't exist on metadata server. pool_id={}",
             msg.pool_id);
    return OrvuErr::UnknownPool;
  }
  // A local copy of the target ids, so the emptiness test, the first id and the update all work on
  // the same set.
  const Pool::IdSet osds = pool->osds();
  // A pool without targets has nothing to update and counts as a success. The return also guards
  // the dereference of osds.begin() below.
  if (osds.empty()) return OrvuErr::OK;
  QuotaHandlerApp* quota_app = QuotaHandlerApp::OfCurrentThread();
  ExceededQuotaPerOsd* stores = quota_app != nullptr ? quota_app->exceeded_quota_per_osd() : nullptr;
  // Preset to the lowest target id so that the log line has a target to name when there are no
  // stores and the update is never called.
  uint16_t missing = *osds.begin();
  if (stores == nullptr || !stores->UpdExceededQuotaOfOsds(osds, msg.ids, msg.data_type, msg.limit_type, &missing)) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to access exceeded quota store, unknown osd. osd_id={}", missing);
    return OrvuErr::UnknownOsd;
  }
  return OrvuErr::OK;
}

}  // namespace

bool SetExceededQuotaMsgEx::Process(RespCtx& ctx) {
  const std::string peer = ctx.peer_name();
  ORVU_LOG(LogTopic::kQuota, kLogDbg, "Received a set softquota msg. from={}", peer);
  // Starts as a refusal; only a sender that passes the check below replaces it with the result of
  // Apply.
  OrvuErr result = OrvuErr::PermissionDenied;
  if (SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) {
    result = Apply(*this, peer);
  } else {
    SenderCheck::LogRefused("SetExceededQuota", ctx.peer(), ctx.sock());
  }
  ctx.SendResponse(SetExceededQuotaRespMsg(static_cast<uint32_t>(result)));
  return true;
}
