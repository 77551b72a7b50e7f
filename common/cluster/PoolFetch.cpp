/*
 * Requests the pool list from a node and builds Pool objects from the reply, handing them over
 * only when every record was accepted.
 */
#include "common/cluster/PoolFetch.h"

#include "common/cluster/Pool.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/SimpleMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/toolkit/Log.h"

namespace NodesTk {

bool FetchPool(Node& node, std::vector<std::shared_ptr<Pool>>& pools, bool quiet) {
  SimpleMsg req(1066);
  req.set_feature_flags(GetPoolRespMsg::kFlagPaddedWithEC);
  ReqRespArgs args(&node, &req, GetPoolRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  if (quiet) args.flags = ReqRespArgs::kFlagQuietConnect | ReqRespArgs::kFlagQuiet;
  if (!MsgLib::SendReq(&args)) return false;
  auto* resp = dynamic_cast<GetPoolRespMsg*>(args.resp_msg);
  if (!resp) return false;
  // The request offers the erasure-coding part; the reply's own flag tells whether the records
  // really carry it.
  const bool with_ec = resp->IsFeatureFlagSet(GetPoolRespMsg::kFlagPaddedWithEC);
  // Collected aside, so that each early return leaves the caller's vector as it was.
  std::vector<std::shared_ptr<Pool>> made;
  for (const PoolRecord& rec : resp->pools.get()) {
    auto pool = std::make_shared<Pool>(rec.id, rec.description);
    if (!pool->InitFromRecord(rec, with_ec)) {
      ORVU_LOG(LogTopic::kPool, kLogErr, "Damaged pool record in download pool_id={}", rec.id);
      return false;
    }
    made.push_back(std::move(pool));
  }
  pools.swap(made);
  return true;
}

}  // namespace NodesTk
