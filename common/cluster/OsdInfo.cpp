/*
 * Asks a storage server for one target's space and inode figures in a single exchange and returns
 * the result code carried by the reply. Each output pointer may be null.
 */
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"

OrvuErr OsdInfo::StatOsdPath(Node& server, uint16_t osd_id, int64_t* free_bytes,
                             int64_t* total_bytes, int64_t* free_inodes, int64_t* total_inodes,
                             bool feature_flag, RpcTimeoutCfg timeout) {
  StatOsdPathMsg req(osd_id);
  req.set_feature_flags(feature_flag ? 1 : 0);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(server, &req, StatOsdPathRespMsg::kMsgType, timeout);
  const auto* resp = dynamic_cast<const StatOsdPathRespMsg*>(ctx.resp_msg);
  // A missing or differently typed reply makes the cast null, so it ends like a failed exchange,
  // with the outputs untouched.
  if (ctx.err != OrvuErr::OK || !resp) return OrvuErr::RpcSendFailed;
  // The argument order differs from the reply's field order.
  if (free_bytes) *free_bytes = resp->space_free();
  if (total_bytes) *total_bytes = resp->space_total();
  if (free_inodes) *free_inodes = resp->inodes_free();
  if (total_inodes) *total_inodes = resp->inodes_total();
  return static_cast<OrvuErr>(resp->result());
}
