/*
 * Sends one disposal request to the group's secondary and sorts the outcome into nobody to ask, no
 * usable answer, or the secondary's own result.
 */
#include "mds/kv/RecycleSecondaryClient.h"

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/DisposalSlaveRecycleMsg.h"
#include "common/nodes/MsgLib.h"

namespace kv {

SecondaryAnswer RecycleSecondaryClient::DisposalSlaveRecycle(uint32_t recycleId, const std::string& eid) {
  SecondaryAnswer answer;
  if (!mds_groups_) return answer;
  uint16_t group = mds_groups_->GetLocalGroupID();
  // The default answer has result OK as well, so callers must check status before result.
  if (group == 0 || mds_groups_->GetGroup(group).slave == 0) return answer;

  recycle::DisposalSlaveRecycleMsg req(recycleId, eid);
  ReqRespNode target;
  target.id = group;
  target.node_store = mds_nodes_;
  target.group_map = mds_groups_;
  target.to_secondary = true;
  // The secondary disposes of its copy before it answers: removing an inode file may be slow.
  ReqRespArgs args(nullptr, &req, recycle::DisposalSlaveRecycleMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  auto* resp = dynamic_cast<recycle::DisposalSlaveRecycleRespMsg*>(args.resp_msg);
  // A successful send without a reply of the expected type also counts as unreachable; it gets
  // RpcSendFailed, so kUnreachable never carries OK.
  if (err != OrvuErr::OK || !resp) {
    answer.status = SecondaryAnswer::kUnreachable;
    answer.result = err == OrvuErr::OK ? OrvuErr::RpcSendFailed : err;
    return answer;
  }
  answer.status = SecondaryAnswer::kReplied;
  answer.result = static_cast<OrvuErr>(static_cast<int32_t>(resp->result));
  return answer;
}

}  // namespace kv
