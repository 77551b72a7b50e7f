/*
 * Sends a full listing of move records to the peer in one request. DoSync fills records_, then
 * SendReqToNode calls back through the static Stream, with this as context, into the member Stream
 * that writes the batches. Any failure ends in failed_, and records_ is emptied on every way out.
 * synced_ grows batch by batch, so it can be above zero for a failed run.
 */
#include "mds/resync/MoveRecordsResyncer.h"

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/toolkit/Log.h"
#include "mds/resync/KvBatchPacket.h"

void MoveRecordsResyncer::DoSync() {
  failed_ = false;
  synced_ = 0;
  records_.clear();
  ResyncApp* app = ResyncApp::OfCurrentThread();
  if (app == nullptr || !app->ListMoveRecordCopies(&records_)) {
    failed_ = true;
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to list move records for the resync");
    return;
  }
  // Above the cap nothing is sent at all: a truncated list followed by the end marker would make
  // the secondary drop the records left out.
  if (records_.size() > kMaxRecords) {
    failed_ = true;
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Too many move records to resync count={} max={}",
             records_.size(), kMaxRecords);
    records_.clear();
    return;
  }
  ResyncKVMsg req(0);
  req.AddFeatureFlag(ResyncKVMsg::kFlagMoveRecords);
  ReqRespArgs args(nullptr, &req, ResyncKVMsg::kRespMsgType, RpcTimeoutCfg::Min(-1));
  args.stream_fn = &MoveRecordsResyncer::Stream;
  args.stream_ctx = this;
  ReqRespNode target;
  target.id = peer_node_id_;
  target.node_store = app->mds_nodes();
  target.state_store = app->mds_states();
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  auto* reply = err == OrvuErr::OK ? dynamic_cast<SimpleIntMsg*>(args.resp_msg) : nullptr;
  // A transport error wins; otherwise the reply's value is the secondary's own result, and a reply
  // of another type counts as RpcSendFailed.
  const OrvuErr result = err != OrvuErr::OK ? err
                         : reply != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(reply->value()))
                                            : OrvuErr::RpcSendFailed;
  if (result != OrvuErr::OK) {
    failed_ = true;
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to resync move records peer={} count={} err={}",
             peer_node_id_, records_.size(), OrvuErrToStr(result));
  } else {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Resynced move records count={}", records_.size());
  }
  records_.clear();
}

OrvuErr MoveRecordsResyncer::Stream(Socket* sock, void* self) {
  return static_cast<MoveRecordsResyncer*>(self)->Stream(*sock);
}

OrvuErr MoveRecordsResyncer::Stream(Socket& sock) {
  resynckv::KeyValueList batch;
  size_t bytes = 0;
  auto flush = [&]() {
    const OrvuErr sent = resynckv::StreamSyncBatch(sock, batch);
    if (sent == OrvuErr::OK) synced_ += batch.size();
    batch.clear();
    bytes = 0;
    return sent;
  };
  for (const MoveRecordCopy& r : records_) {
    // Flushes before adding, so a batch of 1,000,000 bytes goes out ahead of a 100,000-byte record
    // (1,100,000 is over 1,048,576). The empty check lets a record larger than kBatchBytes travel
    // alone.
    if (!batch.empty() && (batch.size() >= kBatchRecords || bytes + r.bytes.size() > kBatchBytes)) {
      // An error ends the exchange without the end marker: the secondary drops nothing.
      if (const OrvuErr sent = flush(); sent != OrvuErr::OK) return sent;
    }
    batch.emplace_back(std::string(1, r.done ? kDoneTag : kOpenTag) + r.id, r.bytes);
    bytes += r.id.size() + r.bytes.size();
  }
  if (!batch.empty()) {
    if (const OrvuErr sent = flush(); sent != OrvuErr::OK) return sent;
  }
  // With no records this marker is all that is sent, which tells the secondary to keep none.
  resynckv::SendEndMarker(sock);
  return OrvuErr::OK;
}
