/*
 * Carries a disposal entry and the outcome of its collection to the mirror secondary, and rebuilds
 * the entry from such a message. FillDisposalMsg and EntryOfDisposalMsg must stay in step, since
 * an entry field handled by only one of them is lost on the way. SendDisposalToSecondary sends the
 * filled message and waits for the answer.
 */
#include "mds/cleanup/DisposalPeerMsg.h"

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/nodes/MsgLib.h"

namespace cleanup {

void FillDisposalMsg(const DisposalEntry& e, const GcOutcome& outcome, DeleteDisposalEntriesMsg& msg) {
  msg.set_feature_flags(DeleteDisposalEntriesMsg::kFlagExtended);
  msg.header().compat_flags = DeleteDisposalEntriesMsg::kCompatFlags;
  msg.mirrored = e.mirrored;
  msg.uid = e.uid;
  msg.gid = e.gid;
  msg.entry_format = DeleteDisposalEntriesMsg::kEntryFormat;
  msg.tiering = e.tiering;
  msg.layer = e.layer;
  // Sent unsigned and cast back by EntryOfDisposalMsg: -1 travels as 0xFFFFFFFF and is -1 again.
  msg.pattern = static_cast<uint32_t>(e.pattern);
  msg.targets = e.osds;
  msg.eid = e.eid;
  msg.path_info = e.path_info;
  msg.ext_count = 2;
  msg.binfo = e.binfo;
  msg.peid = e.peid;
  msg.project = e.project;
  msg.s3_size = e.s3_size;
  msg.reserved = {};
  msg.quota_done = outcome.quota_done;
  msg.deleted = outcome.deleted;
  msg.moved = outcome.moved;
  msg.from_err = outcome.from_err;
}

DisposalEntry EntryOfDisposalMsg(const DeleteDisposalEntriesMsg& msg) {
  DisposalEntry e;
  e.mirrored = msg.mirrored;
  e.uid = msg.uid;
  e.gid = msg.gid;
  e.binfo = msg.binfo;
  e.tiering = msg.tiering;
  e.layer = msg.layer;
  e.pattern = static_cast<int32_t>(msg.pattern);
  e.osds = msg.targets;
  e.eid = msg.eid;
  e.peid = msg.peid;
  e.path_info = msg.path_info;
  e.project = msg.project;
  e.s3_size = msg.s3_size;
  return e;
}

// Callers must look at delivered first: without a reply, result keeps its default OK. A refusal by
// the secondary comes back as delivered true with another result.
GcPeerReply SendDisposalToSecondary(NodeStoreServers* mdsNodes, MirrorMapper* mdsGroups, DeleteDisposalEntriesMsg& msg) {
  GcPeerReply reply;
  if (mdsNodes == nullptr || mdsGroups == nullptr) return reply;
  const uint16_t group = mdsGroups->GetLocalGroupID();
  // Group 0 is ruled out before GetGroup is asked; without a group or a secondary nothing is sent.
  if (group == 0 || mdsGroups->GetGroup(group).slave == 0) return reply;
  ReqRespNode target;
  target.id = group;
  target.node_store = mdsNodes;
  target.group_map = mdsGroups;
  target.to_secondary = true;
  ReqRespArgs args(nullptr, &msg, DeleteDisposalEntriesMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  const auto* resp = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
  // A reply of an unexpected type counts as not delivered.
  if (err != OrvuErr::OK || resp == nullptr) return reply;
  reply.delivered = true;
  reply.result = static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
  return reply;
}

}  // namespace cleanup
