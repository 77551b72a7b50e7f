/*
 * Sends one ping and folds its outcome into a single status: peer not in the registry, request
 * failed, or replied. Only the last path tells MirrorCommTk that the peer answered and fills in
 * the reply's type and value.
 */
#include "mds/app/MirrorPingSender.h"

#include <memory>

#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/app/App.h"
#include "mds/net/MirrorCommTk.h"

kv::MirrorPingResult MirrorPingSender::SendMirrorPing(uint32_t peerId, uint16_t expectedRespType, int timeoutMs,
                                                      bool minTimeout) {
  kv::MirrorPingResult result;
  NodeStoreServers* store = app_.mds_nodes();
  // The shared pointer keeps the node alive for the whole exchange, even if the registry drops it
  // meanwhile.
  std::shared_ptr<Node> peer = store ? store->RefNode(peerId) : nullptr;
  if (!peer) {
    result.status = kv::MirrorPingResult::kUnknownPeer;
    return result;
  }
  MirrorPingMsg ping;
  RpcTimeoutCfg timeout;
  timeout.timeout_ms = timeoutMs;
  timeout.min_timeout = minTimeout;
  // Without either flag the request client only takes a reply that is already there.
  timeout.exact_timeout = !minTimeout;
  MsgLib::RpcCtx reply = MsgLib::SendReq(*peer, &ping, expectedRespType, timeout);
  // A success code without a message counts as a failure too, so the lines below can dereference
  // resp_msg.
  if (reply.err != OrvuErr::OK || reply.resp_msg == nullptr) {
    result.status = kv::MirrorPingResult::kSendFailed;
    return result;
  }
  result.status = kv::MirrorPingResult::kReplied;
  MirrorCommTk::NotePeerAnswered();
  result.resp_type = reply.resp_msg->msg_type();
  // A reply of another class still counts as replied; value then keeps its initial setting.
  if (auto* value = dynamic_cast<SimpleIntMsg*>(reply.resp_msg)) result.value = value->value();
  return result;
}
