/*
 * Sends a list of client nodes to the peer in batches and waits for an acknowledgement after each
 * one. ClientsSync opens the request and passes this object as the stream context; the static
 * StreamClientData leads back into the member function, which cuts the list into slices.
 * StreamSyncBatch pairs one packet with one acknowledgement, so the two sides stay in step. Errors
 * travel as plain integers, 0 meaning success, and the first one ends the batches.
 */
#include "mds/resync/SyncClientsStarter.h"

#include <algorithm>
#include <new>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/SyncClientsStartedMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/ClientListPacket.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/Log.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/SyncSlaveBase.h"

namespace {

constexpr int kRequestTimeoutMs = 5000;

}  // namespace

int SyncClientsStarter::ClientsSync() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  SyncClientsStartedMsg req;
  req.AddFeatureFlag(SyncClientsStartedMsg::kFlagKeptIds);
  ReqRespArgs args(nullptr, &req, SyncClientsStartedMsg::kRespMsgType, RpcTimeoutCfg::Min(kRequestTimeoutMs));
  args.stream_fn = &SyncClientsStarter::StreamClientData;
  args.stream_ctx = this;
  ReqRespNode target;
  target.id = peer_node_id;
  target.node_store = app != nullptr ? app->mds_nodes() : nullptr;
  target.state_store = app != nullptr ? app->mds_states() : nullptr;
  // The batches are streamed inside this call, so err can also stem from a packet or its
  // acknowledgement. The peer's final result is read separately from the reply below.
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to rpc with slave err={}", OrvuErrToStr(err));
    return static_cast<int>(err);
  }
  auto* reply = dynamic_cast<SyncClientsStartedRespMsg*>(args.resp_msg);
  const int result = reply != nullptr ? static_cast<int32_t>(reply->value()) : static_cast<int>(OrvuErr::RpcSendFailed);
  if (result != 0) ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to sync clients err={}", result);
  return result;
}

OrvuErr SyncClientsStarter::StreamClientData(Socket* sock, void* self) {
  return static_cast<OrvuErr>(static_cast<SyncClientsStarter*>(self)->StreamClientData(*sock));
}

int SyncClientsStarter::StreamClientData(Socket& sock) {
  int result = 0;
  size_t pos = 0;
  // With 25000 nodes and packets of 10000 the batches hold 10000, 10000 and 5000 nodes. An empty
  // list skips the loop and sends just the end marker.
  while (pos < client_nodes.size()) {
    const size_t n = std::min<size_t>(clientlist::kMaxNodesPerPacket, client_nodes.size() - pos);
    const std::vector<std::shared_ptr<Node>> slice(client_nodes.begin() + pos, client_nodes.begin() + pos + n);
    pos += n;
    result = StreamSyncBatch(sock, slice);
    // A batch below the maximum is the last one; a full last batch ends the loop through pos
    // instead.
    if (result != 0 || n < clientlist::kMaxNodesPerPacket) break;
  }
  (void)SyncSlaveBase::SendEndOfStream(sock);
  return result;
}

int SyncClientsStarter::StreamSyncBatch(Socket& sock, const std::vector<std::shared_ptr<Node>>& nodes) {
  // After a failed send no packet has gone out, so waiting for an acknowledgement would only run
  // into the time-out.
  const int sent = SendSyncClientNodePacket(sock, nodes);
  return sent != 0 ? sent : RecvAck(sock);
}

int SyncClientsStarter::SendSyncClientNodePacket(Socket& sock, const std::vector<std::shared_ptr<Node>>& nodes) {
  // An encoder without a buffer only counts. The same EncodeBody call runs again below on the real
  // block, so both passes must get the same arguments.
  Encoder measure;
  clientlist::EncodeBody(nodes, unremovable_ids, measure);
  const uint64_t payload = measure.position();
  // A payload whose length word would not fit is an encoding failure, not an allocation.
  if (payload + 4 > UINT32_MAX) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode the resync packet");
    return static_cast<int>(OrvuErr::InternalError);
  }
  // The length word does not count itself: a payload of 100 bytes gives a block of 104 whose first
  // word is 100.
  const uint32_t total = static_cast<uint32_t>(payload + 4);
  std::unique_ptr<char[]> block(resyncpkt::AllocPacket(total));
  if (!block) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to allocate memory for resync packet");
    return static_cast<int>(OrvuErr::OutOfMemory);
  }
  Encoder enc(block.get(), total);
  enc.Put<uint32_t>(static_cast<uint32_t>(payload));
  clientlist::EncodeBody(nodes, unremovable_ids, enc);
  // If the second pass wrote another length than the first one measured, the length word would be
  // wrong and the peer would lose its place in the stream; nothing is sent then.
  if (!enc.Ok() || enc.position() != total) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode the resync packet");
    return static_cast<int>(OrvuErr::InternalError);
  }
  sock.Send(block.get(), total, 0);
  return 0;
}

int SyncClientsStarter::RecvAck(Socket& sock) {
  const OrvuErr r = resyncpkt::RecvIntAck(sock, SyncClientsStartedMsg::kRespMsgType);
  return static_cast<int>(r);
}
