/*
 * Sends the redo's requests to other metadata servers and folds each outcome into a RedoPeerReply.
 * The two owner requests share SendToOwner and then read the typed response out of the same args,
 * while the request to the secondary builds its own target from the local mirror group. A reply
 * counts as delivered only when the send succeeded and the response has the expected type, so
 * result carries an answer only then. The op-log flush and the clocks are small defaults beside
 * them.
 */
#include "mds/cleanup/RedoEnv.h"

#include <time.h>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/nodes/MsgLib.h"
#include "mds/kv/MetaKV.h"

namespace cleanup {

namespace {
// The owner or the secondary may be busy with a large directory; the redo waits rather than
// count a slow peer as gone.
constexpr int32_t kPeerTimeoutMs = 120000;
}  // namespace

// args.req to the node named by ei's owner id; a mirrored entry names its
// owner's mirror group, whose master answers. The answer stays with args.
RedoPeerReply RedoEnv::SendToOwner(const EntryInfo& ei, ReqRespArgs& args) {
  RedoPeerReply reply;
  ReqRespNode target;
  target.id = ei.owner_node_id;
  target.node_store = redo_mds_nodes();
  target.state_store = redo_mds_states();
  // With a group map the id is looked up as a mirror group; without one it names a node directly.
  target.group_map = ei.IsMirrored() ? redo_mds_mirror_map() : nullptr;
  target.to_secondary = false;
  if (target.node_store == nullptr) {
    reply.send_err = OrvuErr::UknownNode;
    return reply;
  }
  reply.send_err = MsgLib::SendReqToNode(&target, &args);
  // An OK send without a response object must not pass as an answer, so it becomes a send failure
  // before delivered is derived.
  if (reply.send_err == OrvuErr::OK && args.resp_msg == nullptr) reply.send_err = OrvuErr::RpcSendFailed;
  reply.delivered = reply.send_err == OrvuErr::OK;
  return reply;
}

RedoPeerReply RedoEnv::redo_stat_owner(const EntryInfo& ei) {
  StatMsg req(ei);
  ReqRespArgs args(nullptr, &req, StatRespMsg::kMsgType, RpcTimeoutCfg::Min(kPeerTimeoutMs));
  RedoPeerReply reply = SendToOwner(ei, args);
  const auto* resp = dynamic_cast<const StatRespMsg*>(args.resp_msg);
  // Resetting delivered for a response of another type also keeps the next line from dereferencing
  // a null resp.
  if (reply.delivered && resp == nullptr) reply = RedoPeerReply{false, OrvuErr::RpcSendFailed, OrvuErr::OK};
  if (reply.delivered) reply.result = resp->result;
  return reply;
}

RedoPeerReply RedoEnv::redo_rm_owner_inode(const EntryInfo& ei) {
  RmLocalDirMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.ei = ei;
  ReqRespArgs args(nullptr, &req, RmLocalDirMsg::kRespMsgType, RpcTimeoutCfg::Min(kPeerTimeoutMs));
  RedoPeerReply reply = SendToOwner(ei, args);
  const auto* resp = dynamic_cast<const RmLocalDirRespMsg*>(args.resp_msg);
  if (reply.delivered && resp == nullptr) reply = RedoPeerReply{false, OrvuErr::RpcSendFailed, OrvuErr::OK};
  if (reply.delivered) reply.result = static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
  return reply;
}

RedoPeerReply RedoEnv::redo_tell_secondary(SyncRedoLogMsg& msg) {
  RedoPeerReply reply;
  MirrorMapper* groups = redo_mds_mirror_map();
  NodeStoreServers* nodes = redo_mds_nodes();
  const uint16_t group = groups != nullptr ? groups->GetLocalGroupID() : 0;
  // Group 0 also covers a missing map, so the test for it must come before GetGroup: a nonzero
  // group proves that groups is set. A group whose slave is 0 has nobody to tell.
  if (nodes == nullptr || group == 0 || groups->GetGroup(group).slave == 0) {
    reply.send_err = OrvuErr::UknownNode;
    return reply;
  }
  ReqRespNode target;
  // The id names the group, and to_secondary steers the request to its slave rather than its
  // master.
  target.id = group;
  target.node_store = nodes;
  target.group_map = groups;
  target.to_secondary = true;
  ReqRespArgs args(nullptr, &msg, SyncRedoLogMsg::kRespMsgType, RpcTimeoutCfg::Min(kPeerTimeoutMs));
  reply.send_err = MsgLib::SendReqToNode(&target, &args);
  const auto* resp = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
  if (reply.send_err == OrvuErr::OK && resp == nullptr) reply.send_err = OrvuErr::RpcSendFailed;
  if (reply.send_err != OrvuErr::OK) return reply;
  reply.delivered = true;
  reply.result = static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
  return reply;
}

void RedoEnv::redo_flush_oplog_cache(const std::string& who) {
  MetaKV* kv = redo_meta_kv();
  if (kv != nullptr && kv->CacheSetFlushStateSwitch(true, who)) kv->CacheTriggerFlush();
}

uint64_t RedoEnv::redo_steady_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Both parts are cut to whole milliseconds: 5 s and 7,900,000 ns give 5007. The coarse clock
  // advances only with the kernel tick, so two close readings can be equal.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

int64_t RedoEnv::redo_now_sec() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace cleanup
